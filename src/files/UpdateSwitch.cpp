#include "files/UpdateSwitch.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "descriptor/Descriptor.h"
#include "util/FileIo.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"
#include "util/Platform.h"
#include "util/SecureRandom.h"
#include "util/Text.h"

namespace qeva {

namespace {

constexpr std::string_view kJournalMagic = "qeva-switch 1\n";
constexpr std::string_view kInstalledMagic = "qeva-installed 1\n";
// A journal or list far beyond any descriptor is not ours.
constexpr std::size_t kMostListBytes = 256 * 1024 * 1024;

// Items as "<tag> <length>\n<bytes>\n": any name or document fits, line
// breaks included, and a cut-off file never parses.
void AddItem(std::string& Out, std::string_view Tag, std::string_view Value) {
    Out.append(Tag);
    Out += ' ';
    Out += std::to_string(Value.size());
    Out += '\n';
    Out.append(Value);
    Out += '\n';
}

bool TakeItem(std::string_view& In, std::string_view& Tag, std::string_view& Value) {
    const std::size_t space = In.find(' ');
    const std::size_t end = In.find('\n');
    if (space == std::string_view::npos || end == std::string_view::npos || space > end) {
        return false;
    }
    std::size_t length = 0;
    const std::string_view digits = In.substr(space + 1, end - space - 1);
    const auto [stop, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size() ||
        length > In.size() - end - 1 || In.size() - end - 1 - length < 1 ||
        In[end + 1 + length] != '\n') {
        return false;
    }
    Tag = In.substr(0, space);
    Value = In.substr(end + 1, length);
    In.remove_prefix(end + 1 + length + 1);
    return true;
}

std::optional<std::string> ReadSmallFile(const std::string& Path) {
    InputFile file;
    if (file.OpenPlain(Path) != PlainOpen::Opened) {
        return std::nullopt;
    }
    std::string content;
    char buffer[64 * 1024];
    while (const std::size_t got = file.Read(buffer, sizeof buffer)) {
        if (got > kMostListBytes - content.size()) {
            return std::nullopt;
        }
        content.append(buffer, got);
    }
    return content;
}

// A name from a journal or list on the disk is used only where a listed
// name could have been: inside the destination, and none of the launcher's
// own.
bool IsUsableName(std::string_view Name) {
    return IsSafeMemberName(Name) && !NamesDevice(Name) && !IsLauncherOwnFile(Name, "");
}

std::string NameKey(std::string_view Name) {
    return platform::FoldNameCase(FileNameKey(Name, platform::NamesIgnoreCase()));
}

// Every directory of installed files moved aside, and every temporary file
// a run cut off while writing left: once a switch is finished none of them
// is needed (only a pending switch's journal names one).
void RemoveOldDirs(const std::string& UpdateDir) {
    // Collected first: removing while listing could skip entries. An error
    // ends the listing; what stays goes with a later switch.
    std::vector<std::string> old;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(PathFromUtf8(UpdateDir), error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = Utf8Name(entry->path());
        if (name.starts_with("old-") || name.ends_with(".tmp")) {
            old.push_back(JoinPath(UpdateDir, name));
        }
    }
    for (const auto& path : old) {
        RemoveTree(path);
    }
}

}  // namespace

std::vector<std::string> VersionNames(const TDescriptor& Descriptor,
                                      std::vector<std::string> Unpacked) {
    std::vector<std::string> names = std::move(Unpacked);
    names.reserve(names.size() + static_cast<std::size_t>(Descriptor.FileCount()));
    for (int i = 0; i < Descriptor.FileCount(); ++i) {
        names.emplace_back(WithoutLeadingSeparators(Descriptor.GetFileEntry(i).Name));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string StagedPathFor(const std::string& Destination, std::string_view Name) {
    return ToNativeSeparators(JoinPath(JoinPath(JoinPath(Destination, UpdateDirName()), "files"),
                                       WithoutLeadingSeparators(Name)));
}

struct UpdateSwitch::TJournal {
    std::string OldDir;  // below the update directory
    std::vector<std::string> Put;
    std::vector<std::string> Drop;
    std::vector<std::string> Listed;
    std::string RecordDir;
    std::vector<TOfflineRecord> Records;

    std::string Encode() const {
        std::string out(kJournalMagic);
        AddItem(out, "old", OldDir);
        for (const auto& name : Put) {
            AddItem(out, "put", name);
        }
        for (const auto& name : Drop) {
            AddItem(out, "drop", name);
        }
        for (const auto& name : Listed) {
            AddItem(out, "listed", name);
        }
        AddItem(out, "records", RecordDir);
        for (const auto& record : Records) {
            AddItem(out, "link", record.Link);
            AddItem(out, "verified", std::to_string(record.VerifiedAt));
            AddItem(out, "document", record.Document);
        }
        out += "end\n";
        return out;
    }

    static std::optional<TJournal> Decode(std::string_view In) {
        if (!In.starts_with(kJournalMagic)) {
            return std::nullopt;
        }
        In.remove_prefix(kJournalMagic.size());
        TJournal journal;
        std::string_view tag;
        std::string_view value;
        while (TakeItem(In, tag, value)) {
            if (tag == "old") {
                journal.OldDir = value;
            } else if (tag == "put" || tag == "drop" || tag == "listed") {
                if (!IsUsableName(value)) {
                    return std::nullopt;
                }
                (tag == "put"    ? journal.Put
                 : tag == "drop" ? journal.Drop
                                 : journal.Listed)
                    .emplace_back(value);
            } else if (tag == "records") {
                journal.RecordDir = value;
            } else if (tag == "link") {
                journal.Records.push_back({std::string(value), 0, {}});
            } else if (tag == "verified" && !journal.Records.empty()) {
                const std::optional<std::int64_t> at = ParseDecimal(value);
                if (!at) {
                    return std::nullopt;
                }
                journal.Records.back().VerifiedAt = *at;
            } else if (tag == "document" && !journal.Records.empty()) {
                journal.Records.back().Document = value;
            } else {
                return std::nullopt;
            }
        }
        if (In != "end\n" || journal.OldDir.empty() ||
            journal.OldDir.find_first_of("/\\") != std::string::npos ||
            !journal.OldDir.starts_with("old-")) {
            return std::nullopt;
        }
        return journal;
    }
};

UpdateSwitch::UpdateSwitch(std::string Destination) : Destination_(std::move(Destination)) {}

std::string UpdateSwitch::UpdateDir() const {
    return ToNativeSeparators(JoinPath(Destination_, UpdateDirName()));
}

std::string UpdateSwitch::PathIn(std::string_view Name) const {
    return ToNativeSeparators(JoinPath(Destination_, WithoutLeadingSeparators(Name)));
}

bool UpdateSwitch::Pending() const {
    return NameTaken(JoinPath(UpdateDir(), "journal"));
}

void UpdateSwitch::Step(const std::string& Name) {
    if (AfterStep) {
        AfterStep(Name);
    }
}

std::vector<std::string> UpdateSwitch::InstalledNames() const {
    std::vector<std::string> names;
    const std::optional<std::string> content = ReadSmallFile(JoinPath(UpdateDir(), "installed"));
    if (!content || !content->starts_with(kInstalledMagic)) {
        return names;
    }
    std::string_view rest = *content;
    rest.remove_prefix(kInstalledMagic.size());
    std::string_view tag;
    std::string_view value;
    while (TakeItem(rest, tag, value)) {
        if (tag == "name" && IsUsableName(value)) {
            names.emplace_back(value);
        }
    }
    return names;
}

std::vector<std::string> UpdateSwitch::Dropped(const std::vector<std::string>& Listed) const {
    std::unordered_set<std::string> listed;
    for (const auto& name : Listed) {
        listed.insert(NameKey(name));
    }
    std::vector<std::string> dropped;
    for (auto& name : InstalledNames()) {
        if (!listed.contains(NameKey(name))) {
            dropped.push_back(std::move(name));
        }
    }
    return dropped;
}

bool UpdateSwitch::ListChanged(const std::vector<std::string>& Listed) const {
    return InstalledNames() != Listed;
}

void UpdateSwitch::WriteJournal(const TJournal& Journal) {
    EnsureDirectoryInside(Destination_, UpdateDir());
    WriteFileWhole(JoinPath(UpdateDir(), "journal"), Journal.Encode());
    Step("journal");
}

void UpdateSwitch::Apply(const TSwitchPlan& Plan) {
    TJournal journal;
    journal.OldDir = "old-" + Hex16(SecureRandom63());
    journal.Put = Plan.Put;
    journal.Drop = Dropped(Plan.Listed);
    journal.Listed = Plan.Listed;
    journal.RecordDir = Plan.RecordDir;
    journal.Records = Plan.Records;
    for (const auto& name : journal.Put) {
        if (!IsPlainFile(StagedPathFor(Destination_, name))) {
            throw ESwitchFailed("The verified file \"" + name + "\" is no longer staged.");
        }
    }
    // A mark without its journal is what a run cut off between the last two
    // deletions of Finish leaves: beside this journal it would have the next
    // run complete a switch whose files are not in place.
    const std::string mark = JoinPath(UpdateDir(), "switched");
    if (NameTaken(mark) && !DeleteFileByName(mark)) {
        throw ESwitchFailed("The mark of an earlier switch \"" + mark + "\" cannot be removed.");
    }
    // The staged bytes reach the disk before the journal that commits to
    // them does.
    std::vector<std::string> staged;
    staged.reserve(journal.Put.size());
    for (const auto& name : journal.Put) {
        staged.push_back(StagedPathFor(Destination_, name));
    }
    FlushFilesToDisk(staged);
    WriteJournal(journal);
    try {
        MoveAside(journal);
        MoveIn(journal);
    } catch (const std::exception& error) {
        try {
            Undo(journal);
        } catch (const std::exception& undo) {
            // The journal stays: the next run puts the rest back before it
            // touches the destination.
            throw ESwitchFailed(std::string(error.what()) + " Putting the installed files back " +
                                "failed too (" + undo.what() + "); the next run completes it.");
        }
        throw ESwitchFailed(error.what());
    }
    WriteFileWhole(JoinPath(UpdateDir(), "switched"), {});
    Step("switched");
    Finish(journal);
}

std::string UpdateSwitch::OldPathOf(const TJournal& Journal, std::size_t Index) const {
    return ToNativeSeparators(
        JoinPath(JoinPath(UpdateDir(), Journal.OldDir), std::to_string(Index)));
}

void UpdateSwitch::MoveAside(const TJournal& Journal) {
    // One flat directory: the n-th name of the journal (puts, then drops)
    // goes aside as "n", so that no tree of directories is made or removed.
    bool made = false;
    std::size_t index = 0;
    const auto aside = [&](const std::string& Name) {
        const std::string target = PathIn(Name);
        if (!NameTaken(target)) {
            return;
        }
        if (DirectoryExists(target) && !IsPlainFile(target)) {
            throw EInOutError("A directory is where the file \"" + Name + "\" goes.");
        }
        const std::string old = OldPathOf(Journal, index);
        if (!made) {
            EnsureDirectoryInside(Destination_, DirectoryPart(old));
            made = true;
        }
        try {
            MoveFileReplacing(target, old);
        } catch (const std::exception& error) {
            throw EInOutError("The installed file \"" + Name +
                              "\" cannot be moved aside; is it in use? " + error.what());
        }
        Step("aside " + Name);
    };
    for (const auto& name : Journal.Put) {
        aside(name);
        ++index;
    }
    for (const auto& name : Journal.Drop) {
        // Only a file the launcher put there goes: never a directory.
        if (IsPlainFile(PathIn(name))) {
            aside(name);
        }
        ++index;
    }
}

void UpdateSwitch::MoveIn(const TJournal& Journal) {
    // Each directory is made sure of once, not once for each of its files.
    DirectoriesInside directories(Destination_);
    for (const auto& name : Journal.Put) {
        const std::string target = PathIn(name);
        directories.Ensure(DirectoryPart(target));
        MoveFileReplacing(StagedPathFor(Destination_, name), target);
        Step("in " + name);
    }
}

void UpdateSwitch::Undo(const TJournal& Journal) {
    // Each step looks at what is there, so that an undo cut short is taken
    // up again by the next run from where it stopped.
    for (std::size_t i = Journal.Put.size(); i-- > 0;) {
        const std::string* name = &Journal.Put[i];
        const std::string target = PathIn(*name);
        const std::string staged = StagedPathFor(Destination_, *name);
        const std::string old = OldPathOf(Journal, i);
        if (!NameTaken(staged) && IsPlainFile(target)) {
            MoveFileReplacing(target, staged);
            Step("back to staging " + *name);
        }
        if (NameTaken(old)) {
            MoveFileReplacing(old, target);
            Step("back " + *name);
        }
    }
    for (std::size_t i = 0; i < Journal.Drop.size(); ++i) {
        const std::string& name = Journal.Drop[i];
        const std::string old = OldPathOf(Journal, Journal.Put.size() + i);
        if (NameTaken(old)) {
            MoveFileReplacing(old, PathIn(name));
            Step("back " + name);
        }
    }
    DeleteFileByName(JoinPath(UpdateDir(), "journal"));
    Step("undone");
    RemoveTree(JoinPath(UpdateDir(), Journal.OldDir));
}

void UpdateSwitch::Finish(const TJournal& Journal) {
    std::string installed(kInstalledMagic);
    for (const auto& name : Journal.Listed) {
        AddItem(installed, "name", name);
    }
    WriteFileWhole(JoinPath(UpdateDir(), "installed"), installed);
    Step("installed");
    for (const auto& record : Journal.Records) {
        WriteOfflineRecord(Journal.RecordDir, record);
    }
    Step("records");
    // The journal before the mark: a mark alone means nothing.
    DeleteFileByName(JoinPath(UpdateDir(), "journal"));
    DeleteFileByName(JoinPath(UpdateDir(), "switched"));
    Step("done");
}

void UpdateSwitch::RemoveLeftovers() {
    if (Pending()) {
        return;
    }
    // A file the running application holds (Windows) stays until a later
    // call removes it; so does what a run cut off before this left.
    RemoveOldDirs(UpdateDir());
    RemoveTree(JoinPath(UpdateDir(), "files"));
}

std::string UpdateSwitch::Recover(const std::string& RecordDir) {
    const std::string journalPath = JoinPath(UpdateDir(), "journal");
    if (!NameTaken(journalPath)) {
        DeleteFileByName(JoinPath(UpdateDir(), "switched"));
        return {};
    }
    const std::optional<std::string> content = ReadSmallFile(journalPath);
    const std::optional<TJournal> journal = content ? TJournal::Decode(*content) : std::nullopt;
    if (!journal) {
        // Written whole before any file moved: one that does not parse never
        // moved anything.
        RemoveTree(journalPath);
        DeleteFileByName(JoinPath(UpdateDir(), "switched"));
        return "WARNING: An unreadable update journal was removed.";
    }
    if (NameTaken(JoinPath(UpdateDir(), "switched"))) {
        // The documents go only where this run keeps them: a journal is a
        // file in the destination, and says nothing about other places.
        TJournal checked = *journal;
        if (checked.RecordDir != RecordDir) {
            checked.Records.clear();
        }
        Finish(checked);
        RemoveLeftovers();
        return "The update that an earlier run had put in place was completed.";
    }
    Undo(*journal);
    return "The update that an earlier run had begun to put in place was undone; the installed "
           "version stays.";
}

void UpdateSwitch::DiscardStaged() {
    if (!Pending()) {
        RemoveTree(JoinPath(UpdateDir(), "files"));
    }
}

}  // namespace qeva
