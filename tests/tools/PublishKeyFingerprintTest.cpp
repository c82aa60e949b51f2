// Key fingerprints: the SHA-256 of the key's DER form, exactly as OpenSSL's
// command line gives it, from every form the publisher reads a key in.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>

#include "Commands.h"
#include "PublishKeyKinds.h"
#include "Signer.h"
#include "descriptor/KeyFingerprint.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

struct PipeClose {
    void operator()(FILE* F) const { pclose(F); }
};

// What the shell command writes to standard output; fails the test when it
// cannot be run.
std::string Output(const std::string& Command) {
    const std::unique_ptr<FILE, PipeClose> pipe(popen(Command.c_str(), "r"));
    std::string output;
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << Command;
        return output;
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        output.append(buffer, read);
    }
    return output;
}

// SHA-256 of the DER SubjectPublicKeyInfo that "openssl pkey" writes.
std::string OpensslFingerprint(const std::string& PkeyArguments) {
    const std::string der = Output("openssl pkey " + PkeyArguments + " -outform DER 2>/dev/null");
    EXPECT_FALSE(der.empty()) << "openssl pkey " << PkeyArguments;
    return test::Sha256Hex(der);
}

TEST(PublishKeyFingerprint, IsWhatOpensslGivesForEveryFormOfTheKey) {
    test::TempDir dir;
    const std::string rsaPem = (dir.Path() / "rsa-public.pem").string();
    Output("openssl pkey -in '" + std::string(QEVA_SIGNING_PRIVATE_KEY) + "' -pubout -out '" +
           rsaPem + "'");
    const std::string rsaFromOpenssl =
        OpensslFingerprint("-in '" + std::string(QEVA_SIGNING_PRIVATE_KEY) + "' -pubout");
    struct Case {
        std::string keyFile;  // as the publisher reads it
        std::string expected;
        const char* kind;
    };
    std::vector<Case> cases = {
        {QEVA_SIGNING_PUBLIC_KEY, rsaFromOpenssl, "RSA 4096"},  // exponent= / modulus=
        {QEVA_SIGNING_PRIVATE_KEY, rsaFromOpenssl, "RSA 4096"},
        {rsaPem, OpensslFingerprint("-pubin -in '" + rsaPem + "'"), "RSA 4096"},
    };
    if (test::HaveEcdsaTestKey()) {
        const std::string ecPublic = QEVA_SIGNING_EC_PUBLIC_KEY;
        cases.push_back({ecPublic, OpensslFingerprint("-pubin -in '" + ecPublic + "'"), "P-256"});
        cases.push_back({QEVA_SIGNING_EC_PRIVATE_KEY, cases.back().expected, "P-256"});
    }
    for (const Case& c : cases) {
        const publish::TPublicKey key = publish::TPublicKey::Load(c.keyFile);
        EXPECT_EQ(KeyFingerprint(key.Text()), c.expected) << c.keyFile;
        EXPECT_EQ(KeyKindText(key.Text()), c.kind) << c.keyFile;
        EXPECT_EQ(c.expected.size(), 64u) << c.keyFile;
    }
    // The text form of the RSA key is the same key as its PEM form.
    EXPECT_EQ(cases[0].expected, cases[2].expected);
}

TEST(PublishKeyFingerprint, KeygenPrintsItsNewKeysFingerprint) {
    test::TempDir dir;
    const std::string keys = (dir.Path() / "keys").string();
    testing::internal::CaptureStdout();
    const int code = publish::RunKeygen({"--out", keys});
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, publish::kExitOk);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        printed, match, std::regex("\npublic key: [^\n]*\nfingerprint: ([0-9a-f]{64})\n")))
        << printed;
    EXPECT_EQ(match[1], OpensslFingerprint("-pubin -in '" + keys + "/qeva-public-key.pem'"));
}

}  // namespace
}  // namespace qeva
