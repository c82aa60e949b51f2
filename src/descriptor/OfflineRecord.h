#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qeva {

// The clock the limits are measured with (tests move their own).
using TUtcClock = std::function<std::chrono::system_clock::time_point()>;

// A descriptor document kept from the last run that verified it online and
// brought every file: what an offline start uses, and the release a later
// document must not fall below.
struct TOfflineRecord {
    std::string Link;
    // When that run loaded it, in seconds since 1970-01-01 UTC.
    std::int64_t VerifiedAt = 0;
    std::string Document;
};

// The directory of the records in the per-user cache.
std::string DefaultOfflineRecordDir();

// One file per link: the name comes from the link's SHA-256, so that any
// text may be a link and two links never share a record. The link is taken
// without its user information (WithoutUserInfo): a password is never
// stored, nor its digest, and a user name added to a link finds the same
// record, with its release and its pin.
std::string OfflineRecordPath(const std::string& Dir, const std::string& Link);

// The key under which the document last accepted for a destination is kept
// (for its release), beside those kept per link: no link has this form.
std::string DestinationRecordKey(const std::string& Destination);

// The record kept for Link; none when there is none, it cannot be read, it
// is malformed or larger than MaxDocumentSize allows, or it names another link.
std::optional<TOfflineRecord> ReadOfflineRecord(const std::string& Dir, const std::string& Link,
                                                std::uint64_t MaxDocumentSize);

// Written under a temporary name and renamed, so that a reader never sees
// half a record; readable by the user alone, in a directory only the user
// may enter. Replaces a record an older launcher kept under the link with
// its password. Raises EInOutError.
void WriteOfflineRecord(const std::string& Dir, const TOfflineRecord& Record);

// The mark, beside the records, that a P-256 key has verified a document of
// Link (a link or a DestinationRecordKey): from then on a document that only
// an RSA key verifies is refused there. A file of its own, so that records
// keep the form older launchers read.
bool HasP256Pin(const std::string& Dir, const std::string& Link);
// Raises EInOutError.
void WriteP256Pin(const std::string& Dir, const std::string& Link);

// "YYYY-MM-DDTHH:MM:SSZ" and nothing else, as seconds since 1970-01-01 UTC.
std::optional<std::int64_t> ParseUtcTime(std::string_view Text);
std::string FormatUtcTime(std::int64_t Seconds);

// A decimal integer of digits only (no sign), within int64; nothing otherwise.
std::optional<std::int64_t> ParseDecimal(std::string_view Text);

std::int64_t SecondsOf(std::chrono::system_clock::time_point Time);

}  // namespace qeva
