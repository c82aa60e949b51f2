#pragma once

namespace qeva {

class TMainForm;

// What the user or the window itself does, for the controller's handlers.
enum class TViewEvent {
    veFormCloseQuery,
    veCancelButtonClick,
    veExpanderArrowClick,
    veShutdownTimerTimer,
    // The view (re)created its system window.
    veHandleCreated,
};

// Runs the controller's handler of a window event, when a controller is
// attached: an error that escapes it is logged as on every other main-thread
// path and never unwinds into a toolkit's C frames or window procedure.
void DispatchViewEvent(TMainForm* Form, TViewEvent Event);

}  // namespace qeva
