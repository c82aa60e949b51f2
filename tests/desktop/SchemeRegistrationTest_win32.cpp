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

const std::string kProgram = "C:\\Program Files\\Qeva Launcher\\qeva-launcher.exe";
const std::wstring kQuoted = L"\"C:\\Program Files\\Qeva Launcher\\qeva-launcher.exe\"";

// The registration with the real registry calls aimed at a scratch key of
// the current user (the test prefix's, never a real user's classes), and
// fake security and shell calls that record what they were asked.
class SchemeRegistrationTest : public ::testing::Test {
  protected:
    SchemeRegistrationTest() {
        const std::wstring scratch =
            Widen("Software\\QevaLauncherTests\\" + Hex16(SecureRandom63()));
        scratch_ = scratch;
        system_ = SystemSchemeCalls();
        system_.MachineWrite = system_.MachineStore = {HKEY_CURRENT_USER, scratch + L"\\machine"};
        system_.User = {HKEY_CURRENT_USER, scratch + L"\\user"};
        const auto createKey = system_.CreateKey;
        system_.CreateKey = [this, createKey](HKEY Parent, const std::wstring& Path, HKEY* Key) {
            const std::wstring relative = Path.substr(scratch_.size() + 1);
            created_.push_back(Narrow(relative));
            if (relative == failingKey_) {
                return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
            }
            const LSTATUS status = createKey(Parent, Path, Key);
            keyNames_[*Key] = Narrow(relative);
            return status;
        };
        const auto setString = system_.SetString;
        system_.SetString = [this, setString](HKEY Key, const std::wstring& Name,
                                              const std::wstring& Data) {
            written_.push_back(keyNames_[Key] + "|" + Narrow(Name) + "|" + Narrow(Data));
            if (Name == failingValue_) {
                return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
            }
            return setString(Key, Name, Data);
        };
        system_.AllocateAndInitializeSid = [this](PSID_IDENTIFIER_AUTHORITY Authority, BYTE Count,
                                                  DWORD Sub0, DWORD Sub1, DWORD Sub2, DWORD, DWORD,
                                                  DWORD, DWORD, DWORD, PSID* Sid) -> BOOL {
            sidRequests_.push_back(
                {Authority->Value[0], Authority->Value[5], Count, Sub0, Sub1, Sub2});
            if (!sidBuilds_) {
                ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            *Sid = &sid_;
            return TRUE;
        };
        system_.CheckTokenMembership = [this](HANDLE Token, PSID Sid, PBOOL IsMember) -> BOOL {
            EXPECT_EQ(Token, nullptr);  // the calling thread's effective token
            EXPECT_EQ(Sid, &sid_);
            *IsMember = member_;
            return questionAnswered_;
        };
        system_.FreeSid = [this](PSID Sid) -> PVOID {
            EXPECT_EQ(Sid, &sid_);
            ++freed_;
            return nullptr;
        };
        system_.ShellExecuteExA = [this](SHELLEXECUTEINFOA* Info) -> BOOL {
            elevations_.push_back(*Info);
            elevationFiles_.push_back(Info->lpFile ? Info->lpFile : "(none)");
            elevationParameters_.push_back(Info->lpParameters ? Info->lpParameters : "(none)");
            return TRUE;
        };
    }

    ~SchemeRegistrationTest() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str()); }

    // The default value of a key below the scratch key; none when missing.
    std::optional<std::string> Read(const std::string& Path, const std::wstring& Name = L"") {
        wchar_t buffer[1024];
        DWORD size = sizeof(buffer);
        const std::wstring full = scratch_ + L"\\" + Widen(Path);
        if (::RegGetValueW(HKEY_CURRENT_USER, full.c_str(), Name.empty() ? nullptr : Name.c_str(),
                           RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return Narrow(buffer);
    }

    bool Exists(const std::string& Path) {
        HKEY key = nullptr;
        const std::wstring full = scratch_ + L"\\" + Widen(Path);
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

    TSchemeSystem system_;
    std::wstring scratch_;
    std::vector<std::string> created_;
    std::vector<std::string> written_;
    std::map<HKEY, std::string> keyNames_;
    std::wstring failingKey_ = L"(none)";
    std::wstring failingValue_ = L"(none)";
    BYTE sid_ = 0;
    bool sidBuilds_ = true;
    BOOL member_ = TRUE;
    BOOL questionAnswered_ = TRUE;
    int freed_ = 0;
    std::vector<SidRequest> sidRequests_;
    std::vector<SHELLEXECUTEINFOA> elevations_;
    std::vector<std::string> elevationFiles_;
    std::vector<std::string> elevationParameters_;
};

const std::vector<std::string> kMachineKeys = {
    "machine\\.qeva-launcher", "machine\\qeva-launcher", "machine\\qeva-launcher\\DefaultIcon",
    "machine\\qeva-launcher\\Extensions", "machine\\qeva-launcher\\shell\\open\\command"};

TEST_F(SchemeRegistrationTest, AnAdministratorWritesTheSixEntriesInOrder) {
    RegisterScheme(system_, kProgram);
    EXPECT_EQ(created_, kMachineKeys);
    EXPECT_EQ(written_,
              (std::vector<std::string>{
                  "machine\\.qeva-launcher||qeva-launcher", "machine\\qeva-launcher||qeva-launcher",
                  "machine\\qeva-launcher|URL Protocol|",
                  "machine\\qeva-launcher\\DefaultIcon||\"" + kProgram + "\",0",
                  "machine\\qeva-launcher\\shell\\open\\command||\"" + kProgram + "\" \"%1\""}));
    // Read back from the registry: the quotes keep the blanks of the path.
    EXPECT_EQ(Read("machine\\qeva-launcher\\shell\\open\\command"), Narrow(kQuoted) + " \"%1\"");
    EXPECT_EQ(Read("machine\\qeva-launcher", L"URL Protocol"), "");
    EXPECT_TRUE(Exists("machine\\qeva-launcher\\Extensions"));
    EXPECT_TRUE(elevations_.empty());
    EXPECT_EQ(freed_, 1);
}

TEST_F(SchemeRegistrationTest, RegisteringAgainAfterAMovePointsAtTheNewPlace) {
    RegisterScheme(system_, kProgram);
    RegisterScheme(system_, kProgram);
    EXPECT_EQ(Read("machine\\qeva-launcher\\DefaultIcon"), Narrow(kQuoted) + ",0");
    RegisterScheme(system_, "D:\\Other Place\\qeva-launcher.exe");
    EXPECT_EQ(Read("machine\\qeva-launcher\\shell\\open\\command"),
              "\"D:\\Other Place\\qeva-launcher.exe\" \"%1\"");
    EXPECT_EQ(Read("machine\\qeva-launcher\\DefaultIcon"),
              "\"D:\\Other Place\\qeva-launcher.exe\",0");
}

// A user without elevation: one "runas" request for a copy without
// arguments, and nothing written by this process.
TEST_F(SchemeRegistrationTest, WithoutAdministratorRightsOnlyTheElevationIsRequested) {
    member_ = FALSE;
    RegisterScheme(system_, kProgram);
    EXPECT_TRUE(created_.empty());
    EXPECT_TRUE(written_.empty());
    ASSERT_EQ(elevations_.size(), 1u);
    const SHELLEXECUTEINFOA& info = elevations_.front();
    EXPECT_EQ(info.cbSize, sizeof(SHELLEXECUTEINFOA));
    EXPECT_EQ(info.hwnd, nullptr);
    EXPECT_EQ(info.fMask, static_cast<ULONG>(SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC));
    EXPECT_STREQ(info.lpVerb, "runas");
    EXPECT_EQ(elevationFiles_.front(), kProgram);
    EXPECT_EQ(elevationParameters_.front(), "(none)");
    EXPECT_EQ(info.lpDirectory, nullptr);
    EXPECT_EQ(info.nShow, SW_SHOWNORMAL);
    EXPECT_EQ(info.lpIDList, nullptr);
    EXPECT_EQ(info.lpClass, nullptr);
    EXPECT_EQ(info.hkeyClass, nullptr);
    EXPECT_EQ(info.dwHotKey, 0u);
    // The Administrators group: NT authority, built-in domain, admins alias.
    ASSERT_EQ(sidRequests_.size(), 1u);
    EXPECT_EQ(sidRequests_[0].authorityFirst, 0);
    EXPECT_EQ(sidRequests_[0].authorityLast, 5);
    EXPECT_EQ(sidRequests_[0].count, 2);
    EXPECT_EQ(sidRequests_[0].sub0, 32u);
    EXPECT_EQ(sidRequests_[0].sub1, 544u);
    EXPECT_EQ(sidRequests_[0].sub2, 0u);
    EXPECT_EQ(freed_, 1);
}

TEST_F(SchemeRegistrationTest, TheAdministratorTestFreesTheGroupAndCountsAFailedQuestionAsNo) {
    struct Case {
        BOOL answered, member;
        bool expected;
    };
    for (const auto& c :
         {Case{TRUE, TRUE, true}, Case{TRUE, FALSE, false}, Case{FALSE, TRUE, false}}) {
        freed_ = 0;
        questionAnswered_ = c.answered;
        member_ = c.member;
        EXPECT_EQ(IsAdministrator(system_), c.expected) << c.answered << c.member;
        EXPECT_EQ(freed_, 1);
    }
    // No group identifier: the system's error, nothing to free.
    sidBuilds_ = false;
    freed_ = 0;
    try {
        IsAdministrator(system_);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("AllocateAndInitializeSid"), std::string::npos);
    }
    EXPECT_EQ(freed_, 0);
}

TEST_F(SchemeRegistrationTest, AKeyThatCannotBeOpenedIsSkippedWithItsValues) {
    failingKey_ = L"machine\\qeva-launcher\\DefaultIcon";
    RegisterScheme(system_, kProgram);
    EXPECT_EQ(created_, kMachineKeys);
    EXPECT_EQ(written_.size(), 4u);
    EXPECT_FALSE(Exists("machine\\qeva-launcher\\DefaultIcon"));
    EXPECT_EQ(Read("machine\\qeva-launcher\\shell\\open\\command"), Narrow(kQuoted) + " \"%1\"");
}

TEST_F(SchemeRegistrationTest, AValueThatCannotBeWrittenRaisesAnErrorNamingIt) {
    failingValue_ = L"URL Protocol";
    try {
        RegisterScheme(system_, kProgram);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("URL Protocol"), std::string::npos)
            << error.what();
    }
    // The keys after it are not written.
    EXPECT_EQ(created_.size(), 2u);
}

