// Owners of OpenSSL's objects, each released by its own free function.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace qeva::publish {

struct BnFree {
    // Cleared: some numbers are parts of private keys.
    void operator()(BIGNUM* N) const { BN_clear_free(N); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* K) const { EVP_PKEY_free(K); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* C) const { EVP_PKEY_CTX_free(C); }
};
struct BioFree {
    void operator()(BIO* B) const { BIO_free(B); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* S) const { ECDSA_SIG_free(S); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* B) const { OSSL_PARAM_BLD_free(B); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* P) const { OSSL_PARAM_free(P); }
};
// Bytes OpenSSL allocated for the caller (i2d_* output).
struct OpensslFree {
    void operator()(unsigned char* P) const { OPENSSL_free(P); }
};

using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree>;

}  // namespace qeva::publish
