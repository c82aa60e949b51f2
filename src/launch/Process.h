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
    // Created or emptied before the start (a link of that name is replaced,
    // never written through); the application's standard output and error.
    std::string OutputPath;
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

  private:
    // A waiting process watches the signal's own handle.
    friend class TProcess;
    struct Impl;
    std::unique_ptr<Impl> Impl_;
};

// One started application. Its standard output and error go to one file that
// the launcher reads through a handle of its own, so the application can go
// on writing after the launcher has let it go; its standard input is the
// null device. It runs detached from any console in a new process group
// (Linux: a new session; Windows: also a job of its own), with a shown
// window, and inherits no handle of the launcher but those. Destroying the
// object releases the handles and never ends the application.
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
    // Ends the application and the processes it started (Linux: every
    // process below it, also those that left its session, since the launcher
    // adopts what loses its parent once an application was started; Windows:
    // its job, or the process alone when it could not be given one) with the
    // given code, and waits briefly until the application has ended.
    void Terminate(std::uint32_t Code);

    // Up to `MaxBytes` of the output file from the read position on, which
    // moves past them; empty when nothing new was written.
    std::string ReadOutput(std::size_t MaxBytes);
    // The output file's size now, and moving the read position.
    std::int64_t OutputSize();
    void SeekOutput(std::int64_t Position);

    // Returns when the application ends, `Wake` is set or `Timeout` passes,
    // whichever comes first.
    void WaitForActivity(TWakeSignal& Wake, std::chrono::milliseconds Timeout);

  private:
    struct Impl;
    std::unique_ptr<Impl> Impl_;
};

// "${javaExe}" stands for a file of this name below the destination.
bool IsJavaProgramName(std::string_view FileName);

// The text of the script that repeats the launch: a batch line on Windows
// (in the console's code page, or UTF-8 behind a switch to it), a shell
// script elsewhere (written executable).
std::string RepeatScriptText(std::string_view Program, const std::vector<std::string>& Arguments);
// Creates or overwrites the file; a link of that name is replaced, never
// written through. Raises with the system's message.
void WriteRepeatScript(const std::string& Path, const std::string& Text);

}  // namespace qeva
