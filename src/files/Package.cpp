#include "files/Package.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "core/MainThread.h"
#include "descriptor/Descriptor.h"
#include "files/ZipReader.h"
#include "util/Errors.h"
#include "util/Locations.h"
#include "util/Paths.h"
#include "util/UrlType.h"

namespace qeva {

TPackage::TPackage(TDescriptor& ADescriptor)
    : TWorker([this] { ExtractDescriptor(); }), Descriptor(ADescriptor) {}

// A running extraction uses the members (and the thread itself): wait first.
TPackage::~TPackage() {
    Thread_->TerminateAndWait();
}

void TPackage::Start() {
    CheckMainThread();
    Thread_->Start();
}

void TPackage::NotifyDone(int AResult) {
    RaiseDone(OnDone, *this, AResult);
}

void TPackage::ExtractDescriptor() {
    const auto post = [this](int AResult) { PostToMain([this, AResult] { NotifyDone(AResult); }); };
    Log.Add("Launching package: " + WithoutUserInfo(MapUrl(Source)));
    std::string outputDir;
    try {
        outputDir = GetPackageTempDir();
        ZipReader reader(Source, outputDir);
        reader.SetAbortCheck([this] { return Thread_->IsTerminated(); });
        // The load would refuse a larger document anyway; refused here it is
        // never written to the disk.
        for (const TZipEntry& entry : reader.Entries()) {
            if (entry.Name == kDescriptorMember &&
                static_cast<std::uint64_t>(entry.Size) > Descriptor.MaxDocumentSize) {
                throw EZipError("The descriptor in the package holds " +
                                std::to_string(entry.Size) + " bytes, more than the " +
                                std::to_string(Descriptor.MaxDocumentSize) + " accepted.");
            }
        }
        reader.Extract(std::vector<std::string>{kDescriptorMember});
    } catch (const std::exception& error) {
        if (!Thread_->IsTerminated()) {
            Log.Add("FATAL: Invalid package: " + WithoutUserInfo(MapUrl(Source)) + " - " +
                    ErrorClassName(error) + " - " + error.what());
            post(1);
        }
        return;
    }
    // A package without the member is no error here: the load of the named
    // file reports it.
    // The member name keeps its "/" (an archive's separator); the path is
    // logged as it stands.
    Descriptor.Source = WithoutTrailingSeparators(outputDir) + "/" + kDescriptorMember;
    post(0);
}

}  // namespace qeva
