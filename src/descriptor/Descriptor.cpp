/*
 * Turns a launch descriptor's start tags into the fields of a TDescriptorContent and, in the same
 * pass, into the bytes of two digests. ForEachStartTag hands each tag to
 * TDocumentParser::StartElement, which stores decoded values but passes the attributes as written
 * on to the two canonical forms. ParseDescriptor is the shared entry: the free functions call it
 * with fresh objects, TDescriptor::Parse with its own members. Content and digests accumulate, so
 * they must be empty or reset before a document is parsed.
 */
#include "descriptor/Descriptor.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "descriptor/AttributeText.h"
#include "descriptor/CanonicalContent.h"
#include "descriptor/OfflineRecord.h"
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
    // The name must match exactly, case included, and the first match wins. A missing attribute
    // gives the same empty text as an empty one, so callers cannot tell them apart.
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
    // The negative range reaches one further: for "-9223372036854775808" the limit is 2^63, and 0
    // - magnitude wraps to 2^63, which converts to the smallest int64. The same digits without the
    // sign are refused.
    const std::uint64_t limit =
        std::uint64_t{std::numeric_limits<std::int64_t>::max()} + (negative ? 1 : 0);
    // The stop check refuses trailing characters, as in "12 " or "1.5". A second sign, as in
    // "+-5", fails too, because from_chars takes no sign for an unsigned type.
    if (digits.empty() || error != std::errc() || stop != end || magnitude > limit) {
        throw EConvertError("\"" + std::string(Text) + "\" is an invalid integer");
    }
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

std::string ComputeDestination(std::string_view Written) {
    // The directories lose their trailing separators because the text after a placeholder normally
    // brings its own: "${cacheDir}/app" must not end up with two in a row.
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

// Feeds a document's start tags into a content and its two digests; the
// texts on their way into a digest, a few short ones per element, are added
// in blocks rather than one call each.
class TDocumentParser {
  public:
    TDocumentParser(TDescriptorContent& Content, HashContext& Digest, HashContext& StrictDigest)
        : Content_(Content), Digest_(Digest), StrictDigest_(StrictDigest) {}

    void Parse(std::string_view Document) {
        ForEachStartTag(Document, [this](std::string_view Name, const TAttributeList& Attributes) {
            StartElement(Name, Attributes);
        });
        // Whatever stayed below the block size is still pending here; without these two calls the
        // digests would miss the end of the document. Finalising them is left to the caller.
        Digest_.Update(HashPending_);
        StrictDigest_.Update(StrictPending_);
    }

  private:
    void StartElement(std::string_view Name, const TAttributeList& Attributes);

    // Block boundaries do not affect a digest, only the order of the bytes does. Pending may pass
    // kBlock by the length of the last text before it is handed over and emptied.
    static void HashInBlocks(HashContext& Digest, std::string& Pending, std::string_view Text) {
        constexpr std::size_t kBlock = 16 * 1024;
        Pending += Text;
        if (Pending.size() >= kBlock) {
            Digest.Update(Pending);
            Pending.clear();
        }
    }

    TDescriptorContent& Content_;
    HashContext& Digest_;
    HashContext& StrictDigest_;
    std::string HashPending_;
    std::string StrictPending_;
};

void TDocumentParser::StartElement(std::string_view Name, const TAttributeList& Attributes) {
    TDescriptorContent& c = Content_;
    if (Name == "qeva-launch-descriptor") {
        c.RequiredVersion = AttributeValue(Attributes, "version");
        c.App = AttributeValue(Attributes, "app");
        c.Platform = AttributeValue(Attributes, "platform");
        c.Base = AttributeValue(Attributes, "base");
        c.Origin = AttributeValue(Attributes, "origin");
        c.Destination = ComputeDestination(AttributeValue(Attributes, "destination"));
        c.Optimistic = AttributeValue(Attributes, "optimistic") == "true";
        c.Nonce = AttributeValue(Attributes, "nonce");
        c.OfflineDays = AttributeValue(Attributes, "offline");
        c.Release = AttributeValue(Attributes, "release");
        c.Expires = AttributeValue(Attributes, "expires");
    } else if (Name == "file") {
        const std::int64_t size = ParseSize(AttributeValue(Attributes, "size"));
        // A missing or malformed size has already raised in ParseSize, so an entry is added only
        // once its size is valid and counted in the total.
        if (__builtin_add_overflow(c.TotalSize, size, &c.TotalSize)) {
            throw EIntOverflow("Arithmetic overflow: the sizes of the files add up to more than " +
                               std::to_string(std::numeric_limits<std::int64_t>::max()) + " bytes");
        }
        c.Files.push_back(std::make_unique<TFileEntry>(
            ToNativeSeparators(AttributeValue(Attributes, "name")), size,
            AttributeValue(Attributes, "sha1"), AttributeValue(Attributes, "chmod"),
            AttributeValue(Attributes, "unpackJreIf")));
        TFileEntry& entry = *c.Files.back();
        entry.Sha256 = AttributeValue(Attributes, "sha256");
        entry.Chunks = AttributeValue(Attributes, "chunks");
        entry.ChunksHead = AttributeValue(Attributes, "chunksHead");
        entry.ChunksSha256 = AttributeValue(Attributes, "chunksSha256");
    } else if (Name == "launch") {
        c.LaunchPath = ToNativeSeparators(AttributeValue(Attributes, "path"));
    } else if (Name == "arg") {
        // Uses the destination as read so far: an "arg" that came before the root element's
        // attributes were stored would get an empty text for the placeholder.
        c.LaunchArgs.push_back(
            ReplaceAllText(AttributeValue(Attributes, "value"), "${baseDir}", c.Destination));
    }

    // The signature cannot cover itself, so this returns before hashing. A later signature element
    // overwrites both values. Elements that no branch above recognises still reach both digests
    // below.
    if (Name == kSignatureElement) {
        c.Signature = AttributeValue(Attributes, "value");
        c.Ecdsa = AttributeValue(Attributes, "ecdsa");
        return;
    }

    AddCanonicalElement(Name, Attributes, [this](std::string_view Text) {
        HashInBlocks(Digest_, HashPending_, Text);
    });
    AddStrictCanonicalElement(Name, Attributes, [this](std::string_view Text) {
        HashInBlocks(StrictDigest_, StrictPending_, Text);
    });
}

}  // namespace

