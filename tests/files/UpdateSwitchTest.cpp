#include "files/UpdateSwitch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FileInUse.h"
#include "SwitchKillChild.h"
#include "descriptor/OfflineRecord.h"
#include "launch/Process.h"
#include "support/TestSupport.h"
#include "util/OwnFiles.h"
#include "util/Platform.h"
#include "util/Text.h"

namespace qeva {
namespace {

namespace fs = std::filesystem;

// Relative name ("/" between its parts) -> bytes.
using TFiles = std::map<std::string, std::string>;

const std::string kLink = "https://updates.invalid/app.qeva";
const std::string kDocument3 = "<release 3/>";
const std::string kDocument4 = "<release 4/>";

// Release 4 replaces most files of release 3 (one of them in a directory two
// levels down, one with an empty file), keeps one, drops two and brings two
// in a directory of its own.
const TFiles kRelease3 = {
    {"app.exe", "app 3"},         {"readme.txt", "readme 3"},         {"lib/core.dll", "core 3"},
    {"lib/extra.dll", "extra 3"}, {"lib/sub/deep.dll", "deep 3"},     {"lib/gone.dll", "gone 3"},
    {"data/a.dat", "a 3"},        {"data/keep.dat", "kept as it is"}, {"old.txt", "dropped by 4"},
};
const TFiles kRelease4 = {
    {"app.exe", "app 4"},
    {"readme.txt", "readme 4, a little longer"},
    {"lib/core.dll", "core 4"},
    {"lib/extra.dll", "extra 4"},
    {"lib/sub/deep.dll", "deep 4"},
    {"data/a.dat", ""},
    {"data/keep.dat", "kept as it is"},
    {"plugins/new/p.dll", "p 4"},
    {"plugins/new/q.dat", "q 4"},
};
// Files of the user's own beside the installed ones, some in the installed
// version's directories, and a directory of theirs.
const TFiles kUserFiles = {
    {"user.cfg", "the user's settings"},
    {"data/notes.txt", "the user's notes"},
    {"lib/mine.dll", "the user's plug-in"},
};
const char* const kUserDirectory = "saves";

std::vector<std::string> Names(const TFiles& Files) {
    std::vector<std::string> names;
    for (const auto& [name, content] : Files) {
        names.push_back(name);
    }
    return names;
}

TFiles Merged(TFiles Files, const TFiles& More) {
    for (const auto& [name, content] : More) {
        Files[name] = content;
    }
    return Files;
}

// What a run stages to go from Installed to Release: what is new or differs.
TFiles Changed(const TFiles& Installed, const TFiles& Release) {
    TFiles changed;
    for (const auto& [name, content] : Release) {
        const auto installed = Installed.find(name);
        if (installed == Installed.end() || installed->second != content) {
            changed[name] = content;
        }
    }
    return changed;
}

const TFiles kStaged4 = Changed(kRelease3, kRelease4);

std::string GenericName(const fs::path& Path) {
    const std::u8string name = Path.generic_u8string();
    return std::string(name.begin(), name.end());
}

// Every regular file below Root with its bytes; the launcher's own directory
// is left out unless asked for.
TFiles FilesBelow(const fs::path& Root, bool WithUpdateDir = false) {
    TFiles files;
    if (!fs::exists(Root)) {
        return files;
    }
    for (auto entry = fs::recursive_directory_iterator(Root);
         entry != fs::recursive_directory_iterator(); ++entry) {
        if (!WithUpdateDir && entry->path() == Root / UpdateDirName()) {
            entry.disable_recursion_pending();
        } else if (entry->is_regular_file()) {
            files[GenericName(entry->path().lexically_relative(Root))] =
                test::ReadFile(entry->path());
        }
    }
    return files;
}

// The names right inside a directory.
std::set<std::string> EntriesOf(const fs::path& Directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Directory)) {
        names.insert(GenericName(entry.path().filename()));
    }
    return names;
}

std::string Describe(const TFiles& Files) {
    std::string text;
    for (const auto& [name, content] : Files) {
        text += "  " + name + " = \"" + content + "\"\n";
    }
    return text.empty() ? "  (nothing)\n" : text;
}

