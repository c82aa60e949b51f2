#include "core/Logger.h"
#include "desktop/SchemeRegistration.h"

namespace qeva {

// The registry entries and self-elevation are still to be built.
void RegisterScheme() {
    Log.Add("Scheme registration is not available in this build yet.");
}

}  // namespace qeva