TEST_F(SchemeRegistrationTest, PerUserRegistrationNeedsNoRightsAndAsksForNone) {
    member_ = FALSE;
    RegisterSchemeForUser(system_, kProgram);
    EXPECT_TRUE(sidRequests_.empty());
    EXPECT_TRUE(elevations_.empty());
    EXPECT_EQ(written_.size(), 5u);
    EXPECT_EQ(Read("user\\qeva-launcher\\shell\\open\\command"), Narrow(kQuoted) + " \"%1\"");
    EXPECT_EQ(Read("user\\.qeva-launcher"), "qeva-launcher");
    EXPECT_FALSE(Exists("machine\\qeva-launcher"));
}

TEST_F(SchemeRegistrationTest, UnregisteringRemovesOurEntriesOnly) {
    RegisterScheme(system_, kProgram);
    RegisterSchemeForUser(system_, kProgram);
    UnregisterScheme(system_, kProgram);
    for (const char* key : {"machine\\qeva-launcher", "machine\\.qeva-launcher",
                            "user\\qeva-launcher", "user\\.qeva-launcher"}) {
        EXPECT_FALSE(Exists(key)) << key;
    }
    EXPECT_TRUE(elevations_.empty());

    // Another program's handler stays, in any root.
    RegisterSchemeForUser(system_, "C:\\Elsewhere\\other.exe");
    RegisterScheme(system_, "C:\\Elsewhere\\other.exe");
    UnregisterScheme(system_, kProgram);
    EXPECT_EQ(Read("user\\qeva-launcher\\shell\\open\\command"),
              "\"C:\\Elsewhere\\other.exe\" \"%1\"");
    EXPECT_TRUE(Exists("machine\\qeva-launcher\\DefaultIcon"));
    EXPECT_TRUE(elevations_.empty());
}

// Without rights the machine's entries are left to an elevated copy; the
// user's go at once.
TEST_F(SchemeRegistrationTest, UnregisteringWithoutRightsElevatesOnlyForMachineEntries) {
    RegisterScheme(system_, kProgram);
    RegisterSchemeForUser(system_, kProgram);
    member_ = FALSE;
    UnregisterScheme(system_, kProgram);
    EXPECT_FALSE(Exists("user\\qeva-launcher"));
    EXPECT_TRUE(Exists("machine\\qeva-launcher\\shell\\open\\command"));
    ASSERT_EQ(elevations_.size(), 1u);
    EXPECT_STREQ(elevations_.front().lpVerb, "runas");
    EXPECT_EQ(elevationFiles_.front(), kProgram);
    EXPECT_EQ(elevationParameters_.front(), "/UNREGSERVER");

    // The letter case of the path does not matter to Windows.
    member_ = TRUE;
    UnregisterScheme(system_, "c:\\program files\\qeva launcher\\QEVA-LAUNCHER.EXE");
    EXPECT_FALSE(Exists("machine\\qeva-launcher"));
    EXPECT_EQ(elevations_.size(), 1u);
}

}  // namespace
}  // namespace qeva
