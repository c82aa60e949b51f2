#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "descriptor/BigNum.h"

namespace qeva {

// The widest word whose double-width product the compiler offers: 64 bits
// with 128-bit products (x86-64, AArch64), 32 bits otherwise (32-bit x86).
#if defined(__SIZEOF_INT128__)
using TMontgomeryWord = std::uint64_t;
#else
using TMontgomeryWord = std::uint32_t;
#endif

// Modular exponentiation by Montgomery multiplication: products are reduced
// by one pass of word multiples instead of a long division, which makes the
// signature check several times cheaper. Both word widths are built, so that
// the tests check the 32-bit path on 64-bit machines too.
template <typename Word>
class TMontgomery {
  public:
    // Modulus: odd and above 1 (its sign is not looked at).
    explicit TMontgomery(const TBigNum& Modulus);

    // Base to the power of Exponent modulo the modulus, non-negative. The
    // magnitudes count: Base's must be below the modulus, Exponent's not zero.
    TBigNum PowMod(const TBigNum& Base, const TBigNum& Exponent) const;

  private:
    // Out = A B / R modulo the modulus, R = 2^(word bits x words); A and B
    // below the modulus, and so is Out. Out may be A or B; Scratch holds
    // twice the modulus' words.
    void Multiply(const Word* A, const Word* B, Word* Out, Word* Scratch) const;
    // Out = T / R modulo the modulus for T (twice the modulus' words, changed
    // on the way) below the modulus times R.
    void Reduce(Word* T, Word* Out) const;

    std::vector<Word> ToWords(const TBigNum& N) const;

    std::vector<Word> Modulus_;
    std::vector<Word> RSquared_;  // R^2 modulo the modulus: into Montgomery form
    Word Inverse_ = 0;            // -1 / modulus modulo 2^(word bits)
};

extern template class TMontgomery<std::uint32_t>;
#if defined(__SIZEOF_INT128__)
extern template class TMontgomery<std::uint64_t>;
#endif

}  // namespace qeva
