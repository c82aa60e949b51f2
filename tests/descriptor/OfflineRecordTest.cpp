#include "descriptor/OfflineRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>

#include "support/TestSupport.h"
#include "util/FileIo.h"
#include "util/Sha1.h"

namespace qeva {
namespace {

TEST(UtcTime, ReadsOnlyTheOneFormAndWritesItBack) {
    struct Case {
        const char* Text;
        std::optional<std::int64_t> Seconds;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"1970-01-01T00:00:00Z", 0},
             {"2027-01-15T08:00:00Z", 1800000000},
             {"2024-02-29T23:59:59Z", 1709251199},
             {"2023-02-29T00:00:00Z", std::nullopt},
             {"2027-01-15T24:00:00Z", std::nullopt},
             {"2027-01-15 08:00:00Z", std::nullopt},
             {"2027-01-15T08:00:00", std::nullopt},
             {"2027-01-15T08:00:00+00:00", std::nullopt},
             {"2027-1-15T08:00:00Z", std::nullopt},
             {"+027-01-15T08:00:00Z", std::nullopt},
         }) {
        EXPECT_EQ(ParseUtcTime(c.Text), c.Seconds) << c.Text;
        if (c.Seconds) {
            EXPECT_EQ(FormatUtcTime(*c.Seconds), c.Text);
        }
    }
}

TEST(OfflineRecord, IsReadBackForItsLinkOnlyAndWithinTheBound) {
    test::TempDir dir;
    const std::string records = (dir.Path() / "records").string();
    const std::string link = "qeva-launcher://example.com/app";
    WriteOfflineRecord(records, {link, 1800000000, "<doc/>\n"});
    const std::optional<TOfflineRecord> record = ReadOfflineRecord(records, link, 100);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Link, link);
    EXPECT_EQ(record->VerifiedAt, 1800000000);
    EXPECT_EQ(record->Document, "<doc/>\n");
    EXPECT_FALSE(ReadOfflineRecord(records, link + "2", 100));
    EXPECT_TRUE(ReadOfflineRecord(records, link, 7));
    EXPECT_FALSE(ReadOfflineRecord(records, link, 6));
    // Nothing but the record is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(records),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_THROW(WriteOfflineRecord(records, {"a\nb", 0, ""}), EInOutError);
}

// A link's user information is neither stored nor part of the record's
// name; the record of an older launcher, named after the link with its
// password, goes when the record is written again.
TEST(OfflineRecord, KeepsNoUserInformation) {
    test::TempDir dir;
    const std::string records = (dir.Path() / "records").string();
    const std::string plain = "qeva-launcher://example.com/app?mail=a@b.c";
    const std::string withUser = "qeva-launcher://alice:S3CRET@example.com/app?mail=a@b.c";
    Sha256 legacyName;
    legacyName.Update(withUser);
    const std::filesystem::path legacy =
        std::filesystem::path(records) / (legacyName.FinalHex() + ".record");
    test::WriteFile(legacy, "qeva-offline-record 1\nlink " + withUser + "\nverified 1\n\n<old/>");
    EXPECT_EQ(OfflineRecordPath(records, withUser), OfflineRecordPath(records, plain));
    WriteOfflineRecord(records, {withUser, 1800000000, "<doc/>\n"});
    EXPECT_FALSE(std::filesystem::exists(legacy));
    const std::string stored = test::ReadFile(OfflineRecordPath(records, plain));
    EXPECT_EQ(stored, "qeva-offline-record 1\nlink " + plain + "\nverified 1800000000\n\n<doc/>\n");
    for (const std::string& link :
         {plain, withUser, std::string("qeva-launcher://bob@example.com/app?mail=a@b.c")}) {
        const std::optional<TOfflineRecord> record = ReadOfflineRecord(records, link, 100);
        ASSERT_TRUE(record) << link;
        EXPECT_EQ(record->Link, plain);
        EXPECT_EQ(record->Document, "<doc/>\n");
    }
}

// The P-256 mark of a link counts for that link only (with or without user
// information), and a damaged one for nothing; records stay as they were.
TEST(OfflineRecord, P256PinsAreKeptPerLink) {
    test::TempDir dir;
    const std::string records = (dir.Path() / "records").string();
    const std::string link = "qeva-launcher://example.com/app";
    EXPECT_FALSE(HasP256Pin(records, link));
    WriteOfflineRecord(records, {link, 1800000000, "<doc/>\n"});
    WriteP256Pin(records, "qeva-launcher://alice:S3CRET@example.com/app");
    EXPECT_TRUE(HasP256Pin(records, link));
    EXPECT_FALSE(HasP256Pin(records, link + "2"));
    EXPECT_FALSE(HasP256Pin(records, DestinationRecordKey("/somewhere")));
    EXPECT_TRUE(ReadOfflineRecord(records, link, 100));
    WriteP256Pin(records, DestinationRecordKey("/somewhere"));
    EXPECT_TRUE(HasP256Pin(records, DestinationRecordKey("/somewhere")));
    for (const auto& entry : std::filesystem::directory_iterator(records)) {
        EXPECT_EQ(test::ReadFile(entry.path()).find("S3CRET"), std::string::npos);
        if (entry.path().extension() == ".p256-pin") {
            test::WriteFile(entry.path(), "damaged");
        }
    }
    EXPECT_FALSE(HasP256Pin(records, link));
    EXPECT_THROW(WriteP256Pin(records, "a\nb"), EInOutError);
}

}  // namespace
}  // namespace qeva