bool TFileEntry::HasChunkIndex() const {
    // A head is at least its fixed part; a signed document cannot make the
    // launcher fetch more than the largest descriptor for one.
    constexpr std::int64_t kSmallestHead = 52;
    // The parsed head is tested for a value before it is dereferenced below. Lengths from 52 to
    // 67108864 bytes pass; 51 does not.
    const std::optional<std::int64_t> head = ParseDecimal(ChunksHead);
    return !Chunks.empty() && IsSafeMemberName(Chunks) && !NamesDevice(Chunks) && head &&
           *head >= kSmallestHead && *head <= static_cast<std::int64_t>(kMaxDescriptorSize) &&
           IsLowerHex(ChunksSha256, HexLength(THashKind::hkSha256));
}

// Malformed XML raises before the first tag is visited, leaving Content untouched. A bad size
// raises midway, with the earlier elements already stored, so Content is not to be used after an
// error.
void ParseDescriptor(std::string_view Document, TDescriptorContent& Content, HashContext& Digest,
                     HashContext& StrictDigest) {
    TDocumentParser(Content, Digest, StrictDigest).Parse(Document);
}

TDescriptorContent ParseDescriptorContent(std::string_view Document) {
    TDescriptorContent content;
    Sha1 digest;
    Sha256 strictDigest;
    ParseDescriptor(Document, content, digest, strictDigest);
    return content;
}

TDocumentDigest DigestDocument(std::string_view Document) {
    TDescriptorContent content;
    Sha1 digest;
    Sha256 strictDigest;
    ParseDescriptor(Document, content, digest, strictDigest);
    // Finalising happens only here, after Parse has flushed its pending blocks.
    return {digest.FinalHex(), content.Signature, strictDigest.FinalHex(), content.Ecdsa};
}

// Only hands the work method to the worker; Load runs once Start starts the thread, so Source and
// the other settings can be set in between.
TDescriptor::TDescriptor() : TWorker([this] { Load(); }) {}

TDescriptor::~TDescriptor() {
    // A running load uses the members below: wait for it first.
    Thread_->TerminateAndWait();
}

// The object is its own content, through its base. Load resets both digests before it gets here,
// and a refetch also replaces the content, or files of two documents would add up.
void TDescriptor::Parse(std::string_view Document) {
    ParseDescriptor(Document, *this, Digest, StrictDigest);
}

}  // namespace qeva
