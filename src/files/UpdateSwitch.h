#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor/OfflineRecord.h"
#include "util/Errors.h"
#include "util/OwnFiles.h"

// An update never changes the installed version until the new one is whole:
// the files a run brings wait, verified, in a staging place inside the
// destination, and go into place together in one journaled switch that a run
// killed at any moment leaves for the next run to complete or undo.
//
// Below the destination, the launcher's own directory holds:
//   files/<name>       the verified file that replaces <name> (and the
//                      partial files of those still on their way)
//   journal            the switch under way: what goes in, what goes away
//   switched           the mark that every file of the switch is in place
//   old-<random>/      the installed files moved aside during a switch
//   installed          the names the installed version lists
namespace qeva {

class TDescriptor;

// A switch that could not be made; everything was put back as it was.
class ESwitchFailed : public QevaError {
  public:
    using QevaError::QevaError;
    const char* ClassName() const override { return "ESwitchFailed"; }
};

// Where the verified file of the relative name Name waits for the switch.
std::string StagedPathFor(const std::string& Destination, std::string_view Name);

// One switch: everything it needs is written to its journal first, so that
// a later run can finish it from the journal alone.
struct TSwitchPlan {
    // Relative names whose staged file replaces (or adds) the installed one.
    std::vector<std::string> Put;
    // Every name the new version lists: the next list of installed names.
    std::vector<std::string> Listed;
    // The kept documents of the new version, written once its files are in
    // place and never before (an offline start must find the files its
    // document lists).
    std::string RecordDir;
    std::vector<TOfflineRecord> Records;
};

// The names a version puts in its destination: every listed file and every
// member of its marked archives (Unpacked), sorted and each once, so that
// the order in which the downloaders reported does not count as a change.
std::vector<std::string> VersionNames(const TDescriptor& Descriptor,
                                      std::vector<std::string> Unpacked);

class UpdateSwitch {
  public:
    explicit UpdateSwitch(std::string Destination);

    // Called after every step that changes the disk, with the step's name:
    // lets a test stop the process at each of them.
    std::function<void(const std::string& Step)> AfterStep;

    // A switch was begun and neither finished nor undone.
    bool Pending() const;
    // Finishes a switch whose files were all in place, or puts back the
    // installed files of one that was cut short. Returns what it did for the
    // log, or nothing when no switch was pending. The kept documents it
    // names are written only when they belong in RecordDir. Raises
    // EInOutError when a file cannot be moved (the journal stays for the
    // next run).
    std::string Recover(const std::string& RecordDir = {});

    // The names the installed version lists (none before a first switch by
    // this launcher).
    std::vector<std::string> InstalledNames() const;
    // The names the installed version listed and Listed does not: the files
    // this launcher put there that the new version no longer has.
    std::vector<std::string> Dropped(const std::vector<std::string>& Listed) const;
    // Whether the installed list differs from Listed (a first switch by this
    // launcher has none yet).
    bool ListChanged(const std::vector<std::string>& Listed) const;

    // Makes the switch. Raises ESwitchFailed, with every installed file back
    // in place and the staged files kept, when a file cannot be moved aside
    // or into place (one in use on Windows, a directory where a file goes).
    // What was moved aside, and the staging place, stay until
    // RemoveLeftovers: removing them need not delay the application's start.
    void Apply(const TSwitchPlan& Plan);
    // Removes the installed files a finished switch moved aside and its
    // staging place; nothing while a switch is pending.
    void RemoveLeftovers();

    // Removes the staging place when no switch is pending: what it holds
    // belongs to no version this run installs.
    void DiscardStaged();

  private:
    struct TJournal;
    std::string UpdateDir() const;
    std::string PathIn(std::string_view Name) const;
    void WriteJournal(const TJournal& Journal);
    void MoveAside(const TJournal& Journal);
    void MoveIn(const TJournal& Journal);
    void Undo(const TJournal& Journal);
    std::string OldPathOf(const TJournal& Journal, std::size_t Index) const;
    void Finish(const TJournal& Journal);
    void Step(const std::string& Name);

    std::string Destination_;
};

}  // namespace qeva
