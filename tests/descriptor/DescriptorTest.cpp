#include "descriptor/Descriptor.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <string>

#include "util/Errors.h"
#include "util/Locations.h"
#include "util/Paths.h"

namespace qeva {
namespace {

std::string DigestOf(std::string_view Document) {
    return DigestDocument(Document).Digest;
}

TEST(Descriptor, ReadsEveryElement) {
    TDescriptor d;
    d.Parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- a comment with <file name="x" size="1"/> in it -->
<qeva-launch-descriptor version="1.1" app="Demo" platform="win32" base="http://h/b"
    origin="http://h/o" destination="C:/Apps/Demo" optimistic="true" nonce="ABC">
  <file name="lib/a.jar" size="10" sha1="aa" chmod="755" unpackJreIf="win64"/>
  <file name="b\c.txt" size="20" sha1="bb"></file>
  <launch path="bin/java.exe"/>
  <arg value="-cp"/>
  <arg value="${baseDir}\lib;${BASEDIR}/x"/>
  <signature value="12345"/>
</qeva-launch-descriptor>)");

    EXPECT_EQ(d.RequiredVersion, "1.1");
    EXPECT_EQ(d.App, "Demo");
    EXPECT_EQ(d.Platform, "win32");
    EXPECT_EQ(d.Base, "http://h/b");
    EXPECT_EQ(d.Origin, "http://h/o");
    EXPECT_EQ(d.Destination, ToNativeSeparators("C:\\Apps\\Demo"));
    EXPECT_TRUE(d.Optimistic);
    EXPECT_EQ(d.Nonce, "ABC");
    EXPECT_EQ(d.Signature, "12345");
    EXPECT_EQ(d.LaunchPath, ToNativeSeparators("bin\\java.exe"));
    EXPECT_EQ(d.LaunchArgs,
              (std::vector<std::string>{"-cp", ToNativeSeparators("C:\\Apps\\Demo") + "\\lib;" +
                                                   ToNativeSeparators("C:\\Apps\\Demo") + "/x"}));
    EXPECT_EQ(d.TotalSize, 30);
    ASSERT_EQ(d.FileCount(), 2);
    const TFileEntry& a = d.GetFileEntry(0);
    EXPECT_EQ(a.Name, ToNativeSeparators("lib\\a.jar"));
    EXPECT_EQ(a.Size, 10);
    EXPECT_EQ(a.Sha1, "aa");
    EXPECT_EQ(a.Chmod, "755");
    EXPECT_EQ(a.UnpackJreIf, "win64");
    EXPECT_FALSE(a.Claimed);
    EXPECT_EQ(d.GetFileEntry(1).Name, ToNativeSeparators("b\\c.txt"));
    EXPECT_EQ(d.GetFileEntry(1).Size, 20);
    EXPECT_THROW(d.GetFileEntry(2), std::out_of_range);
}

TEST(Descriptor, LaterElementsReplaceOrAccumulate) {
    TDescriptor d;
    d.Parse(R"(<r><qeva-launch-descriptor app="A" nonce="N" optimistic="true"/>
        <launch path="one"/><launch path="two"/>
        <signature value="1"/><signature value="2"/>
        <qeva-launch-descriptor app="B"/>
        <File name="ignored" size="x"/></r>)");
    EXPECT_EQ(d.App, "B");
    EXPECT_EQ(d.Nonce, "");
    EXPECT_FALSE(d.Optimistic);
    EXPECT_EQ(d.LaunchPath, "two");
    EXPECT_EQ(d.Signature, "2");
    EXPECT_EQ(d.FileCount(), 0);
}

TEST(Descriptor, ComputesTheDestination) {
    const std::string cache = WithoutTrailingSeparators(ToBackslashes(GetCacheDir()));
    const std::string appData = WithoutTrailingSeparators(ToBackslashes(GetLocalAppDataDir()));
    struct Case {
        const char* attribute;  // nullptr: absent
        std::string destination;
    };
    const Case cases[] = {
        {nullptr, ToBackslashes(GetCacheDir())},
        {"", ToBackslashes(GetCacheDir())},
        {"${cacheDir}\\Demo", cache + "\\Demo"},
        {"${CACHEDIR}/Demo", cache + "\\Demo"},
        {"${appDir}/Demo/${appdir}", appData + "\\Demo\\" + appData},
        {"D:/x\\y/", "D:\\x\\y\\"},
        {"${other}", "${other}"},
    };
    for (const auto& c : cases) {
        std::string root = "<qeva-launch-descriptor";
        if (c.attribute != nullptr) {
            root += std::string(" destination=\"") + c.attribute + "\"";
        }
        TDescriptor d;
        d.Parse(root + "/>");
        // Separators come out as the platform's own.
        EXPECT_EQ(d.Destination, ToNativeSeparators(c.destination)) << root;
    }
}

TEST(Descriptor, OptimisticOnlyForExactlyTrue) {
    struct Case {
        const char* value;
        bool optimistic;
    };
    const Case cases[] = {{"true", true}, {"TRUE", false}, {"True", false},
                          {"1", false},   {"yes", false},  {"", false}};
    for (const auto& c : cases) {
        TDescriptor d;
        d.Parse(std::string("<qeva-launch-descriptor optimistic=\"") + c.value + "\"/>");
        EXPECT_EQ(d.Optimistic, c.optimistic) << c.value;
    }
}

TEST(Descriptor, RejectsSizesThatAreNoDecimalInteger) {
    const char* bad[] = {"",
                         "abc",
                         "12x",
                         "1.5",
                         " 12",
                         "12 ",
                         "0x10",
                         "-",
                         "+",
                         "9223372036854775808",
                         "99999999999999999999"};
    for (const char* size : bad) {
        TDescriptor d;
        try {
            d.Parse(std::string("<a><file name=\"f\" size=\"") + size + "\"/></a>");
            ADD_FAILURE() << "accepted size \"" << size << '"';
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.what(), std::string("\"") + size + "\" is an invalid integer");
            EXPECT_STREQ(ErrorClassName(e), "EConvertError");
        }
    }
    TDescriptor absent;
    EXPECT_THROW(absent.Parse("<file name=\"f\"/>"), EConvertError);

