#pragma once

#include <microhttpd.h>

#include <cstddef>

namespace qeva::publish {

// The request line's target where the library reports it, in its buffer,
// before it decodes it there.
struct TReportedTarget {
    const char* At = nullptr;
    std::size_t Size = 0;
    bool HasSpace = false;

    static TReportedTarget Of(const char* Target);
};

// What makes a request's head ambiguous, so that a proxy in front of the
// server could read it as other requests than the server does; nullptr when
// nothing does. Refused (RFC 9112 says 400): a NUL byte, a bare LF or a bare
// CR anywhere in the head, a line end other than CR LF, a folded field, more
// than one space between the parts of the request line or a space in the
// target, white space or any other character outside a token in a field
// name, a second Content-Length, Transfer-Encoding or Host field (even an
// equal one), and an HTTP/1.1 request without Host.
//
// GNU libmicrohttpd 0.9.75 accepts most of these and keeps no copy of the
// bytes it read. It parses the head in place, though, writing NUL over each
// line end and each field's colon, and the request line and every field name
// and value it reports point into that buffer: the head must then be the
// reported parts in order, joined by exactly those NULs. Anything else there
// is refused. (Its MHD_OPTION_STRICT_FOR_CLIENT refuses none of this but a
// space before a colon, at its level for lax clients, and at its strict
// level answers a request without Host but reads on after it.) Method and
// Version are what the request handler is given.
const char* FindAmbiguousHead(MHD_Connection* Connection, const char* Method, const char* Version,
                              const TReportedTarget& Target);

}  // namespace qeva::publish
