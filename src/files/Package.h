#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/Worker.h"

namespace qeva {

class TDescriptor;

// Opens a local package file on its own worker and extracts the launch
// descriptor it carries, so that the descriptor can be loaded from disk.
class TPackage : private TWorker {
  public:
    using TDoneEvent = std::function<void(TPackage& Sender, int AResult)>;

    // The member that holds the package's launch descriptor.
    static constexpr const char* kDescriptorMember = "META-INF/qeva-launch-descriptor.xml";

    explicit TPackage(TDescriptor& ADescriptor);
    ~TPackage();
    TPackage(const TPackage&) = delete;
    TPackage& operator=(const TPackage&) = delete;

    // Main thread, once, only for a package argument.
    void Start();

    // The work method's forwarder (main thread).
    void NotifyDone(int AResult);

    TDescriptor& Descriptor;
    std::string Source;  // the package file as given on the command line
    TDoneEvent OnDone;

  private:
    // The work method (worker thread).
    void ExtractDescriptor();
};

}  // namespace qeva