// A journal written by hand: each item as "<tag> <length>\n<bytes>\n".
std::string Item(const std::string& Tag, const std::string& Value) {
    return Tag + " " + std::to_string(Value.size()) + "\n" + Value + "\n";
}

// What AfterStep throws to cut a switch short inside this process.
struct TCut {
    std::string Step;
};

// What the destination holds, the launcher's own directory aside, what waits
// in its staging place and the record of the link.
struct TState {
    TFiles Installed;
    TFiles Staged;
    std::string Record;
    bool operator==(const TState&) const = default;
};

std::string Describe(const TState& State) {
    return "installed:\n" + Describe(State.Installed) + "staged:\n" + Describe(State.Staged) +
           "record: " + State.Record + "\n";
}

// A destination and a record directory in a scratch directory of their own.
class UpdateSwitchTest : public ::testing::Test {
  protected:
    fs::path Dest() const { return Dir_.Path() / "dest"; }
    std::string DestText() const { return Utf8Path(Dest()); }
    fs::path Records() const { return Dir_.Path() / "records"; }
    std::string RecordsText() const { return Utf8Path(Records()); }
    fs::path UpdateDir() const { return Dest() / UpdateDirName(); }
    fs::path Staging() const { return UpdateDir() / "files"; }
    fs::path Journal() const { return UpdateDir() / "journal"; }
    fs::path Mark() const { return UpdateDir() / "switched"; }

    void Write(const TFiles& Files) {
        for (const auto& [name, content] : Files) {
            test::WriteFile(Dest() / PathFromUtf8(name), content);
        }
    }
    void Stage(const TFiles& Files) {
        for (const auto& [name, content] : Files) {
            test::WriteFile(PathFromUtf8(StagedPathFor(DestText(), name)), content);
        }
    }
    TSwitchPlan PlanFor(const TFiles& Staged, const TFiles& Release, const std::string& Document,
                        std::int64_t VerifiedAt) const {
        return {Names(Staged), Names(Release), RecordsText(), {{kLink, VerifiedAt, Document}}};
    }
    // Installed as the launcher installs a first version: staged whole and
    // switched in, its record kept.
    void Install(const TFiles& Release, const std::string& Document = kDocument3) {
        Stage(Release);
        UpdateSwitch(DestText()).Apply(PlanFor(Release, Release, Document, 3));
    }
    // Release 3 with the user's files beside it, and release 4 staged.
    void InstallThreeStageFour() {
        Install(kRelease3);
        Write(kUserFiles);
        fs::create_directories(Dest() / kUserDirectory);
        Stage(kStaged4);
    }
    TSwitchPlan PlanForFour() const { return PlanFor(kStaged4, kRelease4, kDocument4, 4); }

    std::string RecordDocument() const {
        const auto record = ReadOfflineRecord(RecordsText(), kLink, 1 << 20);
        return record ? record->Document : "(no record)";
    }
    TState StateOf() const { return {FilesBelow(Dest()), FilesBelow(Staging()), RecordDocument()}; }

    // "release 3" when the destination holds release 3 whole (release 4 still
    // staged for the next run), "release 4" when it holds release 4 whole,
    // the user's files untouched in both; otherwise what it holds.
    std::string WholeRelease() const {
        const TState now = StateOf();
        const UpdateSwitch update(DestText());
        if (!fs::is_directory(Dest() / kUserDirectory)) {
            return "the user's directory is gone\n" + Describe(now);
        }
        if (now == TState{Merged(kRelease3, kUserFiles), kStaged4, kDocument3} &&
            !update.ListChanged(Names(kRelease3))) {
            return "release 3";
        }
        if (now == TState{Merged(kRelease4, kUserFiles), {}, kDocument4} &&
            !update.ListChanged(Names(kRelease4))) {
            return "release 4";
        }
        return "a mix:\n" + Describe(now);
    }

    test::TempDir Dir_;
};

