#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qeva {

class TMainForm;

// Checks argument 1 and opens the launcher window for it.
class TManager {
  public:
    // Creates the main window and hands it the location (StartRun); the
    // caller's function also shows it.
    using TOpenWindow = std::function<void(const std::string& Location)>;

    explicit TManager(TOpenWindow OpenWindow) : OpenWindow_(std::move(OpenWindow)) {}

    // Args are the program's arguments after its own path.
    void Run(const std::vector<std::string>& Args);
    void OpenLocation(const std::string& Location);
    void CheckLoaded();

    // Nothing was opened: the program ends without a window.
    bool TerminateRequested() const { return TerminateRequested_; }

  private:
    bool Loaded = false;
    bool TerminateRequested_ = false;
    TOpenWindow OpenWindow_;
};

}  // namespace qeva
