#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qeva::publish {

// What a request's Range header asks of a file of a known size.
struct TByteRange {
    enum class TKind {
        Whole,          // no header, or one this server does not honour
        Span,           // the bytes First..Last, both included
        Unsatisfiable,  // a range that begins past the end
    };
    TKind Kind = TKind::Whole;
    std::uint64_t First = 0;
    std::uint64_t Last = 0;
};

// One range of bytes: "bytes=A-B", "bytes=A-" or "bytes=-N". Several ranges,
// another unit, or anything malformed (or longer than any real header) ask
// for the whole file, as HTTP lets a server answer them. Header: the field's
// value, or nothing without one.
TByteRange ParseByteRange(std::optional<std::string_view> Header, std::uint64_t Size);

}  // namespace qeva::publish
