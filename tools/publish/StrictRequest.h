#pragma once

#include <microhttpd.h>

#include <string_view>

namespace qeva::publish {

// What makes a request's head ambiguous, so that a proxy in front of the
// server could read it as other requests than the server does; nullptr when
// nothing does. Refused (RFC 9112 says 400): a NUL byte, a bare LF or a bare
// CR anywhere in the head, a line end other than CR LF, a folded field, more
// than one space between the parts of the request line, white space or any
// other character outside a token in a field name, and a second
// Content-Length, Transfer-Encoding or Host field, even an equal one.
//
// GNU libmicrohttpd 0.9.75 accepts most of these and keeps no copy of the
// bytes it read. It parses the head in place, though, writing NUL over each
// line end and each field's colon, and the request line and every field name
// and value it reports point into that buffer: the head must then be the
// reported parts in order, joined by exactly those NULs. Anything else there
// is refused. Method and Version are what the request handler is given,
// Target the request line's target as the library reported it before
// decoding it.
const char* FindAmbiguousHead(MHD_Connection* Connection, const char* Method, const char* Version,
                              std::string_view Target);

}  // namespace qeva::publish
