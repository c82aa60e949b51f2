// Measures the content-defined chunks of an update: how fast files are cut,
// and how many bytes an update would fetch with a given cutting rule.
// scripts/bench-delta drives it beside the real launcher and zsync.
//
//   qeva_bench_chunks generate <root>
//       <root>/v1, <root>/v2   two versions of an application (about 51 MB
//                              each, the same on every machine): a 24 MiB
//                              binary, a 15 MiB zip, an 8 MiB data file and
//                              300 small files; v2 edits the binary in eight
//                              places and inserts 1 KB near its start,
//                              rebuilds the zip with one member changed,
//                              moves the data file and changes two small files
//   qeva_bench_chunks speed [--runs N] <file>...
//       cutting (CutFile with the default rule) on one core, best of N runs
//       over the first file; all files cut on all cores at once; SHA-256
//       alone on one core. Prints "cut_gbps= parallel_gbps= sha256_gbps=".
//   qeva_bench_chunks sweep [--min-size BYTES] <v1-dir> <v2-dir>
//       for each rule of a grid, the bytes an update from v1 to v2 would
//       fetch (no network): per changed file of at least BYTES (default
//       1 MiB) the index's head, the fine tables of its coarse chunks that
//       no v1 file has, and the fine chunks of those that no v1 file has;
//       smaller changed files whole
//   qeva_bench_chunks fetched [--min-size BYTES] <v1-dir> <v2-dir>
//       the same with the default rule only, per changed file

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "BenchData.h"
#include "files/ChunkCutter.h"
#include "files/ChunkIndex.h"
#include "util/FileIo.h"
#include "util/HashContext.h"

namespace {

namespace fs = std::filesystem;
using namespace qeva;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kBinaryBytes = 24 * kMiB;
constexpr std::size_t kMovedBytes = 8 * kMiB;
constexpr std::size_t kZipTarget = 15 * kMiB;
constexpr int kSmallFiles = 300;
constexpr std::uint64_t kDefaultMinSize = kMiB;

using bench::XorShift;

void FillRandom(char* Data, std::size_t Size, XorShift& Random) {
    std::size_t i = 0;
    for (; i + 8 <= Size; i += 8) {
        const std::uint64_t v = Random.Next();
        std::memcpy(Data + i, &v, 8);
    }
    for (; i < Size; ++i) {
        Data[i] = static_cast<char>(Random.Next());
    }
}

std::string RandomBytes(std::size_t Size, XorShift& Random) {
    std::string data(Size, '\0');
    FillRandom(data.data(), Size, Random);
    return data;
}

// Like a program or a game's data: mostly dense bytes, with tables of
// similar records and zero padding between sections, as real binaries have.
std::string BinaryLike(std::size_t Size, XorShift& Random) {
    std::string data(Size, '\0');
    std::size_t at = 0;
    while (at < Size) {
        const std::size_t dense = std::min(Size - at, 200 * 1024 + Random.Below(800 * 1024));
        FillRandom(&data[at], dense, Random);
        at += dense;
        const std::size_t records = std::min(Size - at, 4096 + Random.Below(60 * 1024));
        for (std::size_t i = 0; i + 16 <= records; i += 16) {
            const std::uint64_t id = (at + i) / 16;
            const std::uint64_t value = Random.Next() & 0xFFFF;
            std::memcpy(&data[at + i], &id, 8);
            std::memcpy(&data[at + i + 8], &value, 8);
        }
        at += records;
        at += std::min(Size - at, Random.Below(8 * 1024));  // zeros
    }
    return data;
}

// Text that deflate shrinks about three times, like class files or scripts.
std::string TextLike(std::size_t Size, XorShift& Random) {
    static const char* const kWords[] = {"java/lang/Object",
                                         "invokevirtual",
                                         "getfield",
                                         "com/example/app",
                                         "Ljava/lang/String;",
                                         "()V",
                                         "iload",
                                         "astore",
                                         "return",
                                         "<init>",
                                         "this"};
    std::string text;
    text.reserve(Size + 64);
    while (text.size() < Size) {
        text += kWords[Random.Below(std::size(kWords))];
        text += ' ';
        text += std::to_string(Random.Next() % 100000);
        text += Random.Below(8) == 0 ? '\n' : ' ';
    }
    text.resize(Size);
    return text;
}

void Write(const fs::path& Path, const std::string& Data) {
    bench::WriteBenchFile(Path, Data);
}

std::string ReadAll(const fs::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct TMember {
    std::string Name;
    std::string Data;
    bool Stored = false;
};

// A fixed time on every member: the same members give the same archive.
void WriteZip(const fs::path& Path, const std::vector<TMember>& Members) {
    fs::create_directories(Path.parent_path());
    int code = 0;
    zip_t* archive = zip_open(Path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create " + Path.string());
    }
    for (const TMember& member : Members) {
        zip_source_t* source =
            zip_source_buffer(archive, member.Data.data(), member.Data.size(), 0);
        const zip_int64_t index =
            zip_file_add(archive, member.Name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0 ||
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                     member.Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6) != 0 ||
            zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 1700000000, 0) != 0) {
            throw std::runtime_error("cannot add " + member.Name);
        }
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error("cannot write " + Path.string());
    }
}

