#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Starting, watching and stopping the application, and the few file facts of
// a launch that differ between systems. Paths and texts are UTF-8.
namespace qeva {

struct TProcessStart {
    std::string Program;
    std::vector<std::string> Parameters;
    std::string WorkingDirectory;
};

// Set from any thread to wake a waiting TProcess::WaitForActivity; once set
// it stays set, so a wake-up cannot be missed.
class TWakeSignal {
  public:
    TWakeSignal();
    ~TWakeSignal();
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    void Set();

    struct Impl;
    Impl& Native() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// One started application. Its standard output and error share one pipe that
// only the launcher reads; its standard input is a pipe nobody writes. It
// runs detached from any console in a new process group (Linux: a new
// session), with a shown window, and inherits no handle of the launcher but
// those pipes. Destroying the object releases the handles and never ends the
// application.
class TProcess {
  public:
    TProcess();
    ~TProcess();
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;

    // Raises an error carrying the system's error number when the program
    // cannot be started.
    void Start(const TProcessStart& Settings);

    bool IsRunning();
    // The code the application ended with, as a signed number; ending by a
    // signal counts as minus the signal's number. Meaningful once ended.
    std::int32_t ExitCode();
    // Ends the application with the given code and waits briefly until it has.
    void Terminate(std::uint32_t Code);

    // What is waiting in the output pipe, without blocking; empty when none.
    std::string ReadOutput();

    // Returns when output arrives, the application ends, `Wake` is set or
    // `Timeout` passes, whichever comes first.
    void WaitForActivity(TWakeSignal& Wake, std::chrono::milliseconds Timeout);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// "${javaExe}" stands for a file of this name below the destination.
bool IsJavaProgramName(std::string_view FileName);

// The script that repeats the launch: ".bat" on Windows, an executable ".sh"
// elsewhere.
std::string RepeatScriptExtension();
std::string RepeatScriptText(std::string_view Program, const std::vector<std::string>& Arguments);
// Creates or overwrites the file; raises with the system's message.
void WriteRepeatScript(const std::string& Path, const std::string& Text);

}  // namespace qeva
