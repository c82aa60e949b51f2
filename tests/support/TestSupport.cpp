/*
 * Gives the tests their waiting loops, temporary directories, file access, hashes and repeatable
 * data. PumpUntil and DrainQueue process the main queue, so queued calls run inside them, while
 * WaitUntil only sleeps and looks again. File helpers work in binary mode, so contents and hashes
 * match byte for byte on every platform.
 */
#include "support/TestSupport.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/AsyncCallQueue.h"
#include "util/SecureRandom.h"
#include "util/Sha1.h"

namespace qeva::test {

bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
    auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        // Pending calls run before Done is asked, so their effects count at once, even in the last
        // round before the time-out.
        MainQueue().ProcessPending();
        if (Done()) {
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // The 50 ms cap has Done looked at again even when its condition changes without any work
        // being queued.
        MainQueue().WaitForWork(std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
            std::chrono::milliseconds(50)));
    }
}

bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    // Done is asked before the clock, so a zero Timeout still gets one look.
    while (!Done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string RandomBytes(std::size_t Size, unsigned Seed) {
    std::mt19937_64 random(Seed);
    std::string bytes(Size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

void DrainQueue() {
    // A call may queue another, so rounds go on until one processes nothing.
    while (MainQueue().ProcessPending() > 0) {
    }
}

TempDir::TempDir() {
    // A random name keeps test processes running side by side apart.
    Path_ = std::filesystem::temp_directory_path() / ("qeva-test-" + Hex16(SecureRandom63()));
    std::filesystem::create_directories(Path_);
}

TempDir::~TempDir() {
    // The error_code overload reports failures without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(Path_, ignored);
}

std::string TempDir::Str() const {
    std::string text = Path_.string();
    return text + static_cast<char>(std::filesystem::path::preferred_separator);
}

void WriteFile(const std::filesystem::path& Path, const std::string& Content) {
    // A bare file name has an empty parent, for which there is nothing to create.
    if (Path.has_parent_path()) {
        std::filesystem::create_directories(Path.parent_path());
    }
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + Path.string());
    }
    out << Content;
}

std::string Sha1Hex(std::string_view Content) {
    Sha1 digest;
    digest.Update(Content);
    return digest.FinalHex();
}

std::string Sha256Hex(std::string_view Content) {
    Sha256 digest;
    digest.Update(Content);
    return digest.FinalHex();
}

// A file that cannot be opened reads as an empty string, without an error.
std::string ReadFile(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace qeva::test
