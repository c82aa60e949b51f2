#pragma once

namespace qeva {

// The TLS options of every request (CURLOPT_SSL_OPTIONS): where the TLS layer
// checks certificate revocation itself, an unreachable revocation server must
// not fail a download, while a certificate found revoked still does.
long HttpSslOptions();

}  // namespace qeva
