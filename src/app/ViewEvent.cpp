/*
 * Turns an event value into the matching controller handler call and hands a standard exception
 * from it to the controller's ApplicationException.
 */
#include "app/ViewEvent.h"

#include <exception>

#include "app/MainForm.h"

namespace qeva {

void DispatchViewEvent(TMainForm* Form, TViewEvent Event) {
    if (Form == nullptr) {
        return;
    }
    try {
        // There is no default case, so a compiler that warns about unhandled enumerators points
        // here when TViewEvent grows.
        switch (Event) {
            case TViewEvent::veFormCloseQuery:
                Form->FormCloseQuery();
                break;
            case TViewEvent::veCancelButtonClick:
                Form->CancelButtonClick();
                break;
            case TViewEvent::veExpanderArrowClick:
                Form->ExpanderArrowClick();
                break;
            case TViewEvent::veShutdownTimerTimer:
                Form->ShutdownTimerTimer();
                break;
            case TViewEvent::veHandleCreated:
                Form->HandleCreated();
                break;
        }
    } catch (const std::exception& e) {
        Form->ApplicationException(e);
    }
}

}  // namespace qeva
