#include "descriptor/BigNum.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "descriptor/Montgomery.h"

namespace qeva {

namespace {

// The smallest multiple of 8 above N: there is always a spare limb above the
// top, which several algorithms write a zero or a carry into.
std::int32_t CapacityFor(std::int32_t N) {
    return (N / 8 + 1) * 8;
}

// Window (n + 1 limbs) minus D (n limbs) times Digit. True when the true
// difference is negative; the window then holds it plus 2^(32 (n + 1)).
bool SubtractMultiple(std::uint32_t* Window, const std::uint32_t* D, std::int32_t N,
                      std::uint32_t Digit) {
    std::uint64_t carry = 0;   // high half of the running product
    std::uint32_t borrow = 0;  // of the subtraction
    for (std::int32_t i = 0; i < N; ++i) {
        const std::uint64_t product = std::uint64_t{D[i]} * Digit + carry;
        carry = product >> 32;
        const std::uint64_t difference =
            std::uint64_t{Window[i]} - static_cast<std::uint32_t>(product) - borrow;
        Window[i] = static_cast<std::uint32_t>(difference);
        borrow = static_cast<std::uint32_t>(difference >> 63);
    }
    const std::uint64_t owed = carry + borrow;
    const bool negative = Window[N] < owed;
    Window[N] = static_cast<std::uint32_t>(Window[N] - owed);
    return negative;
}

// Window (n + 1 limbs) plus D (n limbs), modulo 2^(32 (n + 1)): undoes one
// subtraction too many.
void AddBack(std::uint32_t* Window, const std::uint32_t* D, std::int32_t N) {
    std::uint64_t carry = 0;
    for (std::int32_t i = 0; i < N; ++i) {
        const std::uint64_t sum = std::uint64_t{Window[i]} + D[i] + carry;
        Window[i] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
    }
    Window[N] = static_cast<std::uint32_t>(Window[N] + carry);
}

}  // namespace

TBigNum::TBigNum() {
    SetSize(0);
}

TBigNum::TBigNum(std::uint32_t N) : TBigNum() {
    SetSize(1);
    Limbs_[0] = N;
    Normalize();
}

// Sized from the start: one allocation instead of a default one replaced
// at once.
TBigNum::TBigNum(TSized, std::int32_t N)
    : Limbs_(
          std::make_unique<std::uint32_t[]>(static_cast<std::size_t>(CapacityFor(std::max(N, 0))))),
      Capacity(CapacityFor(std::max(N, 0))),
      Count(std::max(N, 0)) {}

TBigNum::TBigNum(const TBigNum& Other) : TBigNum(TSized{}, Other.Count) {
    std::copy_n(Other.Limbs_.get(), Other.Count, Limbs_.get());
    Negative = Other.Negative;
}

// A moved-from number is zero without limbs; its next operation allocates.
TBigNum::TBigNum(TBigNum&& Other) noexcept
    : Negative(Other.Negative),
      Limbs_(std::move(Other.Limbs_)),
      Capacity(Other.Capacity),
      Count(Other.Count) {
    Other.Negative = false;
    Other.Capacity = 0;
    Other.Count = 0;
}

TBigNum& TBigNum::operator=(const TBigNum& Other) {
    Assign(Other);
    return *this;
}

TBigNum& TBigNum::operator=(TBigNum&& Other) noexcept {
    Swap(Other);
    return *this;
}

TBigNum::~TBigNum() = default;

void TBigNum::Assign(const TBigNum& Other) {
    if (&Other == this) {
        return;
    }
    SetSize(Other.Count);
    std::copy_n(Other.Limbs_.get(), Other.Count, Limbs_.get());
    Negative = Other.Negative;
}

void TBigNum::Swap(TBigNum& Other) noexcept {
    std::swap(Negative, Other.Negative);
    std::swap(Limbs_, Other.Limbs_);
    std::swap(Capacity, Other.Capacity);
    std::swap(Count, Other.Count);
}

void TBigNum::Clear() {
    SetSize(0);
    Negative = false;
}

void TBigNum::SetSize(std::int32_t N) {
    N = std::max(N, 0);
    const std::int32_t wanted = CapacityFor(N);
    const std::int32_t kept = Limbs_ ? std::min(Count, N) : 0;
    if (wanted != Capacity || !Limbs_) {
        auto fresh = std::make_unique<std::uint32_t[]>(static_cast<std::size_t>(wanted));
        std::copy_n(Limbs_.get(), kept, fresh.get());
        Limbs_ = std::move(fresh);
        Capacity = wanted;
    } else if (N < Count) {
        // Limbs above the count are always zero, so growing exposes zeros.
        std::fill(Limbs_.get() + N, Limbs_.get() + Count, 0u);
    }
    Count = N;
}

void TBigNum::Normalize() {
    std::int32_t n = Count;
    while (n > 0 && Limbs_[n - 1] == 0) {
        --n;
    }
    if (n != Count) {
        SetSize(n);
    }
    if (Count == 0) {
        Negative = false;
    }
}

std::uint32_t TBigNum::GetLimb(std::int32_t I) const {
    return I >= 0 && I < Count ? Limbs_[I] : 0;
}

std::int32_t TBigNum::BitLength() const {
    if (Count == 0) {
        return 0;
    }
    return 32 * Count - std::countl_zero(Limbs_[Count - 1]);
}

void TBigNum::SetDecimal(std::string_view Text) {
    Clear();
    // Nine bytes a round: the value times 10^9 plus the nine bytes' own
    // value, the same as nine rounds of times 10 plus one byte. Each byte is
    // worth (byte - 48) modulo 2^32, so the nine bytes stay below 2^59.
    constexpr std::size_t kRound = 9;
    for (std::size_t start = 0; start < Text.size(); start += kRound) {
        const std::size_t end = std::min(Text.size(), start + kRound);
        std::uint64_t chunk = 0;
        std::uint32_t scale = 1;
        for (std::size_t i = start; i < end; ++i) {
            chunk = chunk * 10 +
                    (static_cast<std::uint32_t>(static_cast<unsigned char>(Text[i])) - 48u);
            scale *= 10;
        }
        MulInt(scale);
        const std::int32_t old = Count;
        SetSize(std::max(old, 2) + 1);
        for (std::int32_t i = 0; chunk != 0; ++i) {
            const std::uint64_t sum = std::uint64_t{Limbs_[i]} + (chunk & 0xFFFFFFFFu);
            Limbs_[i] = static_cast<std::uint32_t>(sum);
            chunk = (chunk >> 32) + (sum >> 32);
        }
        Normalize();
    }
}

void TBigNum::SetHex(std::string_view Text) {
    Clear();
    SetSize(static_cast<std::int32_t>(((Text.size() + 1) / 2 + 3) / 4));
    std::size_t digits = 0;
    for (std::size_t i = Text.size(); i-- > 0;) {
        unsigned char c = static_cast<unsigned char>(Text[i]);
        if (c >= 'a' && c <= 'z') {
            c = static_cast<unsigned char>(c - 'a' + 'A');
        }
        std::uint32_t value = 0;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
            continue;
        }
        Limbs_[digits / 8] |= value << (4 * (digits % 8));
        ++digits;
    }
    SetSize(static_cast<std::int32_t>((digits + 7) / 8));
    Normalize();
}

