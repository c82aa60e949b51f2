#pragma once

namespace qeva {

// Makes the launcher the handler of its "qeva-launcher" and
// "qeva-launcher-s" links and ".qeva-launcher" files. On Windows for the
// whole machine (HKLM\Software\Classes, seen through the classes root),
// starting an elevated copy of the program when this process is no
// administrator; on Linux for the current user, as desktops expect there.
void RegisterScheme();

// The same entries for the current user only: no administrator rights, no
// prompt. On Linux the same as RegisterScheme.
void RegisterSchemeForUser();

// Removes what registration wrote, where it names this executable; other
// handlers' entries stay. On Windows the user's entries, and the machine's
// when this process is an administrator (or through an elevated copy when it
// is not and the machine holds our entries).
void UnregisterScheme();
// Each of them raises an error with a readable message when a write fails.

}  // namespace qeva
