/*
 * Builds the descriptor's XML text from the publisher's settings and the scanned files.
 * DescriptorDocument first refuses an application name or launch path that a launcher could not
 * use, then appends the root, file, launch and arg elements in a fixed order, leaving out optional
 * settings that are empty. Values go through Attribute, which checks and escapes them, so a bad
 * one raises TRefusal and no partial document is returned.
 */
#include "DescriptorXml.h"

#include <cstdio>

#include "Glob.h"
#include "WindowsNames.h"
#include "launch/ProgramPath.h"
#include "util/OwnFiles.h"
#include "util/Paths.h"

namespace qeva::publish {

namespace {

// A file's execute bits on top of the usual read/write mode.
std::string ModeText(unsigned ExecuteBits) {
    char text[16];
    // Execute bits 0111 give "755" and the owner's bit alone, 0100, gives "744". The mask keeps
    // the text to three digits, well within the buffer.
    std::snprintf(text, sizeof text, "%o", (0644u | ExecuteBits) & 0777u);
    return text;
}

}  // namespace

std::string Attribute(std::string_view Name, const std::string& Value) {
    // Tabs and line breaks are refused as well: an XML reader turns them into spaces inside an
    // attribute, so they would not read back unchanged.
    if (!IsPublishableText(Value)) {
        throw TRefusal("refused: the " + std::string(Name) + " \"" + Value +
                       "\" is not valid UTF-8 or holds a control character");
    }
    std::string text = " ";
    text += Name;
    text += "=\"";
    // Works byte by byte: in UTF-8 every byte of a multi-byte character is 0x80 or above, so none
    // is mistaken for markup. The value a<b&c becomes a&lt;b&amp;c.
    for (const char c : Value) {
        switch (c) {
            case '&':
                text += "&amp;";
                break;
            case '<':
                text += "&lt;";
                break;
            case '"':
                text += "&quot;";
                break;
            default:
                text += c;
        }
    }
    text += '"';
    return text;
}

std::string DescriptorDocument(const TDescriptorSpec& Spec,
                               const std::vector<TScannedFile>& Files) {
    if (!IsUsableAppName(Spec.App)) {
        throw TRefusal("refused: the application name \"" + Spec.App +
                       "\" cannot name the launcher's files for it (no separator, colon or "
                       "device name)");
    }
    if (IsWindowsPlatform(Spec.Platform)) {
        // An empty result means the name is fine; otherwise the text completes the refusal's
        // sentence.
        if (const std::string problem = WindowsNameProblem(Spec.App, ""); !problem.empty()) {
            throw TRefusal("refused: the application name \"" + Spec.App + "\" " + problem);
        }
    }
    if (!Spec.LaunchPath.empty() && !IsSafeLaunchPath(Spec.LaunchPath)) {
        throw TRefusal("refused: the launch path \"" + Spec.LaunchPath +
                       "\" would reach outside the destination directory");
    }
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<qeva-launch-descriptor";
    document += Attribute("app", Spec.App);
    document += Attribute("platform", Spec.Platform);
    document += Attribute("base", Spec.Base);
    if (!Spec.Origin.empty()) {
        document += Attribute("origin", Spec.Origin);
    }
    if (!Spec.Destination.empty()) {
        document += Attribute("destination", Spec.Destination);
    }
    if (Spec.Optimistic) {
        document += Attribute("optimistic", "true");
    }
    if (!Spec.OfflineDays.empty()) {
        document += Attribute("offline", Spec.OfflineDays);
    }
    if (!Spec.Release.empty()) {
        document += Attribute("release", Spec.Release);
    }
    if (!Spec.Expires.empty()) {
        document += Attribute("expires", Spec.Expires);
    }
    document += ">\n";
    // Sizes, hashes and chunk fields are written as they stand, so HashFiles must have run on the
    // list before. The order is the caller's.
    for (const TScannedFile& file : Files) {
        document += "  <file";
        document += Attribute("name", file.Name);
        document += Attribute("size", std::to_string(file.Size));
        document += Attribute("sha1", file.Sha1);
        // Launchers that trust a P-256 key decide by it; older ones ignore it.
        document += Attribute("sha256", file.Sha256);
        // Without execute bits no chmod is written at all, not even 644.
        if (file.ExecuteBits != 0) {
            document += Attribute("chmod", ModeText(file.ExecuteBits));
        }
        if (MatchesAnyGlob(Spec.UnpackGlobs, file.Name)) {
            document += Attribute("unpackJreIf", Spec.Platform);
        }
        // Signed with the rest, so the index's head is vouched for; launchers
        // that know nothing of indexes ignore them.
        if (!file.Chunks.empty()) {
            document += Attribute("chunks", file.Chunks);
            document += Attribute("chunksHead", std::to_string(file.ChunksHead));
            document += Attribute("chunksSha256", file.ChunksSha256);
        }
        document += "/>\n";
    }
    if (!Spec.LaunchPath.empty()) {
        // The launcher appends the path to the destination as written, and a
        // destination may lack its trailing separator: one leading "/" keeps
        // the two apart.
        const std::string path = Spec.LaunchPath == "${javaExe}"
                                     ? Spec.LaunchPath
                                     : "/" + std::string(WithoutLeadingSeparators(Spec.LaunchPath));
        // Both "bin/app" and "/bin/app" come out as "/bin/app", while "${javaExe}" stays as it is.
        document += "  <launch" + Attribute("path", path) + "/>\n";
    }
    // The order is kept, and an empty argument still gets its element, with value="", so later
    // arguments do not move up.
    for (const std::string& arg : Spec.Args) {
        document += "  <arg" + Attribute("value", arg) + "/>\n";
    }
    document += "</qeva-launch-descriptor>\n";
    return document;
}

}  // namespace qeva::publish
