#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace qeva {

// The terminal the console view writes to.
bool StdoutIsTerminal();
void WriteStdout(std::string_view Text);
void WriteStderr(std::string_view Text);
// Shows a text the user asked for (the usage, the version): on standard
// output, or on Windows in a message box when the program has neither a
// console nor a redirected output.
void ShowUserText(std::string_view Text);

// Turns Ctrl+C (and a polite termination request) into a call on the main
// thread for as long as the object lives.
class InterruptWatcher {
  public:
    static std::unique_ptr<InterruptWatcher> Install(std::function<void()> OnInterrupt);
    virtual ~InterruptWatcher() = default;
};

}  // namespace qeva
