#pragma once

namespace qeva::publish {

// The TLS a launch server speaks, as GnuTLS priorities: TLS 1.2 and 1.3
// only, AEAD suites only (AES-GCM, ChaCha20-Poly1305), keys exchanged by
// ECDHE only, TLS 1.3 included (no finite-field groups). A client's
// renegotiation of a TLS 1.2 connection is never accepted: GnuTLS leaves
// that to the application, and libmicrohttpd closes the connection instead
// (TLS 1.3 has none).
inline constexpr const char* kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

}  // namespace qeva::publish
