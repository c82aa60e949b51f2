// keygen --out DIR: a new 4096-bit RSA key pair with exponent 65537.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "Commands.h"
#include "FileText.h"
#include "Signer.h"

namespace qeva::publish {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* K) const { EVP_PKEY_free(K); }
};
struct BioFree {
    void operator()(BIO* B) const { BIO_free(B); }
};

std::string PrivatePem(EVP_PKEY* Key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), Key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write the private key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(size));
    return pem;
}

}  // namespace

int RunKeygen(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, {"--out"}, 0);
    const std::string dir = args.Required("--out");
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + dir + ": " + std::strerror(errno));
    }
    const std::string privatePath = dir + "/qeva-private-key.pem";
    const std::string publicPath = dir + "/qeva-public-key.txt";

    // EVP_RSA_gen uses the exponent 65537.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(kKeyBits));
    if (!key) {
        throw std::runtime_error("RSA key generation failed");
    }
    const std::string pem = PrivatePem(key.get());
    CreateFileText(privatePath, pem, 0600);
    const TPrivateKey loaded = TPrivateKey::Load(privatePath);
    CreateFileText(publicPath,
                   "# Qeva public key: build the launcher with -DQEVA_PUBLIC_KEY=<this file>.\n"
                   "exponent=" +
                       loaded.ExponentDecimal() + "\nmodulus=" + loaded.ModulusDecimal() + "\n",
                   0644);
    std::cout << "private key: " << privatePath << " (keep it secret)\n"
              << "public key:  " << publicPath << "\n";
    return kExitOk;
}

}  // namespace qeva::publish
