#pragma once

#include <cstdint>
#include <string>

// The system's own description of a Windows error code (Windows builds only).
namespace qeva {

// The system's message for Error without its trailing line break and full
// stop; empty where the system has none. Its inserts ("%1") name Subject,
// the file or program concerned, so that no placeholder is ever shown.
std::string SystemMessage(std::uint32_t Error, const std::string& Subject = "it");

// "message (error N)", from FormatMessageW without the trailing line break
// and full stop; "System error (error N)" where the system has no text.
std::string SystemErrorText(std::uint32_t Error, const std::string& Subject = "it");

// Throws std::runtime_error "What: message (error N)" for GetLastError().
[[noreturn]] void ThrowLastError(const std::string& What, const std::string& Subject = "it");

}  // namespace qeva
