// The publisher's signing (OpenSSL) against the launcher's check and the
// tests' own signing.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

#include "Commands.h"
#include "PublishKeyKinds.h"
#include "Signer.h"
#include "descriptor/Descriptor.h"
#include "descriptor/KeyFingerprint.h"
#include "descriptor/Signature.h"
#include "support/TestSigning.h"
#include "support/TestSupport.h"
#include "util/Text.h"

namespace qeva {
namespace {

// Compares three parties on one key: the publisher signs, the launcher verifies, and the tests'
// own signer has to arrive at the same text.
TEST(PublishSigner, SignsWhatTheLauncherAccepts) {
    const publish::TPrivateKey key = publish::TPrivateKey::Load(QEVA_SIGNING_PRIVATE_KEY);
    EXPECT_EQ(key.Bits(), 4096);
    // The private key must belong to the public key built into the launcher; if the two drift
    // apart, the checks further down fail for that reason alone.
    EXPECT_EQ(key.ModulusDecimal(), BuiltInPublicModulus());
    EXPECT_EQ(key.ExponentDecimal(), BuiltInPublicExponent());

    const std::string document =
        "<qeva-launch-descriptor app=\"A\">\n  <file name=\"f\" "
        "size=\"1\"/>\n</qeva-launch-descriptor>\n";
    const std::string signedDocument = publish::SignDocument(document, key);
    const TDocumentDigest parsed = DigestDocument(signedDocument);
    EXPECT_TRUE(VerifySignature(parsed.Digest, parsed.Signature));
    // The digest of the signed document equals that of the unsigned one: adding the signature
    // leaves the digest as it was, or no signature could cover its own document.
    EXPECT_EQ(parsed.Digest, publish::DocumentDigest(document));

    // Plain RSA is deterministic: our CRT signing must give the same number.
    EXPECT_EQ(test::SignDigestForTests(parsed.Digest), parsed.Signature);
    // The whole text is compared, so both signers must also place and format the signature element
    // alike.
    EXPECT_EQ(test::SignDocumentForTests(document), signedDocument);
}

// A private PEM file yields its public half, and the public key file yields the same two numbers.
// A path that does not exist throws and gives no empty key.
TEST(PublishSigner, ReadsBothPublicKeyForms) {
    const publish::TPublicKey fromPem = publish::TPublicKey::Load(QEVA_SIGNING_PRIVATE_KEY);
    EXPECT_EQ(fromPem.Modulus, BuiltInPublicModulus());
    EXPECT_EQ(fromPem.Exponent, BuiltInPublicExponent());
    EXPECT_EQ(fromPem.Bits(), 4096);
    const publish::TPublicKey fromText = publish::TPublicKey::Load(QEVA_SIGNING_PUBLIC_KEY);
    EXPECT_EQ(fromText.Modulus, fromPem.Modulus);
    EXPECT_EQ(fromText.Exponent, fromPem.Exponent);
    EXPECT_THROW(publish::TPublicKey::Load(QEVA_TEST_DATA_DIR "/descriptor/no-such-key.txt"),
                 std::runtime_error);
}

// A fresh key of a size that is quick to make: the check itself does not
// care about the size.
publish::TPrivateKey SmallKey(const std::filesystem::path& Path) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    BIO* file = BIO_new_file(Path.c_str(), "w");
    // The checks run from left to right, so nothing is written unless both the key and the file
    // were made. The PEM is written without cipher or passphrase, which lets Load read it unaided.
    const bool written =
        key != nullptr && file != nullptr &&
        PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Freeing the BIO flushes and closes the file, so it has to come before Load reads it. Both
    // free functions accept null, which covers a failure in either call above.
    BIO_free(file);
    EVP_PKEY_free(key);
    if (!written) {
        throw std::runtime_error("cannot make a key");
    }
    return publish::TPrivateKey::Load(Path.string());
}

// A launcher built with an old and a new key accepts descriptors signed with
// either, and still refuses a third, foreign key.
TEST(PublishSigner, AnyOfSeveralKeysVerifies) {
    test::TempDir dir;
    // The order matters below: index 0 is the old key, 1 the new one and 2 the foreign one, and
    // the cases refer to keys by these numbers.
    std::vector<publish::TPrivateKey> keys;
    keys.push_back(publish::TPrivateKey::Load(QEVA_SIGNING_PRIVATE_KEY));
    for (const char* name : {"new", "foreign"}) {
        keys.push_back(SmallKey(dir.Path() / name));
    }
    // Each key adds its exponent and then its modulus, so key k has them at 2k and 2k + 1: the new
    // key's are at 2 and 3. The foreign key's, at 4 and 5, go into neither list.
    std::vector<std::string> texts;
    for (const auto& key : keys) {
        texts.push_back(key.ExponentDecimal());
        texts.push_back(key.ModulusDecimal());
    }
    const std::vector<TPublicKeyText> oldAndNew = {{texts[0], texts[1], TKeyKind::kkRsa, {}},
                                                   {texts[2], texts[3], TKeyKind::kkRsa, {}}};
    const std::vector<TPublicKeyText> oldOnly = {oldAndNew[0]};

    const std::string document = "<qeva-launch-descriptor app=\"A\"/>";
    const std::string digest = publish::DocumentDigest(document);
    struct Case {
        const char* signer;
        std::size_t key;
        bool withOldAndNew;
        bool withOldOnly;
    };
    // The new key shows that the list decides: its signature holds with both keys listed and fails
    // with the old one alone. The foreign key fails against both lists.
    for (const Case& c : {Case{"old", 0, true, true}, Case{"new", 1, true, false},
                          Case{"foreign", 2, false, false}}) {
        const std::string signature = keys[c.key].SignDigest(digest);
        EXPECT_EQ(VerifySignatureWithAny(digest, signature, oldAndNew), c.withOldAndNew)
            << c.signer;
        EXPECT_EQ(VerifySignatureWithAny(digest, signature, oldOnly), c.withOldOnly) << c.signer;
        // This build's own list holds the old key.
        EXPECT_EQ(VerifySignature(digest, signature), c.key == 0) << c.signer;
    }
    // With no keys at all even a good signature is refused: an empty list means nobody, not
    // anybody.
    EXPECT_FALSE(VerifySignatureWithAny(digest, keys[0].SignDigest(digest), {}));
}

// P-256 keys: read in every form keygen and OpenSSL write, and signatures
// by both kinds on one element, each accepted by the launcher's check and
// each unaffected by the other.
TEST(PublishSigner, SignsWithP256KeysBesideRsaOnes) {
    if (std::string_view(QEVA_SIGNING_EC_PRIVATE_KEY).empty()) {
        GTEST_SKIP() << "no P-256 test key in this build";
    }
    const publish::TPrivateKey ec = publish::TPrivateKey::Load(QEVA_SIGNING_EC_PRIVATE_KEY);
    EXPECT_EQ(ec.Kind(), TKeyKind::kkEcdsaP256);
    // The point read through OpenSSL must be the one the tests' own signing code uses, written in
    // the same hex form.
    EXPECT_EQ(ec.EcPointHex(), test::EcdsaTestKey().EcPoint);
    // Private and public file must give the same kind and point, so either may be named where a
    // public key is wanted.
    for (const char* path : {QEVA_SIGNING_EC_PRIVATE_KEY, QEVA_SIGNING_EC_PUBLIC_KEY}) {
        const publish::TPublicKey key = publish::TPublicKey::Load(path);
        EXPECT_EQ(key.Kind, TKeyKind::kkEcdsaP256) << path;
        EXPECT_EQ(key.EcPoint, ec.EcPointHex()) << path;
    }
    std::vector<publish::TPrivateKey> both;
    // The P-256 key is at 0 and the RSA key at 1; both[0] and both[1] below depend on this order.
    both.push_back(publish::TPrivateKey::Load(QEVA_SIGNING_EC_PRIVATE_KEY));
    both.push_back(publish::TPrivateKey::Load(QEVA_SIGNING_PRIVATE_KEY));

    // The document already has a signature element, with an old value and an attribute of its own.
    // Signing has to reuse that element: the value changes, while the other attribute must
    // survive.
    const std::string document =
        "<qeva-launch-descriptor app=\"A\">\n  <file name=\"f\" size=\"1\"/>\n"
        "  <signature value=\"1\" other=\"kept\"/>\n</qeva-launch-descriptor>\n";
    const std::string signedDocument = publish::SignDocument(document, both);
    EXPECT_NE(signedDocument.find("other=\"kept\""), std::string::npos) << signedDocument;
    // Such a comparison works for RSA alone, where one key and digest give one value. It shows
    // that signing with P-256 as well does not alter the RSA signature.
    EXPECT_EQ(DigestDocument(signedDocument).Signature,
              DigestDocument(publish::SignDocument(document, both[1])).Signature);
    const publish::TPublicKey ecPublic = publish::TPublicKey::Load(QEVA_SIGNING_EC_PUBLIC_KEY);
    const publish::TPublicKey rsaPublic = publish::TPublicKey::Load(QEVA_SIGNING_PUBLIC_KEY);
    EXPECT_TRUE(publish::VerifyDocument(signedDocument, ecPublic));
    EXPECT_TRUE(publish::VerifyDocument(signedDocument, rsaPublic));
    // Changed outside the signature element: neither holds.
    std::string changed = signedDocument;
    // The 7 is the length of app="A", quotes included; the new text is equally long, so a single
    // letter changes.
    changed.replace(changed.find("app=\"A\""), 7, "app=\"B\"");
    EXPECT_FALSE(publish::VerifyDocument(changed, ecPublic));
    EXPECT_FALSE(publish::VerifyDocument(changed, rsaPublic));
    // Signed by P-256 alone: the RSA check has nothing to verify.
    const std::string ecOnly = publish::SignDocument(document, both[0]);
    EXPECT_TRUE(publish::VerifyDocument(ecOnly, ecPublic));
    EXPECT_FALSE(publish::VerifyDocument(ecOnly, rsaPublic));
}

// ECDSA signatures differ each time, but every one verifies: check many
// against the launcher's own verifier.
TEST(PublishSigner, EveryEcdsaSignatureVerifiesWithTheLaunchersCheck) {
    if (std::string_view(QEVA_SIGNING_EC_PRIVATE_KEY).empty()) {
        GTEST_SKIP() << "no P-256 test key in this build";
    }
    const publish::TPrivateKey ec = publish::TPrivateKey::Load(QEVA_SIGNING_EC_PRIVATE_KEY);
    // The loop signs 200 different digests, those of the texts "0" to "199". An ECDSA signature
    // holds two numbers, and about one in 256 of them starts with a zero byte, so among 400
    // numbers such short ones are likely to turn up.
    for (int i = 0; i < 200; ++i) {
        const std::string digest = test::Sha256Hex(std::to_string(i));
        // The signer takes the digest as 64 hex digits and the verifier as 32 raw bytes; both must
        // stand for the same digest.
        std::array<unsigned char, 32> bytes{};
        ASSERT_TRUE(HexToBytes(digest, bytes.data(), bytes.size()));
        const std::string signature = ec.SignEcdsa(digest);
        ASSERT_TRUE(VerifyEcdsaSignatureWith(bytes, signature, ec.EcPointHex())) << i;
        // Flips the lowest bit of the first byte, so 5f would become 5e. One differing bit must be
        // enough for the same signature to fail.
        bytes[0] ^= 1;
        ASSERT_FALSE(VerifyEcdsaSignatureWith(bytes, signature, ec.EcPointHex())) << i;
    }
}

// What verify prints, and its exit code.
struct TVerified {
    int code = -1;
    std::string printed;
};

// GoogleTest allows one capture of stdout at a time, so the capture opened here is closed again
// before the result is returned and the next call can open its own.
TVerified VerifyWith(const std::string& PublicKey, const std::filesystem::path& Document) {
    testing::internal::CaptureStdout();
    TVerified verified;
    verified.code = publish::RunVerify({"--key", PublicKey, Document.string()});
    verified.printed = testing::internal::GetCapturedStdout();
    return verified;
}

// sign with each key kind alone and with both; verify with each kind's key
// tells a valid signature, a missing one and a wrong one apart, and names
// the key it checked with.
TEST(PublishSigner, SignAndVerifyTakeEachKeyKind) {
    if (!test::HaveEcdsaTestKey()) {
        GTEST_SKIP() << "no P-256 test key in this build";
    }
    // Pairs a public key file with the question whether a given set of signing keys includes its
    // kind. The answer decides which output is expected of verify.
    struct Checker {
        const char* publicKey;
        std::function<bool(const test::TSignedBy&)> signs;
    };
    const std::vector<Checker> checkers = {
        {QEVA_SIGNING_PUBLIC_KEY, [](const test::TSignedBy& By) { return By.rsa; }},
        {QEVA_SIGNING_EC_PUBLIC_KEY, [](const test::TSignedBy& By) { return By.ecdsa; }},
    };
    test::TempDir dir;
    const std::filesystem::path path = dir.Path() / "d.xml";
    for (const test::TSignedBy& by : test::EachKeyKind()) {
        // Sign changes the file in place, so each round writes it anew; otherwise signatures of
        // the round before would still be in it. The expiry lies far ahead because sign refuses
        // one that is past.
        test::WriteFile(path,
                        "<qeva-launch-descriptor app=\"A\" expires=\"2999-01-01T00:00:00Z\">\n"
                        "  <file name=\"f\" size=\"1\"/>\n</qeva-launch-descriptor>\n");
        // The --key options come first and the file to sign last.
        std::vector<std::string> args = by.KeyOptions();
        args.push_back(path.string());
        testing::internal::CaptureStdout();
        const int signedCode = publish::RunSign(args);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(signedCode, publish::kExitOk) << by.what;
        // The copy is changed after signing: it keeps its signatures, but they belong to another
        // text.
        std::string tampered = test::ReadFile(path);
        tampered.replace(tampered.find("app=\"A\""), 7, "app=\"B\"");
        const std::filesystem::path tamperedPath = dir.Path() / "tampered.xml";
        test::WriteFile(tamperedPath, tampered);

        for (const Checker& checker : checkers) {
            const publish::TPublicKey key = publish::TPublicKey::Load(checker.publicKey);
            // The start verify must print: kind and fingerprint of the key, then the digest line.
            // The digest itself is left open.
            const std::string keyLine =
                "key: " + KeyKindText(key.Text()) + " " + KeyFingerprint(key.Text()) + "\ndigest: ";
            const bool signs = checker.signs(by);
            const std::string what = std::string(by.what) + ", checked by " + checker.publicKey;

            const TVerified verified = VerifyWith(checker.publicKey, path);
            // A missing signature counts as a failure just as a wrong one does. With "RSA only",
            // the P-256 key must give kExitFailed and "not signed".
            EXPECT_EQ(verified.code, signs ? publish::kExitOk : publish::kExitFailed) << what;
            EXPECT_TRUE(verified.printed.starts_with(keyLine)) << what << "\n" << verified.printed;
            EXPECT_TRUE(verified.printed.ends_with(signs ? "\nsignature: valid\n"
                                                         : "\nsignature: not signed\n"))
                << what << "\n"
                << verified.printed;

            const TVerified changed = VerifyWith(checker.publicKey, tamperedPath);
            EXPECT_EQ(changed.code, publish::kExitFailed) << what;
            // The exit code is the same in both cases, so only the text tells them apart: a
            // signature of this kind no longer matches, while a kind that never signed is still
            // reported as missing.
            EXPECT_TRUE(changed.printed.ends_with(signs ? "\nsignature: does not match\n"
                                                        : "\nsignature: not signed\n"))
                << what << "\n"
                << changed.printed;
        }
    }
}

// A descriptor whose expiry is past is refused by every launcher: sign
// leaves it as it was unless told to sign it all the same.
TEST(PublishSigner, SignRefusesAPastExpiryUnlessAllowed) {
    test::TempDir dir;
    const std::filesystem::path path = dir.Path() / "d.xml";
    const std::string document =
        "<qeva-launch-descriptor app=\"A\" expires=\"2000-01-01T00:00:00Z\"/>\n";
    test::WriteFile(path, document);
    // Caught by hand because the message is checked as well: it has to name the expiry found and
    // the option that overrides the refusal.
    try {
        publish::RunSign({"--key", QEVA_SIGNING_PRIVATE_KEY, path.string()});
        ADD_FAILURE() << "signed an expired descriptor";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("2000-01-01T00:00:00Z"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("--allow-expired"), std::string::npos) << e.what();
    }
    // Checked before the second attempt, which signs the same file and so changes it.
    EXPECT_EQ(test::ReadFile(path), document);

    testing::internal::CaptureStdout();
    const int code =
        publish::RunSign({"--key", QEVA_SIGNING_PRIVATE_KEY, "--allow-expired", path.string()});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, publish::kExitOk);
    // This check takes only digest and signature, so it can hold although the expiry is past.
    EXPECT_TRUE(VerifySignature(DigestDocument(test::ReadFile(path)).Digest,
                                DigestDocument(test::ReadFile(path)).Signature));
}

}  // namespace
}  // namespace qeva
