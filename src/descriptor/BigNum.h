#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace qeva {

// Signed arbitrary-precision integer, just enough for the signature check.
// Magnitude in base 2^32, least significant limb first. Every operation works
// in place on this number and leaves its operands unchanged.
//
// Invariants after every public operation: the top limb in use is not zero
// (or no limb is in use: zero), zero is never negative, and the capacity is
// the smallest multiple of 8 above the count, so there is always a spare zero
// limb above the top.
class TBigNum {
  public:
    TBigNum();
    explicit TBigNum(std::uint32_t N);
    TBigNum(const TBigNum& Other);
    TBigNum(TBigNum&& Other) noexcept;
    TBigNum& operator=(const TBigNum& Other);
    TBigNum& operator=(TBigNum&& Other) noexcept;
    ~TBigNum();

    TBigNum Clone() const { return *this; }
    void Assign(const TBigNum& Other);
    void Swap(TBigNum& Other) noexcept;
    void Clear();

    // Raw tools: SetSize changes the count of limbs in use (new ones read as
    // zero) without normalising; Normalize restores the normal form.
    void SetSize(std::int32_t N);
    void Normalize();

    bool IsZero() const { return Count == 0; }
    bool IsNegative() const { return Negative; }
    std::int32_t LimbCount() const { return Count; }
    std::int32_t LimbCapacity() const { return Capacity; }
    std::uint32_t GetLimb(std::int32_t I) const;
    std::int32_t BitLength() const;

    // Texts are never rejected: any byte is a decimal digit of value
    // (byte - 48) modulo 2^32, and non-hexadecimal bytes are skipped.
    void SetDecimal(std::string_view Text);
    void SetHex(std::string_view Text);

    // -1, 0 or 1: this magnitude against Other's magnitude times 2^(32 K).
    int CompareAbs(const TBigNum& Other, std::int32_t K = 0) const;
    int Compare(const TBigNum& Other) const;

    void AddAbs(const TBigNum& Other, std::int32_t K = 0);
    // This magnitude must not be smaller than Other's times 2^(32 K).
    void SubAbs(const TBigNum& Other, std::int32_t K = 0);
    void Add(const TBigNum& Other);
    void AddInt(std::uint32_t N);
    void MulInt(std::uint32_t N);
    void Mul(const TBigNum& Other);

    // This number becomes the quotient (truncated towards zero); the
    // remainder takes the dividend's sign. A zero divisor changes nothing.
    void DivModInt(std::uint32_t N, TBigNum* Remainder = nullptr);
    void DivMod(const TBigNum& Divisor, TBigNum* Remainder = nullptr);
    void Mod(const TBigNum& Modulus);
    void PowMod(const TBigNum& Exponent, const TBigNum& Modulus);

    void Negate();
    void ShiftLeft(std::int32_t Bits);
    void ShiftRight(std::int32_t Bits);

  private:
    // Reads and builds limbs directly for the exponentiation of odd moduli.
    template <typename Word>
    friend class TMontgomery;

    struct TSized {};
    // N limbs in use, all zero: a raw start for results, not normalised.
    TBigNum(TSized, std::int32_t N);

    void LongDivide(const TBigNum& Divisor, TBigNum* Remainder);
    // Square and multiply with a long division after every product.
    void PlainPowMod(const TBigNum& Exponent, const TBigNum& Modulus);

    bool Negative = false;
    std::unique_ptr<std::uint32_t[]> Limbs_;
    std::int32_t Capacity = 0;
    std::int32_t Count = 0;
};

}  // namespace qeva
