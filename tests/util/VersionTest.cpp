#include "util/Version.h"

#include <gtest/gtest.h>

namespace qeva {
namespace {

TEST(Version, ComparesComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    const Case cases[] = {
        {"1.1.17.0", "1.1.9", 1}, {"1.10", "1.9", 1},     {"2", "10", -1},
        {"1.2", "1.2.5", 0},      {"1.2.b", "1.2.A", 1},  {"", "1.0", 0},
        {"1.2", "1.2", 0},        {"1.1", "1.1.17.0", 0}, {"1.1.17.0", "1.2", -1},
        {"1.abc", "1.ABD", -1},   {"1.ab", "1.abc", -1},  {"1 2", "1.3", -1},
        {"\"1.5\".0", "1.0", 1},  {"1..2", "1.0.1", -1},  {"2147483647", "3", -1},
        {"$10", "15", 1},         {"-1", "0", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
    }
}

}  // namespace
}  // namespace qeva