int TBigNum::CompareAbs(const TBigNum& Other, std::int32_t K) const {
    const std::int64_t otherTop = std::int64_t{Other.Count} + K;
    if (otherTop < Count) {
        return 1;
    }
    if (otherTop > Count) {
        return -1;
    }
    for (std::int32_t i = Count - 1; i >= K; --i) {
        const std::uint32_t a = Limbs_[i];
        const std::uint32_t b = Other.Limbs_[i - K];
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    return 0;
}

int TBigNum::Compare(const TBigNum& Other) const {
    if (Negative != Other.Negative) {
        return Negative ? -1 : 1;
    }
    const int magnitude = CompareAbs(Other);
    return Negative ? -magnitude : magnitude;
}

void TBigNum::AddAbs(const TBigNum& Other, std::int32_t K) {
    if (&Other == this) {
        const TBigNum copy(Other);
        AddAbs(copy, K);
        return;
    }
    if (IsZero()) {
        SetSize(Other.Count + K);
        std::copy_n(Other.Limbs_.get(), Other.Count, Limbs_.get() + K);
        Negative = Other.Negative;
        Normalize();
        return;
    }
    if (Other.IsZero()) {
        return;
    }
    const std::int32_t e = std::max(Count, Other.Count + K);
    SetSize(e + 1);
    std::uint64_t carry = 0;
    std::int32_t i = K;
    for (; i < K + Other.Count; ++i) {
        const std::uint64_t sum = std::uint64_t{Limbs_[i]} + Other.Limbs_[i - K] + carry;
        Limbs_[i] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
    }
    for (; i < e && carry != 0; ++i) {
        const std::uint64_t sum = std::uint64_t{Limbs_[i]} + carry;
        Limbs_[i] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
    }
    Limbs_[e] += static_cast<std::uint32_t>(carry);
    Normalize();
}

void TBigNum::SubAbs(const TBigNum& Other, std::int32_t K) {
    if (&Other == this) {
        const TBigNum copy(Other);
        SubAbs(copy, K);
        return;
    }
    if (IsZero()) {
        AddAbs(Other, K);
        Negate();
        return;
    }
    if (Other.IsZero()) {
        return;
    }
    if (Count < Other.Count + K) {
        SetSize(Other.Count + K);
    }
    std::uint32_t borrow = 0;
    std::int32_t i = K;
    for (; i < K + Other.Count; ++i) {
        const std::uint64_t difference = std::uint64_t{Limbs_[i]} - Other.Limbs_[i - K] - borrow;
        Limbs_[i] = static_cast<std::uint32_t>(difference);
        borrow = static_cast<std::uint32_t>(difference >> 63);
    }
    for (; i < Count && borrow != 0; ++i) {
        borrow = Limbs_[i] == 0 ? 1 : 0;
        --Limbs_[i];
    }
    Normalize();
}

void TBigNum::Add(const TBigNum& Other) {
    if (Negative == Other.Negative) {
        AddAbs(Other, 0);
        return;
    }
    const int magnitude = CompareAbs(Other);
    if (magnitude > 0) {
        SubAbs(Other, 0);
    } else if (magnitude < 0) {
        TBigNum larger(Other);
        Swap(larger);
        SubAbs(larger, 0);
    } else {
        Clear();
    }
}

void TBigNum::AddInt(std::uint32_t N) {
    if (Negative) {
        const TBigNum other(N);
        Add(other);
        return;
    }
    // The common case (SetDecimal) without a temporary number: the sum of
    // two non-negative numbers, carried upwards.
    const std::int32_t old = Count;
    SetSize(old + 1);
    std::uint64_t carry = N;
    for (std::int32_t i = 0; i <= old && carry != 0; ++i) {
        const std::uint64_t sum = std::uint64_t{Limbs_[i]} + carry;
        Limbs_[i] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
    }
    Normalize();
}

void TBigNum::MulInt(std::uint32_t N) {
    const std::int32_t old = Count;
    SetSize(old + 1);
    std::uint64_t carry = 0;
    for (std::int32_t i = 0; i < old; ++i) {
        const std::uint64_t product = std::uint64_t{Limbs_[i]} * N + carry;
        Limbs_[i] = static_cast<std::uint32_t>(product);
        carry = product >> 32;
    }
    Limbs_[old] = static_cast<std::uint32_t>(carry);
    Normalize();
}

void TBigNum::Mul(const TBigNum& Other) {
    // Other may be this number: the product goes to a temporary first.
    TBigNum result(TSized{}, Count + Other.Count);
    const std::uint32_t* a = Limbs_.get();
    std::uint32_t* r = result.Limbs_.get();
    for (std::int32_t j = 0; j < Other.Count; ++j) {
        const std::uint64_t b = Other.Limbs_[j];
        std::uint64_t carry = 0;
        for (std::int32_t i = 0; i < Count; ++i) {
            const std::uint64_t t = a[i] * b + r[i + j] + carry;
            r[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        r[Count + j] = static_cast<std::uint32_t>(carry);
    }
    result.Negative = Negative != Other.Negative;
    Swap(result);
    Normalize();
}

void TBigNum::DivModInt(std::uint32_t N, TBigNum* Remainder) {
    if (N == 0) {
        return;
    }
    const bool wasNegative = Negative;
    TBigNum quotient(TSized{}, Count);
    std::uint64_t rest = 0;
    for (std::int32_t i = Count - 1; i >= 0; --i) {
        const std::uint64_t value = (rest << 32) | Limbs_[i];
        quotient.Limbs_[i] = static_cast<std::uint32_t>(value / N);
        rest = value % N;
    }
    quotient.Normalize();
    Swap(quotient);
    if (Remainder != nullptr) {
        Remainder->Clear();
        Remainder->SetSize(1);
        Remainder->Limbs_[0] = static_cast<std::uint32_t>(rest);
        Remainder->Negative = wasNegative;
        Remainder->Normalize();
    }
}

void TBigNum::DivMod(const TBigNum& Divisor, TBigNum* Remainder) {
    if (Divisor.IsZero()) {
        return;
    }
    if (&Divisor == this || &Divisor == Remainder) {
        const TBigNum copy(Divisor);
        DivMod(copy, Remainder);
        return;
    }
    if (Remainder == this) {
        // Only the remainder can be kept.
        TBigNum rest;
        DivMod(Divisor, &rest);
        Swap(rest);
        return;
    }
    if (IsZero()) {
        if (Remainder != nullptr) {
            Remainder->Clear();
        }
        return;
    }
    const bool quotientNegative = Negative != Divisor.Negative;
    if (Divisor.Count == 1) {
        DivModInt(Divisor.Limbs_[0], Remainder);
        Negative = quotientNegative && !IsZero();
        return;
    }
    const int magnitude = CompareAbs(Divisor);
    if (magnitude < 0) {
        if (Remainder != nullptr) {
            Remainder->Assign(*this);
        }
        Clear();
        return;
    }
    if (magnitude == 0) {
        if (Remainder != nullptr) {
            Remainder->Clear();
        }
        SetSize(1);
        Limbs_[0] = 1;
        Negative = quotientNegative;
        Normalize();
        return;
    }
    LongDivide(Divisor, Remainder);
}

// Long division in base 2^32 with digit estimates from two limbs (Knuth's
// algorithm D): a digit is almost always right at once.
void TBigNum::LongDivide(const TBigNum& Divisor, TBigNum* Remainder) {
    const bool dividendNegative = Negative;
    const bool quotientNegative = Negative != Divisor.Negative;
    const std::int32_t m = Count;

    TBigNum quotient(TSized{}, m - Divisor.Count + 1);

    // Shift so that the divisor's top limb has its highest bit set.
    const std::int32_t shift = (32 - Divisor.BitLength() % 32) % 32;
    TBigNum d(Divisor);
    d.Negative = false;
    d.ShiftLeft(shift);
    TBigNum r(*this);
    r.Negative = false;
    r.ShiftLeft(shift);

    const std::int32_t n = d.Count;  // at least 2: one-limb divisors divide directly
    const std::uint32_t* dl = d.Limbs_.get();
    const std::uint64_t top = dl[n - 1];
    const std::uint64_t second = dl[n - 2];

    // The running remainder stays below D times 2^(32 (k + 1)), so each step
    // only touches the window of n + 1 limbs from k. It is left unnormalised
    // until the end, which spares a reallocation whenever it shrinks.
    r.SetSize(m + 1);
    std::uint32_t* rl = r.Limbs_.get();
    for (std::int32_t k = m - n; k >= 0; --k) {
        std::uint32_t* window = rl + k;
        // The digit from the top two limbs of the window and of D, checked
        // against the next limb: at most one too large, and rarely that.
        const std::uint64_t numerator = (std::uint64_t{window[n]} << 32) | window[n - 1];
        std::uint64_t estimate = numerator / top;
        std::uint64_t rest = numerator % top;
        while (estimate > 0xFFFFFFFFu || estimate * second > ((rest << 32) | window[n - 2])) {
            --estimate;
            rest += top;
            if (rest > 0xFFFFFFFFu) {
                break;
            }
        }
        auto digit = static_cast<std::uint32_t>(estimate);
        if (digit != 0 && SubtractMultiple(window, dl, n, digit)) {
            AddBack(window, dl, n);
            --digit;
        }
        quotient.Limbs_[k] = digit;
    }

    r.Normalize();
    r.ShiftRight(shift);
    r.Negative = dividendNegative && !r.IsZero();
    if (Remainder != nullptr) {
        Remainder->Swap(r);
    }
    quotient.Negative = quotientNegative;
    quotient.Normalize();
    Swap(quotient);
}

void TBigNum::Mod(const TBigNum& Modulus) {
    TBigNum rest;
    DivMod(Modulus, &rest);
    Swap(rest);
}

void TBigNum::PowMod(const TBigNum& Exponent, const TBigNum& Modulus) {
    // Montgomery multiplication needs an odd modulus; an even one (or 1, or
    // a zero exponent, which gives 1 unreduced) takes the plain way. Either
    // way the magnitude is |base|^|exponent| mod |modulus|, negative for a
    // negative base and an odd exponent.
    const bool oddAboveOne =
        Modulus.Count > 0 && (Modulus.Limbs_[0] & 1u) != 0 && Modulus.BitLength() > 1;
    if (Exponent.IsZero() || !oddAboveOne) {
        PlainPowMod(Exponent, Modulus);
        return;
    }
    const bool negative = Negative && (Exponent.Limbs_[0] & 1u) != 0;
    TBigNum base(*this);
    base.Negative = false;
    if (base.CompareAbs(Modulus) >= 0) {
        TBigNum modulus(Modulus);
        modulus.Negative = false;
        base.Mod(modulus);
    }
    TBigNum result = TMontgomery<TMontgomeryWord>(Modulus).PowMod(base, Exponent);
    result.Negative = negative && !result.IsZero();
    Swap(result);
}

void TBigNum::PlainPowMod(const TBigNum& Exponent, const TBigNum& Modulus) {
    // This number, the exponent and the modulus are only read until the end.
    TBigNum result(1u);
    for (std::int32_t limb = Exponent.Count - 1; limb >= 0; --limb) {
        const std::uint32_t bits = Exponent.Limbs_[limb];
        for (int bit = 31; bit >= 0; --bit) {
            result.Mul(result);
            result.Mod(Modulus);
            if (((bits >> bit) & 1u) != 0) {
                result.Mul(*this);
                result.Mod(Modulus);
            }
        }
    }
    Swap(result);
}

void TBigNum::Negate() {
    if (!IsZero()) {
        Negative = !Negative;
    }
}

void TBigNum::ShiftLeft(std::int32_t Bits) {
    if (Bits <= 0 || IsZero()) {
        return;
    }
    const std::int32_t whole = Bits / 32;
    const std::int32_t rest = Bits % 32;
    const std::int32_t old = Count;
    SetSize(old + whole + 1);
    for (std::int32_t i = old - 1; i >= 0; --i) {
        Limbs_[i + whole] = Limbs_[i];
    }
    std::fill(Limbs_.get(), Limbs_.get() + whole, 0u);
    if (rest != 0) {
        for (std::int32_t i = Count - 1; i >= 1; --i) {
            Limbs_[i] = (Limbs_[i] << rest) | (Limbs_[i - 1] >> (32 - rest));
        }
        Limbs_[0] <<= rest;
    }
    Normalize();
}

void TBigNum::ShiftRight(std::int32_t Bits) {
    if (Bits <= 0 || IsZero()) {
        return;
    }
    const std::int32_t whole = Bits / 32;
    const std::int32_t rest = Bits % 32;
    if (whole >= Count) {
        Clear();
        return;
    }
    for (std::int32_t i = 0; i < Count - whole; ++i) {
        Limbs_[i] = Limbs_[i + whole];
    }
    SetSize(Count - whole);
    if (rest != 0) {
        for (std::int32_t i = 0; i < Count; ++i) {
            const std::uint32_t next = Limbs_[i + 1];  // the spare limb above the top is zero
            Limbs_[i] = (Limbs_[i] >> rest) | (next << (32 - rest));
        }
    }
    Normalize();
}

}  // namespace qeva
