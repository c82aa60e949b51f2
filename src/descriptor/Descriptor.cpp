#include "descriptor/Descriptor.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "descriptor/AttributeText.h"
#include "descriptor/CanonicalContent.h"
#include "util/Errors.h"
#include "util/Locations.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/UrlType.h"

namespace qeva {

namespace {

// The value as the document means it, references decoded; the digests take
// the attributes as written.
std::string AttributeValue(const TAttributeList& Attributes, std::string_view Name) {
    for (const auto& [name, value] : Attributes) {
        if (name == Name) {
            return DecodeAttributeText(value);
        }
    }
    return {};
}

// A decimal 64-bit signed integer with an optional sign, nothing else.
std::int64_t ParseSize(std::string_view Text) {
    std::string_view digits = Text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, magnitude);
    const std::uint64_t limit =
        std::uint64_t{std::numeric_limits<std::int64_t>::max()} + (negative ? 1 : 0);
    if (digits.empty() || error != std::errc() || stop != end || magnitude > limit) {
        throw EConvertError("\"" + std::string(Text) + "\" is an invalid integer");
    }
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

std::string ComputeDestination(std::string_view Written) {
    std::string destination =
        ReplaceAllText(Written, "${cacheDir}", WithoutTrailingSeparators(GetCacheDir()));
    destination =
        ReplaceAllText(destination, "${appDir}", WithoutTrailingSeparators(GetLocalAppDataDir()));
    if (destination.empty()) {
        destination = GetCacheDir();
    }
    // The platform's own separator ("\\" on Windows, "/" on Linux): every
    // path built from the descriptor then works as it stands.
    return ToNativeSeparators(destination);
}

}  // namespace

TDescriptor::TDescriptor() : TWorker([this] { Load(); }) {}

TDescriptor::~TDescriptor() {
    // A running load uses the members below: wait for it first.
    Thread_->TerminateAndWait();
}

void TDescriptor::Parse(std::string_view Document) {
    HashPending_.clear();
    StrictPending_.clear();
    ForEachStartTag(Document, [this](std::string_view Name, const TAttributeList& Attributes) {
        StartElement(Name, Attributes);
    });
    FlushHashedText();
}

TDocumentDigest DigestDocument(std::string_view Document) {
    TDescriptor descriptor;
    descriptor.Digest.Reset();
    descriptor.StrictDigest.Reset();
    descriptor.Parse(Document);
    return {descriptor.Digest.FinalHex(), descriptor.Signature, descriptor.StrictDigest.FinalHex(),
            descriptor.Ecdsa};
}

void TDescriptor::StartElement(std::string_view Name, const TAttributeList& Attributes) {
    if (Name == "qeva-launch-descriptor") {
        RequiredVersion = AttributeValue(Attributes, "version");
        App = AttributeValue(Attributes, "app");
        Platform = AttributeValue(Attributes, "platform");
        Base = AttributeValue(Attributes, "base");
        Origin = AttributeValue(Attributes, "origin");
        Destination = ComputeDestination(AttributeValue(Attributes, "destination"));
        Optimistic = AttributeValue(Attributes, "optimistic") == "true";
        Nonce = AttributeValue(Attributes, "nonce");
        OfflineDays = AttributeValue(Attributes, "offline");
        Release = AttributeValue(Attributes, "release");
        Expires = AttributeValue(Attributes, "expires");
    } else if (Name == "file") {
        const std::int64_t size = ParseSize(AttributeValue(Attributes, "size"));
        if (__builtin_add_overflow(TotalSize, size, &TotalSize)) {
            throw EIntOverflow("Arithmetic overflow: the sizes of the files add up to more than " +
                               std::to_string(std::numeric_limits<std::int64_t>::max()) + " bytes");
        }
        Files.push_back(std::make_unique<TFileEntry>(
            ToNativeSeparators(AttributeValue(Attributes, "name")), size,
            AttributeValue(Attributes, "sha1"), AttributeValue(Attributes, "chmod"),
            AttributeValue(Attributes, "unpackJreIf")));
        Files.back()->Sha256 = AttributeValue(Attributes, "sha256");
    } else if (Name == "launch") {
        LaunchPath = ToNativeSeparators(AttributeValue(Attributes, "path"));
    } else if (Name == "arg") {
        LaunchArgs.push_back(
            ReplaceAllText(AttributeValue(Attributes, "value"), "${baseDir}", Destination));
    }

    if (Name == kSignatureElement) {
        Signature = AttributeValue(Attributes, "value");
        Ecdsa = AttributeValue(Attributes, "ecdsa");
        return;
    }

    AddCanonicalElement(Name, Attributes, [this](std::string_view Text) { HashText(Text); });
    AddStrictCanonicalElement(Name, Attributes,
                              [this](std::string_view Text) { HashStrictText(Text); });
}

namespace {

// Adds Text to the digest in blocks rather than one call each: an element
// gives a few short texts.
void HashInBlocks(HashContext& Digest, std::string& Pending, std::string_view Text) {
    constexpr std::size_t kBlock = 16 * 1024;
    Pending += Text;
    if (Pending.size() >= kBlock) {
        Digest.Update(Pending);
        Pending.clear();
    }
}

}  // namespace

void TDescriptor::HashText(std::string_view Text) {
    HashInBlocks(Digest, HashPending_, Text);
}

void TDescriptor::HashStrictText(std::string_view Text) {
    HashInBlocks(StrictDigest, StrictPending_, Text);
}

void TDescriptor::FlushHashedText() {
    Digest.Update(HashPending_);
    HashPending_.clear();
    StrictDigest.Update(StrictPending_);
    StrictPending_.clear();
}

}  // namespace qeva
