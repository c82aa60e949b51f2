#include "descriptor/Montgomery.h"

#include <algorithm>
#include <bit>

namespace qeva {

namespace {

template <typename Word>
struct TDoubleWord;

template <>
struct TDoubleWord<std::uint32_t> {
    using Type = std::uint64_t;
};

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 TUint128;

template <>
struct TDoubleWord<std::uint64_t> {
    using Type = TUint128;
};
#endif

constexpr int kLimbBits = 32;

// R[0..N) += A[0..N) B; returns the carry out of the top word.
template <typename Word>
inline Word MultiplyAdd(Word* __restrict R, const Word* __restrict A, std::size_t N, Word B) {
    using TDouble = typename TDoubleWord<Word>::Type;
    constexpr int bits = static_cast<int>(sizeof(Word) * 8);
    Word carry = 0;
    std::size_t j = 0;
    // Four words a round: fewer loop steps around the carry chain.
    for (; j + 4 <= N; j += 4) {
        const TDouble sum0 = TDouble{A[j]} * B + R[j] + carry;
        R[j] = static_cast<Word>(sum0);
        const TDouble sum1 = TDouble{A[j + 1]} * B + R[j + 1] + static_cast<Word>(sum0 >> bits);
        R[j + 1] = static_cast<Word>(sum1);
        const TDouble sum2 = TDouble{A[j + 2]} * B + R[j + 2] + static_cast<Word>(sum1 >> bits);
        R[j + 2] = static_cast<Word>(sum2);
        const TDouble sum3 = TDouble{A[j + 3]} * B + R[j + 3] + static_cast<Word>(sum2 >> bits);
        R[j + 3] = static_cast<Word>(sum3);
        carry = static_cast<Word>(sum3 >> bits);
    }
    for (; j < N; ++j) {
        const TDouble sum = TDouble{A[j]} * B + R[j] + carry;
        R[j] = static_cast<Word>(sum);
        carry = static_cast<Word>(sum >> bits);
    }
    return carry;
}

// T[0..2N) = A[0..N) squared: the products of different words once, doubled,
// then the squares of the words; about half the work of a product.
template <typename Word>
void Square(Word* T, const Word* A, std::size_t N) {
    using TDouble = typename TDoubleWord<Word>::Type;
    constexpr int bits = static_cast<int>(sizeof(Word) * 8);
    std::fill(T, T + 2 * N, Word{0});
    for (std::size_t i = 0; i + 1 < N; ++i) {
        T[i + N] = MultiplyAdd(T + 2 * i + 1, A + i + 1, N - i - 1, A[i]);
    }
    Word shifted = 0;  // the bit shifted out of the word below
    Word carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const TDouble square = TDouble{A[i]} * A[i];
        const Word low = T[2 * i];
        const Word high = T[2 * i + 1];
        const TDouble first =
            TDouble{static_cast<Word>((low << 1) | shifted)} + static_cast<Word>(square) + carry;
        const TDouble second = TDouble{static_cast<Word>((high << 1) | (low >> (bits - 1)))} +
                               static_cast<Word>(square >> bits) + static_cast<Word>(first >> bits);
        T[2 * i] = static_cast<Word>(first);
        T[2 * i + 1] = static_cast<Word>(second);
        carry = static_cast<Word>(second >> bits);
        shifted = high >> (bits - 1);
    }
}

// 2^Power modulo M (n words, top word not zero), for Power a multiple of the
// word size: long division in words with Knuth's two-word digit estimates,
// one per exponentiation where the plain method divides after every product.
template <typename Word>
std::vector<Word> PowerOfTwoModulo(const std::vector<Word>& M, std::int32_t Power) {
    using TDouble = typename TDoubleWord<Word>::Type;
    constexpr int bits = static_cast<int>(sizeof(Word) * 8);
    const std::size_t n = M.size();
    const std::size_t top = static_cast<std::size_t>(Power / bits);  // 2^Power is word `top`
    std::vector<Word> rest(n);
    if (n == 1) {
        TDouble r = TDouble{1} % M[0];
        for (std::size_t i = 0; i < top; ++i) {
            r = (r << bits) % M[0];
        }
        rest[0] = static_cast<Word>(r);
        return rest;
    }

    // Normalised: D's top bit set, the dividend shifted as much.
    const int shift = std::countl_zero(M[n - 1]);
    std::vector<Word> d(n);
    for (std::size_t i = n; i-- > 0;) {
        d[i] = static_cast<Word>(M[i] << shift);
        if (shift != 0 && i > 0) {
            d[i] |= static_cast<Word>(M[i - 1] >> (bits - shift));
        }
    }
    std::vector<Word> u(top + 2);
    u[top] = static_cast<Word>(Word{1} << shift);

    const TDouble dTop = d[n - 1];
    const TDouble dSecond = d[n - 2];
    const TDouble base = TDouble{1} << bits;
    for (std::size_t k = top + 1 - n; k-- > 0;) {
        Word* window = u.data() + k;  // n + 1 words
        const TDouble numerator = (TDouble{window[n]} << bits) | window[n - 1];
        TDouble estimate = numerator / dTop;
        TDouble remainder = numerator % dTop;
        while (estimate >= base || estimate * dSecond > ((remainder << bits) | window[n - 2])) {
            --estimate;
            remainder += dTop;
            if (remainder >= base) {
                break;
            }
        }
        const auto digit = static_cast<Word>(estimate);
        Word carry = 0;
        Word borrow = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const TDouble product = TDouble{d[i]} * digit + carry;
            carry = static_cast<Word>(product >> bits);
            const auto low = static_cast<Word>(product);
            const auto difference = static_cast<Word>(window[i] - low);
            const Word nextBorrow = (window[i] < low || difference < borrow) ? 1 : 0;
            window[i] = static_cast<Word>(difference - borrow);
            borrow = nextBorrow;
        }
        const TDouble owed = TDouble{carry} + borrow;
        const bool negative = window[n] < owed;
        window[n] = static_cast<Word>(window[n] - owed);
        if (negative) {  // one too many: add D back
            Word addCarry = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const TDouble sum = TDouble{window[i]} + d[i] + addCarry;
                window[i] = static_cast<Word>(sum);
                addCarry = static_cast<Word>(sum >> bits);
            }
            window[n] = static_cast<Word>(window[n] + addCarry);
        }
    }

    // The remainder is the low n words, shifted back.
    for (std::size_t i = 0; i < n; ++i) {
        rest[i] = static_cast<Word>(u[i] >> shift);
        if (shift != 0 && i + 1 < n) {
            rest[i] |= static_cast<Word>(u[i + 1] << (bits - shift));
        }
    }
    return rest;
}

}  // namespace