    // The total must stay within 64 bits.
    TDescriptor huge;
    EXPECT_THROW(huge.Parse(R"(<a><file size="9223372036854775807"/><file size="1"/></a>)"),
                 EIntOverflow);
    TDescriptor tiny;
    EXPECT_THROW(tiny.Parse(R"(<a><file size="-9223372036854775808"/><file size="-1"/></a>)"),
                 EIntOverflow);

    TDescriptor good;
    good.Parse(R"(<a><file size="9223372036854775807"/><file size="0"/><file size="-7"/></a>)");
    EXPECT_EQ(good.TotalSize, 9223372036854775800);
    EXPECT_EQ(good.GetFileEntry(0).Size, 9223372036854775807);
    EXPECT_EQ(good.GetFileEntry(2).Size, -7);
}

TEST(Descriptor, RejectsDocumentsThatAreNotWellFormed) {
    // The reader would stop at the NUL and take the rest as absent.
    const std::string nul("<a/>\0<file size=\"x\"/>", 21);
    const std::string bad[] = {"",         "plain text", "<a>",        "<a></b>",
                               "<a b=1/>", "<a b=\"1/>", "<a><b></a>", "<a b=\"1\" b2=\"2\"",
                               "<a/><",    nul};
    for (const std::string& document : bad) {
        TDescriptor d;
        try {
            d.Parse(document);
            ADD_FAILURE() << "accepted: " << document;
        } catch (const EXmlError& e) {
            EXPECT_NE(std::string(e.what()).find(" at offset "), std::string::npos) << e.what();
        }
    }
}

