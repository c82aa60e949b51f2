#include "ByteRange.h"

#include <algorithm>
#include <charconv>

#include "util/Text.h"

namespace qeva::publish {

namespace {

// No honest client sends more for one range of a file.
constexpr std::size_t kMaxRangeHeader = 100;

std::string_view TrimBlanks(std::string_view Text) {
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) {
        Text.remove_prefix(1);
    }
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) {
        Text.remove_suffix(1);
    }
    return Text;
}

// Digits only, within 64 bits.
std::optional<std::uint64_t> Number(std::string_view Text) {
    std::uint64_t value = 0;
    if (Text.empty() || Text.front() < '0' || Text.front() > '9') {
        return std::nullopt;
    }
    const char* end = Text.data() + Text.size();
    const auto [stop, error] = std::from_chars(Text.data(), end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

TByteRange ParseByteRange(std::optional<std::string_view> Header, std::uint64_t Size) {
    TByteRange whole;
    if (!Header || Header->size() > kMaxRangeHeader) {
        return whole;
    }
    std::string_view text = TrimBlanks(*Header);
    constexpr std::string_view kUnit = "bytes=";
    if (AsciiLower(text.substr(0, kUnit.size())) != kUnit) {
        return whole;
    }
    text = TrimBlanks(text.substr(kUnit.size()));
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos || text.find(',') != std::string_view::npos) {
        return whole;
    }
    const std::string_view from = text.substr(0, dash);
    const std::string_view to = text.substr(dash + 1);
    TByteRange range;
    range.Kind = TByteRange::TKind::Span;
    if (from.empty()) {
        // The last N bytes; none asked, or none there, satisfies nothing.
        const std::optional<std::uint64_t> count = Number(to);
        if (!count) {
            return whole;
        }
        if (*count == 0 || Size == 0) {
            range.Kind = TByteRange::TKind::Unsatisfiable;
            return range;
        }
        range.First = *count >= Size ? 0 : Size - *count;
        range.Last = Size - 1;
        return range;
    }
    const std::optional<std::uint64_t> first = Number(from);
    const std::optional<std::uint64_t> last =
        to.empty() ? std::optional<std::uint64_t>(Size) : Number(to);
    if (!first || !last || (!to.empty() && *last < *first)) {
        return whole;
    }
    if (*first >= Size) {
        range.Kind = TByteRange::TKind::Unsatisfiable;
        return range;
    }
    range.First = *first;
    range.Last = std::min(*last, Size - 1);
    return range;
}

}  // namespace qeva::publish
