#pragma once

namespace qeva {

// The main thread's message loop: drains the asynchronous call queue (and on
// Windows dispatches window messages) until QuitMessageLoop is called.
void RunMessageLoop();
void QuitMessageLoop();

// The window whose keyboard messages get their dialog meaning (Escape,
// Enter, Tab) in the loop: an HWND on Windows, or null for none, set by the
// window view while its window exists. Elsewhere the toolkit does this.
void SetDialogWindow(void* Window);

}  // namespace qeva