TEST(Descriptor, CanonicalContentIsNamesAndRawValuesInSortedOrder) {
    const std::string document =
        "<?xml version=\"1.0\"?>\n"
        "<qeva-launch-descriptor version=\"1.0\" app=\"A&amp;B\" Base=\"b\" "
        "destination=\"${cacheDir}\">\n"
        "  <file size=\"10\" name=\"a/b\" sha1=\"x\"/>\n"
        "  <File name=\"n\"/>\n"
        "  <signature value=\"123\"/>\n"
        "  <x a2=\"2\" a=\"1\" A10=\"3\">text is not hashed</x>\n"
        "</qeva-launch-descriptor>\n";
    // Sorted without regard to case: "a" < "A10" < "a2".
    const std::string expected =
        "qeva-launch-descriptor"
        "appA&amp;B"
        "Baseb"
        "destination${cacheDir}"
        "version1.0"
        "file"
        "namea/b"
        "sha1x"
        "size10"
        "File"
        "namen"
        "x"
        "a1"
        "A103"
        "a22";
    EXPECT_EQ(DigestOf(document), test::Sha1Hex(expected));
}

// Sorting and digesting at sizes beyond the common ones: many attributes,
// names equal but for case (document order kept), and a canonical content of
// many blocks.
TEST(Descriptor, CanonicalContentOfLargeElementsAndDocuments) {
    std::string manyAttributes = "<x";
    std::string manySorted = "x";
    for (int i = 39; i >= 10; --i) {
        manyAttributes += " n" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    }
    for (int i = 10; i <= 39; ++i) {
        manySorted += "n" + std::to_string(i) + std::to_string(i);
    }
    manyAttributes += " B=\"1\" b=\"2\"/>";
    manySorted = "xB1b2" + manySorted.substr(1);

    std::string longDocument = "<qeva-launch-descriptor>";
    std::string longContent = "qeva-launch-descriptor";
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "lib/part-" + std::to_string(i) + ".jar";
        longDocument += "<file size=\"" + std::to_string(i) + "\" name=\"" + name + "\"/>";
        longContent += "filename" + name + "size" + std::to_string(i);
    }
    longDocument += "</qeva-launch-descriptor>";

    struct Case {
        const char* what;
        std::string document;
        std::string content;
    };
    const Case cases[] = {
        {"many attributes", manyAttributes, manySorted},
        {"equal but for case", "<x b=\"1\" B=\"2\" a=\"3\" A=\"4\"/>", "xa3A4b1B2"},
        {"many blocks", longDocument, longContent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DigestOf(c.document), test::Sha1Hex(c.content)) << c.what;
    }
}

