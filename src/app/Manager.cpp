/*
 * Opens the first argument when it is a URL or an existing file, and otherwise logs errors and
 * requests termination.
 */
#include "app/Manager.h"

#include "core/Logger.h"
#include "util/FileIo.h"
#include "util/UrlType.h"

namespace qeva {

void TManager::Run(const std::vector<std::string>& Args) {
    if (!Args.empty()) {
        const std::string& location = Args[0];
        if (GetUrlType(location) == utUrl || FileExists(location)) {
            OpenLocation(location);
        } else {
            Log.Add("Invalid URL, or File location: " + WithoutUserInfo(location));
        }
    }
    // A rejected location therefore logs two lines, an empty argument list just one.
    CheckLoaded();
}

void TManager::OpenLocation(const std::string& Location) {
    OpenWindow_(Location);
    // Reached only once the callback returns; a console run has finished its message loop by then.
    Loaded = true;
}

void TManager::CheckLoaded() {
    if (!Loaded) {
        Log.Add("ERROR: Nothing to Load.");
        TerminateRequested_ = true;
    }
}

}  // namespace qeva
