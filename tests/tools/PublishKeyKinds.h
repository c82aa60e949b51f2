// The three ways a descriptor can be signed: by each key kind alone and by
// both, with the development keys the tests are built with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qeva::test {

struct TSignedBy {
    const char* what;
    std::vector<std::string> keys;  // private PEM files, for --key
    bool rsa;
    bool ecdsa;

    // "--key FILE" for each key.
    std::vector<std::string> KeyOptions() const {
        std::vector<std::string> options;
        for (const std::string& key : keys) {
            options.insert(options.end(), {"--key", key});
        }
        return options;
    }
};

inline bool HaveEcdsaTestKey() {
    return !std::string_view(QEVA_SIGNING_EC_PRIVATE_KEY).empty();
}

inline std::vector<TSignedBy> EachKeyKind() {
    return {
        {"RSA only", {QEVA_SIGNING_PRIVATE_KEY}, true, false},
        {"P-256 only", {QEVA_SIGNING_EC_PRIVATE_KEY}, false, true},
        {"both kinds", {QEVA_SIGNING_EC_PRIVATE_KEY, QEVA_SIGNING_PRIVATE_KEY}, true, true},
    };
}

}  // namespace qeva::test