template <typename Word>
TMontgomery<Word>::TMontgomery(const TBigNum& Modulus) {
    constexpr int bits = static_cast<int>(sizeof(Word) * 8);
    constexpr int limbsPerWord = static_cast<int>(sizeof(Word) * 8) / kLimbBits;
    const std::int32_t words = (Modulus.Count + limbsPerWord - 1) / limbsPerWord;
    Modulus_ = ToWords(Modulus);
    Modulus_.resize(static_cast<std::size_t>(words));

    // Newton's iteration doubles the correct low bits of the inverse; an odd
    // number is its own inverse modulo 8.
    const Word low = Modulus_[0];
    Word inverse = low;
    for (int i = 0; i < 6; ++i) {
        inverse = static_cast<Word>(inverse * static_cast<Word>(2 - low * inverse));
    }
    Inverse_ = static_cast<Word>(0 - inverse);

    RSquared_ = PowerOfTwoModulo(Modulus_, 2 * bits * words);
}

template <typename Word>
std::vector<Word> TMontgomery<Word>::ToWords(const TBigNum& N) const {
    constexpr int limbsPerWord = static_cast<int>(sizeof(Word) * 8) / kLimbBits;
    std::vector<Word> words(
        std::max(Modulus_.size(), static_cast<std::size_t>(N.Count + limbsPerWord - 1) /
                                      static_cast<std::size_t>(limbsPerWord)));
    for (std::int32_t i = 0; i < N.Count; ++i) {
        words[static_cast<std::size_t>(i / limbsPerWord)] |= static_cast<Word>(N.Limbs_[i])
                                                             << (kLimbBits * (i % limbsPerWord));
    }
    return words;
}

