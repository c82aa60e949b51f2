#include "util/HttpTls.h"

namespace qeva {

// OpenSSL checks no revocation unless asked: nothing to soften.
long HttpSslOptions() {
    return 0;
}

}  // namespace qeva
