#pragma once

namespace qeva {

// The main thread's message loop: drains the asynchronous call queue (and on
// Windows dispatches window messages) until QuitMessageLoop is called.
void RunMessageLoop();
void QuitMessageLoop();

// Windows builds only: the window whose keyboard messages get their dialog
// meaning (Escape, Enter, Tab) in the loop; an HWND, or null for none. Set by
// the window view while its window exists.
void SetDialogWindow(void* Window);

}  // namespace qeva
