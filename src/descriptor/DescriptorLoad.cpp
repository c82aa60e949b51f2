// Fetching, parsing and checking the launch descriptor on its worker thread.

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/Logger.h"
#include "core/MainThread.h"
#include "descriptor/Descriptor.h"
#include "descriptor/KeyFingerprint.h"
#include "descriptor/Signature.h"
#include "util/Errors.h"
#include "util/FileIo.h"
#include "util/HttpClient.h"
#include "util/Locations.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"
#include "util/Platform.h"
#include "util/SecureRandom.h"
#include "util/Text.h"
#include "util/UrlType.h"
#include "util/Version.h"

namespace qeva {

namespace {

// Stops at the bound also for a file that grows while it is read or has no
// size (a device or a pipe).
std::string ReadWholeFile(const std::string& Path, std::uint64_t MaxSize) {
    InputFile file;
    if (!file.Open(Path)) {
        throw EInOutError("Unable to open the file \"" + Path + "\"");
    }
    const auto tooLarge = [&] {
        return EInOutError("The file \"" + Path + "\" is larger than " + std::to_string(MaxSize) +
                           " bytes.");
    };
    if (file.Size() > 0 && static_cast<std::uint64_t>(file.Size()) > MaxSize) {
        throw tooLarge();
    }
    std::string content;
    char buffer[64 * 1024];
    while (const std::size_t got = file.Read(buffer, sizeof buffer)) {
        if (got > MaxSize - content.size()) {
            throw tooLarge();
        }
        content.append(buffer, got);
    }
    return content;
}

// The line refusing two entries that the file system takes for one file,
// written alike or not: two downloaders would fetch into one partial file
// and overwrite each other's result, so that whether the run fails depends on
// timing. Empty when no two names collide.
std::string NameCollisionLine(const std::vector<std::unique_ptr<TFileEntry>>& Files) {
    std::unordered_map<std::string, const std::string*> seen;
    for (const auto& entry : Files) {
        const auto [found, added] = seen.emplace(
            platform::FoldNameCase(FileNameKey(entry->Name, platform::NamesIgnoreCase())),
            &entry->Name);
        if (added) {
            continue;
        }
        if (*found->second == entry->Name) {
            return "FATAL: Refused file name: \"" + entry->Name + "\" is listed twice.";
        }
        return "FATAL: Refused file name: \"" + entry->Name + "\" is the same file as \"" +
               *found->second + "\" here.";
    }
    return {};
}

// The line refusing a file entry whose digest cannot decide about it: a
// "sha256" that is not 64 lower-case hexadecimal digits would never match,
// and a document vouched for by the newer key kind must not fall back to
// SHA-1 for any file. Empty when every entry is fine.
std::string FileDigestLine(const std::vector<std::unique_ptr<TFileEntry>>& Files, bool ByEcdsa) {
    for (const auto& entry : Files) {
        if (!entry->Sha256.empty() && !IsLowerHex(entry->Sha256, HexLength(THashKind::hkSha256))) {
            return "FATAL: The sha256 of \"" + entry->Name +
                   "\" is not 64 lower-case hexadecimal digits.";
        }
        if (ByEcdsa && entry->Sha256.empty()) {
            return "FATAL: The file \"" + entry->Name +
                   "\" has no sha256; a descriptor signed with an ECDSA key must give one for "
                   "every file.";
        }
    }
    return {};
}

// Answers that leave the kept document to stand in: no server reached, or a
// gateway saying the server is away. A 4xx (and any other answer) is the
// server's word and is obeyed.
bool IsNoAnswer(const EHttpClient& Error) {
    return dynamic_cast<const EHttpTransient*>(&Error) != nullptr ||
           dynamic_cast<const EHttpUnreachable*>(&Error) != nullptr;
}

std::string FatalLine(const std::exception& Error) {
    return std::string("FATAL: ") + ErrorClassName(Error) + " - " + Error.what();
}

// Which kind of key vouches for a parsed document; false when none does.
// The newer kind first: a document it vouches for is held to its rules even
// when an older key also verifies it.
bool VerifyParsed(const TDescriptorContent& Content, HashContext& Digest, HashContext& StrictDigest,
                  std::span<const TPublicKeyText> Keys, bool& ByEcdsa) {
    std::array<unsigned char, kMaxDigestBytes> strict{};
    const std::size_t strictLength = StrictDigest.Final(strict);
    if (!Content.Ecdsa.empty() &&
        VerifyEcdsaSignatureWithAny(std::span(strict.data(), strictLength), Content.Ecdsa, Keys)) {
        ByEcdsa = true;
        return true;
    }
    ByEcdsa = false;
    return VerifySignatureWithAny(Digest.FinalHex(), Content.Signature, Keys);
}

// A kept document's content when it parses and verifies. Checked again each
// time it is used: a record altered on the disk is worth nothing.
std::optional<TDescriptorContent> ParseAndVerify(std::string_view Document,
                                                 std::span<const TPublicKeyText> Keys) {
    TDescriptorContent content;
    Sha1 digest;
    Sha256 strictDigest;
    try {
        ParseDescriptor(Document, content, digest, strictDigest);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    bool byEcdsa = false;
    if (!VerifyParsed(content, digest, strictDigest, Keys, byEcdsa)) {
        return std::nullopt;
    }
    return content;
}

}  // namespace

void TDescriptor::Start() {
    CheckMainThread();
    Thread_->Start();
}

void TDescriptor::NotifyDone(int AResult) {
    RaiseDone(OnDone, *this, AResult);
}

void TDescriptor::PostResult(int AResult) {
    PostToMain([this, AResult] { NotifyDone(AResult); });
}

bool TDescriptor::LoadKeptDocument(std::string& ADocument) {
    const std::optional<TOfflineRecord> kept = QualifyingRecord();
    if (!kept) {
        return false;
    }
    Log.Add("WARNING: The update could not be completed (" + FallbackReason +
            "); starting the version verified on " + FormatUtcTime(kept->VerifiedAt) + ".");
    static_cast<TDescriptorContent&>(*this) = TDescriptorContent{};
    Offline = true;
    ADocument = kept->Document;
    return true;
}

// The document from Source: a file, or the server's answer (or the kept
// document standing in for a server that does not answer). False when the
// failure was posted (or the worker was told to stop).
bool TDescriptor::FetchDocument(const std::string& ANonce, std::string& ADocument) {
    try {
        switch (GetUrlType(Source)) {
            case utPackage:
                throw QevaError("Unexpected URL Type: utPackage");
            case utFile:
                ADocument = ReadWholeFile(Source, MaxDocumentSize);
                // Kept only for the release of its destination: a file is
                // no server to be offline from.
                Received_ = ADocument;
                ReceivedLink_.clear();
                break;
            case utUrl: {
                HttpClient client;
                client.AddHeader("Qeva-Launcher", GetLauncherVersion());
                client.AddHeader("Qeva-Platform", GetPlatform());
                client.AddHeader("Qeva-Nonce", ANonce);
                // Destroying the descriptor ends a transfer that hangs.
                client.SetAbortCheck([this] { return Thread_->IsTerminated(); });
                client.SetStallTimeout(StallTimeout);
                client.SetTotalLimit({TotalTimeout, 0});
                // Behind a proxy the user sees which one; nothing otherwise.
                const std::string proxy = client.ProxyNameFor(MapUrl(Source));
                if (!proxy.empty()) {
                    Log.Add("Proxy: " + proxy);
                }
                const std::optional<TOfflineRecord> kept = QualifyingRecord();
                if (kept) {
                    // The user waits no longer than this for a server that
                    // drops packets, when the kept document can start the run.
                    client.SetConnectTimeout(OfflineConnectTimeout);
                }
                try {
                    ADocument = client.Get(MapUrl(Source), TBodyLimit::AtMost(MaxDocumentSize));
                } catch (const EHttpClient& error) {
                    if (!kept || !IsNoAnswer(error) || Thread_->IsTerminated()) {
                        throw;
                    }
                    Log.Add("WARNING: The server cannot be reached (" + std::string(error.what()) +
                            "); starting the version verified on " +
                            FormatUtcTime(kept->VerifiedAt) + ".");
                    static_cast<TDescriptorContent&>(*this) = TDescriptorContent{};
                    Digest.Reset();
                    StrictDigest.Reset();
                    Offline = true;
                    ADocument = kept->Document;
                    break;
                }
                Received_ = ADocument;
                ReceivedLink_ = Source;
                break;
            }
        }
    } catch (const EHttpNoResponse&) {
        if (Thread_->IsTerminated()) {
            return false;
        }
        Log.Add("FATAL: The Server is not responding: " + WithoutUserInfo(MapUrl(Source)));
        PostResult(1);
        return false;
    } catch (const std::exception& error) {
        if (Thread_->IsTerminated()) {
            return false;
        }
        Log.Add(FatalLine(error));
        PostResult(1);
        return false;
    }
    return true;
}

void TDescriptor::Load() {
    Digest.Reset();
    StrictDigest.Reset();
    const std::string nonce = Hex16(SecureRandom63());
    LoadedAt_ = SecondsOf(Clock());

    std::string document;
    if (!FallbackReason.empty()) {
        bool loaded = false;
        try {
            loaded = LoadKeptDocument(document);
        } catch (const std::exception&) {
        }
        if (!loaded) {
            if (!Thread_->IsTerminated()) {
                PostResult(1);
            }
            return;
        }
    } else {
        // A password in the link is for the request alone: never shown.
        Log.Add("Loading Descriptor: " + WithoutUserInfo(Source));
        if (!FetchDocument(nonce, document)) {
            return;
        }
    }
    if (Thread_->IsTerminated()) {
        return;
    }
    // A document that cannot be parsed (or any other error from here on) is a
    // failed load like a failed fetch; without a result the window would wait
    // for ever.
    try {
        if (Check(nonce, document)) {
            PostResult(0);
        }
    } catch (const std::exception& error) {
        if (!Thread_->IsTerminated()) {
            Log.Add(FatalLine(error));
            PostResult(1);
        }
    }
}

// Parses the fetched document and runs the checks in their fixed order. True
// when the load succeeded; false when it has posted its failure or handed over
// to the load from the origin.
bool TDescriptor::Check(const std::string& ANonce, std::string& ADocument) {
    Parse(ADocument);
    ADocument = std::string();

    if (!RequiredVersion.empty() && CompareVersions(GetLauncherVersion(), RequiredVersion) < 0) {
        Log.Add("FATAL: Please update Qeva Launcher with a new version. Required v" +
                RequiredVersion + " or later.");
        PostResult(1);
        return false;
    }

    if (!Origin.empty() && GetUrlType(Source) == utFile) {
        // One refetch per run: an origin that leads to a local file naming an
        // origin again would otherwise never end.
        if (Refetched_) {
            Log.Add("FATAL: The origin's descriptor names another origin: " +
                    WithoutUserInfo(Origin));
            PostResult(1);
            return false;
        }
        Refetched_ = true;
        Source = Origin;
        static_cast<TDescriptorContent&>(*this) = TDescriptorContent{};
        Load();
        return false;
    }

    bool byEcdsa = false;
    if (!VerifyParsed(*this, Digest, StrictDigest, TrustedKeys, byEcdsa)) {
        Log.Add("The Qeva digital signature does not match.");
        // Says which keys were expected, so a publisher whose key the build
        // does not carry can tell from the user's log.
        Log.Add("Trusted keys (SHA-256 fingerprints): " + TrustedKeyList(TrustedKeys) + ".");
        PostResult(1);
        return false;
    }
    if (const std::string refused = RsaAfterP256Line(byEcdsa); !refused.empty()) {
        Log.Add(refused);
        PostResult(1);
        return false;
    }
    // A fallback says what it starts in its one line.
    if (FallbackReason.empty()) {
        Log.Add("Descriptor is loaded and the signature is verified.");
    }

    // A kept document carries the nonce of the run that fetched it.
    if (!Offline && !Nonce.empty() && Nonce != ANonce) {
        // "much" is not a typo to fix: servers and log readers match this
        // exact text.
        Log.Add("The Nonce does not much: " + Nonce + " != " + ANonce);
        PostResult(1);
        return false;
    }

    if (!CheckLimits()) {
        return false;
    }

    if (FallbackReason.empty()) {
        Log.Add("Destination: " + Destination);
    }

    if (const std::string refused = FileDigestLine(Files, byEcdsa); !refused.empty()) {
        Log.Add(refused);
        PostResult(1);
        return false;
    }

    if (const std::string collision = NameCollisionLine(Files); !collision.empty()) {
        Log.Add(collision);
        PostResult(1);
        return false;
    }

    if (byEcdsa && !Offline) {
        PinP256();
    }

    // Without the server nothing could replace a wrong file the application
    // already runs from: every file is verified before it starts.
    if (Offline) {
        Optimistic = false;
    }
    // The files of another release are not the ones this document lists,
    // whatever their sizes: the application must not start from them.
    // A run that found an installed file wrong, or a switch an earlier run
    // was killed in, leaves files that must be verified first.
    if (Optimistic && (NameTaken(UpdateDirEntry(Destination, VerifyFirstMarkName())) ||
                       NameTaken(UpdateDirEntry(Destination, "journal")))) {
        Optimistic = false;
    }
    if (Optimistic && !Release.empty()) {
        const std::optional<std::int64_t> installed = DestinationRelease();
        Optimistic = installed && ParseDecimal(Release) == installed;
    }
    if (Optimistic) {
        const std::string dir = WithTrailingSeparator(Destination);
        bool allPresent = true;
        for (const auto& entry : Files) {
            if (FileSizeByName(ToNativeSeparators(dir + entry->Name)) != entry->Size) {
                allPresent = false;
                break;
            }
        }
        Optimistic = allPresent;
        if (Optimistic) {
            Log.Add("All files found and sizes verified. Run optimistically.");
        }
    }

    return true;
}

bool TDescriptor::CheckLimits() {
    const auto refuse = [this](const std::string& Line) {
        Log.Add(Line);
        PostResult(1);
        return false;
    };
    if (!OfflineDays.empty()) {
        const std::optional<std::int64_t> days = ParseDecimal(OfflineDays);
        if (!days || *days == 0) {
            return refuse("FATAL: The offline limit \"" + OfflineDays +
                          "\" is not a positive decimal number of days.");
        }
    }
    if (!Expires.empty()) {
        const std::optional<std::int64_t> expires = ParseUtcTime(Expires);
        if (!expires) {
            return refuse("FATAL: The expiry time \"" + Expires +
                          "\" is not of the form YYYY-MM-DDTHH:MM:SSZ.");
        }
        if (SecondsOf(Clock()) > *expires) {
            return refuse("FATAL: The descriptor expired at " + Expires + ".");
        }
    }
    // A document without a release (every one made before releases were
    // numbered) counts as release 0, so an old one cannot come back once a
    // release was kept.
    const std::string releaseText = Release.empty() ? "0" : Release;
    const std::optional<std::int64_t> release = ParseDecimal(releaseText);
    if (!release) {
        return refuse("FATAL: The release \"" + Release +
                      "\" is not a non-negative decimal integer.");
    }
    // A kept document is the installed release itself.
    if (!Offline) {
        if (const std::optional<std::int64_t> installed = KeptRelease();
            installed && *release < *installed) {
            return refuse("FATAL: Refused descriptor: release " + releaseText +
                          " is older than release " + std::to_string(*installed) +
                          " already installed.");
        }
    }
    return true;
}

std::string TDescriptor::RsaAfterP256Line(bool ByEcdsa) const {
    // A launcher that trusts no P-256 key could never pass a pinned link:
    // it is held to nothing it cannot check.
    const auto trustsP256 = [this] {
        return std::any_of(TrustedKeys.begin(), TrustedKeys.end(), [](const TPublicKeyText& Key) {
            return Key.Kind == TKeyKind::kkEcdsaP256;
        });
    };
    if (ByEcdsa || !trustsP256()) {
        return {};
    }
    // What an RSA signature covers can be re-cut: once a P-256 key has
    // vouched for a link or a destination, RSA alone no longer does there.
    const auto line = [](const char* Where) {
        return std::string(
                   "FATAL: Refused descriptor: only its RSA signature verifies, but this ") +
               Where + " has been verified with a P-256 key before.";
    };
    if (GetUrlType(Source) == utUrl && HasP256Pin(RecordDir, Source)) {
        return line("link");
    }
    if (HasP256Pin(RecordDir, DestinationRecordKey(Destination))) {
        return line("destination");
    }
    return {};
}

void TDescriptor::PinP256() const {
    if (GetUrlType(Source) == utUrl) {
        WriteP256Pin(RecordDir, Source);
    }
    WriteP256Pin(RecordDir, DestinationRecordKey(Destination));
}

std::optional<TOfflineRecord> TDescriptor::QualifyingRecord() const {
    std::optional<TOfflineRecord> record = ReadOfflineRecord(RecordDir, Source, MaxDocumentSize);
    if (!record) {
        return std::nullopt;
    }
    const std::optional<TDescriptorContent> kept = ParseAndVerify(record->Document, TrustedKeys);
    if (!kept) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> days = ParseDecimal(kept->OfflineDays);
    if (!days || *days == 0) {
        return std::nullopt;
    }
    const std::int64_t now = SecondsOf(Clock());
    // A time ahead of now (a clock that was wrong, an edited record) would
    // keep the window open for ever; a few minutes allow for clock skew.
    if (record->VerifiedAt - now > kRecordClockSkew) {
        Log.Add("WARNING: The kept document of this link was verified on " +
                FormatUtcTime(record->VerifiedAt) + ", after the time now (" + FormatUtcTime(now) +
                "); it is not used for an offline start.");
        return std::nullopt;
    }
    std::int64_t window = 0;
    if (!__builtin_mul_overflow(*days, std::int64_t{86400}, &window) &&
        now - record->VerifiedAt > window) {
        return std::nullopt;
    }
    if (!kept->Expires.empty()) {
        const std::optional<std::int64_t> expires = ParseUtcTime(kept->Expires);
        if (!expires || now > *expires) {
            return std::nullopt;
        }
    }
    return record;
}

std::optional<std::int64_t> TDescriptor::KeptRelease() const {
    // The document kept for this link, and the one kept for this
    // destination: an old release must not come back through another link
    // (a static descriptor signed once can be put on any server).
    std::optional<std::int64_t> highest;
    for (const std::string& key : {Source, DestinationRecordKey(Destination)}) {
        const std::optional<TOfflineRecord> record =
            ReadOfflineRecord(RecordDir, key, MaxDocumentSize);
        if (!record) {
            continue;
        }
        const std::optional<TDescriptorContent> kept =
            ParseAndVerify(record->Document, TrustedKeys);
        if (!kept) {
            continue;
        }
        const std::optional<std::int64_t> release = ParseDecimal(kept->Release);
        if (release && (!highest || *release > *highest)) {
            highest = release;
        }
    }
    return highest;
}

std::optional<std::int64_t> TDescriptor::DestinationRelease() const {
    const std::optional<TOfflineRecord> record =
        ReadOfflineRecord(RecordDir, DestinationRecordKey(Destination), MaxDocumentSize);
    if (!record) {
        return std::nullopt;
    }
    const std::optional<TDescriptorContent> kept = ParseAndVerify(record->Document, TrustedKeys);
    return kept ? ParseDecimal(kept->Release) : std::nullopt;
}

std::vector<TOfflineRecord> TDescriptor::TakeRecordsToKeep() {
    CheckMainThread();
    std::vector<TOfflineRecord> records;
    if (Offline || Received_.empty()) {
        return records;
    }
    if (!Release.empty()) {
        records.push_back({DestinationRecordKey(Destination), LoadedAt_, Received_});
    }
    if (!ReceivedLink_.empty() && !(OfflineDays.empty() && Release.empty())) {
        records.push_back({WithoutUserInfo(ReceivedLink_), LoadedAt_, Received_});
    }
    Received_.clear();
    return records;
}

void TDescriptor::KeepForOffline() {
    for (const TOfflineRecord& record : TakeRecordsToKeep()) {
        WriteOfflineRecord(RecordDir, record);
    }
}

}  // namespace qeva
