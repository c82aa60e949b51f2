// Measures the downloaders and the incremental unpacking on a generated
// application tree; scripts/bench-files drives it beside reference tools.
//
//   qeva_bench_files generate <root>
//       <root>/www/app/...           the tree to serve (1,000 files, 256 MiB)
//       <root>/www/app/runtime.zip   a runtime-like archive of 5,000 entries
//       <root>/files.tsv             name, size, sha1, unpack flag per file (and,
//                                    read by download, optionally sha256,
//                                    chunks, chunksHead, chunksSha256)
//       <root>/names.txt             the names alone
//   qeva_bench_files generate-many <root>
//       <root>/www/many/...          an application of 20,000 small files
//                                    (200 bytes to 64 KiB, about 300 MiB)
//       <root>/many.tsv              as files.tsv
//   qeva_bench_files generate-small <root>
//       <root>/www/small/...         20,000 smaller files (200 bytes to
//                                    16 KiB, about 80 MiB)
//       <root>/small.tsv             as files.tsv
//   qeva_bench_files download <files.tsv> <destination> <base-url> [<ca-file>]
//       (ca-file: what https:// connections trust instead of the system)
//       the files staged and switched in, as the launcher brings them
//   qeva_bench_files update <files.tsv> <destination> <base-url>
//       the same; also prints "switch=", the switch's own part of "seconds="
//   qeva_bench_files unpack <archive> <output-dir>
//   qeva_bench_files free-port       a free TCP port on 127.0.0.1 for the server
// Download, update and unpack print "seconds=... rss_mib=..." and what they
// did.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "BenchData.h"
#include "core/AsyncCallQueue.h"
#include "core/Logger.h"
#include "descriptor/Descriptor.h"
#include "files/Downloader.h"
#include "files/FileHash.h"
#include "files/LocalChunks.h"
#include "files/Package.h"
#include "files/Unpack.h"
#include "files/UpdateSwitch.h"
#include "util/FileIo.h"
#include "util/HttpPool.h"
#include "util/Locations.h"
#include "util/Paths.h"

