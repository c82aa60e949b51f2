/*
 * Checks against the real Windows access lists that a restricted directory, and a file written in
 * it for its owner, grant access to the current user and nobody else. The test restricts a fresh
 * directory, reads the list back with AccessListOf and compares its entries byte for byte with the
 * SID from CurrentUserSid.
 */
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/TestSupport.h"
#include "util/FileIo.h"

namespace qeva {
namespace {

// What the test needs from a file's access list, copied out so that it outlives the system's
// descriptor.
struct TAccessList {
    bool Protected = false;
    std::vector<std::vector<unsigned char>> Sids;  // one per allowing entry
};

TAccessList AccessListOf(const std::filesystem::path& Path) {
    TAccessList result;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(
        GetNamedSecurityInfoW(Path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor),
        static_cast<DWORD>(ERROR_SUCCESS))
        << Path;
    // The expectation above does not end the function, so a failed query has to leave here with an
    // empty result.
    if (descriptor == nullptr) {
        return result;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    result.Protected = (control & SE_DACL_PROTECTED) != 0;
    // A null list grants everyone access; it yields no SIDs and so cannot equal the expected
    // single entry.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (GetAce(dacl, i, &ace) &&
            static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            // The SID is stored in place at the end of the entry: SidStart is its first part, and
            // its address is the SID's.
            PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            const auto* bytes = static_cast<const unsigned char*>(sid);
            result.Sids.emplace_back(bytes, bytes + GetLengthSid(sid));
        }
    }
    // dacl points into this one allocation, so it must be freed after the loop and only once.
    LocalFree(descriptor);
    return result;
}

std::vector<unsigned char> CurrentUserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // Called without a buffer, this fails on purpose and reports the size needed. The SID lies in
    // the same buffer behind the TOKEN_USER, which is why sizeof would not do.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

// Wine derives a file's access list from its Unix mode and keeps none that
// is set: there only the calls themselves can be checked.
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The directory keeps none of the profile's entries, and a file written in
// it for its owner inherits the one that grants the current user.
TEST(OwnerOnly, TheDirectoryAndItsFilesGrantTheCurrentUserAlone) {
    test::TempDir dir;
    const std::filesystem::path records = dir.Path() / "records";
    std::filesystem::create_directory(records);
    RestrictDirectoryToOwner(records.string());
    // A directory that does not exist is an error and is not created.
    EXPECT_THROW(RestrictDirectoryToOwner((records / "none").string()), EInOutError);
    if (UnderWine()) {
        GTEST_SKIP() << "wine keeps no access list that is set";
    }
    const std::vector<unsigned char> user = CurrentUserSid();
    const TAccessList folder = AccessListOf(records);
    EXPECT_TRUE(folder.Protected);
    // Exactly one allowing entry may remain; a further one for another account would make the
    // vectors differ.
    EXPECT_EQ(folder.Sids, std::vector<std::vector<unsigned char>>{user});
    WriteFileWhole((records / "a.record").string(), "text", TFileAccess::OwnerOnly);
    EXPECT_EQ(AccessListOf(records / "a.record").Sids,
              std::vector<std::vector<unsigned char>>{user});
    // The path exists but is a file, which is refused as well.
    EXPECT_THROW(RestrictDirectoryToOwner((records / "a.record").string()), EInOutError);
}

}  // namespace
}  // namespace qeva
