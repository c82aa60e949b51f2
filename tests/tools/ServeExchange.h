#pragma once

#include <string>

// A raw exchange with a launch server, for requests no HTTP client sends.
namespace qeva::test {

struct TAnswer {
    int Status = 0;  // 0: the connection closed without an answer
    std::string Body;
    std::string Raw;  // all that came back
};

// Sends Request as it is on a connection of its own to 127.0.0.1:Port and
// reads until the server closes it. The request is sent from a second
// thread: the server may answer and close before it has read all of it.
TAnswer Exchange(int Port, const std::string& Request);

}  // namespace qeva::test