template <typename Word>
void TMontgomery<Word>::Multiply(const Word* A, const Word* B, Word* Out, Word* Scratch) const {
    const std::size_t n = Modulus_.size();
    Word* t = Scratch;
    if (A == B) {
        Square(t, A, n);
    } else {
        std::fill(t, t + n, Word{0});
        for (std::size_t i = 0; i < n; ++i) {
            t[i + n] = MultiplyAdd(t + i, A, n, B[i]);
        }
    }
    Reduce(t, Out);
}

template <typename Word>
void TMontgomery<Word>::Reduce(Word* T, Word* Out) const {
    // Word by word from the bottom: add the multiple of M that clears the
    // word, so that T becomes a multiple of R and T / R is its upper half.
    // The carry out of the top word of each step belongs to the next step's
    // top word; the last one is a bit above the upper half.
    const std::size_t n = Modulus_.size();
    const Word* m = Modulus_.data();
    Word extra = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Word q = static_cast<Word>(T[i] * Inverse_);
        const Word carry = MultiplyAdd(T + i, m, n, q);
        const Word top = T[i + n];
        const Word sum = static_cast<Word>(top + carry);
        const Word withExtra = static_cast<Word>(sum + extra);
        extra = (sum < top || withExtra < sum) ? 1 : 0;
        T[i + n] = withExtra;
    }

    // The upper half (with the extra bit) is below 2 M; one subtraction
    // brings it below M.
    const Word* high = T + n;
    bool subtract = extra != 0;
    if (!subtract) {
        subtract = true;  // equal to M also subtracts
        for (std::size_t j = n; j-- > 0;) {
            if (high[j] != m[j]) {
                subtract = high[j] > m[j];
                break;
            }
        }
    }
    if (subtract) {
        Word borrow = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const Word difference = static_cast<Word>(high[j] - m[j]);
            const Word nextBorrow = (high[j] < m[j] || difference < borrow) ? 1 : 0;
            Out[j] = static_cast<Word>(difference - borrow);
            borrow = nextBorrow;
        }
    } else {
        std::copy_n(high, n, Out);
    }
}

template <typename Word>
TBigNum TMontgomery<Word>::PowMod(const TBigNum& Base, const TBigNum& Exponent) const {
    const std::size_t n = Modulus_.size();
    std::vector<Word> scratch(2 * n);
    std::vector<Word> base = ToWords(Base);
    Multiply(base.data(), RSquared_.data(), base.data(), scratch.data());  // base R

    // Left to right from the exponent's top bit: the squares of 1 before it
    // change nothing.
    std::vector<Word> power = base;
    const std::int32_t top = Exponent.Count - 1;
    int bit = 31 - std::countl_zero(Exponent.Limbs_[top]);
    for (std::int32_t limb = top; limb >= 0; --limb) {
        const std::uint32_t bits = Exponent.Limbs_[limb];
        for (--bit; bit >= 0; --bit) {
            Multiply(power.data(), power.data(), power.data(), scratch.data());
            if (((bits >> bit) & 1u) != 0) {
                Multiply(power.data(), base.data(), power.data(), scratch.data());
            }
        }
        bit = kLimbBits;
    }

    // Out of Montgomery form: times 1 / R.
    std::vector<Word> one(n);
    one[0] = 1;
    Multiply(power.data(), one.data(), power.data(), scratch.data());

    constexpr int limbsPerWord = static_cast<int>(sizeof(Word) * 8) / kLimbBits;
    TBigNum result(TBigNum::TSized{}, static_cast<std::int32_t>(n) * limbsPerWord);
    for (std::int32_t i = 0; i < result.Count; ++i) {
        result.Limbs_[i] = static_cast<std::uint32_t>(
            power[static_cast<std::size_t>(i / limbsPerWord)] >> (kLimbBits * (i % limbsPerWord)));
    }
    result.Normalize();
    return result;
}

template class TMontgomery<std::uint32_t>;
#if defined(__SIZEOF_INT128__)
template class TMontgomery<std::uint64_t>;
#endif

}  // namespace qeva