namespace {

namespace fs = std::filesystem;
using namespace qeva;
using Clock = std::chrono::steady_clock;
const auto ProcessStart = Clock::now();

constexpr int kFileCount = 1000;
constexpr std::int64_t kTreeBytes = 256ll << 20;
constexpr int kZipEntries = 5000;
constexpr int kManyFileCount = 20000;
constexpr std::int64_t kManyMinSize = 200;
constexpr std::int64_t kManyMaxSize = 64 << 10;
constexpr std::int64_t kSmallMaxSize = 16 << 10;

using bench::XorShift;

void FillRandom(std::string& Data, XorShift& Random) {
    std::size_t i = 0;
    for (; i + 8 <= Data.size(); i += 8) {
        std::uint64_t v = Random.Next();
        std::memcpy(&Data[i], &v, 8);
    }
    for (; i < Data.size(); ++i) {
        Data[i] = static_cast<char>(Random.Next());
    }
}

void Write(const fs::path& Path, const std::string& Data) {
    bench::WriteBenchFile(Path, Data);
}

std::string Sha1Text(const std::string& Data) {
    Sha1 digest;
    digest.Update(Data);
    return digest.FinalHex();
}

// Class-file-like members: compressible, a few hundred bytes to tens of KiB.
std::string MakeRuntimeZip(const fs::path& Path, XorShift& Random) {
    std::vector<std::string> contents;
    std::vector<std::string> names;
    contents.reserve(kZipEntries + 2);
    names.push_back("META-INF/MANIFEST.MF");
    contents.push_back("Manifest-Version: 1.0\r\n");
    for (int i = 0; i < kZipEntries; ++i) {
        std::size_t size = 200 + Random.Next() % (i % 10 == 0 ? 60000 : 12000);
        std::string text;
        text.reserve(size);
        while (text.size() < size) {
            text += "java/lang/Object method" + std::to_string(Random.Next() % 997) + " ()V ";
        }
        text.resize(size);
        names.push_back("lib/modules/p" + std::to_string(i / 100) + "/C" + std::to_string(i) +
                        ".class");
        contents.push_back(std::move(text));
    }
    int code = 0;
    zip_t* archive = zip_open(Path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create " + Path.string());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        zip_source_t* source =
            zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
        if (zip_file_add(archive, names[i].c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            throw std::runtime_error("cannot add " + names[i]);
        }
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error("cannot write " + Path.string());
    }
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

int Generate(const fs::path& Root) {
    XorShift random{0x9E3779B97F4A7C15ull};
    const fs::path www = Root / "www" / "app";
    fs::remove_all(Root / "www");
    std::ofstream table(Root / "files.tsv", std::ios::trunc);
    std::ofstream names(Root / "names.txt", std::ios::trunc);

    std::string zip = MakeRuntimeZip(Root / "runtime.zip.tmp", random);
    fs::remove(Root / "runtime.zip.tmp");
    Write(www / "runtime.zip", zip);
    table << "runtime.zip\t" << zip.size() << "\t" << Sha1Text(zip) << "\t1\n";
    names << "runtime.zip\n";

    // Mostly small files, some medium, a few large ones taking the rest.
    std::vector<std::int64_t> sizes;
    std::int64_t used = static_cast<std::int64_t>(zip.size());
    for (int i = 0; i < kFileCount - 1; ++i) {
        std::int64_t size;
        if (i < 700) {
            size = 512 + static_cast<std::int64_t>(random.Next() % (48 << 10));
        } else if (i < 950) {
            size = (64 << 10) + static_cast<std::int64_t>(random.Next() % (448 << 10));
        } else if (i < 993) {
            size = (1 << 20) + static_cast<std::int64_t>(random.Next() % (2 << 20));
        } else {
            size = 0;
        }
        sizes.push_back(size);
        used += size;
    }
    const std::int64_t large = (kTreeBytes - used) / 6;
    for (auto& size : sizes) {
        if (size == 0) {
            size = large;
        }
    }
    std::string data;
    for (int i = 0; i < kFileCount - 1; ++i) {
        std::string name = "lib/d" + std::to_string(i % 17) + "/s" + std::to_string(i % 5) +
                           "/file" + std::to_string(i) + ".bin";
        data.resize(static_cast<std::size_t>(sizes[static_cast<std::size_t>(i)]));
        FillRandom(data, random);
        Write(www / name, data);
        table << name << "\t" << data.size() << "\t" << Sha1Text(data) << "\t0\n";
        names << name << "\n";
    }
    std::cout << "generated " << kFileCount << " files under " << www.string() << "\n";
    return 0;
}

// Like a Java application's class files: mostly small, a hundred to a
// directory, listed directory by directory.
int GenerateMany(const fs::path& Root, const std::string& Name, std::int64_t MaxSize) {
    XorShift random{0xD1B54A32D192ED03ull};
    const fs::path www = Root / "www" / Name;
    fs::remove_all(www);
    std::ofstream table(Root / (Name + ".tsv"), std::ios::trunc);
    std::string data;
    std::int64_t total = 0;
    for (int i = 0; i < kManyFileCount; ++i) {
        // The cube of a uniform fraction: many small sizes, some large ones.
        const double u = static_cast<double>(random.Next() >> 11) / 9007199254740992.0;
        const auto size =
            kManyMinSize +
            static_cast<std::int64_t>(static_cast<double>(MaxSize - kManyMinSize) * u * u * u);
        const std::string name = "lib/p" + std::to_string(i / 1000) + "/q" +
                                 std::to_string(i / 100 % 10) + "/C" + std::to_string(i) + ".class";
        data.resize(static_cast<std::size_t>(size));
        FillRandom(data, random);
        Write(www / name, data);
        table << name << "\t" << data.size() << "\t" << Sha1Text(data) << "\t0\n";
        total += size;
    }
    std::cout << "generated " << kManyFileCount << " files (" << (total >> 20) << " MiB) under "
              << www.string() << "\n";
    return 0;
}

double PeakRssMib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// What the launcher does once every file has reported: the staged files go
// in place in one switch, and a run that staged nothing for an unchanged list
// only clears the staging place. Returns how many installed files the new
// list dropped.
std::size_t SwitchIn(const TDescriptor& Descriptor, const std::vector<std::string>& Staged,
                     std::vector<std::string> Unpacked) {
    UpdateSwitch update(Descriptor.Destination);
    std::vector<std::string> listed = VersionNames(Descriptor, std::move(Unpacked));
    if (Staged.empty() && !update.ListChanged(listed)) {
        update.DiscardStaged();
        return 0;
    }
    const std::size_t dropped = update.Dropped(listed).size();
    update.Apply({Staged, std::move(listed), Descriptor.RecordDir, {}});
    return dropped;
}

// Both modes stage and switch, as the launcher does; Switch: the "update"
// mode, which also prints the switch's own time. What was moved aside goes
// after the figure, as the launcher removes it after the start.
int Download(const std::string& TablePath, const std::string& Destination, const std::string& Base,
             const std::string& CaFile, bool Switch) {
    TDescriptor descriptor;
    descriptor.Destination = ToNativeSeparators(Destination);
    descriptor.Base = Base;
    // The launcher parses its descriptor in a few milliseconds (bench-descriptor
    // measures that); the table standing in for it must not cost more.
    std::ifstream table(TablePath, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(table), {}};
    std::string_view rest(text);
    const auto field = [&](char End) {
        const std::size_t at = std::min(rest.find(End), rest.size());
        const std::string_view value = rest.substr(0, at);
        rest.remove_prefix(std::min(at + 1, rest.size()));
        return value;
    };
    while (!rest.empty()) {
        std::string_view line = field('\n');
        const auto next = [&line] {
            const std::size_t at = std::min(line.find('\t'), line.size());
            const std::string_view value = line.substr(0, at);
            line.remove_prefix(std::min(at + 1, line.size()));
            return std::string(value);
        };
        const std::string name = next(), size = next(), sha1 = next(), unpack = next();
        std::int64_t bytes = 0;
        std::from_chars(size.data(), size.data() + size.size(), bytes);
        descriptor.Files.push_back(std::make_unique<TFileEntry>(
            ToNativeSeparators(name), bytes, sha1, "", unpack == "1" ? GetPlatform() : ""));
        // Optionally the file's SHA-256 and chunk index, as a descriptor
        // gives them.
        TFileEntry& entry = *descriptor.Files.back();
        entry.Sha256 = next();
        entry.Chunks = next();
        entry.ChunksHead = next();
        entry.ChunksSha256 = next();
        descriptor.TotalSize += bytes;
    }
    TPackage package(descriptor);
    // Start-up and the table stand in for the launcher's descriptor phase,
    // which bench-descriptor measures; they are reported apart.
    const double setup = std::chrono::duration<double>(Clock::now() - ProcessStart).count();
    int skipped = 0, fetched = 0, failed = 0;
    std::int64_t credited = 0;
    std::vector<std::string> staged;
    std::vector<std::string> unpacked;
    std::vector<std::unique_ptr<TDownloader>> downloaders;

    const auto start = Clock::now();
    const auto directories = std::make_shared<DirectoriesInside>(descriptor.Destination);
    const auto transfers = std::make_shared<HttpPool>();
    if (!CaFile.empty()) {
        transfers->SetCaFile(CaFile);
    }
    const auto chunks = LocalChunksFor(descriptor);
    for (int index = 1; index <= 10; ++index) {
        auto downloader = std::make_unique<TDownloader>(descriptor, package, index);
        downloader->Directories = directories;
        downloader->Transfers = transfers;
        downloader->Chunks = chunks;
        downloader->OnProgress = [&](TDownloader&, TProgressKind Kind, std::int64_t Size) {
            credited += Size;
            (Kind == TProgressKind::pkSkipped   ? skipped
             : Kind == TProgressKind::pkFetched ? fetched
                                                : failed)++;
        };
        downloader->OnReport = [&](TDownloader&, const TReportProgressData& Data) {
            staged.insert(staged.end(), Data.Staged.begin(), Data.Staged.end());
            unpacked.insert(unpacked.end(), Data.Unpacked.begin(), Data.Unpacked.end());
        };
        downloader->Start();
        downloaders.push_back(std::move(downloader));
    }
    auto finished = [&] {
        for (const auto& downloader : downloaders) {
            if (!downloader->IsFinished()) {
                return false;
            }
        }
        return true;
    };
    while (!finished()) {
        MainQueue().ProcessPending();
        MainQueue().WaitForWork(std::chrono::milliseconds(20));
    }
    MainQueue().ProcessPending();
    const bool complete = failed == 0 && credited == descriptor.TotalSize;
    const auto switchStart = Clock::now();
    std::size_t dropped = 0;
    if (complete) {
        dropped = SwitchIn(descriptor, staged, std::move(unpacked));
    }
    const auto end = Clock::now();
    UpdateSwitch(descriptor.Destination).RemoveLeftovers();
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double switchSeconds = std::chrono::duration<double>(end - switchStart).count();

    if (failed > 0) {
        for (const auto& logLine : Log.Lines()) {
            if (logLine.find("FAILED") != std::string::npos) {
                std::cerr << logLine << "\n";
            }
        }
    }
    if (Switch) {
        std::printf(
            "seconds=%.3f setup=%.3f switch=%.3f rss_mib=%.1f skipped=%d fetched=%d "
            "failed=%d staged=%zu dropped=%zu complete=%s\n",
            seconds, setup, switchSeconds, PeakRssMib(), skipped, fetched, failed, staged.size(),
            dropped, complete ? "yes" : "no");
    } else {
        std::printf(
            "seconds=%.3f setup=%.3f rss_mib=%.1f skipped=%d fetched=%d failed=%d complete=%s\n",
            seconds, setup, PeakRssMib(), skipped, fetched, failed, complete ? "yes" : "no");
    }
    return complete ? 0 : 1;
}

int Unpack(const std::string& Archive, const std::string& Output) {
    const auto start = Clock::now();
    const double setup = std::chrono::duration<double>(start - ProcessStart).count();
    bool changed = UnpackChangedEntries(Archive, Output);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("seconds=%.3f setup=%.3f rss_mib=%.1f changed=%s\n", seconds, setup, PeakRssMib(),
                changed ? "yes" : "no");
    return 0;
}

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    std::printf("%d\n", ntohs(address.sin_port));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "free-port") {
            return FreePort();
        }
        if (mode == "generate" && argc == 3) {
            return Generate(argv[2]);
        }
        if (mode == "generate-many" && argc == 3) {
            return GenerateMany(argv[2], "many", kManyMaxSize);
        }
        if (mode == "generate-small" && argc == 3) {
            return GenerateMany(argv[2], "small", kSmallMaxSize);
        }
        if (mode == "download" && (argc == 5 || argc == 6)) {
            return Download(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "", false);
        }
        if (mode == "update" && argc == 5) {
            return Download(argv[2], argv[3], argv[4], "", true);
        }
        if (mode == "unpack" && argc == 4) {
            return Unpack(argv[2], argv[3]);
        }
        std::cerr
            << "usage: qeva_bench_files generate <root> | generate-many <root> | "
               "download <files.tsv> <dest> <base-url> | update <files.tsv> <dest> <base-url> | "
               "unpack <archive> <output-dir>\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
}
