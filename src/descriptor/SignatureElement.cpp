/*
 * Changes one attribute of the "signature" element in XML text without parsing it into a tree, so
 * that the remaining bytes stay untouched. A single pass over the markup notes offsets in TMarkup,
 * and SetSignatureAttribute then makes exactly one insertion or replacement in a copy. The offsets
 * hold for that copy only because nothing is edited before it. The scan steps over comments, CDATA
 * and declarations, but does not check that tags nest or match.
 */
#include "descriptor/SignatureElement.h"

#include <cstddef>

#include "util/Errors.h"

namespace qeva {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsSpace(char C) {
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

// What the scan of the markup found.
struct TMarkup {
    std::string_view attribute;           // the signature's attribute looked for
    std::size_t signatureNameEnd = npos;  // just after the last "signature" name
    std::size_t valueStart = npos;        // its text, between the quotes
    std::size_t valueEnd = npos;
    std::string rootName;
    std::size_t rootSelfCloseAt = npos;  // the "/" of a root written as "<x/>"
    std::size_t lastEndTag = npos;       // the "<" of the last end tag
};

std::size_t SkipPast(std::string_view Text, std::size_t From, std::string_view Terminator) {
    const std::size_t at = Text.find(Terminator, From);
    // From is the place the search began, just after the opening characters, and that is the
    // offset reported.
    if (at == npos) {
        throw EXmlError("Unterminated markup at offset " + std::to_string(From));
    }
    return at + Terminator.size();
}

// "<!DOCTYPE ...>" may hold an internal subset in brackets and quoted texts.
std::size_t SkipDeclaration(std::string_view Text, std::size_t From) {
    int depth = 0;
    for (std::size_t i = From + 2; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '"' || c == '\'') {
            // Jumps to the closing quote of the same kind, so brackets and ">" inside quotes do
            // not count. The 1 taken off is given back by the loop's own step.
            i = SkipPast(Text, i + 1, std::string_view(&Text[i], 1)) - 1;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            --depth;
        } else if (c == '>' && depth <= 0) {
            return i + 1;
        }
    }
    throw EXmlError("Unterminated declaration at offset " + std::to_string(From));
}

// Scans one start tag beginning at From ("<"); returns the offset after it.
std::size_t ScanStartTag(std::string_view Text, std::size_t From, TMarkup& Markup) {
    std::size_t i = From + 1;
    while (i < Text.size() && !IsSpace(Text[i]) && Text[i] != '/' && Text[i] != '>') {
        ++i;
    }
    const std::string_view name = Text.substr(From + 1, i - From - 1);
    // The first start tag met is the root, as no name has been stored yet.
    const bool isRoot = Markup.rootName.empty();
    if (isRoot) {
        Markup.rootName = name;
    }
    const bool isSignature = name == "signature";
    // A later element replaces what an earlier one left. Without the reset, the value's offsets
    // could belong to a different element than the name's end.
    if (isSignature) {
        Markup.signatureNameEnd = i;
        Markup.valueStart = npos;
        Markup.valueEnd = npos;
    }
    while (i < Text.size()) {
        while (i < Text.size() && IsSpace(Text[i])) {
            ++i;
        }
        if (i >= Text.size()) {
            break;
        }
        if (Text[i] == '>') {
            return i + 1;
        }
        if (Text.substr(i, 2) == "/>") {
            if (isRoot) {
                Markup.rootSelfCloseAt = i;
            }
            return i + 2;
        }
        const std::size_t nameStart = i;
        while (i < Text.size() && Text[i] != '=' && !IsSpace(Text[i]) && Text[i] != '>') {
            ++i;
        }
        const std::string_view attribute = Text.substr(nameStart, i - nameStart);
        while (i < Text.size() && IsSpace(Text[i])) {
            ++i;
        }
        // An attribute without "=" or without quotes leaves the loop and ends in the error below,
        // as does text that stops inside the tag.
        if (i >= Text.size() || Text[i] != '=') {
            break;
        }
        ++i;
        while (i < Text.size() && IsSpace(Text[i])) {
            ++i;
        }
        if (i >= Text.size() || (Text[i] != '"' && Text[i] != '\'')) {
            break;
        }
        const std::size_t valueStart = i + 1;
        const std::size_t valueEnd = Text.find(Text[i], valueStart);
        if (valueEnd == npos) {
            break;
        }
        // Should the attribute be repeated within the element, the first one counts. The offsets
        // exclude the quotes, so a replacement keeps the quote character in use.
        if (isSignature && attribute == Markup.attribute && Markup.valueStart == npos) {
            Markup.valueStart = valueStart;
            Markup.valueEnd = valueEnd;
        }
        i = valueEnd + 1;
    }
    throw EXmlError("Malformed start tag at offset " + std::to_string(From));
}

TMarkup ScanMarkup(std::string_view Text, std::string_view Attribute) {
    TMarkup markup;
    markup.attribute = Attribute;
    std::size_t i = 0;
    while ((i = Text.find('<', i)) != npos) {
        const std::string_view rest = Text.substr(i);
        // The longer openings must be tested before "<!", which they also begin with. Each branch
        // moves past its whole construct, so a "<signature" within a comment or CDATA is never
        // taken for a tag.
        if (rest.starts_with("<!--")) {
            i = SkipPast(Text, i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = SkipPast(Text, i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = SkipPast(Text, i + 2, "?>");
        } else if (rest.starts_with("<!")) {
            i = SkipDeclaration(Text, i);
        } else if (rest.starts_with("</")) {
            // Overwritten at each end tag; in a well-formed document the last one closes the root.
            markup.lastEndTag = i;
            i = SkipPast(Text, i + 2, ">");
        } else {
            i = ScanStartTag(Text, i, markup);
        }
    }
    if (markup.rootName.empty()) {
        throw EXmlError("The document has no root element");
    }
    return markup;
}

}  // namespace

std::string SetSignatureValue(std::string_view Document, std::string_view Value) {
    return SetSignatureAttribute(Document, "value", Value);
}

std::string SetSignatureAttribute(std::string_view Document, std::string_view Attribute,
                                  std::string_view Value) {
    const TMarkup markup = ScanMarkup(Document, Attribute);
    std::string result(Document);
    // Attribute and Value go in as they are, without escaping, so the caller must pass text that
    // may stand between the quotes.
    const std::string written = " " + std::string(Attribute) + "=\"" + std::string(Value) + "\"";
    if (markup.signatureNameEnd != npos) {
        if (markup.valueStart != npos) {
            return result.replace(markup.valueStart, markup.valueEnd - markup.valueStart, Value);
        }
        // Goes right after the element name, ahead of the other attributes: <signature value="a"/>
        // becomes <signature ecdsa="b" value="a"/>.
        return result.insert(markup.signatureNameEnd, written);
    }
    const std::string element = "<signature" + written + "/>";
    // A root without content has to be opened first: the two characters "/>" are replaced, so <x/>
    // becomes <x><signature value="a"/></x>, and the root's own attributes stay.
    if (markup.rootSelfCloseAt != npos) {
        return result.replace(markup.rootSelfCloseAt, 2,
                              ">" + element + "</" + markup.rootName + ">");
    }
    if (markup.lastEndTag == npos) {
        throw EXmlError("The root element has no end tag");
    }
    // Keep the usual layout: one element per line when the end tag starts one.
    const bool ownLine = markup.lastEndTag > 0 && Document[markup.lastEndTag - 1] == '\n';
    return result.insert(markup.lastEndTag, ownLine ? "  " + element + "\n" : element);
}

}  // namespace qeva
