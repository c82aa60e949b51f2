#pragma once

namespace qeva {

// True on the thread that started the program.
bool IsMainThread();

// Raises "Not the Main Thread: " + the current thread's class name when called
// off the main thread; does nothing on it.
void CheckMainThread();

// The class name CheckMainThread reports for the calling thread.
const char* CurrentThreadClassName();
void SetCurrentThreadClassName(const char* Name);

}  // namespace qeva
