#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/SystemError.h"

namespace qeva {
namespace {

TEST(SystemError, ThrowLastErrorNamesWhatFailedTheMessageAndTheCode) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    std::string text;
    try {
        ThrowLastError("Cannot open \"x\"");
    } catch (const std::runtime_error& error) {
        text = error.what();
    }
    const std::string prefix = "Cannot open \"x\": ";
    const std::string suffix = " (error 2)";
    ASSERT_GT(text.size(), prefix.size() + suffix.size()) << text;
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    // The system's text ends in a full stop and a line break; neither stays.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text[text.size() - suffix.size() - 1], '.') << text;
}

TEST(SystemError, ACodeWithoutTextStillSaysItsNumber) {
    // The customer bit: no system message exists for it.
    EXPECT_EQ(SystemErrorText(0x20001234u), "System error (error 536875572)");
    EXPECT_EQ(SystemMessage(0x20001234u), "");
}

// Some system messages carry an insert for the file concerned ("%1 is not a
// valid Win32 application"): it names that file, never shows as "%1".
TEST(SystemError, InsertsNameTheFileConcerned) {
    const std::string file = "\"C:\\apps\\demo.exe\"";
    bool named = false;
    for (DWORD code : {ERROR_BAD_EXE_FORMAT, ERROR_INVALID_ORDINAL, ERROR_INVALID_EXE_SIGNATURE,
                       ERROR_EXE_MACHINE_TYPE_MISMATCH, ERROR_FILE_NOT_FOUND}) {
        const std::string text = SystemErrorText(code, file);
        EXPECT_EQ(text.find('%'), std::string::npos) << text;
        named = named || text.find(file) != std::string::npos;
    }
    EXPECT_TRUE(named);
    ::SetLastError(ERROR_BAD_EXE_FORMAT);
    try {
        ThrowLastError("Cannot start " + file, file);
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).find('%'), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace qeva
