#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Worker.h"
#include "descriptor/OfflineRecord.h"
#include "descriptor/Signature.h"
#include "util/Sha1.h"

namespace qeva {

// The largest descriptor document loaded, from a server or a file: a real one
// lists files in a few hundred kilobytes, and the whole document is held in
// memory.
inline constexpr std::uint64_t kMaxDescriptorSize = 64 * 1024 * 1024;

// One "file" element of the launch descriptor.
class TFileEntry {
  public:
    TFileEntry(std::string AName, std::int64_t ASize, std::string ASha1, std::string AChmod,
               std::string AUnpackJreIf)
        : Name(std::move(AName)),
          Size(ASize),
          Sha1(std::move(ASha1)),
          Chmod(std::move(AChmod)),
          UnpackJreIf(std::move(AUnpackJreIf)) {}

    std::string Name;  // relative to the destination, in the platform's separators
    std::int64_t Size;
    std::string Sha1;
    std::string Chmod;
    std::string UnpackJreIf;
    // "sha256" as written; when given it alone decides about the file.
    std::string Sha256;
    // "chunks", "chunksHead" and "chunksSha256" as written: where below the
    // base the file's chunk index is, how long its head is, and the head's
    // SHA-256. An update may then fetch only the chunks it lacks.
    std::string Chunks;
    std::string ChunksHead;
    std::string ChunksSha256;
    // Whether the three give an index to use; one that is malformed is
    // passed over, and the file is fetched whole as without one.
    bool HasChunkIndex() const;

    // The digest that decides whether a local copy is the file: SHA-256 when
    // the descriptor gives one, SHA-1 otherwise.
    THashKind DigestKind() const {
        return Sha256.empty() ? THashKind::hkSha1 : THashKind::hkSha256;
    }
    const std::string& Digest() const { return Sha256.empty() ? Sha1 : Sha256; }
    // Taken by a downloader with an atomic exchange; read only while none runs.
    bool Claimed = false;
};

// An element's attributes as written in the document (raw text, in order).
// The texts are the reader's own, valid while the start tag is reported.
using TAttributeList = std::vector<std::pair<std::string_view, std::string_view>>;

// What a descriptor document says: everything Parse fills in. Held apart so
// that a load which starts over with another document forgets all of it at
// once.
struct TDescriptorContent {
    std::string Signature;
    // "ecdsa" of the "signature" element: the newer key kind's signature.
    std::string Ecdsa;
    std::string RequiredVersion;
    std::string App;
    std::string Platform;
    std::string Base;
    std::string Origin;
    std::string Destination;
    bool Optimistic = false;
    std::string Nonce;
    // The publisher's limits, as written: days an offline start may use the
    // document, its release number, the time after which it is refused.
    std::string OfflineDays;
    std::string Release;
    std::string Expires;
    // The run uses the document kept from an earlier run because the server
    // did not answer: every file is verified and none is fetched.
    bool Offline = false;
    std::vector<std::unique_ptr<TFileEntry>> Files;
    std::int64_t TotalSize = 0;
    std::string LaunchPath;
    std::vector<std::string> LaunchArgs;
};

// The launch descriptor: its document's content, and the worker that fetches,
// parses and checks it.
class TDescriptor : public TDescriptorContent, private TWorker {
  public:
    using TDoneEvent = std::function<void(TDescriptor& Sender, int AResult)>;

    TDescriptor();
    ~TDescriptor();
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;

    // Main thread, once, after Source was set: runs Load on the worker.
    void Start();

    // The document, as ParseDescriptor, into this object and its digests.
    void Parse(std::string_view Document);

    int FileCount() const { return static_cast<int>(Files.size()); }
    TFileEntry& GetFileEntry(int Index) const { return *Files.at(static_cast<std::size_t>(Index)); }

    // The work method's forwarder (main thread).
    void NotifyDone(int AResult);

    std::string Source;
    TDoneEvent OnDone;
    Sha1 Digest;
    // The same pass over the strict canonical content, for the newer key kind.
    Sha256 StrictDigest;

