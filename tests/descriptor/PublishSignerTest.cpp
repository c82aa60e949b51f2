// The publisher's signing (OpenSSL) against the launcher's check and the
// tests' own signing.
#include <gtest/gtest.h>

#include "Signer.h"
#include "descriptor/Descriptor.h"
#include "descriptor/Signature.h"
#include "support/TestSigning.h"

namespace qeva {
namespace {

TEST(PublishSigner, SignsWhatTheLauncherAccepts) {
    const publish::TPrivateKey key = publish::TPrivateKey::Load(QEVA_SIGNING_PRIVATE_KEY);
    EXPECT_EQ(key.Bits(), 4096);
    // The key file and the key built into the launcher must be one pair: if only one of the two
    // were exchanged, this check would fail ahead of the signature checks.
    EXPECT_EQ(key.ModulusDecimal(), BuiltInPublicModulus());
    EXPECT_EQ(key.ExponentDecimal(), BuiltInPublicExponent());

    const std::string document =
        "<qeva-launch-descriptor app=\"A\">\n  <file name=\"f\" "
        "size=\"1\"/>\n</qeva-launch-descriptor>\n";
    const std::string signedDocument = publish::SignDocument(document, key);
    const TDocumentDigest parsed = DigestDocument(signedDocument);
    EXPECT_TRUE(VerifySignature(parsed.Digest, parsed.Signature));
    // Digesting the signed text gives the same value as digesting the unsigned one, so adding the
    // signature element must leave the digest alone.
    EXPECT_EQ(parsed.Digest, publish::DocumentDigest(document));

    // Plain RSA is deterministic: our CRT signing must give the same number.
    EXPECT_EQ(test::SignDigestForTests(parsed.Digest), parsed.Signature);
    // Comparing whole texts also demands that both signers place and write the signature element
    // alike, byte for byte.
    EXPECT_EQ(test::SignDocumentForTests(document), signedDocument);
}

TEST(PublishSigner, ReadsBothPublicKeyForms) {
    // Loading the public key from the private key file must give the same two numbers as loading
    // it from the text file.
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

}  // namespace
}  // namespace qeva
