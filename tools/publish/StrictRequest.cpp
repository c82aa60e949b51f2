/*
 * Retraces a request's head through the buffer libmicrohttpd parsed in place, refusing it unless
 * the reported parts meet end to end. FindAmbiguousHead checks the request line by comparing
 * pointers, then passes a TWalk to the library, whose callback checks each reported field and
 * moves the cursor past it. The first fault ends the walk, and its text is what the caller gets.
 * TReportedTarget::Of has to run earlier, while the target's spaces can still be seen.
 */
#include "StrictRequest.h"

#include <cstring>
#include <string_view>

namespace qeva::publish {

namespace {

constexpr const char* kLayout = "a NUL byte, a bare LF, a folded field or extra spaces";
constexpr const char* kName = "white space or another character outside a token in a field name";
constexpr const char* kBareCr = "a bare CR in a field value";
constexpr const char* kRepeated = "a second Content-Length, Transfer-Encoding or Host field";
constexpr const char* kNoHost = "no Host field";
constexpr const char* kSpacedTarget = "a space in the target";

bool IsTokenCharacter(char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", C) != nullptr;
}

bool IsNamed(std::string_view Name, std::string_view Expected) {
    if (Name.size() != Expected.size()) {
        return false;
    }
    for (std::size_t i = 0; i < Name.size(); ++i) {
        char c = Name[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != Expected[i]) {
            return false;
        }
    }
    return true;
}

// Walks the head's buffer alongside the fields the library reports, in
// their order.
struct TWalk {
    // The first byte not yet accounted for; it moves only past text that has been checked.
    const char* at;
    const char* end;
    const char* fault = nullptr;
    unsigned lengths = 0;
    unsigned encodings = 0;
    unsigned hosts = 0;

    // A CR LF, which the library wrote over with two NULs.
    bool LineEnd() {
        if (end - at < 2 || at[0] != '\0' || at[1] != '\0') {
            return false;
        }
        at += 2;
        return true;
    }

    void Field(std::string_view Name, std::string_view Value) {
        // Compares addresses, not text: a name that starts anywhere but at the cursor means the
        // buffer holds bytes the library did not report as a field.
        if (Name.data() != at) {
            fault = kLayout;
            return;
        }
        if (Name.empty()) {
            fault = kName;
            return;
        }
        for (const char c : Name) {
            if (!IsTokenCharacter(c)) {
                fault = kName;
                return;
            }
        }
        // Between the name and the value: the colon (now a NUL), then
        // optional spaces and tabs.
        const char* gap = Name.data() + Name.size();
        // For "Host: a" the name covers bytes 0 to 3, the gap starts at 4 where the colon was, and
        // the value starts at 6, so the loop below checks byte 5 alone.
        if (Value.data() <= gap || Value.data() > end || *gap != '\0') {
            fault = kLayout;
            return;
        }
        for (++gap; gap < Value.data(); ++gap) {
            if (*gap != ' ' && *gap != '\t') {
                fault = kLayout;
                return;
            }
        }
        if (Value.find('\r') != std::string_view::npos) {
            fault = kBareCr;
            return;
        }
        // The counts last for the whole head, and values are not compared, so an equal repeat is
        // refused too.
        lengths += IsNamed(Name, "content-length") ? 1 : 0;
        encodings += IsNamed(Name, "transfer-encoding") ? 1 : 0;
        hosts += IsNamed(Name, "host") ? 1 : 0;
        if (lengths > 1 || encodings > 1 || hosts > 1) {
            fault = kRepeated;
            return;
        }
        at = Value.data() + Value.size();
        if (at > end || !LineEnd()) {
            fault = kLayout;
        }
    }

    static MHD_Result Next(void* Self, MHD_ValueKind, const char* Name, size_t NameSize,
                           const char* Value, size_t ValueSize) {
        auto& walk = *static_cast<TWalk*>(Self);
        walk.Field({Name, NameSize}, {Value, ValueSize});
        // MHD_NO stops the iteration, so no later field can replace the first fault.
        return walk.fault == nullptr ? MHD_YES : MHD_NO;
    }
};

}  // namespace

TReportedTarget TReportedTarget::Of(const char* Target) {
    // A null target gives a null At, which FindAmbiguousHead then refuses as a layout fault.
    if (Target == nullptr) {
        return {};
    }
    const std::string_view target(Target);
    return {target.data(), target.size(), target.find(' ') != std::string_view::npos};
}

const char* FindAmbiguousHead(MHD_Connection* Connection, const char* Method, const char* Version,
                              const TReportedTarget& Target) {
    const MHD_ConnectionInfo* size =
        MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (size == nullptr || Method == nullptr || Version == nullptr) {
        return kLayout;
    }
    TWalk walk{Method, Method + size->header_size};
    // The request line: method, one space, target, one space, version. The
    // library reported the target before it wrote over the spaces.
    const std::size_t methodSize = std::strlen(Method);
    // In "GET /a HTTP/1.1" the method has 3 bytes, so the target must be at 4 and, with its 2
    // bytes, the version at 7. A second space would shift one of them. The last test keeps the
    // length passed to strnlen below from wrapping.
    if (Target.At != Method + methodSize + 1 || Version != Target.At + Target.Size + 1 ||
        Version >= walk.end) {
        return kLayout;
    }
    if (Target.HasSpace) {
        return kSpacedTarget;
    }
    walk.at = Version + ::strnlen(Version, static_cast<std::size_t>(walk.end - Version));
    if (!walk.LineEnd()) {
        return kLayout;
    }
    MHD_get_connection_values_n(Connection, MHD_HEADER_KIND, &TWalk::Next, &walk);
    if (walk.fault != nullptr) {
        return walk.fault;
    }
    // The empty line that ends the head, and nothing after it.
    if (!walk.LineEnd() || walk.at != walk.end) {
        return kLayout;
    }
    // Only this exact version needs a Host; an HTTP/1.0 request without one passes.
    if (walk.hosts == 0 && std::strcmp(Version, "HTTP/1.1") == 0) {
        return kNoHost;
    }
    return nullptr;
}

}  // namespace qeva::publish
