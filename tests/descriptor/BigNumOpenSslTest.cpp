// Differential test: our big numbers against OpenSSL's BIGNUM on random
// operands of assorted lengths.
#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "descriptor/BigNum.h"
#include "descriptor/Montgomery.h"

namespace qeva {
namespace {

struct BnFree {
    void operator()(BIGNUM* N) const { BN_free(N); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
    void operator()(BN_CTX* C) const { BN_CTX_free(C); }
};

std::string HexOf(const TBigNum& N) {
    static const char digits[] = "0123456789ABCDEF";
    if (N.IsZero()) {
        return "0";
    }
    std::string hex;
    for (std::int32_t i = N.LimbCount() - 1; i >= 0; --i) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            hex += digits[(N.GetLimb(i) >> shift) & 15];
        }
    }
    hex.erase(0, hex.find_first_not_of('0'));
    return (N.IsNegative() ? "-" : "") + hex;
}

std::string HexOf(const BIGNUM* N) {
    char* text = BN_bn2hex(N);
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
    explicit Operands(std::uint64_t Seed) : Random_(Seed) {}

    std::string Hex(int MaxBits) {
        static const int edges[] = {0,  1,  2,   31,  32,  33,   63,   64,
                                    65, 96, 127, 128, 129, 1024, 4095, 4096};
        int bits = 0;
        if (Pick(3) == 0) {
            bits = edges[Pick(sizeof edges / sizeof edges[0])];
            bits = std::min(bits, MaxBits);
        } else {
            bits = Pick(MaxBits + 1);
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
    int Pick(std::size_t N) { return static_cast<int>(Random_() % N); }

  private:
    std::mt19937_64 Random_;
};

struct Pair {
    TBigNum ours;
    Bn theirs{BN_new()};
};

Pair Make(const std::string& Hex, bool Negative) {
    Pair p;
    p.ours.SetHex(Hex);
    BIGNUM* raw = p.theirs.get();
    BN_hex2bn(&raw, Hex.c_str());
    if (Negative) {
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

// Where the Montgomery way has its edges: moduli of one limb, of an odd
// number of 32-bit limbs (half a 64-bit word on top), of all ones, just above
// a word and of the key's size; exponents 0, 1 and of two limbs; bases 0, equal
// to, just above and far above the modulus, and powers that are multiples of
// it. Even moduli and 1 take the plain
// way and must agree as well.
TEST_F(BigNumAgainstOpenSsl, PowModEdgesAgree) {
    const std::string ones4096(1024, 'F');
    const std::string top4096 = "8" + std::string(1022, '0') + "1";
    const std::string odd4095 = "7" + std::string(1022, 'A') + "B";
    struct Case {
        std::string base;
        std::string exponent;
        std::string modulus;
    };
    const Case cases[] = {
        {"5", "0", "FFFFFFFB"},
        {"0", "0", ones4096},
        {"0", "10001", "FFFFFFFB"},
        {"0", "1", ones4096},
        {"1", "1", "3"},
        {"2", "FFFFFFFF", "3"},
        {"FFFFFFFA", "1", "FFFFFFFB"},
        {"1234567890ABCDEF", "1", "FFFFFFFB"},
        {"FFFFFFFB", "5", "FFFFFFFB"},
        {"FFFFFFFC", "3", "FFFFFFFB"},
        {std::string(300, 'F'), "10001", "FFFFFFFB"},
        {"ABCDEF0123456789ABCDEF", "10001", "FFFFFFFFFFFFFFFFFFFFFFFF"},
        {"3", "10001", "1000000000000000000000001"},
        {"5", "10001", "10000000000000001"},
        {"FFFFFFFFFFFFFFFF", "2", "10000000000000001"},
        {"DEADBEEF", "100000000", "FFFFFFFFFFFFFFC5"},
        {"DEADBEEF", "123456789ABCDEF0123", "FFFFFFFFFFFFFFC5"},
        {std::string(1100, 'E'), "10001", ones4096},
        {std::string(1023, 'F') + "E", "2", ones4096},
        {ones4096, "10001", ones4096},
        {std::string(512, 'A') + std::string(512, '5'), "10001", top4096},
        {top4096, "10001", top4096},
        {std::string(1030, '9'), "10001", odd4095},
        // Powers that are multiples of the modulus: the reduction may end
        // exactly at the modulus.
        {"3", "2", "9"},
        {"6", "4", "51"},
        {"3", "51", "14D98D5CEA149E834B6BF0C69D56D7CC3"},
        {"3", "C8",
         "1FD5863C3EB0469EC21A937A76F3432FFD73D97E447606B683ECF6F6E4A7AE225BFAFF1EAAF8B0A1"},
        {"5", "3", "1"},
        {"3", "3E8", "10000000000000000"},
        {"7", "10001", "FFFFFFFFFFFFFFFE"},
        {std::string(1100, 'E'), "10001", std::string(1023, 'F') + "E"},
    };
    for (const auto& c : cases) {
        const Pair base = Make(c.base, false);
        const Pair exponent = Make(c.exponent, false);
        const Pair modulus = Make(c.modulus, false);
        Pair result = Make(c.base, false);
        result.ours.PowMod(exponent.ours, modulus.ours);
        BN_mod_exp(result.theirs.get(), base.theirs.get(), exponent.theirs.get(),
                   modulus.theirs.get(), Ctx_.get());
        ASSERT_EQ(HexOf(result.ours), HexOf(result.theirs.get()))
            << c.base << " ^ " << c.exponent << " mod " << c.modulus;
        EXPECT_EQ(HexOf(modulus.ours), HexOf(modulus.theirs.get()));
    }
}

// Both word widths of the Montgomery arithmetic, whichever one this machine's
// PowMod uses: 32-bit x86 builds take the 32-bit one.
TEST_F(BigNumAgainstOpenSsl, MontgomeryWordWidthsAgree) {
    for (int round = 0; round < 200; ++round) {
        std::string modulusHex = Operands_.Hex(round % 10 == 0 ? 4096 : 1100);
        // Odd and above 1.
        const char last = modulusHex.back();
        modulusHex.back() = "13579BDF"[(last <= '9' ? last - '0' : last - 'A' + 10) / 2];
        if (modulusHex == "1") {
            modulusHex = "3";
        }
        const Pair modulus = Make(modulusHex, false);
        Pair base = Make(Operands_.Hex(1100), false);
        base.ours.Mod(modulus.ours);
        BN_nnmod(base.theirs.get(), base.theirs.get(), modulus.theirs.get(), Ctx_.get());
        std::string exponentHex = Operands_.Hex(round % 10 == 0 ? 128 : 40);
        if (exponentHex == "0") {
            exponentHex = "1";
        }
        const Pair exponent = Make(exponentHex, false);

        Bn expected(BN_new());
        BN_mod_exp(expected.get(), base.theirs.get(), exponent.theirs.get(), modulus.theirs.get(),
                   Ctx_.get());
        const std::string context = HexOf(base.ours) + " ^ " + exponentHex + " mod " + modulusHex;
        ASSERT_EQ(HexOf(TMontgomery<std::uint32_t>(modulus.ours).PowMod(base.ours, exponent.ours)),
                  HexOf(expected.get()))
            << "32-bit words: " << context;
        ASSERT_EQ(
            HexOf(TMontgomery<TMontgomeryWord>(modulus.ours).PowMod(base.ours, exponent.ours)),
            HexOf(expected.get()))
            << "widest words: " << context;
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