TEST_F(UpdateSwitchTest, SwitchesLeaveTheListedFilesAndTheUsersOwn) {
    struct Case {
        const char* What;
        std::optional<TFiles> Listed;      // installed by a first switch, with its list
        std::vector<std::string> Removed;  // installed files the user removed since
        TFiles Unlisted;                   // the user's files, written after the first switch
        TFiles Staged;
        std::vector<std::string> NewList;
        TFiles Expected;  // the destination afterwards, the launcher's directory aside
    };
    const Case cases[] = {
        {"a first switch into an empty destination",
         std::nullopt,
         {},
         {},
         {{"a.exe", "a"}, {"lib/sub/b.dll", "b"}},
         {"a.exe", "lib/sub/b.dll"},
         {{"a.exe", "a"}, {"lib/sub/b.dll", "b"}}},
        {"a first switch removes nothing it did not list",
         std::nullopt,
         {},
         {{"legacy.dll", "old"}, {"a.exe", "a 1"}},
         {{"a.exe", "a 2"}},
         {"a.exe"},
         {{"legacy.dll", "old"}, {"a.exe", "a 2"}}},
        {"changed files are replaced, new ones come in new directories, dropped ones go",
         kRelease3,
         {},
         kUserFiles,
         kStaged4,
         Names(kRelease4),
         Merged(kRelease4, kUserFiles)},
        {"a list without files drops names and never the user's",
         TFiles{{"a", "a"}, {"b", "b"}, {"sub/c", "c"}},
         {},
         {{"user.cfg", "u"}, {"sub/mine", "m"}},
         {},
         {"a"},
         {{"a", "a"}, {"user.cfg", "u"}, {"sub/mine", "m"}}},
        {"a dropped name that is now a directory stays",
         TFiles{{"a", "a"}, {"b", "b"}},
         {"b"},
         {{"b/inside", "the user's"}},
         {},
         {"a"},
         {{"a", "a"}, {"b/inside", "the user's"}}},
        {"a dropped file that is already gone",
         TFiles{{"a", "a 1"}, {"b", "b"}},
         {"b"},
         {},
         {{"a", "a 2"}},
         {"a"},
         {{"a", "a 2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        fs::remove_all(Dest());
        if (c.Listed) {
            Install(*c.Listed);
        }
        for (const auto& name : c.Removed) {
            fs::remove(Dest() / PathFromUtf8(name));
        }
        Write(c.Unlisted);
        Stage(c.Staged);
        UpdateSwitch update(DestText());
        update.Apply({Names(c.Staged), c.NewList, "", {}});

        EXPECT_EQ(FilesBelow(Dest()), c.Expected) << Describe(FilesBelow(Dest()));
        EXPECT_FALSE(update.Pending());
        EXPECT_FALSE(update.ListChanged(c.NewList));
        EXPECT_FALSE(fs::exists(Journal()));
        EXPECT_EQ(FilesBelow(Staging()), TFiles{});
        // Then neither the staging place nor the files moved aside stay.
        update.RemoveLeftovers();
        EXPECT_EQ(EntriesOf(UpdateDir()), std::set<std::string>{"installed"});
    }
}

TEST_F(UpdateSwitchTest, DroppedAndListChangedCompareWithTheInstalledList) {
    using TNames = std::vector<std::string>;
    struct Case {
        std::optional<TNames> Installed;  // none: no switch made yet
        TNames Listed;
        TNames Dropped;
        bool Changed;
    };
    const TNames differentCase = platform::NamesIgnoreCase() ? TNames{} : TNames{"App.exe"};
    const Case cases[] = {
        {std::nullopt, {}, {}, false},
        {std::nullopt, {"a"}, {}, true},
        {TNames{"a", "lib/b", "c"}, {"a", "lib/b", "c"}, {}, false},
        {TNames{"a", "lib/b", "c"}, {"a", "c"}, {"lib/b"}, true},
        {TNames{"a"}, {"a", "d"}, {}, true},
        {TNames{"a", "lib/b"}, {}, {"a", "lib/b"}, true},
        {TNames{"lib/b"}, {"lib\\b"}, {}, true},
        {TNames{"App.exe"}, {"app.exe"}, differentCase, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(Dest());
        UpdateSwitch update(DestText());
        if (c.Installed) {
            update.Apply({{}, *c.Installed, "", {}});
        }
        const std::string what =
            ::testing::PrintToString(c.Installed) + " then " + ::testing::PrintToString(c.Listed);
        EXPECT_EQ(update.Dropped(c.Listed), c.Dropped) << what;
        EXPECT_EQ(update.ListChanged(c.Listed), c.Changed) << what;
    }
}

TEST_F(UpdateSwitchTest, RecoverWithNothingPendingDoesNothing) {
    EXPECT_EQ(UpdateSwitch(DestText()).Recover(RecordsText()), "");
    EXPECT_FALSE(fs::exists(Dest()));

    InstallThreeStageFour();
    // A mark without its journal is what a run cut off between the last
    // two deletions of a switch leaves.
    test::WriteFile(Mark(), "");
    UpdateSwitch update(DestText());
    EXPECT_FALSE(update.Pending());
    EXPECT_EQ(update.Recover(RecordsText()), "");
    EXPECT_FALSE(fs::exists(Mark()));
    EXPECT_EQ(WholeRelease(), "release 3");
}

TEST_F(UpdateSwitchTest, AGarbledJournalIsRemovedAndNothingMoves) {
    InstallThreeStageFour();
    // A switch cut off right after its journal: a whole journal, nothing moved.
    UpdateSwitch update(DestText());
    update.AfterStep = [](const std::string& Step) {
        if (Step == "journal") {
            throw TCut{Step};
        }
    };
    EXPECT_THROW(update.Apply(PlanForFour()), TCut);
    const std::string journal = test::ReadFile(Journal());
    ASSERT_EQ(WholeRelease(), "release 3");
    const std::string old = journal.substr(journal.find("old "), 28);
    ASSERT_EQ(old.substr(0, 11), "old 20\nold-") << journal;

    std::vector<std::pair<std::string, std::string>> garbled;
    // A cut anywhere: a file written whole cannot end early, so a short one is
    // no journal of ours.
    for (std::size_t size = 0; size < journal.size(); ++size) {
        garbled.emplace_back("cut to " + std::to_string(size) + " bytes", journal.substr(0, size));
    }
    const auto replaced = [&](const std::string& From, const std::string& To) {
        std::string text = journal;
        const std::size_t at = text.find(From);
        EXPECT_NE(at, std::string::npos) << From;
        return at == std::string::npos ? text : text.replace(at, From.size(), To);
    };
    garbled.emplace_back("another format", replaced("qeva-switch 1\n", "qeva-switch 2\n"));
    garbled.emplace_back("a length past its item", replaced("old 20\n", "old 21\n"));
    garbled.emplace_back("a length that is no number", replaced("old 20\n", "old 2x\n"));
    garbled.emplace_back("bytes after the end", journal + "x");
    garbled.emplace_back("an unknown item", replaced("end\n", Item("colour", "red") + "end\n"));
    garbled.emplace_back("a time that is no number",
                         replaced(Item("verified", "4"), Item("verified", "four")));
    garbled.emplace_back("a directory aside that leads out",
                         replaced(old, Item("old", "old-../../..")));
    garbled.emplace_back("a directory aside of another name",
                         replaced(old, Item("old", "new-0123456789abcdef")));

    const TState before = StateOf();
    for (const auto& [what, text] : garbled) {
        // With the mark a journal taken for whole would complete the switch.
        test::WriteFile(Journal(), text);
        test::WriteFile(Mark(), "");
        EXPECT_EQ(update.Recover(RecordsText()),
                  "WARNING: An unreadable update journal was removed.")
            << what;
        EXPECT_FALSE(update.Pending()) << what;
        EXPECT_FALSE(fs::exists(Mark())) << what;
        ASSERT_EQ(StateOf(), before) << what << "\n" << Describe(StateOf());
        ASSERT_FALSE(update.ListChanged(Names(kRelease3))) << what;
    }

    // The whole journal without the mark: the switch that never moved a file
    // is undone, and release 4 stays staged for the next run.
    test::WriteFile(Journal(), journal);
    EXPECT_NE(update.Recover(RecordsText()).find("was undone"), std::string::npos);
    EXPECT_EQ(WholeRelease(), "release 3");
}

TEST_F(UpdateSwitchTest, AJournalNamingAPlaceOutsideIsRefused) {
    struct Case {
        const char* Name;
        bool Refused;
    };
    const Case cases[] = {
        {"../x", true},
        {"sub/../../x", true},
        {"sub\\..\\..\\x", true},
        {"./../x", true},
        {"C:x", true},
        {".qeva-update/x", true},
        {"./.qeva-update/installed", true},
        {"sub/../.qeva-update/x", true},
        // The pair: a name inside is taken.
        {"x", false},
    };
    const fs::path outside = Dir_.Path() / "x";
    for (const auto& c : cases) {
        for (const char* tag : {"put", "drop", "listed"}) {
            for (const bool marked : {false, true}) {
                const std::string what = std::string(tag) + " " + c.Name +
                                         (marked ? " with the mark" : " without the mark");
                fs::remove_all(Dest());
                Install({{"a", "a 1"}}, kDocument3);
                Stage({{"a", "a 2"}});
                fs::create_directories(Dest() / "sub");
                // Where the hostile names lead: beside the destination, and
                // into the launcher's own directory.
                test::WriteFile(outside, "outside");
                test::WriteFile(UpdateDir() / "x", "planted");
                const TFiles before = FilesBelow(Dir_.Path(), true);

                test::WriteFile(Journal(), "qeva-switch 1\n" + Item("old", "old-1") +
                                               Item(tag, c.Name) + Item("records", "") + "end\n");
                if (marked) {
                    test::WriteFile(Mark(), "");
                }
                UpdateSwitch update(DestText());
                const std::string result = update.Recover(RecordsText());
                EXPECT_FALSE(update.Pending()) << what;
                EXPECT_EQ(test::ReadFile(outside), "outside") << what;
                if (c.Refused) {
                    EXPECT_EQ(result, "WARNING: An unreadable update journal was removed.") << what;
                    EXPECT_EQ(FilesBelow(Dir_.Path(), true), before)
                        << what << "\n"
                        << Describe(FilesBelow(Dir_.Path(), true));
                } else {
                    EXPECT_EQ(result.find("WARNING"), std::string::npos) << what << ": " << result;
                }
            }
        }
    }
}

TEST_F(UpdateSwitchTest, AFailedSwitchPutsEveryInstalledFileBack) {
    struct Case {
        const char* What;
        std::string Obstacle;  // where something of the user's is in the way
        bool IsDirectory;      // a directory with a file in it, else a file
        bool ReplacesInstalled;
    };
    const Case cases[] = {
        // The last name of the switch: every other file was moved aside.
        {"a directory where a changed file goes", "readme.txt", true, true},
        {"a directory where a new file goes", "plugins/new/q.dat", true, false},
        // Found only while the files go in: those before it are in place.
        {"a file where a new directory goes", "plugins", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        fs::remove_all(Dest());
        fs::remove_all(Records());
        InstallThreeStageFour();
        const fs::path obstacle = Dest() / PathFromUtf8(c.Obstacle);
        if (c.ReplacesInstalled) {
            fs::remove(obstacle);
        }
        test::WriteFile(c.IsDirectory ? obstacle / "the user's" : obstacle, "in the way");
        const TState before = StateOf();

        UpdateSwitch update(DestText());
        EXPECT_THROW(update.Apply(PlanForFour()), ESwitchFailed);
        EXPECT_EQ(StateOf(), before) << Describe(StateOf());
        EXPECT_FALSE(update.Pending());
        EXPECT_FALSE(fs::exists(Mark()));
        EXPECT_FALSE(update.ListChanged(Names(kRelease3)));
        EXPECT_EQ(EntriesOf(UpdateDir()), (std::set<std::string>{"files", "installed"}));

        // Out of the way, the next run's switch goes through.
        fs::remove_all(obstacle);
        update.Apply(PlanForFour());
        EXPECT_EQ(WholeRelease(), "release 4");
    }
}

TEST_F(UpdateSwitchTest, RecordsAreWrittenOnlyOnceTheFilesAreInPlace) {
    InstallThreeStageFour();
    std::vector<std::pair<std::string, std::string>> seen;
    UpdateSwitch update(DestText());
    update.AfterStep = [&](const std::string& Step) { seen.emplace_back(Step, RecordDocument()); };
    update.Apply(PlanForFour());
    EXPECT_EQ(WholeRelease(), "release 4");

    bool written = false;
    for (const auto& [step, document] : seen) {
        written = written || step == "records";
        EXPECT_EQ(document, written ? kDocument4 : kDocument3) << "after " << step;
    }
    EXPECT_TRUE(written);
}

// The journal is a file in the destination: on recovery, the documents it
// names are written only into the directory the run keeps them in.
TEST_F(UpdateSwitchTest, ARecoveredSwitchWritesItsDocumentsOnlyWhereTheRunKeepsThem) {
    for (const bool sameDirectory : {true, false}) {
        SCOPED_TRACE(sameDirectory ? "the run's directory" : "another directory");
        fs::remove_all(Dir_.Path() / "dest");
        fs::remove_all(Records());
        InstallThreeStageFour();
        UpdateSwitch update(DestText());
        update.AfterStep = [](const std::string& Step) {
            if (Step == "switched") {
                throw TCut{Step};
            }
        };
        EXPECT_THROW(update.Apply(PlanForFour()), TCut);
        const std::string elsewhere = Utf8Path(Dir_.Path() / "elsewhere");
        EXPECT_NE(UpdateSwitch(DestText())
                      .Recover(sameDirectory ? RecordsText() : elsewhere)
                      .find("completed"),
                  std::string::npos);
        EXPECT_EQ(RecordDocument(), sameDirectory ? kDocument4 : kDocument3);
        EXPECT_FALSE(fs::exists(PathFromUtf8(elsewhere)));
        if (sameDirectory) {
            EXPECT_EQ(WholeRelease(), "release 4");
        }
    }
}

// An installed file that Windows will not let go (held open without leave to
// delete it): the switch puts back what it moved and says which file, and
// succeeds once the file is free.
TEST_F(UpdateSwitchTest, AFileHeldOpenKeepsTheInstalledVersionAndSaysWhich) {
    InstallThreeStageFour();
    test::FileInUse held(Utf8Path(Dest() / "lib" / "core.dll"));
    if (!held.Holds()) {
        GTEST_SKIP() << "an open file never stops a rename here";
    }
    UpdateSwitch update(DestText());
    try {
        update.Apply(PlanForFour());
        ADD_FAILURE() << "the switch went ahead";
    } catch (const ESwitchFailed& E) {
        EXPECT_NE(std::string(E.what()).find("\"lib/core.dll\" cannot be moved aside"),
                  std::string::npos)
            << E.what();
    }
    EXPECT_EQ(WholeRelease(), "release 3");
    EXPECT_FALSE(update.Pending());
    held.Release();
    update.Apply(PlanForFour());
    EXPECT_EQ(WholeRelease(), "release 4");
}

TEST_F(UpdateSwitchTest, LeftoversGoOnlyWhenNoSwitchIsPending) {
    InstallThreeStageFour();
    UpdateSwitch update(DestText());
    std::string cutAt = "journal";
    update.AfterStep = [&](const std::string& Step) {
        if (Step == cutAt) {
            throw TCut{Step};
        }
    };
    // A switch cut off once its journal was written keeps its staged files.
    EXPECT_THROW(update.Apply(PlanForFour()), TCut);
    update.RemoveLeftovers();
    EXPECT_TRUE(update.Pending());
    EXPECT_EQ(FilesBelow(Staging()), kStaged4);
    EXPECT_NE(update.Recover(RecordsText()).find("was undone"), std::string::npos);
    EXPECT_EQ(WholeRelease(), "release 3");

    // One cut off once done, before anything was removed, leaves release 3's
    // files aside; a later switch leaves its own. One call takes both.
    cutAt = "done";
    EXPECT_THROW(update.Apply(PlanForFour()), TCut);
    EXPECT_EQ(update.Recover(RecordsText()), "");
    EXPECT_EQ(WholeRelease(), "release 4");
    update.AfterStep = nullptr;
    Stage({{"app.exe", "app 5"}});
    update.Apply({{"app.exe"}, Names(kRelease4), "", {}});
    update.RemoveLeftovers();
    EXPECT_EQ(FilesBelow(Dest()), Merged(Merged(kRelease4, kUserFiles), {{"app.exe", "app 5"}}));
    EXPECT_EQ(EntriesOf(UpdateDir()), std::set<std::string>{"installed"});
}

TEST_F(UpdateSwitchTest, AMarkWithoutItsJournalNeverCompletesTheNextSwitch) {
    InstallThreeStageFour();
    test::WriteFile(Mark(), "");
    UpdateSwitch update(DestText());
    update.AfterStep = [](const std::string& Step) {
        if (Step == "journal") {
            throw TCut{Step};
        }
    };
    // Cut off before any file moved: the next run undoes it.
    EXPECT_THROW(update.Apply(PlanForFour()), TCut);
    EXPECT_NE(update.Recover(RecordsText()).find("was undone"), std::string::npos);
    EXPECT_EQ(WholeRelease(), "release 3");
}

// The switch made by a child process that ends itself abruptly right after
// one of its steps; the test process then recovers as the next run does.
class UpdateSwitchKillTest : public UpdateSwitchTest {
  protected:
    struct TChildEnd {
        bool Ended = false;
        int Code = 0;
        std::string Output;
        std::vector<std::string> Steps;  // in order
        bool Done = false;               // it ran out of steps and ended itself
    };

    TChildEnd RunChild(const std::vector<std::string>& Arguments) {
        const std::string text = QEVA_SWITCH_CHILD;
        const fs::path log = Dir_.Path() / "child.log";
        TChildEnd end;
        TProcess child;
        child.Start({text, Arguments, Utf8Path(Dir_.Path()), Utf8Path(log)});
        TWakeSignal never;
        end.Ended = test::PumpUntil(
            [&] {
                child.WaitForActivity(never, std::chrono::milliseconds(50));
                return !child.IsRunning();
            },
            std::chrono::seconds(60));
        if (!end.Ended) {
            child.Terminate(1);
        }
        end.Code = child.ExitCode();
        end.Output = test::ReadFile(log);
        std::istringstream lines(end.Output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.starts_with("step ")) {
                end.Steps.push_back(line.substr(line.find(' ', 5) + 1));
            }
            end.Done = end.Done || line.starts_with("done ");
        }
        return end;
    }
    TChildEnd ApplyKilledAt(int Step) {
        std::vector<std::string> arguments{"apply",       DestText(), std::to_string(Step),
                                           RecordsText(), kLink,      kDocument4};
        for (const auto& name : Names(kRelease4)) {
            arguments.push_back(name);
        }
        return RunChild(arguments);
    }
    TChildEnd RecoverKilledAt(int Step) {
        return RunChild({"recover", DestText(), std::to_string(Step), RecordsText()});
    }

    // The state every kill starts from, kept aside once made.
    void KeepAsStart() {
        fs::remove_all(Start());
        fs::create_directories(Start());
        fs::copy(Dest(), Start() / "dest", fs::copy_options::recursive);
        fs::copy(Records(), Start() / "records", fs::copy_options::recursive);
    }
    void FromStart() {
        fs::remove_all(Dest());
        fs::remove_all(Records());
        fs::copy(Start() / "dest", Dest(), fs::copy_options::recursive);
        fs::copy(Start() / "records", Records(), fs::copy_options::recursive);
    }
    fs::path Start() const { return Dir_.Path() / "start"; }

    // What the next run does, and what it must leave: one release whole.
    std::string RecoverAsTheNextRun() {
        UpdateSwitch update(DestText());
        try {
            update.Recover(RecordsText());
        } catch (const std::exception& E) {
            return std::string("recovery failed: ") + E.what();
        }
        if (update.Pending() || fs::exists(Mark())) {
            return "a switch is still pending";
        }
        return WholeRelease();
    }

    static std::string Killed(const TChildEnd& End) {
        return End.Steps.empty() ? "before any step" : "after step " + End.Steps.back();
    }

    // What each run left, by release: those killed, and those that ran to
    // their end.
    void Count(const TChildEnd& End, const std::string& Release) {
        auto& counts = End.Done ? Completed_ : Killed_;
        ++counts[Release == "release 3" || Release == "release 4" ? Release : "a mix"];
    }
    void PrintCounts(const char* What) {
        int kills = 0;
        for (const auto& [release, count] : Killed_) {
            kills += count;
        }
        std::printf(
            "[ switch   ] %d kill points %s: %d ended in release 3, %d in release 4, %d in a "
            "mix; %d runs to the end: %d in release 3, %d in release 4\n",
            kills, What, Killed_["release 3"], Killed_["release 4"], Killed_["a mix"],
            Completed_["release 3"] + Completed_["release 4"] + Completed_["a mix"],
            Completed_["release 3"], Completed_["release 4"]);
    }

    std::map<std::string, int> Killed_;
    std::map<std::string, int> Completed_;
};

TEST_F(UpdateSwitchKillTest, AKillAtAnyStepOfTheSwitchLeavesOneReleaseWhole) {
    struct Case {
        const char* What;
        bool StaleMark;
    };
    const Case cases[] = {
        {"release 3 installed", false},
        {"release 3 with the mark a switch cut off as it ended leaves", true},
    };
    int kills = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        fs::remove_all(Dest());
        fs::remove_all(Records());
        InstallThreeStageFour();
        if (c.StaleMark) {
            test::WriteFile(Mark(), "");
        }
        KeepAsStart();
        bool marked = false;
        for (int k = 1;; ++k) {
            ASSERT_LE(k, 100) << "the switch never ran out of steps";
            FromStart();
            const TChildEnd end = ApplyKilledAt(k);
            ASSERT_TRUE(end.Ended) << "killed at step " << k << ": the child hung\n" << end.Output;
            if (end.Done) {
                ASSERT_EQ(end.Code, 0) << end.Output;
                EXPECT_EQ(static_cast<int>(end.Steps.size()), k - 1) << end.Output;
            } else {
                ASSERT_EQ(end.Code, test::KilledExitCode()) << end.Output;
                ASSERT_EQ(static_cast<int>(end.Steps.size()), k) << end.Output;
                ++kills;
            }
            // The mark is the moment of the switch: a kill before it is
            // undone by the next run, one from it on is completed.
            marked = marked || end.Done || end.Steps.back() == "switched";
            const std::string release = RecoverAsTheNextRun();
            EXPECT_EQ(release, marked ? "release 4" : "release 3") << Killed(end);
            Count(end, release);
            if (end.Done) {
                break;
            }
        }
    }
    EXPECT_GE(kills, 40);
    PrintCounts("in the switch");
}

TEST_F(UpdateSwitchKillTest, AKillDuringTheRecoveryLeavesOneReleaseWhole) {
    InstallThreeStageFour();
    KeepAsStart();
    FromStart();
    const TChildEnd whole = ApplyKilledAt(1000);
    ASSERT_TRUE(whole.Done) << whole.Output;
    // One switch cut off while its files go in (undone by the recovery), one
    // cut off at its mark (completed by it).
    int killedIn = 0;
    int killedAtMark = 0;
    int seenIn = 0;
    for (std::size_t i = 0; i < whole.Steps.size(); ++i) {
        if (whole.Steps[i].starts_with("in ") && ++seenIn == 3) {
            killedIn = static_cast<int>(i) + 1;
        } else if (whole.Steps[i] == "switched") {
            killedAtMark = static_cast<int>(i) + 1;
        }
    }
    ASSERT_GT(killedIn, 0);
    ASSERT_GT(killedAtMark, 0);

    int kills = 0;
    for (const int k : {killedIn, killedAtMark}) {
        const std::string expected = k == killedIn ? "release 3" : "release 4";
        for (int j = 1;; ++j) {
            ASSERT_LE(j, 100) << "the recovery never ran out of steps";
            FromStart();
            const TChildEnd applied = ApplyKilledAt(k);
            ASSERT_TRUE(applied.Ended && !applied.Done) << applied.Output;
            ASSERT_EQ(applied.Code, test::KilledExitCode()) << applied.Output;
            const TChildEnd recovered = RecoverKilledAt(j);
            ASSERT_TRUE(recovered.Ended) << recovered.Output;
            if (recovered.Done) {
                ASSERT_EQ(recovered.Code, 0) << recovered.Output;
            } else {
                ASSERT_EQ(recovered.Code, test::KilledExitCode()) << recovered.Output;
                ++kills;
            }
            const std::string release = RecoverAsTheNextRun();
            EXPECT_EQ(release, expected)
                << "switch " << Killed(applied) << ", recovery " << Killed(recovered);
            Count(recovered, release);
            if (recovered.Done) {
                break;
            }
        }
    }
    EXPECT_GE(kills, 10);
    PrintCounts("in the recovery");
}

}  // namespace
}  // namespace qeva
