/*
 * Registers and removes the launcher's two URL schemes in the real registry and checks the
 * entries, their order and when elevation is requested. The fixture takes the system's table of
 * calls, aims its machine and user roots at a scratch key and wraps or replaces single calls. Key
 * creation and string writes are recorded and then carried out, while the administrator question
 * and the shell start are only recorded and answered. A test sets the fixture's switches first,
 * then calls the function, then compares the records or reads the registry back.
 */
#include "desktop/SchemeRegistration_win32.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/SecureRandom.h"
#include "util/WideText.h"

namespace qeva {
namespace {

// The blanks in the path make the quotes in the written commands matter. The wide constant below
// is the same path in quotes, so the two must change together.
const std::string kProgram = "C:\\Program Files\\Qeva Launcher\\qeva-launcher.exe";
const std::wstring kQuoted = L"\"C:\\Program Files\\Qeva Launcher\\qeva-launcher.exe\"";

// The registration with the real registry calls aimed at a scratch key of
// the current user (the test prefix's, never a real user's classes), and
// fake security and shell calls that record what they were asked.
class SchemeRegistrationTest : public ::testing::Test {
  protected:
    SchemeRegistrationTest() {
        // The random part keeps test runs that overlap in time out of each other's keys.
        const std::wstring scratch =
            Widen("Software\\QevaLauncherTests\\" + Hex16(SecureRandom63()));
        Scratch_ = scratch;
        System_ = SystemSchemeCalls();
        // Both roots lie below the current user's key, so writing "machine" entries needs no
        // administrator rights here.
        System_.Machine = {HKEY_CURRENT_USER, scratch + L"\\machine"};
        System_.User = {HKEY_CURRENT_USER, scratch + L"\\user"};
        // The original call is copied before the member is replaced; a wrapper calling the member
        // itself would recurse without end.
        const auto createKey = System_.CreateKey;
        System_.CreateKey = [this, createKey](HKEY Parent, const std::wstring& Path, HKEY* Key) {
            // Cuts off the scratch path and its backslash, so scratch\machine\qeva-launcher is
            // recorded as machine\qeva-launcher. This relies on the path starting with the scratch
            // key, as both roots do.
            const std::wstring relative = Path.substr(Scratch_.size() + 1);
            // Recorded ahead of the failure check, so a refused key appears in the list too.
            Created_.push_back(Narrow(relative));
            if (relative == FailingKey_) {
                return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
            }
            const LSTATUS status = createKey(Parent, Path, Key);
            // Writing a value passes only the key handle, so its path is remembered here. Windows
            // may give out a closed handle's number again; the assignment then replaces the old
            // path.
            KeyNames_[*Key] = Narrow(relative);
            return status;
        };
        const auto setString = System_.SetString;
        System_.SetString = [this, setString](HKEY Key, const std::wstring& Name,
                                              const std::wstring& Data) {
            // One line per write as key|name|data. An empty name is the key's default value, which
            // gives two bars in a row, as in "machine\.qeva-launcher||qeva-launcher". Refused
            // writes are listed as well.
            Written_.push_back(KeyNames_[Key] + "|" + Narrow(Name) + "|" + Narrow(Data));
            if (Name == FailingValue_) {
                return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
            }
            return setString(Key, Name, Data);
        };
        System_.AllocateAndInitializeSid = [this](PSID_IDENTIFIER_AUTHORITY Authority, BYTE Count,
                                                  DWORD Sub0, DWORD Sub1, DWORD Sub2, DWORD, DWORD,
                                                  DWORD, DWORD, DWORD, PSID* Sid) -> BOOL {
            // Of the six authority bytes only the first and the last are kept, next to the count
            // and the first three sub-authorities.
            SidRequests_.push_back(
                {Authority->Value[0], Authority->Value[5], Count, Sub0, Sub1, Sub2});
            if (!SidBuilds_) {
                ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            *Sid = &Sid_;
            return TRUE;
        };
        System_.CheckTokenMembership = [this](HANDLE Token, PSID Sid, PBOOL IsMember) -> BOOL {
            EXPECT_EQ(Token, nullptr);  // the calling thread's effective token
            EXPECT_EQ(Sid, &Sid_);
            *IsMember = Member_;
            // The membership is filled in even when this returns FALSE, so a caller that looked
            // only at the membership would be found out.
            return QuestionAnswered_;
        };
        System_.FreeSid = [this](PSID Sid) -> PVOID {
            EXPECT_EQ(Sid, &Sid_);
            ++Freed_;
            return nullptr;
        };
        System_.ShellExecuteExA = [this](SHELLEXECUTEINFOA* Info) -> BOOL {
            // The structure is copied because the caller's own may end with the call. It holds
            // mere pointers to its texts, so file and parameters are copied as strings, with
            // "(none)" for a null pointer, from which no string can be built.
            Elevations_.push_back(*Info);
            ElevationFiles_.push_back(Info->lpFile ? Info->lpFile : "(none)");
            ElevationParameters_.push_back(Info->lpParameters ? Info->lpParameters : "(none)");
            return TRUE;
        };
    }

    // Removes the test's own key with everything below it, whether the test passed or not; the
    // shared parent key stays.
    ~SchemeRegistrationTest() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, Scratch_.c_str()); }

