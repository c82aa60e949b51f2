/*
 * Checks which signature texts and which document changes the verification accepts, and how a
 * signature value is put into a document's text. The fixture signs one sample document for the
 * whole suite and shares the signed text and its signature value, which the tests read or copy but
 * do not change. Whole documents go through DigestDocument, which yields digest and signature
 * text, and then through VerifySignature; the tests of single values call the latter directly. The
 * last test needs no key and compares plain strings.
 */
#include "descriptor/Signature.h"

#include <gtest/gtest.h>

#include <string>

#include "descriptor/BigNum.h"
#include "descriptor/Descriptor.h"
#include "descriptor/SignatureElement.h"
#include "support/TestSigning.h"
#include "util/Errors.h"

namespace qeva {
namespace {

// The change cases look up pieces of this text literally, for example app="Demo" base, so an edit
// here has to be followed there.
const char* const kDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<qeva-launch-descriptor version="1.0" app="Demo" base="http://127.0.0.1/files" nonce="0123456789ABCDEF">
  <file name="lib/app.jar" size="1234" sha1="0123456789abcdef0123456789abcdef01234567"/>
  <file name="bin/run.exe" size="10" sha1="89abcdef0123456789abcdef0123456789abcdef"/>
  <launch path="bin/run.exe"/>
  <arg value="a&amp;b"/>
</qeva-launch-descriptor>
)";

// Parses like the load does and checks the signature it carries.
bool Verifies(const std::string& Document) {
    const TDocumentDigest parsed = DigestDocument(Document);
    return VerifySignature(parsed.Digest, parsed.Signature);
}

// Changes the first occurrence only, in a copy. If From is missing, its text is reported and
// replace then throws out_of_range, so a case cannot pass by changing nothing.
std::string Replace(std::string Text, std::string_view From, std::string_view To) {
    const std::size_t at = Text.find(From);
    EXPECT_NE(at, std::string::npos) << From;
    return Text.replace(at, From.size(), To);
}

// Signs once for the whole suite: the private operation is the slow part.
class Signature : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Signed_ = new std::string(test::SignDocumentForTests(kDocument));
        Value_ = new std::string(DigestDocument(*Signed_).Signature);
    }
    static void TearDownTestSuite() {
        delete Signed_;
        delete Value_;
    }
    // Static because SetUpTestSuite runs before the first fixture object exists; the suite's end
    // deletes both strings.
    static std::string* Signed_;
    static std::string* Value_;
};

std::string* Signature::Signed_ = nullptr;
std::string* Signature::Value_ = nullptr;

TEST_F(Signature, BuiltInKeyHas4096Bits) {
    TBigNum modulus;
    modulus.SetDecimal(BuiltInPublicModulus());
    EXPECT_EQ(modulus.BitLength(), 4096);
    EXPECT_FALSE(BuiltInPublicExponent().empty());
}

TEST_F(Signature, SignedDocumentVerifies) {
    EXPECT_TRUE(Verifies(*Signed_));
    EXPECT_FALSE(Verifies(kDocument));  // no signature element
}

TEST_F(Signature, SignatureTextVariants) {
    TBigNum modulus;
    modulus.SetDecimal(BuiltInPublicModulus());
    TBigNum plusOne;
    // Adding the modulus n to a signature s leaves s^e mod n as it was, so s + n is another text
    // for the same valid signature.
    plusOne.SetDecimal(*Value_);
    plusOne.Add(modulus);
    // Starts from s + n, so two more additions make s + 3n.
    TBigNum plusThree = plusOne;
    plusThree.Add(modulus);
    plusThree.Add(modulus);
    // Still the same value modulo n, but longer than any signature can need:
    // reading such texts would cost the square of their length.
    TBigNum plusFarMultiple;
    // The factor is a 1 followed by as many zeros as the limit allows digits, so its product with
    // n must exceed the limit. If the limit were 2 digits per modulus digit and n had 4, the
    // factor would be 10^8 and the product 12 digits long against a limit of 8.
    plusFarMultiple.SetDecimal(
        "1" + std::string(kSignatureDigitsPerModulusDigit * BuiltInPublicModulus().size(), '0'));
    plusFarMultiple.Mul(modulus);
    plusFarMultiple.Add(plusOne);

    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    // The hundred thousand zeros are accepted while the far multiple is not, so the length limit
    // must apply to what follows the leading zeros.
    const Case cases[] = {
        {"as signed", *Value_, true},
        {"leading zeros", "000" + *Value_, true},
        {"plus the modulus", test::DecimalText(plusOne), true},
        {"plus three moduli", test::DecimalText(plusThree), true},
        {"a hundred thousand leading zeros", std::string(100000, '0') + *Value_, true},
        {"plus a multiple of the modulus too long to read", test::DecimalText(plusFarMultiple),
         false},
        {"zero", "0", false},
        {"empty", "", false},
        {"letters", "abc", false},
        {"one more", test::DecimalText([&] {
             TBigNum n;
             n.SetDecimal(*Value_);
             n.AddInt(1);
             return n;
         }()),
         false},
        {"a blank in front", " " + *Value_, false},
    };
    const std::string digest = test::CanonicalDigestHex(*Signed_);
    for (const auto& c : cases) {
        EXPECT_EQ(VerifySignature(digest, c.text), c.valid) << c.what;
    }
    std::string upper = digest;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // The hex digits of the digest may be in either letter case.
    EXPECT_TRUE(VerifySignature(upper, *Value_));
}