// Pairs of documents whose canonical content must (not) be the same.
TEST(Descriptor, CanonicalContentSeesOnlyNamesAndValues) {
    const std::string base =
        R"(<qeva-launch-descriptor app="A" version="1"><file name="f" size="1" sha1="s"/><file name="g" size="2"/><signature value="9"/></qeva-launch-descriptor>)";
    struct Case {
        const char* change;
        std::string document;
        bool same;
    };
    const Case cases[] = {
        {"attributes reordered",
         R"(<qeva-launch-descriptor version="1" app="A"><file sha1="s" size="1" name="f"/><file size="2" name="g"/><signature value="9"/></qeva-launch-descriptor>)",
         true},
        {"layout, comments, text, end tags, quotes",
         "<?xml version=\"1.0\"?>\n<!-- c -->\n<qeva-launch-descriptor app='A'\tversion=\"1\">\n"
         "  <file name=\"f\" size=\"1\" sha1=\"s\">text</file>\n  <?pi x?>\n"
         "  <file name=\"g\" size=\"2\" />\n  <signature "
         "value=\"9\"/>\n</qeva-launch-descriptor>\n",
         true},
        {"signature changed, extended or moved",
         R"(<qeva-launch-descriptor app="A" version="1"><signature value="1" extra="x"/><file name="f" size="1" sha1="s"/><file name="g" size="2"/></qeva-launch-descriptor>)",
         true},
        {"signature removed",
         R"(<qeva-launch-descriptor app="A" version="1"><file name="f" size="1" sha1="s"/><file name="g" size="2"/></qeva-launch-descriptor>)",
         true},
        {"elements reordered",
         R"(<qeva-launch-descriptor app="A" version="1"><file name="g" size="2"/><file name="f" size="1" sha1="s"/><signature value="9"/></qeva-launch-descriptor>)",
         false},
        {"value changed",
         R"(<qeva-launch-descriptor app="B" version="1"><file name="f" size="1" sha1="s"/><file name="g" size="2"/><signature value="9"/></qeva-launch-descriptor>)",
         false},
        {"attribute name changed",
         R"(<qeva-launch-descriptor app="A" version="1"><file name="f" size="1" sha2="s"/><file name="g" size="2"/><signature value="9"/></qeva-launch-descriptor>)",
         false},
        {"attribute added",
         R"(<qeva-launch-descriptor app="A" version="1"><file name="f" size="1" sha1="s"/><file name="g" size="2" chmod=""/><signature value="9"/></qeva-launch-descriptor>)",
         false},
        {"element added",
         R"(<qeva-launch-descriptor app="A" version="1"><file name="f" size="1" sha1="s"/><file name="g" size="2"/><x/><signature value="9"/></qeva-launch-descriptor>)",
         false},
    };
    const std::string baseDigest = DigestOf(base);
    for (const auto& c : cases) {
        EXPECT_EQ(DigestOf(c.document) == baseDigest, c.same) << c.change;
    }
}

