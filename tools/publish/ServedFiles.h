#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KeyFiles.h"
#include "util/UniqueHandle_posix.h"

namespace qeva::publish {

// The path of a request target, percent-decoded once; the query is dropped.
// Nothing for a malformed escape.
std::optional<std::string> DecodeRequestPath(std::string_view Target);

// The directory a launch server answers from. It is opened again for each
// request, so that a publisher who swaps it (a link moved to a new release)
// is served the new one at once; the file is then looked up beneath what
// was opened.
class TServedDirectory {
  public:
    // Raises std::runtime_error when Path is not a directory. None of Keys
    // is ever opened, whatever its name below the directory.
    TServedDirectory(std::string Path, TKeyFiles Keys);

    // The regular file that a servable path (IsServablePath) names beneath
    // the directory, opened for reading, with its size; an empty owner when
    // there is none, when reaching it takes a link out of the directory, or
    // when it is one of the keys (then KeyFound, when given, names the key).
    UniqueFd Open(std::string_view Path, std::uint64_t& Size,
                  std::string* KeyFound = nullptr) const;

  private:
    UniqueFd OpenDirectory() const;

    std::string Path_;
    TKeyFiles Keys_;
};

}  // namespace qeva::publish
