#include "core/Logger.h"
#include "desktop/SchemeRegistration.h"

namespace qeva {

// Desktop integration on Linux (a .desktop file and its MIME handler) is not
// built yet; registration only says so.
void RegisterScheme() {
    Log.Add("Scheme registration is not available on this platform yet.");
}

}  // namespace qeva
