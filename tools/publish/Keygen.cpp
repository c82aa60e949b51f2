// keygen --out DIR [--kind ec|rsa]: a new key pair, by default ECDSA on
// P-256; with --kind rsa a 4096-bit RSA one with exponent 65537 (the older
// kind, for launchers that know only it).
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
#include "OpensslHandles.h"
#include "Signer.h"
#include "descriptor/KeyFingerprint.h"

namespace qeva::publish {

const char* const kKeygenUsage =
    "usage: qeva-publish keygen --out DIR [--kind ec|rsa]\n"
    "  A new key pair in DIR: qeva-private-key.pem (readable by its owner only) and\n"
    "  qeva-public-key.pem, ECDSA on P-256 (the default); with --kind rsa a 4096-bit RSA\n"
    "  key and qeva-public-key.txt, for launchers that know only that kind. Prints the\n"
    "  public key's fingerprint (SHA-256 of its DER form), as qeva-launcher --version\n"
    "  lists its trusted keys.\n";

namespace {

// The null cipher and passphrase leave a private key unencrypted in the PEM text, so the
// permissions of the file it goes to are what protects it.
std::string Pem(EVP_PKEY* Key, bool Private) {
    Bio bio(BIO_new(BIO_s_mem()));
    // A BIO that could not be created counts as 0 written and shares the error path of a failed
    // write; both writers return 1 on success.
    const int written =
        !bio      ? 0
        : Private ? PEM_write_bio_PrivateKey(bio.get(), Key, nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_PUBKEY(bio.get(), Key);
    if (written != 1) {
        throw std::runtime_error(Private ? "cannot write the private key"
                                         : "cannot write the public key");
    }
    char* data = nullptr;
    // data points into the BIO's own memory, so it is copied into the string before bio is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(size));
    return pem;
}

}  // namespace

int RunKeygen(const std::vector<std::string>& Args) {
    const TArguments args = TArguments::Parse(Args, {"--out", "--kind"}, 0);
    const std::string dir = args.Required("--out");
    const std::string kind = args.Optional("--kind", "ec");
    // Tested before the directory is made, so a mistyped kind leaves nothing behind.
    if (kind != "ec" && kind != "rsa") {
        throw TUsageError("--kind is ec or rsa");
    }
    // An existing directory is accepted and keeps its permissions; 0700 applies only to one
    // created here. Missing parent directories are not created.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + dir + ": " + std::strerror(errno));
    }
    const std::string privatePath = dir + "/qeva-private-key.pem";

    if (kind == "ec") {
        const std::string publicPath = dir + "/qeva-public-key.pem";
        Pkey key(EVP_EC_gen("P-256"));
        if (!key) {
            throw std::runtime_error("P-256 key generation failed");
        }
        // Created with 0600 from the start, so the key is at no moment readable by others.
        // CreateFileText refuses an existing file, so a second run in the same directory stops
        // here and the old private key stays.
        CreateFileText(privatePath, Pem(key.get(), true), 0600);
        CreateFileText(publicPath, Pem(key.get(), false), 0644);
        // The fingerprint is taken from the public key file as read back, so it describes what was
        // written and a file that does not load raises here.
        std::cout << "private key: " << privatePath << " (keep it secret)\n"
                  << "public key:  " << publicPath
                  << " (build the launcher with -DQEVA_PUBLIC_KEY=<this file>)\n"
                  << "fingerprint: " << KeyFingerprint(TPublicKey::Load(publicPath).Text()) << "\n";
        return kExitOk;
    }

    const std::string publicPath = dir + "/qeva-public-key.txt";
    // EVP_RSA_gen uses the exponent 65537.
    Pkey key(EVP_RSA_gen(kKeyBits));
    if (!key) {
        throw std::runtime_error("RSA key generation failed");
    }
    CreateFileText(privatePath, Pem(key.get(), true), 0600);
    // Loaded back from the new file to get the modulus and exponent as decimal text, which the
    // public key file of this kind holds instead of PEM.
    const TPrivateKey loaded = TPrivateKey::Load(privatePath);
    CreateFileText(publicPath,
                   "# Qeva public key: build the launcher with -DQEVA_PUBLIC_KEY=<this file>.\n"
                   "exponent=" +
                       loaded.ExponentDecimal() + "\nmodulus=" + loaded.ModulusDecimal() + "\n",
                   0644);
    // As for P-256, the fingerprint comes from the written file, here in its exponent= and
    // modulus= form.
    std::cout << "private key: " << privatePath << " (keep it secret)\n"
              << "public key:  " << publicPath << "\n"
              << "fingerprint: " << KeyFingerprint(TPublicKey::Load(publicPath).Text()) << "\n";
    return kExitOk;
}

}  // namespace qeva::publish
