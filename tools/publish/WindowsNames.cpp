/*
 * Checks a relative name against Windows' naming rules by plain text comparison, so it works on
 * any system. WindowsNameProblem looks at the whole name first, then at each component, and
 * returns the first problem found as a phrase to follow the name.
 */
#include "WindowsNames.h"

#include <string_view>
#include <vector>

#include "util/Paths.h"
#include "util/Text.h"

namespace qeva::publish {

namespace {

// The component as Windows stores it: trailing dots and blanks dropped,
// compared without regard to case.
std::string Stored(std::string_view Component) {
    while (!Component.empty() && (Component.back() == '.' || Component.back() == ' ')) {
        Component.remove_suffix(1);
    }
    return AsciiLower(std::string(Component));
}

bool IsDeviceName(std::string_view Component) {
    // The stem ends at the first dot and is trimmed again, so "con .txt" gives "con" and counts as
    // a device.
    const std::string stem = Stored(Component.substr(0, Component.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") {
        return true;
    }
    // "com1" to "com9" match; "com0" and "com10" do not.
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool IsWindowsPlatform(std::string_view Platform) {
    return Platform == "win32" || Platform == "win64";
}

std::string WindowsNameProblem(std::string_view Name, std::string_view App) {
    if (Name.find_first_of("<>:\"|?*") != std::string_view::npos) {
        return "holds a character Windows does not allow in names (< > : \" | ? *)";
    }
    std::vector<std::string_view> components;
    for (std::string_view component : PathComponents(Name)) {
        // Has to come before the trailing dot test, which would refuse "."; ".." is not skipped
        // and is refused there.
        if (component.empty() || component == ".") {
            continue;
        }
        if (component.back() == '.' || component.back() == ' ') {
            return "has a part ending in a dot or a blank, which Windows drops";
        }
        if (IsDeviceName(component)) {
            return "has a part that names a Windows device (CON, NUL, COM1, ...)";
        }
        components.push_back(component);
    }
    const std::string app(App);
    // Skipped parts do not count, so "./.lock" is refused while "sub/.lock" passes. For the app
    // "Demo", "DEMO.LOG" is refused as well.
    if (components.size() == 1) {
        const std::string stored = Stored(components.front());
        if (stored == ".lock" || stored == Stored(app + ".bat") || stored == Stored(app + ".log")) {
            return "is one of the Windows launcher's own files in the destination (.lock, " + app +
                   ".bat, " + app + ".log)";
        }
    }
    return {};
}

}  // namespace qeva::publish
