#pragma once

namespace qeva {

// The main thread's message loop: drains the asynchronous call queue (and on
// Windows dispatches window messages) until QuitMessageLoop is called.
void RunMessageLoop();
void QuitMessageLoop();

}  // namespace qeva