// Members until the archive would hold about kZipTarget bytes: images and
// sounds stored as they are, text deflated.
std::vector<TMember> ZipMembers(XorShift& Random) {
    std::vector<TMember> members;
    std::size_t estimate = 0;
    for (int i = 0; estimate < kZipTarget; ++i) {
        TMember& member = members.emplace_back();
        member.Stored = i % 3 == 0;
        if (member.Stored) {
            member.Name =
                "assets/img" + std::to_string(i / 100) + "/p" + std::to_string(i) + ".png";
            member.Data = RandomBytes(8 * 1024 + Random.Below(56 * 1024), Random);
            estimate += member.Data.size() + 100;
        } else {
            member.Name =
                "classes/pkg" + std::to_string(i / 100) + "/C" + std::to_string(i) + ".class";
            member.Data = TextLike(2 * 1024 + Random.Below(30 * 1024), Random);
            // Deflate keeps about a third of this text.
            estimate += member.Data.size() * 4 / 10 + 100;
        }
    }
    return members;
}

void Overwrite(std::string& Data, std::size_t At, std::size_t Length, XorShift& Random) {
    FillRandom(&Data[At], Length, Random);
}

int Generate(const fs::path& Root) {
    XorShift random{0x51ED2701F3A5C9B1ull};
    const fs::path v1 = Root / "v1";
    const fs::path v2 = Root / "v2";
    fs::remove_all(v1);
    fs::remove_all(v2);

    // The large binary: eight scattered edits, then 1,000 bytes inserted
    // 200 KB from its start, which shifts all that follows.
    std::string binary = BinaryLike(kBinaryBytes, random);
    Write(v1 / "bin" / "app.dat", binary);
    for (int k = 0; k < 8; ++k) {
        const std::size_t length = 4 + random.Below(300);
        const std::size_t at = (k + 1) * (kBinaryBytes / 9) + random.Below(64 * 1024);
        Overwrite(binary, at, length, random);
    }
    binary.insert(200 * 1000, RandomBytes(1000, random));
    Write(v2 / "bin" / "app.dat", binary);
    binary = {};

    // The archive, rebuilt with one text member changed in a few places.
    std::vector<TMember> members = ZipMembers(random);
    WriteZip(v1 / "lib" / "runtime.zip", members);
    TMember& changed = members[members.size() / 2 + 1];
    for (int k = 0; k < 3; ++k) {
        const std::size_t at = random.Below(changed.Data.size() - 40);
        changed.Data.replace(at, 20, TextLike(32, random));
    }
    WriteZip(v2 / "lib" / "runtime.zip", members);
    const std::size_t memberCount = members.size();
    members = {};

    // Moved unchanged.
    const std::string moved = BinaryLike(kMovedBytes, random);
    Write(v1 / "data" / "assets.pak", moved);
    Write(v2 / "assets" / "packs" / "assets.pak", moved);

    // Small files: text and binary, 200 bytes to 20 KiB; two change in v2.
    for (int i = 0; i < kSmallFiles; ++i) {
        const std::size_t size = 200 + random.Below(20 * 1024);
        const bool text = i % 2 == 0;
        std::string data = text ? TextLike(size, random) : RandomBytes(size, random);
        const fs::path name = fs::path("res") / ("d" + std::to_string(i % 12)) /
                              ("file" + std::to_string(i) + (text ? ".txt" : ".bin"));
        Write(v1 / name, data);
        if (i == 17) {
            Overwrite(data, data.size() / 2, 8, random);
        } else if (i == 200) {
            data += "appended in the second version\n";
        }
        Write(v2 / name, data);
    }
    std::cout << "generated " << v1.string() << " and " << v2.string() << " (zip of " << memberCount
              << " members)\n";
    return 0;
}

