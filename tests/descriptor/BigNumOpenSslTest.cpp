// Differential test: our big numbers against OpenSSL's BIGNUM on random
// operands of assorted lengths.
#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "descriptor/BigNum.h"

namespace qeva {
namespace {

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

std::string HexOf(const TBigNum& n) {
    static const char digits[] = "0123456789ABCDEF";
    if (n.IsZero()) {
        return "0";
    }
    std::string hex;
    for (std::int32_t i = n.LimbCount() - 1; i >= 0; --i) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            hex += digits[(n.GetLimb(i) >> shift) & 15];
        }
    }
    hex.erase(0, hex.find_first_not_of('0'));
    return (n.IsNegative() ? "-" : "") + hex;
}

std::string HexOf(const BIGNUM* n) {
    char* text = BN_bn2hex(n);
    std::string hex(text);
    OPENSSL_free(text);
    // OpenSSL writes whole bytes: drop a leading zero digit.
    const std::size_t start = hex.front() == '-' ? 1 : 0;
    const std::size_t first = hex.find_first_not_of('0', start);
    hex.erase(start, (first == std::string::npos ? hex.size() - 1 : first) - start);
    return hex;
}

// Random operands with the shapes that break long arithmetic: bit lengths on
// and off limb boundaries, all-ones and sparse limbs, a small top limb.
class Operands {
  public:
    explicit Operands(std::uint64_t seed) : Random_(seed) {}

    std::string Hex(int maxBits) {
        static const int edges[] = {0,  1,  2,   31,  32,  33,   63,   64,
                                    65, 96, 127, 128, 129, 1024, 4095, 4096};
        int bits = 0;
        if (Pick(3) == 0) {
            bits = edges[Pick(sizeof edges / sizeof edges[0])];
            bits = std::min(bits, maxBits);
        } else {
            bits = Pick(maxBits + 1);
        }
        if (bits == 0) {
            return "0";
        }
        const int style = Pick(4);
        std::string hex;
        const int digits = (bits + 3) / 4;
        for (int i = 0; i < digits; ++i) {
            const int digit = style == 0   ? 15
                              : style == 1 ? (Pick(8) == 0 ? Pick(16) : 0)
                                           : Pick(16);
            hex += "0123456789ABCDEF"[digit];
        }
        // Exactly `bits` bits: the top digit holds the remaining 1 to 4 bits.
        const int topBits = bits - 4 * (digits - 1);
        hex[0] = "0123456789ABCDEF"[(1 << (topBits - 1)) | (Pick(16) & ((1 << (topBits - 1)) - 1))];
        return hex;
    }

    bool Coin() { return Pick(2) == 0; }
    int Pick(std::size_t n) { return static_cast<int>(Random_() % n); }

  private:
    std::mt19937_64 Random_;
};

struct Pair {
    TBigNum ours;
    Bn theirs{BN_new()};
};

Pair Make(const std::string& hex, bool negative) {
    Pair p;
    p.ours.SetHex(hex);
    BIGNUM* raw = p.theirs.get();
    BN_hex2bn(&raw, hex.c_str());
    if (negative) {
        p.ours.Negate();
        BN_set_negative(p.theirs.get(), !BN_is_zero(p.theirs.get()));
    }
    return p;
}

class BigNumAgainstOpenSsl : public ::testing::Test {
  protected:
    std::unique_ptr<BN_CTX, CtxFree> Ctx_{BN_CTX_new()};
    Operands Operands_{20261216};
};

TEST_F(BigNumAgainstOpenSsl, AddMulDivModAgree) {
    for (int round = 0; round < 3000; ++round) {
        const std::string a = Operands_.Hex(4200);
        std::string b = Operands_.Hex(round % 2 == 0 ? 4200 : 300);
        if (round % 50 == 0) {
            b = a;  // equal magnitudes
        }
        const bool aNegative = Operands_.Coin();
        const bool bNegative = Operands_.Coin();
        const Pair x = Make(a, aNegative);
        const Pair y = Make(b, bNegative);
        const std::string context =
            (aNegative ? "-" : "") + a + " op " + (bNegative ? "-" : "") + b;

        Pair sum = Make(a, aNegative);
        sum.ours.Add(y.ours);
        BN_add(sum.theirs.get(), x.theirs.get(), y.theirs.get());
        ASSERT_EQ(HexOf(sum.ours), HexOf(sum.theirs.get())) << "add " << context;

        Pair product = Make(a, aNegative);
        product.ours.Mul(y.ours);
        BN_mul(product.theirs.get(), x.theirs.get(), y.theirs.get(), Ctx_.get());
        ASSERT_EQ(HexOf(product.ours), HexOf(product.theirs.get())) << "mul " << context;

        if (y.ours.IsZero()) {
            continue;
        }
        Pair quotient = Make(a, aNegative);
        TBigNum remainder;
        quotient.ours.DivMod(y.ours, &remainder);
        Bn theirRemainder(BN_new());
        BN_div(quotient.theirs.get(), theirRemainder.get(), x.theirs.get(), y.theirs.get(),
               Ctx_.get());
        ASSERT_EQ(HexOf(quotient.ours), HexOf(quotient.theirs.get())) << "div " << context;
        ASSERT_EQ(HexOf(remainder), HexOf(theirRemainder.get())) << "rem " << context;

        TBigNum modulo = x.ours;
        modulo.Mod(y.ours);
        ASSERT_EQ(HexOf(modulo), HexOf(theirRemainder.get())) << "mod " << context;
    }
}

TEST_F(BigNumAgainstOpenSsl, PowModAgrees) {
    for (int round = 0; round < 300; ++round) {
        const Pair base = Make(Operands_.Hex(1100), false);
        const Pair exponent = Make(Operands_.Hex(round % 10 == 0 ? 256 : 40), false);
        Pair modulus = Make(Operands_.Hex(1024), false);
        // OpenSSL reduces even 1 to 0 modulo 1; we give 1 without reduction.
        if (modulus.ours.IsZero() || (exponent.ours.IsZero() && HexOf(modulus.ours) == "1")) {
            continue;
        }
        Pair result = Make(HexOf(base.ours), false);
        result.ours.PowMod(exponent.ours, modulus.ours);
        BN_mod_exp(result.theirs.get(), base.theirs.get(), exponent.theirs.get(),
                   modulus.theirs.get(), Ctx_.get());
        ASSERT_EQ(HexOf(result.ours), HexOf(result.theirs.get()))
            << HexOf(base.ours) << " ^ " << HexOf(exponent.ours) << " mod " << HexOf(modulus.ours);
    }
}

TEST_F(BigNumAgainstOpenSsl, ShiftsAgree) {
    for (int round = 0; round < 1000; ++round) {
        const Pair x = Make(Operands_.Hex(2000), false);
        const int bits = Operands_.Pick(200);
        TBigNum left = x.ours;
        left.ShiftLeft(bits);
        Bn theirs(BN_new());
        BN_lshift(theirs.get(), x.theirs.get(), bits);
        ASSERT_EQ(HexOf(left), HexOf(theirs.get()));
        TBigNum right = x.ours;
        right.ShiftRight(bits);
        BN_rshift(theirs.get(), x.theirs.get(), bits);
        ASSERT_EQ(HexOf(right), HexOf(theirs.get()));
    }
}

}  // namespace
}  // namespace qeva