TEST_F(Signature, ChangesOutsideTheSignatureAreDetected) {
    struct Case {
        const char* from;
        const char* to;
        bool valid;
    };
    // Spelling that leaves the content alone is accepted: attribute order, blanks between
    // attributes, the form of an empty element. Values and letter case of names count, and "&#38;"
    // differs from "&amp;" although both decode to the same character. The first case does more
    // than reorder: the old base value ends up behind x, which adds an attribute.
    const Case cases[] = {
        {R"(app="Demo" base)", R"(base="http://127.0.0.1/files" app="Demo" x)", false},
        {R"(app="Demo")", R"(app="Demo2")", false},
        {R"(app="Demo")", R"(App="Demo")", false},
        {"a&amp;b", "a&#38;b", false},
        {"size=\"1234\"", "size=\"1235\"", false},
        {"<launch ", "<Launch ", false},
        {R"(<launch path="bin/run.exe"/>)", R"(<launch path="bin/run.exe"></launch>)", true},
        {R"(name="lib/app.jar" size="1234")", R"(size="1234" name="lib/app.jar")", true},
        {R"(version="1.0" app="Demo")", R"(app="Demo"   version="1.0")", true},
        {"<signature ", "<!-- comment --><signature extra=\"x\" ", true},
    };
    // Each case starts again from the signed document, so changes do not add up.
    for (const auto& c : cases) {
        EXPECT_EQ(Verifies(Replace(*Signed_, c.from, c.to)), c.valid) << c.from << " -> " << c.to;
    }

    // Swapping the two file elements breaks it.
    const std::size_t first = Signed_->find("  <file");
    const std::size_t second = Signed_->find("  <file", first + 1);
    const std::size_t end = Signed_->find("  <launch");
    // Both slices run from the indentation to the start of the next line, so the swapped text
    // holds the same bytes in another order.
    std::string swapped = Signed_->substr(0, first) + Signed_->substr(second, end - second) +
                          Signed_->substr(first, second - first) + Signed_->substr(end);
    EXPECT_FALSE(Verifies(swapped));
}

TEST_F(Signature, DigestsWithLeadingZeroBytesCompareByValue) {
    const std::string digest = "0000000000000000000000000000000000abcdef";
    const std::string signature = test::SignDigestForTests(digest);
    EXPECT_TRUE(VerifySignature(digest, signature));
    // Compared as numbers, the short text equals the padded one; "abcdee" is one less and must
    // fail.
    EXPECT_TRUE(VerifySignature("abcdef", signature));
    EXPECT_FALSE(VerifySignature("abcdee", signature));
}

TEST(SignatureElement, SetsTheValueLeavingOtherBytes) {
    struct Case {
        const char* document;
        const char* result;
    };
    // An existing value is replaced within its own quotes and spacing, and an element without one
    // gets it as first attribute. Of two signature elements the last is set. Without any, a new
    // one goes before the root's end tag, on its own indented line if the end tag has its own
    // line, and an empty root is opened up to hold it. Look-alikes in comments and CDATA are left
    // alone.
    const Case cases[] = {
        {R"(<r a="1"><signature value="old" x='y'/></r>)",
         R"(<r a="1"><signature value="42" x='y'/></r>)"},
        {"<r><signature   value = 'old'/></r>", "<r><signature   value = '42'/></r>"},
        {"<r><signature x=\"1\"/></r>", "<r><signature value=\"42\" x=\"1\"/></r>"},
        {"<r><signature/></r>", "<r><signature value=\"42\"/></r>"},
        {"<r><signature value=\"1\"/><signature value=\"2\"/></r>",
         "<r><signature value=\"1\"/><signature value=\"42\"/></r>"},
        {"<r>\n  <file name=\"a\"/>\n</r>\n",
         "<r>\n  <file name=\"a\"/>\n  <signature value=\"42\"/>\n</r>\n"},
        {"<r><x/></r><!-- </r> -->", "<r><x/><signature value=\"42\"/></r><!-- </r> -->"},
        {"<?xml version=\"1.0\"?><r a=\"/>\"/>",
         "<?xml version=\"1.0\"?><r a=\"/>\"><signature value=\"42\"/></r>"},
        {"<!DOCTYPE r [<!ENTITY e \"<x>\">]><r><![CDATA[<signature value=\"no\"/>]]></r>",
         "<!DOCTYPE r [<!ENTITY e \"<x>\">]><r><![CDATA[<signature value=\"no\"/>]]><signature "
         "value=\"42\"/></r>"},
        {"<r><!-- <signature value=\"no\"/> --></r>",
         "<r><!-- <signature value=\"no\"/> --><signature value=\"42\"/></r>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetSignatureValue(c.document, "42"), c.result) << c.document;
    }
    // Text without an element and a tag cut off inside a value give no place for the signature, so
    // both must throw.
    EXPECT_THROW(SetSignatureValue("no markup", "1"), EXmlError);
    EXPECT_THROW(SetSignatureValue("<r a=\"1", "1"), EXmlError);
}

}  // namespace
}  // namespace qeva