// Values are used as XML means them and signed as written, by both kinds of
// key: a document made by any XML tool names what its publisher meant, and
// the signatures made before stay valid.
TEST(Descriptor, AttributeValuesAreUsedDecodedAndSignedAsWritten) {
    struct Case {
        const char* written;
        const char* used;
    };
    const Case cases[] = {
        {"a&amp;b", "a&b"},
        {"a&#38;b", "a&b"},
        {"a&#x26;b", "a&b"},
        {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"tab&#9;here", "tab\there"},
        {"&#xe4;&#8364;&#x1F600;", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"&#0038;&#x00000026;", "&&"},
        {"&amp;amp; &#38;#38;", "&amp; &#38;"},
        {"\xc3\xa4\xe2\x82\xac", "\xc3\xa4\xe2\x82\xac"},
        // White space stays as it is.
        {"line\r\nnext", "line\r\nnext"},
        {"tab\there", "tab\there"},
        {"  spaced  ", "  spaced  "},
        // A "&" that begins no reference stays.
        {"a & b", "a & b"},
        {"&&amp;", "&&"},
        {"&amp", "&amp"},
        {"&AMP;&Amp;", "&AMP;&Amp;"},
        {"&nbsp;&unknown;", "&nbsp;&unknown;"},
        {"&#;&#x;&#X26;&#-38;&# 38;&#38 ;", "&#;&#x;&#X26;&#-38;&# 38;&#38 ;"},
        {"&#1a;&#x2g;", "&#1a;&#x2g;"},
        // References to what no XML document may hold stay as written: no
        // NUL byte and no broken UTF-8 reach a path.
        {"a&#0;b", "a&#0;b"},
        {"&#x0;&#1;&#x1F;&#xFFFE;&#xFFFF;", "&#x0;&#1;&#x1F;&#xFFFE;&#xFFFF;"},
        {"&#xD800;&#55296;&#xDFFF;", "&#xD800;&#55296;&#xDFFF;"},
        {"&#x110000;&#1114112;", "&#x110000;&#1114112;"},
        {"&#99999999999999999999;&#x100000000000000026;",
         "&#99999999999999999999;&#x100000000000000026;"},
        {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        const std::string written = c.written;
        const std::string document = "<qeva-launch-descriptor app=\"" + written + "\"/>";
        TDescriptor d;
        d.Digest.Reset();
        d.StrictDigest.Reset();
        d.Parse(document);
        EXPECT_EQ(d.App, c.used) << written;
        EXPECT_EQ(d.Digest.FinalHex(), test::Sha1Hex("qeva-launch-descriptorapp" + written))
            << written;
        EXPECT_EQ(d.StrictDigest.FinalHex(),
                  test::Sha256Hex("<22:qeva-launch-descriptor 3:app=" +
                                  std::to_string(written.size()) + ":" + written))
            << written;
    }
    // Two spellings of one value are two signed documents.
    EXPECT_NE(DigestOf("<a v=\"&amp;\"/>"), DigestOf("<a v=\"&#38;\"/>"));
    EXPECT_NE(DigestDocument("<a v=\"&amp;\"/>").StrictDigest,
              DigestDocument("<a v=\"&#38;\"/>").StrictDigest);
}

// Every value the launcher acts on is decoded, before the variables in it are
// replaced.
TEST(Descriptor, EveryValueInUseIsDecoded) {
    TDescriptor d;
    d.Parse(R"(<qeva-launch-descriptor version="1&#46;2" app="R&amp;D" platform="win&#54;4"
    base="http://h/f?a=1&amp;b=2" origin="http://h/o?x=&quot;1&quot;"
    destination="&#36;{cacheDir}/R&amp;D" optimistic="&#116;rue" nonce="&#x41;B">
  <file name="a&amp;b/c&#9;d.txt" size="1&#48;" sha1="&#x61;a" sha256="&#98;b" chmod="7&#53;5"
      unpackJreIf="win&#54;4"/>
  <launch path="bin/&lt;run&gt;"/>
  <arg value="&#36;{baseDir}/x&amp;y"/>
  <arg value="&apos;q&apos;"/>
  <signature value="1&#50;3" ecdsa="&#x66;f"/>
</qeva-launch-descriptor>)");
    const std::string destination =
        ToNativeSeparators(WithoutTrailingSeparators(GetCacheDir()) + "/R&D");
    EXPECT_EQ(d.RequiredVersion, "1.2");
    EXPECT_EQ(d.App, "R&D");
    EXPECT_EQ(d.Platform, "win64");
    EXPECT_EQ(d.Base, "http://h/f?a=1&b=2");
    EXPECT_EQ(d.Origin, "http://h/o?x=\"1\"");
    EXPECT_EQ(d.Destination, destination);
    EXPECT_TRUE(d.Optimistic);
    EXPECT_EQ(d.Nonce, "AB");
    ASSERT_EQ(d.FileCount(), 1);
    const TFileEntry& file = d.GetFileEntry(0);
    EXPECT_EQ(file.Name, ToNativeSeparators("a&b/c\td.txt"));
    EXPECT_EQ(file.Size, 10);
    EXPECT_EQ(d.TotalSize, 10);
    EXPECT_EQ(file.Sha1, "aa");
    EXPECT_EQ(file.Sha256, "bb");
    EXPECT_EQ(file.Chmod, "755");
    EXPECT_EQ(file.UnpackJreIf, "win64");
    EXPECT_EQ(d.LaunchPath, ToNativeSeparators("bin/<run>"));
    EXPECT_EQ(d.LaunchArgs, (std::vector<std::string>{destination + "/x&y", "'q'"}));
    EXPECT_EQ(d.Signature, "123");
    EXPECT_EQ(d.Ecdsa, "ff");
}

TEST(Descriptor, DeepNestingIsWalkedWithoutRecursion) {
    const int depth = 50000;
    std::string document;
    for (int i = 0; i < depth; ++i) {
        document += "<d>";
    }
    document += "<file name=\"deep\" size=\"1\"/>";
    for (int i = 0; i < depth; ++i) {
        document += "</d>";
    }
    TDescriptor d;
    d.Parse(document);
    ASSERT_EQ(d.FileCount(), 1);
    EXPECT_EQ(d.GetFileEntry(0).Name, "deep");
}

}  // namespace
}  // namespace qeva
