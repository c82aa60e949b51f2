#pragma once

// Windows builds only: the fold-out arrow of the launcher window, a small
// control of its own window class. It paints a right or down pointing
// triangle, anti-aliased, in the grey-text colour, shows the hand cursor, and
// reports a click to its parent as WM_COMMAND (its id, BN_CLICKED).
#include <windows.h>

namespace qeva {

// Null when the class or the control cannot be created.
HWND CreateExpanderArrow(HWND Parent, int Id);
void SetExpanderArrowDown(HWND Arrow, bool Down);
bool ExpanderArrowDown(HWND Arrow);

}  // namespace qeva
