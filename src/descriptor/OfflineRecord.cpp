/*
 * Keeps two small text files per key under names made from the key's SHA-256: a record holding the
 * last accepted document with its time, and a pin whose mere content is the mark. Writers strip
 * the user information from the link, build the text and hand it to one helper that prepares the
 * directory first. Readers rebuild the same path, read with a size limit and compare the stored
 * link with the one asked for, so any mismatch counts as nothing kept. The time functions below
 * convert between UTC text and seconds by plain arithmetic, without the C library's calendar or
 * time zone.
 */
#include "descriptor/OfflineRecord.h"

#include <charconv>

#include "util/FileIo.h"
#include "util/Locations.h"
#include "util/Paths.h"
#include "util/Platform.h"
#include "util/Sha1.h"
#include "util/UrlType.h"

namespace qeva {

namespace {

// The line end is part of the constant, so a prefix match also settles the version: "record 10"
// does not pass for "record 1".
constexpr std::string_view kMagic = "qeva-offline-record 1\n";
constexpr std::string_view kLinkKey = "link ";
constexpr std::string_view kVerifiedKey = "verified ";
constexpr std::string_view kPinMagic = "qeva-key-pin 1\n";
constexpr std::string_view kPinKind = "kind P-256\n";

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t Year, unsigned Month, unsigned Day) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    Year -= Month <= 2 ? 1 : 0;
    // Rounds down for negative years too: January of year 0 becomes year -1, which gives era -1
    // and year 399 within it.
    const std::int64_t era = (Year >= 0 ? Year : Year - 399) / 400;
    const auto yoe = static_cast<unsigned>(Year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 gives the days before each month: 0, 31, 61, 92 and
    // so on. The -3 wraps as unsigned, and the sum wraps back into 0 to 9.
    const unsigned doy = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself: era 4, day 135080 of the era, 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeap(std::int64_t Year) {
    return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

unsigned DaysInMonth(std::int64_t Year, unsigned Month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month must be 1 to 12, as it indexes the table unchecked.
    return Month == 2 && IsLeap(Year) ? 29 : kDays[Month - 1];
}

// Takes one line (without its end) off the front of Text.
bool TakeLine(std::string_view& Text, std::string_view& Line) {
    // Text after the last line break is not a line: the call then fails and leaves both arguments
    // as they were.
    const std::size_t end = Text.find('\n');
    if (end == std::string_view::npos) {
        return false;
    }
    Line = Text.substr(0, end);
    Text.remove_prefix(end + 1);
    return true;
}

// The file of a key (a link as given, or already without its user
// information) with the ending that says what it holds.
std::string KeyFilePath(const std::string& Dir, const std::string& Key, std::string_view Ending) {
    Sha256 digest;
    digest.Update(Key);
    return ToNativeSeparators(WithTrailingSeparator(Dir) + digest.FinalHex() + std::string(Ending));
}

// The whole file, when it is a plain file of at most MaxSize bytes.
std::optional<std::string> ReadBounded(const std::string& Path, std::uint64_t MaxSize) {
    InputFile file;
    if (file.OpenPlain(Path) != PlainOpen::Opened) {
        return std::nullopt;
    }
    std::string content;
    try {
        char buffer[64 * 1024];
        while (const std::size_t got = file.Read(buffer, sizeof buffer)) {
            // The content never exceeds MaxSize, so the subtraction cannot wrap. Checking before
            // the append keeps an oversized file from filling memory, however long it is.
            if (got > MaxSize - content.size()) {
                return std::nullopt;
            }
            content.append(buffer, got);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return content;
}

// Written whole, for the user alone.
void WriteOwnFile(const std::string& Dir, const std::string& Path, std::string_view Content) {
    // The directory is closed to others before the file is written into it, so the content never
    // lies in an open one.
    const std::string dir = ToNativeSeparators(Dir);
    EnsureDirectory(dir);
    RestrictDirectoryToOwner(dir);
    WriteFileWhole(Path, Content, TFileAccess::OwnerOnly);
}

// Used both to write the pin and to check it, so the two cannot drift apart.
std::string PinText(const std::string& Key) {
    return std::string(kPinMagic) + std::string(kLinkKey) + Key + "\n" + std::string(kPinKind);
}

}  // namespace

std::string DefaultOfflineRecordDir() {
    return GetCacheDir() + "offline/";
}

std::string OfflineRecordPath(const std::string& Dir, const std::string& Link) {
    return KeyFilePath(Dir, WithoutUserInfo(Link), ".record");
}

std::string DestinationRecordKey(const std::string& Destination) {
    // The same directory however its name is cased where names ignore case;
    // a digest, so that any path makes a key of one line.
    Sha256 digest;
    digest.Update(platform::FoldNameCase(FileNameKey(Destination, platform::NamesIgnoreCase())));
    return "destination " + digest.FinalHex();
}

std::optional<TOfflineRecord> ReadOfflineRecord(const std::string& Dir, const std::string& Link,
                                                std::uint64_t MaxDocumentSize) {
    const std::string key = WithoutUserInfo(Link);
    // The 64 spare bytes cover the digits of the time (19 at most) and the three line breaks not
    // counted in the constants. The exact limit on the document is checked once the head is taken
    // off.
    const std::uint64_t maxSize =
        MaxDocumentSize + kMagic.size() + kLinkKey.size() + key.size() + kVerifiedKey.size() + 64;
    const std::optional<std::string> content = ReadBounded(OfflineRecordPath(Dir, key), maxSize);
    if (!content) {
        return std::nullopt;
    }
    std::string_view rest = *content;
    std::string_view line;
    if (!rest.starts_with(kMagic)) {
        return std::nullopt;
    }
    rest.remove_prefix(kMagic.size());
    TOfflineRecord record;
    // The file name already depends on the link, but the stored link must match as well, so a file
    // copied to another name is not accepted.
    if (!TakeLine(rest, line) || !line.starts_with(kLinkKey) ||
        line.substr(kLinkKey.size()) != key) {
        return std::nullopt;
    }
    record.Link = key;
    if (!TakeLine(rest, line) || !line.starts_with(kVerifiedKey)) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> verified = ParseDecimal(line.substr(kVerifiedKey.size()));
    // An empty line ends the head. What follows is the document byte for byte, line breaks
    // included.
    if (!verified || !TakeLine(rest, line) || !line.empty()) {
        return std::nullopt;
    }
    if (rest.size() > MaxDocumentSize) {
        return std::nullopt;
    }
    record.VerifiedAt = *verified;
    record.Document.assign(rest);
    return record;
}

void WriteOfflineRecord(const std::string& Dir, const TOfflineRecord& Record) {
    // A line break would split the link line, and the rest of the link would be read as the next
    // line of the head.
    if (Record.Link.find('\n') != std::string::npos) {
        throw EInOutError("The link cannot be kept: it holds a line break.");
    }
    const std::string key = WithoutUserInfo(Record.Link);
    std::string head(kMagic);
    head += kLinkKey;
    head += key;
    head += '\n';
    head += kVerifiedKey;
    head += std::to_string(Record.VerifiedAt);
    head += "\n\n";
    WriteOwnFile(Dir, OfflineRecordPath(Dir, key), head + Record.Document);
    // Comes after the write, so a failed write leaves the former file in place. When both names
    // are equal, deleting would remove the record just written.
    if (key != Record.Link) {
        DeleteFileByName(KeyFilePath(Dir, Record.Link, ".record"));
    }
}

bool HasP256Pin(const std::string& Dir, const std::string& Link) {
    // The expected length is also the read limit: a missing, longer or differing file compares
    // unequal and counts as no pin.
    const std::string expected = PinText(WithoutUserInfo(Link));
    return ReadBounded(KeyFilePath(Dir, WithoutUserInfo(Link), ".p256-pin"), expected.size()) ==
           expected;
}

void WriteP256Pin(const std::string& Dir, const std::string& Link) {
    const std::string key = WithoutUserInfo(Link);
    if (key.find('\n') != std::string::npos) {
        throw EInOutError("The link cannot be kept: it holds a line break.");
    }
    WriteOwnFile(Dir, KeyFilePath(Dir, key, ".p256-pin"), PinText(key));
}

std::optional<std::int64_t> ParseDecimal(std::string_view Text) {
    std::int64_t value = 0;
    const char* end = Text.data() + Text.size();
    // std::from_chars would take a leading minus, so the first character must be a digit. The
    // empty test comes first because front() needs a character.
    if (Text.empty() || Text.front() < '0' || Text.front() > '9') {
        return std::nullopt;
    }
    const auto [stop, error] = std::from_chars(Text.data(), end, value);
    // Refuses a value beyond int64 as well as trailing characters, such as "12a".
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> ParseUtcTime(std::string_view Text) {
    // 0123456789012345678 9
    // YYYY-MM-DDTHH:MM:SSZ
    if (Text.size() != 20 || Text[4] != '-' || Text[7] != '-' || Text[10] != 'T' ||
        Text[13] != ':' || Text[16] != ':' || Text[19] != 'Z') {
        return std::nullopt;
    }
    const auto field = [&](std::size_t At, std::size_t Length) -> std::optional<std::int64_t> {
        return ParseDecimal(Text.substr(At, Length));
    };
    const auto year = field(0, 4);
    const auto month = field(5, 2);
    const auto day = field(8, 2);
    const auto hour = field(11, 2);
    const auto minute = field(14, 2);
    const auto second = field(17, 2);
    // The order matters: the month's range is settled before DaysInMonth uses it as an index. A
    // leap second (":60") is refused.
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
        *day < 1 || *day > DaysInMonth(*year, static_cast<unsigned>(*month)) || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const std::int64_t days =
        DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string FormatUtcTime(std::int64_t Seconds) {
    std::int64_t days = Seconds / 86400;
    std::int64_t rest = Seconds % 86400;
    // Division truncates towards zero, so times before 1970 need a step down: -1 becomes day -1
    // with 86399 seconds left, 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The inverse of DaysFromCivil.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters only on the era's
    // final day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    // Months 10 and 11 counted from March are January and February, which is why the year gets its
    // 1 back on the next line.
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    // Pads but never cuts: a year above 9999 keeps its five digits, a form ParseUtcTime refuses.
    const auto padded = [](std::int64_t Value, std::size_t Width) {
        std::string digits = std::to_string(Value);
        return std::string(digits.size() < Width ? Width - digits.size() : 0, '0') + digits;
    };
    return padded(year, 4) + "-" + padded(month, 2) + "-" + padded(day, 2) + "T" +
           padded(rest / 3600, 2) + ":" + padded(rest / 60 % 60, 2) + ":" + padded(rest % 60, 2) +
           "Z";
}

std::int64_t SecondsOf(std::chrono::system_clock::time_point Time) {
    // The cast drops fractions towards zero, so half a second before 1970 gives 0, not -1.
    return std::chrono::duration_cast<std::chrono::seconds>(Time.time_since_epoch()).count();
}

}  // namespace qeva
