#pragma once

// The scene of a launch run that the controller's tests and the window's
// tests share: a loopback server that serves the application's files under
// /files/ and a descriptor signed for each request with the nonce the
// launcher sent, and a scratch destination.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/TestHttpServer.h"
#include "support/TestSigning.h"
#include "support/TestSupport.h"
#include "util/Locations.h"

namespace qeva::test {

class LaunchRun : public ::testing::Test {
  protected:
    LaunchRun()
        : Destination_(Dir_.Path() / "app"),
          Program_((Destination_ / ("app" + std::string(QEVA_TEST_APP_SUFFIX))).string()) {}

    void AddFile(const std::string& Name, const std::string& Content) {
        Files_[Name] = Content;
        Server_.On("/files/" + Name, TScriptedResponse::Ok(Content));
    }

    // The application: the test program copied into the destination, not
    // part of the descriptor's files.
    void PlaceApplication() {
        std::filesystem::create_directories(Destination_);
        std::filesystem::copy_file(QEVA_TEST_APP, Program_,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(Program_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
    }

    // The signed document listing Files_ (with Modes_), the application when
    // Launch_ is set, and its arguments.
    std::string Document(const std::string& Nonce, bool Optimistic,
                         const std::vector<std::string>& Args) const {
        std::string xml =
            "<qeva-launch-descriptor version=\"1.0\" app=\"demo\" base=\"" + Server_.Url("/files") +
            "\" destination=\"" + Attribute(Destination_.string()) + "\" optimistic=\"" +
            (Optimistic ? "true" : "false") + "\" nonce=\"" + Nonce + "\"" + ExtraRoot_ + ">\n";
        for (const auto& [name, content] : Files_) {
            xml += "  <file name=\"" + name + "\" size=\"" + std::to_string(content.size()) +
                   "\" sha1=\"" + Sha1Hex(content) + "\"" +
                   (Modes_.count(name) ? " chmod=\"" + Modes_.at(name) + "\"" : "") +
                   (Unpacked_.count(name) ? " unpackJreIf=\"" + GetPlatform() + "\"" : "") +
                   (FileAttributes_.count(name) ? FileAttributes_.at(name) : "") + "/>\n";
        }
        if (Launch_) {
            xml += "  <launch path=\"/app" + std::string(QEVA_TEST_APP_SUFFIX) + "\"/>\n";
        }
        for (const auto& arg : Args) {
            xml += "  <arg value=\"" + arg + "\"/>\n";
        }
        xml += "  <signature value=\"\"/>\n</qeva-launch-descriptor>\n";
        return SignDocumentForTests(xml);
    }

    // Serves the document at /launch.xml, signed with each request's nonce.
    void ServeDocument(bool Optimistic, const std::vector<std::string>& Args) {
        Server_.On("/launch.xml", [this, Optimistic, Args](const TRecordedRequest& Request) {
            return TScriptedResponse::Ok(Document(Request.Header("Qeva-Nonce"), Optimistic, Args));
        });
    }

    static std::string Attribute(const std::string& Text) {
        std::string escaped;
        for (char c : Text) {
            escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
        }
        return escaped;
    }

    TempDir Dir_;
    std::filesystem::path Destination_;
    std::string Program_;
    TestHttpServer Server_;
    std::map<std::string, std::string> Files_;
    std::map<std::string, std::string> Modes_;  // "chmod" by file name
    std::set<std::string> Unpacked_;            // archives unpacked on this platform
    // More attributes of a file element by file name, each with its leading
    // space.
    std::map<std::string, std::string> FileAttributes_;
    // More attributes of the root element, each with its leading space.
    std::string ExtraRoot_;
    bool Launch_ = true;  // the descriptor names the application
};

}  // namespace qeva::test
