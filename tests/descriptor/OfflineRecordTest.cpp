#include "descriptor/OfflineRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>

#include "support/TestSupport.h"
#include "util/FileIo.h"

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

}  // namespace
}  // namespace qeva
