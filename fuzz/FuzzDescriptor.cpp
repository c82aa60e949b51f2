// The descriptor parse and canonical digest on arbitrary bytes, and the
// signer's edit of the "signature" element, which must never change what
// the launcher hashes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "descriptor/Descriptor.h"
#include "descriptor/SignatureElement.h"
#include "util/Errors.h"

namespace {

// Digest of a document, or empty when the parse raises.
std::string DigestOf(std::string_view Document, std::string* Signature = nullptr) {
    qeva::TDocumentDigest parsed;
    try {
        parsed = qeva::DigestDocument(Document);
    } catch (const qeva::QevaError&) {
        return {};
    }
    if (Signature != nullptr) {
        *Signature = parsed.Signature;
    }
    return parsed.Digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string document(reinterpret_cast<const char*>(Data), Size);
    const std::string digest = DigestOf(document);
    if (digest.empty()) {
        return 0;
    }
    std::string edited;
    try {
        edited = qeva::SetSignatureValue(document, "1234567890");
    } catch (const qeva::EXmlError&) {
        return 0;  // markup the signer cannot follow: it refuses, which is fine
    }
    std::string signature;
    if (DigestOf(edited, &signature) != digest || signature != "1234567890") {
        std::abort();
    }
    return 0;
}