    // The keys a document may be signed with (tests trust others).
    std::span<const TPublicKeyText> TrustedKeys = BuiltInPublicKeys();

    // A larger document fails the load (tests set a smaller bound).
    std::uint64_t MaxDocumentSize = kMaxDescriptorSize;

    // What the limits are measured against (tests move their own clock).
    TUtcClock Clock = [] { return std::chrono::system_clock::now(); };
    // Where the kept documents live (tests use a scratch directory).
    std::string RecordDir = DefaultOfflineRecordDir();
    // How long the descriptor request waits for a connection while a kept
    // document could stand in for the answer.
    std::chrono::milliseconds OfflineConnectTimeout{5000};
    // The descriptor request fails, as a time-out, when no byte comes for
    // StallTimeout, or when it takes longer than TotalTimeout in all (one
    // byte a second would keep it alive otherwise, and keep the kept document
    // from standing in).
    std::chrono::milliseconds StallTimeout{15000};
    std::chrono::milliseconds TotalTimeout{30000};
    // How far a kept document's time may lie ahead of the clock (in
    // seconds) and still start a run offline.
    static constexpr std::int64_t kRecordClockSkew = 300;

    // Main thread, once every file was verified in a run whose document came
    // from the server: keeps it for an offline start and for the release
    // check, when it carries a limit that needs it. Raises EInOutError.
    void KeepForOffline();
    // What KeepForOffline would write, for a switch that writes it once the
    // files are in place; the records then count as kept.
    std::vector<TOfflineRecord> TakeRecordsToKeep();

    // Set before Start: instead of asking the server, the load takes the
    // document kept for Source, when it qualifies for an offline start, and
    // logs that the update could not be completed for this reason. Without
    // a qualifying document it fails without a line.
    std::string FallbackReason;

  private:
    // The work method (worker thread).
    void Load();
    bool Check(const std::string& ANonce, std::string& ADocument);
    // The checks of the publisher's limits; false when one refused (and
    // posted the failure).
    bool CheckLimits();
    // The document kept for Source when it verifies and its limits allow an
    // offline start now.
    std::optional<TOfflineRecord> QualifyingRecord() const;
    // The release of the document kept for Source when that still verifies.
    std::optional<std::int64_t> KeptRelease() const;
    // The release of the document last kept for Destination.
    std::optional<std::int64_t> DestinationRelease() const;
    // The line refusing a document only an RSA key verified, where a P-256
    // key has verified one before; empty when it may pass.
    std::string RsaAfterP256Line(bool ByEcdsa) const;
    // Marks the link and the destination as verified by a P-256 key.
    // Raises EInOutError.
    void PinP256() const;
    bool FetchDocument(const std::string& ANonce, std::string& ADocument);
    // Takes the kept document in place of the server's (worker).
    bool LoadKeptDocument(std::string& ADocument);
    void PostResult(int AResult);

    bool Refetched_ = false;  // the origin is followed once per run
    // The document as the server sent it, the link it came from and when:
    // what KeepForOffline keeps.
    std::string Received_;
    std::string ReceivedLink_;
    std::int64_t LoadedAt_ = 0;
};

// One pass over a document, needing no worker: what it says goes into
// Content, its canonical content into Digest (SHA-1) and its strict canonical
// content into StrictDigest (SHA-256). Raises an error for a document that is
// not well-formed or a bad "size".
void ParseDescriptor(std::string_view Document, TDescriptorContent& Content, HashContext& Digest,
                     HashContext& StrictDigest);
// What a document says, for readers that need no signature check.
TDescriptorContent ParseDescriptorContent(std::string_view Document);

// What the signature checks need of a document: the SHA-1 of its canonical
// content (40 lower-case hexadecimal digits) and the RSA signature it
// carries; the SHA-256 of its strict canonical content (64 digits) and the
// ECDSA signature. Parses as a load does, and raises what the parse raises.
struct TDocumentDigest {
    std::string Digest;
    std::string Signature;
    std::string StrictDigest;
    std::string Ecdsa;
};
TDocumentDigest DigestDocument(std::string_view Document);

}  // namespace qeva