    // The default value of a key below the scratch key; none when missing.
    std::optional<std::string> Read(const std::string& Path, const std::wstring& Name = L"") {
        wchar_t buffer[1024];
        // The registry counts in bytes, not in characters, hence the size of the whole array.
        DWORD size = sizeof(buffer);
        const std::wstring full = Scratch_ + L"\\" + Widen(Path);
        // A null name asks for the key's default value. Only plain strings are accepted, so a
        // value of another type, or one too long for the buffer, also reads as none.
        if (::RegGetValueW(HKEY_CURRENT_USER, full.c_str(), Name.empty() ? nullptr : Name.c_str(),
                           RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return Narrow(buffer);
    }

    // Opening the key is the question itself, so the handle has to be closed again. Any failure to
    // open counts as absent.
    bool Exists(const std::string& Path) {
        HKEY key = nullptr;
        const std::wstring full = Scratch_ + L"\\" + Widen(Path);
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return false;
        }
        ::RegCloseKey(key);
        return true;
    }

    struct SidRequest {
        BYTE authorityFirst, authorityLast, count;
        DWORD sub0, sub1, sub2;
    };

    TSchemeSystem System_;
    std::wstring Scratch_;
    std::vector<std::string> Created_;
    std::vector<std::string> Written_;
    std::map<HKEY, std::string> KeyNames_;
    // A text that matches no key or value name in use, so nothing fails until a test sets it. An
    // empty text would not do for the value below, since it names the default value.
    std::wstring FailingKey_ = L"(none)";
    std::wstring FailingValue_ = L"(none)";
    // Only the address of this byte matters: it serves as the group identifier that the fakes
    // compare and never read.
    BYTE Sid_ = 0;
    bool SidBuilds_ = true;
    // By default the question succeeds and the answer is an administrator; tests change these
    // before the call.
    BOOL Member_ = TRUE;
    BOOL QuestionAnswered_ = TRUE;
    int Freed_ = 0;
    std::vector<SidRequest> SidRequests_;
    std::vector<SHELLEXECUTEINFOA> Elevations_;
    std::vector<std::string> ElevationFiles_;
    std::vector<std::string> ElevationParameters_;
};

// In order of creation. The key with the leading dot exists for the first scheme only, so there
// are five keys and then four.
const std::vector<std::string> kMachineKeys = {"machine\\.qeva-launcher",
                                               "machine\\qeva-launcher",
                                               "machine\\qeva-launcher\\DefaultIcon",
                                               "machine\\qeva-launcher\\Extensions",
                                               "machine\\qeva-launcher\\shell\\open\\command",
                                               "machine\\qeva-launcher-s",
                                               "machine\\qeva-launcher-s\\DefaultIcon",
                                               "machine\\qeva-launcher-s\\Extensions",
                                               "machine\\qeva-launcher-s\\shell\\open\\command"};

// The six entries in their order, then the same for the second scheme, the
// one for servers reached over TLS.
TEST_F(SchemeRegistrationTest, AnAdministratorWritesTheSixEntriesInOrderThenTheSecureSchemes) {
    RegisterScheme(System_, kProgram);
    EXPECT_EQ(Created_, kMachineKeys);
    // Nine values for nine keys: each Extensions key gets none, while each scheme key gets two,
    // its default value and "URL Protocol".
    EXPECT_EQ(
        Written_,
        (std::vector<std::string>{
            "machine\\.qeva-launcher||qeva-launcher", "machine\\qeva-launcher||qeva-launcher",
            "machine\\qeva-launcher|URL Protocol|",
            "machine\\qeva-launcher\\DefaultIcon||\"" + kProgram + "\",0",
            "machine\\qeva-launcher\\shell\\open\\command||\"" + kProgram + "\" \"%1\"",
            "machine\\qeva-launcher-s||qeva-launcher-s", "machine\\qeva-launcher-s|URL Protocol|",
            "machine\\qeva-launcher-s\\DefaultIcon||\"" + kProgram + "\",0",
            "machine\\qeva-launcher-s\\shell\\open\\command||\"" + kProgram + "\" \"%1\""}));
    // Read back from the registry: the quotes keep the blanks of the path.
    for (const std::string scheme : {"qeva-launcher", "qeva-launcher-s"}) {
        EXPECT_EQ(Read("machine\\" + scheme + "\\shell\\open\\command"),
                  Narrow(kQuoted) + " \"%1\"");
        // The value must exist and be empty; if it were missing, Read would return none, which
        // differs from an empty text.
        EXPECT_EQ(Read("machine\\" + scheme, L"URL Protocol"), "");
        EXPECT_TRUE(Exists("machine\\" + scheme + "\\Extensions"));
    }
    EXPECT_TRUE(Elevations_.empty());
    // One group built and freed: the administrator question is asked once for both schemes.
    EXPECT_EQ(Freed_, 1);
}

// The machine's entries go below HKLM\Software\Classes itself: written
// through the classes root they would land in the user's keys wherever those
// exist, and unregistering would look for them in vain.
TEST_F(SchemeRegistrationTest, TheMachinesEntriesAreWrittenBelowItsOwnClasses) {
    // A fresh table keeps the real roots, which are what this test looks at; only the rights and
    // shell calls come from the fixture. Values can still be written with the real call, as the
    // handles belong to scratch keys.
    TSchemeSystem system = SystemSchemeCalls();
    system.AllocateAndInitializeSid = System_.AllocateAndInitializeSid;
    system.CheckTokenMembership = System_.CheckTokenMembership;
    system.FreeSid = System_.FreeSid;
    system.ShellExecuteExA = System_.ShellExecuteExA;
    std::vector<std::pair<HKEY, std::wstring>> opened;
    // Recorded, and aimed at the scratch key instead of the machine's.
    system.CreateKey = [&](HKEY Parent, const std::wstring& Path, HKEY* Key) {
        opened.emplace_back(Parent, Path);
        // The requested parent is ignored, and the full path is created below the scratch key,
        // where the destructor removes it.
        return ::RegCreateKeyExW(HKEY_CURRENT_USER, (Scratch_ + L"\\" + Path).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, Key, nullptr);
    };
    RegisterScheme(system, kProgram);
    ASSERT_EQ(opened.size(), kMachineKeys.size());
    for (std::size_t i = 0; i < opened.size(); ++i) {
        EXPECT_EQ(opened[i].first, HKEY_LOCAL_MACHINE) << i;
        // Exchanges the 17 characters of the prefix for "machine\", so that
        // "Software\Classes\qeva-launcher" compares with "machine\qeva-launcher".
        EXPECT_EQ(
            L"machine\\" + opened[i].second.substr(std::wstring(L"Software\\Classes\\").size()),
            Widen(kMachineKeys[i]));
        // The cut above would remove any 17 characters, so the prefix itself is checked here;
        // rfind from position 0 matches only at the start.
        EXPECT_EQ(opened[i].second.rfind(L"Software\\Classes\\", 0), 0u) << i;
    }
}

TEST_F(SchemeRegistrationTest, RegisteringAgainAfterAMovePointsAtTheNewPlace) {
    RegisterScheme(System_, kProgram);
    // The second run finds its keys already there and must leave the same entries.
    RegisterScheme(System_, kProgram);
    EXPECT_EQ(Read("machine\\qeva-launcher\\DefaultIcon"), Narrow(kQuoted) + ",0");
    // A new path must overwrite the old one in both schemes, in the command as well as in the
    // icon.
    RegisterScheme(System_, "D:\\Other Place\\qeva-launcher.exe");
    for (const std::string scheme : {"qeva-launcher", "qeva-launcher-s"}) {
        EXPECT_EQ(Read("machine\\" + scheme + "\\shell\\open\\command"),
                  "\"D:\\Other Place\\qeva-launcher.exe\" \"%1\"");
        EXPECT_EQ(Read("machine\\" + scheme + "\\DefaultIcon"),
                  "\"D:\\Other Place\\qeva-launcher.exe\",0");
    }
}

// A user without elevation: one "runas" request for a copy without
// arguments, and nothing written by this process.
TEST_F(SchemeRegistrationTest, WithoutAdministratorRightsOnlyTheElevationIsRequested) {
    Member_ = FALSE;
    RegisterScheme(System_, kProgram);
    EXPECT_TRUE(Created_.empty());
    EXPECT_TRUE(Written_.empty());
    ASSERT_EQ(Elevations_.size(), 1u);
    const SHELLEXECUTEINFOA& info = Elevations_.front();
    EXPECT_EQ(info.cbSize, sizeof(SHELLEXECUTEINFOA));
    EXPECT_EQ(info.hwnd, nullptr);
    // The shell shows no error box of its own, and the call does not return before the start is
    // done, which matters to a process that may end soon after.
    EXPECT_EQ(info.fMask, static_cast<ULONG>(SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC));
    EXPECT_STREQ(info.lpVerb, "runas");
    EXPECT_EQ(ElevationFiles_.front(), kProgram);
    EXPECT_EQ(ElevationParameters_.front(), "(none)");
    EXPECT_EQ(info.lpDirectory, nullptr);
    EXPECT_EQ(info.nShow, SW_SHOWNORMAL);
    EXPECT_EQ(info.lpIDList, nullptr);
    EXPECT_EQ(info.lpClass, nullptr);
    EXPECT_EQ(info.hkeyClass, nullptr);
    EXPECT_EQ(info.dwHotKey, 0u);
    // The Administrators group: NT authority, built-in domain, admins alias.
    ASSERT_EQ(SidRequests_.size(), 1u);
    // Together these make the identifier S-1-5-32-544: authority 5 in the last byte, then the two
    // sub-authorities 32 and 544.
    EXPECT_EQ(SidRequests_[0].authorityFirst, 0);
    EXPECT_EQ(SidRequests_[0].authorityLast, 5);
    EXPECT_EQ(SidRequests_[0].count, 2);
    EXPECT_EQ(SidRequests_[0].sub0, 32u);
    EXPECT_EQ(SidRequests_[0].sub1, 544u);
    EXPECT_EQ(SidRequests_[0].sub2, 0u);
    EXPECT_EQ(Freed_, 1);
}

TEST_F(SchemeRegistrationTest, TheAdministratorTestFreesTheGroupAndCountsAFailedQuestionAsNo) {
    struct Case {
        BOOL answered, member;
        bool expected;
    };
    // Only a question that succeeded and was answered with yes counts; the third case says yes in
    // a failed call.
    for (const auto& c :
         {Case{TRUE, TRUE, true}, Case{TRUE, FALSE, false}, Case{FALSE, TRUE, false}}) {
        // One fixture object serves all the cases, so the count starts again for each.
        Freed_ = 0;
        QuestionAnswered_ = c.answered;
        Member_ = c.member;
        EXPECT_EQ(IsAdministrator(System_), c.expected) << c.answered << c.member;
        EXPECT_EQ(Freed_, 1);
    }
    // No group identifier: the system's error, nothing to free.
    SidBuilds_ = false;
    Freed_ = 0;
    try {
        IsAdministrator(System_);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        // The message has to name the call that failed.
        EXPECT_NE(std::string(error.what()).find("AllocateAndInitializeSid"), std::string::npos);
    }
    EXPECT_EQ(Freed_, 0);
}

TEST_F(SchemeRegistrationTest, AKeyThatCannotBeOpenedIsSkippedWithItsValues) {
    FailingKey_ = L"machine\\qeva-launcher\\DefaultIcon";
    RegisterScheme(System_, kProgram);
    // The refused key is in the list as well, so the order of attempts is unchanged and goes on
    // into the second scheme.
    EXPECT_EQ(Created_, kMachineKeys);
    // The nine values less the one that belongs in the refused key.
    EXPECT_EQ(Written_.size(), 8u);
    EXPECT_FALSE(Exists("machine\\qeva-launcher\\DefaultIcon"));
    EXPECT_TRUE(Exists("machine\\qeva-launcher-s\\DefaultIcon"));
    EXPECT_EQ(Read("machine\\qeva-launcher\\shell\\open\\command"), Narrow(kQuoted) + " \"%1\"");
}

TEST_F(SchemeRegistrationTest, AValueThatCannotBeWrittenRaisesAnErrorNamingIt) {
    // This is the third value written, in the second key. The first refusal ends the registration,
    // so only the dotted key and the scheme key have been created by then.
    FailingValue_ = L"URL Protocol";
    try {
        RegisterScheme(System_, kProgram);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("URL Protocol"), std::string::npos)
            << error.what();
    }
    // The keys after it are not written.
    EXPECT_EQ(Created_.size(), 2u);
}

TEST_F(SchemeRegistrationTest, PerUserRegistrationNeedsNoRightsAndAsksForNone) {
    // Without rights, a question about them would lead to an elevation request; neither may happen
    // here.
    Member_ = FALSE;
    RegisterSchemeForUser(System_, kProgram);
    EXPECT_TRUE(SidRequests_.empty());
    EXPECT_TRUE(Elevations_.empty());
    // The same number of values as for the machine, now below the user root.
    EXPECT_EQ(Written_.size(), 9u);
    EXPECT_EQ(Read("user\\qeva-launcher\\shell\\open\\command"), Narrow(kQuoted) + " \"%1\"");
    EXPECT_EQ(Read("user\\qeva-launcher-s\\shell\\open\\command"), Narrow(kQuoted) + " \"%1\"");
    EXPECT_EQ(Read("user\\.qeva-launcher"), "qeva-launcher");
    EXPECT_FALSE(Exists("machine\\qeva-launcher"));
}

TEST_F(SchemeRegistrationTest, UnregisteringRemovesOurEntriesOnly) {
    RegisterScheme(System_, kProgram);
    RegisterSchemeForUser(System_, kProgram);
    // One call clears both roots.
    UnregisterScheme(System_, kProgram);
    for (const char* key :
         {"machine\\qeva-launcher", "machine\\qeva-launcher-s", "machine\\.qeva-launcher",
          "user\\qeva-launcher", "user\\qeva-launcher-s", "user\\.qeva-launcher"}) {
        EXPECT_FALSE(Exists(key)) << key;
    }
    EXPECT_TRUE(Elevations_.empty());

    // Another program's handler stays, in any root.
    RegisterSchemeForUser(System_, "C:\\Elsewhere\\other.exe");
    // The scheme names are the same but the commands name another program, so removing with our
    // path must leave these keys whole, down to the icon.
    RegisterScheme(System_, "C:\\Elsewhere\\other.exe");
    UnregisterScheme(System_, kProgram);
    EXPECT_EQ(Read("user\\qeva-launcher\\shell\\open\\command"),
              "\"C:\\Elsewhere\\other.exe\" \"%1\"");
    EXPECT_EQ(Read("user\\qeva-launcher-s\\shell\\open\\command"),
              "\"C:\\Elsewhere\\other.exe\" \"%1\"");
    EXPECT_TRUE(Exists("machine\\qeva-launcher\\DefaultIcon"));
    EXPECT_TRUE(Exists("machine\\qeva-launcher-s\\DefaultIcon"));
    EXPECT_TRUE(Elevations_.empty());
}

// Without rights the machine's entries are left to an elevated copy; the
// user's go at once.
TEST_F(SchemeRegistrationTest, UnregisteringWithoutRightsElevatesOnlyForMachineEntries) {
    RegisterScheme(System_, kProgram);
    RegisterSchemeForUser(System_, kProgram);
    // Withdrawn only now, because without rights the registration above would have written no
    // machine entries.
    Member_ = FALSE;
    UnregisterScheme(System_, kProgram);
    EXPECT_FALSE(Exists("user\\qeva-launcher"));
    EXPECT_FALSE(Exists("user\\qeva-launcher-s"));
    EXPECT_TRUE(Exists("machine\\qeva-launcher\\shell\\open\\command"));
    EXPECT_TRUE(Exists("machine\\qeva-launcher-s\\shell\\open\\command"));
    // One request covers both schemes.
    ASSERT_EQ(Elevations_.size(), 1u);
    EXPECT_STREQ(Elevations_.front().lpVerb, "runas");
    EXPECT_EQ(ElevationFiles_.front(), kProgram);
    // The argument tells the elevated copy to remove the entries; the request made when
    // registering carries none.
    EXPECT_EQ(ElevationParameters_.front(), "/UNREGSERVER");

    // The letter case of the path does not matter to Windows.
    Member_ = TRUE;
    UnregisterScheme(System_, "c:\\program files\\qeva launcher\\QEVA-LAUNCHER.EXE");
    EXPECT_FALSE(Exists("machine\\qeva-launcher"));
    EXPECT_FALSE(Exists("machine\\qeva-launcher-s"));
    // Still the one request from before: with rights, the machine's entries are removed directly.
    EXPECT_EQ(Elevations_.size(), 1u);
}

}  // namespace
}  // namespace qeva
