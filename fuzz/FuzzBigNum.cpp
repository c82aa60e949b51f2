// Big numbers read from arbitrary texts, then divided and raised to a power;
// the results are checked against identities that hold for any operands and
// against the other word width of the exponentiation.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "descriptor/BigNum.h"
#include "descriptor/Montgomery.h"

namespace {

void Check(bool Condition) {
    if (!Condition) {
        std::abort();
    }
}

void CheckNormal(const qeva::TBigNum& N) {
    const std::int32_t count = N.LimbCount();
    Check(N.LimbCapacity() > count && N.LimbCapacity() % 8 == 0);
    Check(count == 0 ? !N.IsNegative() : N.GetLimb(count - 1) != 0);
}

qeva::TBigNum Read(std::string_view Text, bool Hex, bool Negative) {
    qeva::TBigNum n;
    if (Hex) {
        n.SetHex(Text);
    } else {
        n.SetDecimal(Text);
    }
    CheckNormal(n);
    if (Negative) {
        n.Negate();
    }
    return n;
}

}  // namespace

// Input: one flag byte, then three texts separated by '|': a, b, exponent.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size < 1 || Size > 1200) {
        return 0;
    }
    const std::uint8_t flags = Data[0];
    std::string_view rest(reinterpret_cast<const char*>(Data + 1), Size - 1);
    std::string_view parts[3];
    for (auto& part : parts) {
        const std::size_t bar = rest.find('|');
        part = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    const qeva::TBigNum a = Read(parts[0], flags & 1, flags & 4);
    const qeva::TBigNum b = Read(parts[1], flags & 2, flags & 8);
    // Keep the exponent short: the cost grows with its length.
    const qeva::TBigNum exponent = Read(parts[2].substr(0, 8), true, false);

    // a = q b + r with |r| < |b| and r taking a's sign.
    qeva::TBigNum q = a;
    qeva::TBigNum r;
    q.DivMod(b, &r);
    CheckNormal(q);
    CheckNormal(r);
    if (!b.IsZero()) {
        qeva::TBigNum back = q;
        back.Mul(b);
        back.Add(r);
        CheckNormal(back);
        Check(back.Compare(a) == 0);
        Check(r.CompareAbs(b) < 0);
        Check(r.IsZero() || r.IsNegative() == a.IsNegative());
    } else {
        Check(q.Compare(a) == 0);
    }

    // a^e mod |b| lies below |b| and agrees with a reduced base.
    qeva::TBigNum modulus = b;
    if (modulus.IsNegative()) {
        modulus.Negate();
    }
    qeva::TBigNum base = a;
    if (base.IsNegative()) {
        base.Negate();
    }
    qeva::TBigNum power = base;
    power.PowMod(exponent, modulus);
    CheckNormal(power);
    if (!exponent.IsZero() && !modulus.IsZero()) {
        Check(power.Compare(modulus) < 0);
        qeva::TBigNum reduced = base;
        reduced.Mod(modulus);
        reduced.PowMod(exponent, modulus);
        Check(reduced.Compare(power) == 0);
        // An odd modulus takes the Montgomery way; the 32-bit words, which
        // only 32-bit builds use, must give the same.
        if ((modulus.GetLimb(0) & 1u) != 0 && modulus.BitLength() > 1) {
            qeva::TBigNum narrow = base;
            narrow.Mod(modulus);
            narrow = qeva::TMontgomery<std::uint32_t>(modulus).PowMod(narrow, exponent);
            CheckNormal(narrow);
            Check(narrow.Compare(power) == 0);
        }
    }

    // Shifts undo each other.
    qeva::TBigNum shifted = a;
    const std::int32_t bits = flags >> 4;
    shifted.ShiftLeft(bits * 7);
    shifted.ShiftRight(bits * 7);
    Check(shifted.Compare(a) == 0);
    return 0;
}
