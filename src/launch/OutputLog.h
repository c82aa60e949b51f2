#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "launch/Process.h"

namespace qeva {

// Logs the application's output file as the watch reads it: complete lines
// at each pass, the rest at the end. Once the output outgrows what may be
// logged, the watch stops reading; its end logs one line about the gap and
// then as much of the file's tail as still fits.
class OutputLog {
  public:
    // The most of the application's output that one watch adds to the log;
    // the output file keeps all of it.
    static constexpr std::size_t kLoggedOutputLimit = std::size_t{1} << 20;
    // A line without an end that grows this long is logged as it stands.
    static constexpr std::size_t kLongestHeldLine = std::size_t{64} << 10;

    // Path: the output file, named in the line about a gap.
    OutputLog(TProcess& AProcess, std::string APath);

    // One pass of the watch: logs the complete lines written meanwhile.
    void Pass();
    // The watch's end: logs the rest, and the tail after a gap.
    void Finish();

  private:
    void Read(bool Final);
    void LogTail();

    TProcess& Process_;
    std::string Path_;
    std::string Held_;            // read, not yet logged
    std::size_t Logged_ = 0;      // bytes of output logged so far
    std::int64_t LoggedEnd_ = 0;  // file position after the last logged byte
    bool Skipping_ = false;
};

}  // namespace qeva
