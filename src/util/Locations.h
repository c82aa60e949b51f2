#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qeva {

// Process-wide values, computed once (InitProcessValues, or on first use) and
// read-only afterwards.
void InitProcessValues();
const std::string& GetLocalAppDataDir();  // ends in a separator unless empty
const std::string& GetCacheDir();         // GetLocalAppDataDir() + "QevaLauncher/"
const std::string& GetLauncherVersion();
const std::string& GetPlatform();
// A fresh directory for an extracted package, made on the first call.
const std::string& GetPackageTempDir();

// The same values computed from given inputs.
// The environment may name a relative directory; the roots are made absolute
// once, at start-up, against the current directory, because the application
// is later started in another directory. An empty path stays empty.
std::string AbsolutePathFrom(const std::string& Path);
std::string LocalAppDataDirFrom(std::string Root);
std::string CacheDirFrom(const std::string& LocalAppDataDir);
// Creates <TempRoot>QevaLauncher/<16 hex digits> with names from `Random`;
// gives up with an error after `Attempts` names.
std::string MakePackageTempDir(std::string TempRoot, const std::function<std::uint64_t()>& Random,
                               int Attempts);

}  // namespace qeva