// ---------------------------------------------------------------------------

struct TDigestHash {
    std::size_t operator()(const TChunkDigest& D) const {
        std::size_t h = 0;
        std::memcpy(&h, D.data(), sizeof h);
        return h;
    }
};
using TDigestSet = std::unordered_set<TChunkDigest, TDigestHash>;

std::vector<fs::path> FilesBelow(const fs::path& Dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(Dir)) {
        // Indexes written beside the files are no files of the application.
        if (entry.is_regular_file() && entry.path().extension() != ".qeva-chunks") {
            files.push_back(fs::relative(entry.path(), Dir));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The v2 files that are not in v1 under their name with the same bytes.
std::vector<fs::path> ChangedFiles(const fs::path& V1, const fs::path& V2) {
    std::vector<fs::path> changed;
    for (const fs::path& name : FilesBelow(V2)) {
        const fs::path old = V1 / name;
        if (!fs::is_regular_file(old) || fs::file_size(old) != fs::file_size(V2 / name) ||
            ReadAll(old) != ReadAll(V2 / name)) {
            changed.push_back(name);
        }
    }
    return changed;
}

struct TFetched {
    std::uint64_t Head = 0;
    std::uint64_t Tables = 0;
    std::uint64_t Data = 0;
    std::uint64_t Whole = 0;  // the changed files' own bytes
    // Runs of adjacent fine chunks to fetch: the byte ranges asked for when
    // neighbours are asked for together.
    std::uint64_t Ranges = 0;
    std::uint64_t Index() const { return Head + Tables; }
    std::uint64_t Total() const { return Head + Tables + Data; }
};

struct TSweepResult {
    TFetched Fetched;
    double CutSeconds = 0;
    std::uint64_t CutBytes = 0;
    std::uint64_t IndexBytes = 0;   // the whole indexes the publisher writes
    std::uint64_t CoarseCount = 0;  // the coarse chunks of those indexes
};

// What an update from V1 to V2 fetches with Params; per file when Each.
TSweepResult Fetched(const fs::path& V1, const fs::path& V2, const std::vector<fs::path>& Changed,
                     const TChunkParams& Params, std::uint64_t MinSize,
                     std::map<std::string, TFetched>* Each) {
    TSweepResult result;
    TDigestSet coarseIds;
    TDigestSet fineIds;
    const auto cut = [&](const fs::path& Path) {
        const auto start = Clock::now();
        TChunkList list = CutFile(Path.string(), Params);
        result.CutSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        result.CutBytes += list.Size;
        return list;
    };
    for (const fs::path& name : FilesBelow(V1)) {
        const TChunkList list = cut(V1 / name);
        for (const TCoarseChunk& coarse : list.Coarse) {
            coarseIds.insert(coarse.Id);
        }
        for (const TFineChunk& fine : list.Fine) {
            fineIds.insert(fine.Sha256);
        }
    }
    for (const fs::path& name : Changed) {
        TFetched file;
        file.Whole = fs::file_size(V2 / name);
        if (file.Whole < MinSize) {
            file.Data = file.Whole;
        } else {
            const TChunkList list = cut(V2 / name);
            file.Head = ChunkIndexHeadBytes(list);
            result.CoarseCount += list.Coarse.size();
            result.IndexBytes += file.Head + kFineEntryBytes * list.Fine.size();
            std::size_t first = 0;
            bool previousMissing = false;
            for (const TCoarseChunk& coarse : list.Coarse) {
                if (coarseIds.count(coarse.Id) == 0) {
                    file.Tables += kFineEntryBytes * coarse.FineCount;
                    for (std::size_t i = first; i < first + coarse.FineCount; ++i) {
                        const bool missing = fineIds.count(list.Fine[i].Sha256) == 0;
                        if (missing) {
                            file.Data += list.Fine[i].Length;
                            file.Ranges += previousMissing ? 0 : 1;
                        }
                        previousMissing = missing;
                    }
                } else {
                    previousMissing = false;
                }
                first += coarse.FineCount;
            }
        }
        result.Fetched.Head += file.Head;
        result.Fetched.Tables += file.Tables;
        result.Fetched.Data += file.Data;
        result.Fetched.Whole += file.Whole;
        result.Fetched.Ranges += file.Ranges;
        if (Each != nullptr) {
            (*Each)[name.generic_string()] = file;
        }
    }
    return result;
}

std::string Size(std::uint32_t Bytes) {
    if (Bytes % kMiB == 0) {
        return std::to_string(Bytes / kMiB) + "M";
    }
    return std::to_string(Bytes / 1024) + "K";
}

std::string Rule(const TChunkParams& P) {
    return Size(P.FineMin) + "/" + std::to_string(P.FineBits) + "/" + Size(P.FineMax) + "  " +
           Size(P.CoarseMin) + "/" + std::to_string(P.CoarseBits) + "/" + Size(P.CoarseMax);
}

int Sweep(const fs::path& V1, const fs::path& V2, std::uint64_t MinSize) {
    const std::vector<fs::path> changed = ChangedFiles(V1, V2);
    struct TFine {
        std::uint32_t Min, Bits, Max;
    };
    const TFine fines[] = {{1024, 11, 16 * 1024},
                           {2 * 1024, 12, 32 * 1024},
                           {4 * 1024, 13, 64 * 1024},
                           {8 * 1024, 14, 64 * 1024}};
    std::cout << "changed files: " << changed.size() << "; rule: fine min/bits/max  coarse "
              << "min/bits/max; bytes an update fetches (no network)\n";
    std::printf("%-26s %10s %9s %9s %10s %7s %9s %7s %8s\n", "rule", "fetched", "head", "tables",
                "data", "ranges", "index", "coarse", "cut GB/s");
    std::uint64_t best = UINT64_MAX;
    std::string bestRule;
    const TChunkParams current = TChunkParams::Default();
    std::uint64_t currentBytes = 0;
    for (const TFine& fine : fines) {
        for (std::uint32_t bits = 15; bits <= 20; ++bits) {
            TChunkParams params;
            params.FineMin = fine.Min;
            params.FineBits = fine.Bits;
            params.FineMax = fine.Max;
            params.CoarseMin = 64 * 1024;
            params.CoarseBits = bits;
            params.CoarseMax = bits <= 18 ? 2 * kMiB : 4 * kMiB;
            if (!params.Valid()) {
                continue;
            }
            const TSweepResult r = Fetched(V1, V2, changed, params, MinSize, nullptr);
            const TFetched& f = r.Fetched;
            std::printf(
                "%-26s %10llu %9llu %9llu %10llu %7llu %9llu %7s %8.2f%s\n", Rule(params).c_str(),
                static_cast<unsigned long long>(f.Total()), static_cast<unsigned long long>(f.Head),
                static_cast<unsigned long long>(f.Tables), static_cast<unsigned long long>(f.Data),
                static_cast<unsigned long long>(f.Ranges),
                static_cast<unsigned long long>(r.IndexBytes),
                std::to_string(r.CoarseCount).c_str(),
                static_cast<double>(r.CutBytes) / r.CutSeconds / 1e9,
                params == current ? "  (current default)" : "");
            if (f.Total() < best) {
                best = f.Total();
                bestRule = Rule(params);
            }
            if (params == current) {
                currentBytes = f.Total();
            }
        }
    }
    std::cout << "fewest bytes: " << bestRule << " (" << best << ")";
    if (currentBytes != 0) {
        std::cout << "; the current default fetches " << currentBytes;
    }
    std::cout << "\n";
    return 0;
}

int FetchedDefault(const fs::path& V1, const fs::path& V2, std::uint64_t MinSize) {
    const std::vector<fs::path> changed = ChangedFiles(V1, V2);
    std::map<std::string, TFetched> each;
    const TSweepResult r = Fetched(V1, V2, changed, TChunkParams::Default(), MinSize, &each);
    for (const auto& [name, f] : each) {
        std::printf(
            "%-40s whole=%llu head=%llu tables=%llu data=%llu ranges=%llu\n", name.c_str(),
            static_cast<unsigned long long>(f.Whole), static_cast<unsigned long long>(f.Head),
            static_cast<unsigned long long>(f.Tables), static_cast<unsigned long long>(f.Data),
            static_cast<unsigned long long>(f.Ranges));
    }
    const TFetched& f = r.Fetched;
    std::printf("total whole=%llu index=%llu data=%llu fetched=%llu\n",
                static_cast<unsigned long long>(f.Whole),
                static_cast<unsigned long long>(f.Index()), static_cast<unsigned long long>(f.Data),
                static_cast<unsigned long long>(f.Total()));
    return 0;
}

// ---------------------------------------------------------------------------

double Seconds(Clock::time_point Start) {
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

// Reads the whole file so that the runs measured find it in the page cache.
std::uint64_t Sha256File(const std::string& Path) {
    InputFile file;
    if (!file.Open(Path)) {
        throw std::runtime_error("cannot open " + Path);
    }
    HashContext sha(THashKind::hkSha256);
    std::vector<char> block(kFileBlockSize * 4);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = file.Read(block.data(), block.size());
        if (got == 0) {
            break;
        }
        sha.Update(block.data(), got);
        total += got;
    }
    std::array<unsigned char, kMaxDigestBytes> digest{};
    sha.Final(digest);
    return total;
}

int Speed(const std::vector<std::string>& Files, int Runs) {
    const TChunkParams params = TChunkParams::Default();
    const std::string& first = Files.front();
    const std::uint64_t bytes = Sha256File(first);
    double cutBest = 1e30;
    double shaBest = 1e30;
    for (int run = 0; run < Runs; ++run) {
        auto start = Clock::now();
        CutFile(first, params);
        cutBest = std::min(cutBest, Seconds(start));
        start = Clock::now();
        Sha256File(first);
        shaBest = std::min(shaBest, Seconds(start));
    }
    // All cores: as many threads as the machine has, taking files from a
    // shared list in which every file comes often enough to keep them busy.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::string> jobs;
    while (jobs.size() < 4 * threads) {
        jobs.insert(jobs.end(), Files.begin(), Files.end());
    }
    std::uint64_t jobBytes = 0;
    for (const std::string& job : jobs) {
        jobBytes += fs::file_size(job);
    }
    for (const std::string& file : Files) {
        Sha256File(file);
    }
    double parallelBest = 1e30;
    for (int run = 0; run < Runs; ++run) {
        std::atomic<std::size_t> next{0};
        const auto start = Clock::now();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (std::size_t i = next++; i < jobs.size(); i = next++) {
                    CutFile(jobs[i], params);
                }
            });
        }
        for (std::thread& thread : pool) {
            thread.join();
        }
        parallelBest = std::min(parallelBest, Seconds(start));
    }
    const double gb = static_cast<double>(bytes) / 1e9;
    std::printf("one core, %s (%.1f MB, best of %d): cut %.3f GB/s, SHA-256 alone %.3f GB/s\n",
                first.c_str(), static_cast<double>(bytes) / 1e6, Runs, gb / cutBest, gb / shaBest);
    std::printf("%u threads, %zu files (%.1f MB): cut %.3f GB/s\n", threads, jobs.size(),
                static_cast<double>(jobBytes) / 1e6,
                static_cast<double>(jobBytes) / 1e9 / parallelBest);
    std::printf("cut_gbps=%.3f parallel_gbps=%.3f sha256_gbps=%.3f\n", gb / cutBest,
                static_cast<double>(jobBytes) / 1e9 / parallelBest, gb / shaBest);
    return 0;
}

int Usage() {
    std::cerr << "usage: qeva_bench_chunks generate <root> | speed [--runs N] <file>... | "
                 "sweep [--min-size BYTES] <v1> <v2> | fetched [--min-size BYTES] <v1> <v2>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.empty()) {
            return Usage();
        }
        const std::string mode = args.front();
        args.erase(args.begin());
        int runs = 5;
        std::uint64_t minSize = kDefaultMinSize;
        while (args.size() >= 2 && (args[0] == "--runs" || args[0] == "--min-size")) {
            if (args[0] == "--runs") {
                runs = std::max(1, std::stoi(args[1]));
            } else {
                minSize = std::stoull(args[1]);
            }
            args.erase(args.begin(), args.begin() + 2);
        }
        if (mode == "generate" && args.size() == 1) {
            return Generate(args[0]);
        }
        if (mode == "speed" && !args.empty()) {
            return Speed(args, runs);
        }
        if (mode == "sweep" && args.size() == 2) {
            return Sweep(args[0], args[1], minSize);
        }
        if (mode == "fetched" && args.size() == 2) {
            return FetchedDefault(args[0], args[1], minSize);
        }
        return Usage();
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
}
