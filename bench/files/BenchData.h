#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// What the benchmarks' data generators share.
namespace qeva::bench {

// Deterministic bytes: the same data on every run and machine.
struct XorShift {
    std::uint64_t state;
    std::uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::size_t Below(std::size_t Limit) { return static_cast<std::size_t>(Next() % Limit); }
};

// A file written whole, its directories made first.
inline void WriteBenchFile(const std::filesystem::path& Path, const std::string& Data) {
    std::filesystem::create_directories(Path.parent_path());
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out.write(Data.data(), static_cast<std::streamsize>(Data.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + Path.string());
    }
}

}  // namespace qeva::bench
