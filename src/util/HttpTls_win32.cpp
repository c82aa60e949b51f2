#include "util/HttpTls.h"

#include <curl/curl.h>

namespace qeva {

// Schannel asks the certificate's revocation server on every connection and
// fails when it cannot be reached (offline lists, proxies, captive networks).
long HttpSslOptions() {
    return CURLSSLOPT_REVOKE_BEST_EFFORT;
}

}  // namespace qeva
