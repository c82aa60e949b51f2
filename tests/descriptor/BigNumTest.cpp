#include "descriptor/BigNum.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSigning.h"

namespace qeva {
namespace {

TBigNum Dec(std::string_view Text) {
    TBigNum number;
    number.SetDecimal(Text);
    return number;
}

TBigNum Signed(std::string_view Text) {
    const bool negative = !Text.empty() && Text.front() == '-';
    TBigNum number = Dec(negative ? Text.substr(1) : Text);
    if (negative) {
        number.Negate();
    }
    return number;
}

TBigNum Hex(std::string_view Text) {
    TBigNum number;
    number.SetHex(Text);
    return number;
}

// The invariants every operation must leave behind.
void ExpectNormal(const TBigNum& Number, const std::string& Context) {
    const std::int32_t count = Number.LimbCount();
    EXPECT_EQ(Number.LimbCapacity(), (count / 8 + 1) * 8) << Context;
    if (count > 0) {
        EXPECT_NE(Number.GetLimb(count - 1), 0u) << Context;
    } else {
        EXPECT_FALSE(Number.IsNegative()) << Context << ": negative zero";
    }
}

std::string Text(const TBigNum& Number) {
    ExpectNormal(Number, test::DecimalText(Number));
    return test::DecimalText(Number);
}

TEST(BigNum, ReadsDecimalAndHexadecimalTexts) {
    struct Case {
        const char* text;
        bool hex;
        const char* value;
    };
    const Case cases[] = {
        {"", false, "0"},
        {"007", false, "7"},
        {"0", false, "0"},
        {"18446744073709551616", false, "18446744073709551616"},
        // A blank is the digit -16 taken modulo 2^32.
        {" 1", false, "42949672801"},
        // Texts longer than the nine bytes read at a time.
        {"99999999999999999999", false, "99999999999999999999"},
        {"abcdefghijk", false, "545679012339"},
        {"          ", false, "4772185866189448080"},
        {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", false, "22999999999977"},
        {"/:/:/:/:/:", false, "4338350803606568960"},
        {"ff", true, "255"},
        {"FF", true, "255"},
        {"0x1F", true, "31"},
        {"", true, "0"},
        {"xyz", true, "0"},
        {"0000000000000000000000000001", true, "1"},
        {"1 0000 0000", true, "4294967296"},
        {"ffffffffffffffff", true, "18446744073709551615"},
    };
    for (const auto& c : cases) {
        const TBigNum number = c.hex ? Hex(c.text) : Dec(c.text);
        EXPECT_EQ(Text(number), c.value) << '"' << c.text << '"';
    }
    EXPECT_LE(Hex("ffffffffffffffffffffffffffffffffffffffff").LimbCount(), 5);
    EXPECT_EQ(Hex("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709")
                  .Compare(Hex("da39a3ee5e6b4b0d3255bfef95601890afd80709")),
              0);
}

TEST(BigNum, ReadingReplacesTheOldValueAndSign) {
    TBigNum number = Signed("-123456789012345678901234567890");
    number.SetHex("10");
    EXPECT_EQ(Text(number), "16");
    number.Negate();
    number.SetDecimal("5");
    EXPECT_EQ(Text(number), "5");
}

TEST(BigNum, AddsWithCarriesBorrowsAndSigns) {
    struct Case {
        const char* a;
        const char* b;
        const char* sum;
    };
    const Case cases[] = {
        // The carry leaves the second limb although its sum is exactly FFFFFFFF.
        {"18446744073709551615", "18446744073709551615", "36893488147419103230"},
        // The borrow passes through a limb whose subtrahend is FFFFFFFF.
        {"18446744073709551616", "-18446744073709551615", "1"},
        {"-18446744073709551615", "18446744073709551616", "1"},
        {"5", "-5", "0"},
        {"-5", "5", "0"},
        {"-5", "-7", "-12"},
        {"3", "-10", "-7"},
        {"0", "-10", "-10"},
        {"-10", "0", "-10"},
        {"4294967296", "-1", "4294967295"},
        {"340282366920938463463374607431768211456", "-1",
         "340282366920938463463374607431768211455"},
    };
    for (const auto& c : cases) {
        TBigNum sum = Signed(c.a);
        sum.Add(Signed(c.b));
        EXPECT_EQ(Text(sum), c.sum) << c.a << " + " << c.b;
    }

    struct IntCase {
        const char* a;
        std::uint32_t n;
        const char* sum;
    };
    const IntCase intCases[] = {
        {"18446744073709551615", 1, "18446744073709551616"},
        {"0", 4294967295u, "4294967295"},
        {"-5", 3, "-2"},
        {"-3", 5, "2"},
        {"-4294967296", 4294967295u, "-1"},
    };
    for (const auto& c : intCases) {
        TBigNum sum = Signed(c.a);
        sum.AddInt(c.n);
        EXPECT_EQ(Text(sum), c.sum) << c.a << " + " << c.n;
    }

    TBigNum doubled = Hex("FFFFFFFFFFFFFFFF");
    doubled.Add(doubled);
    EXPECT_EQ(doubled.LimbCount(), 3);
    EXPECT_EQ(doubled.GetLimb(0), 0xFFFFFFFEu);
    EXPECT_EQ(doubled.GetLimb(1), 0xFFFFFFFFu);
    EXPECT_EQ(doubled.GetLimb(2), 1u);

    TBigNum zero = Signed("-5");
    zero.Add(Signed("5"));
    EXPECT_EQ(zero.Compare(TBigNum()), 0);
}

TEST(BigNum, MultipliesWithSigns) {
    struct Case {
        const char* a;
        const char* b;
        const char* product;
    };
    const Case cases[] = {
        {"-5", "0", "0"},
        {"0", "-5", "0"},
        {"-3", "7", "-21"},
        {"-3", "-7", "21"},
        {"4294967295", "4294967295", "18446744065119617025"},
        {"18446744073709551615", "18446744073709551615", "340282366920938463426481119284349108225"},
    };
    for (const auto& c : cases) {
        TBigNum product = Signed(c.a);
        product.Mul(Signed(c.b));
        EXPECT_EQ(Text(product), c.product) << c.a << " * " << c.b;
    }

    TBigNum square = Signed("-123456789123456789");
    square.Mul(square);
    EXPECT_EQ(Text(square), "15241578780673678515622620750190521");

    TBigNum scaled = Signed("-4294967295");
    scaled.MulInt(4294967295u);
    EXPECT_EQ(Text(scaled), "-18446744065119617025");
    scaled.MulInt(0);
    EXPECT_EQ(Text(scaled), "0");
}

TEST(BigNum, DividesWithRemainder) {
    struct Case {
        const char* dividend;
        const char* divisor;
        const char* quotient;
        const char* remainder;
    };
    const Case cases[] = {
        {"100000000000000000000", "12884901893", "7761021452", "1511591364"},
        {"1099511627776", "1099511627776", "1", "0"},
        {"1099511627776", "1099511627777", "0", "1099511627776"},
        {"7", "2", "3", "1"},
        {"-7", "2", "-3", "-1"},
        {"7", "-2", "-3", "1"},
        {"-7", "-2", "3", "-1"},
        {"0", "12884901893", "0", "0"},
        {"-1099511627776", "1099511627776", "-1", "0"},
        {"-100000000000000000000", "12884901893", "-7761021452", "-1511591364"},
        // Divisor whose top limb is 1, and one whose top limb is FFFFFFFF
        // with lower limbs set (the estimate's divisor wraps).
        {"340282366920938463463374607431768211455", "4294967297", "79228162495817593524129366015",
         "0"},
        {"340282366920938463463374607431768211455", "18446744073709551615", "18446744073709551617",
         "0"},
        {"340282366920938463463374607431768211456", "18446744073709551614", "18446744073709551618",
         "4"},
        // 2^96, 2^127 - 2^96 and 2^127 by 2^95 + 1: the digit estimated from
        // two limbs is one too large, and D is added back.
        {"79228162514264337593543950336", "39614081257132168796771975169", "1",
         "39614081257132168796771975167"},
        {"170141183381241069217422966122340155392", "39614081257132168796771975169", "4294967293",
         "39614081257132168792477007875"},
        {"170141183460469231731687303715884105728", "39614081257132168796771975169", "4294967295",
         "39614081257132168792477007873"},
    };
    for (const auto& c : cases) {
        TBigNum quotient = Signed(c.dividend);
        const TBigNum divisor = Signed(c.divisor);
        TBigNum remainder = Signed("999");
        quotient.DivMod(divisor, &remainder);
        EXPECT_EQ(Text(quotient), c.quotient) << c.dividend << " / " << c.divisor;
        EXPECT_EQ(Text(remainder), c.remainder) << c.dividend << " % " << c.divisor;
        EXPECT_EQ(Text(divisor), Text(Signed(c.divisor)));

        TBigNum modulo = Signed(c.dividend);
        modulo.Mod(divisor);
        EXPECT_EQ(Text(modulo), c.remainder) << c.dividend << " mod " << c.divisor;
    }
}

TEST(BigNum, DivisionByZeroChangesNothingAndModGivesZero) {
    TBigNum dividend = Dec("123456789012345678901234567890");
    TBigNum remainder = Dec("42");
    dividend.DivMod(TBigNum(), &remainder);
    EXPECT_EQ(Text(dividend), "123456789012345678901234567890");
    EXPECT_EQ(Text(remainder), "42");
    dividend.DivModInt(0, &remainder);
    EXPECT_EQ(Text(dividend), "123456789012345678901234567890");

    dividend.Mod(TBigNum());
    EXPECT_EQ(Text(dividend), "0");

    TBigNum power = Dec("7");
    power.PowMod(Dec("3"), TBigNum());
    EXPECT_EQ(Text(power), "0");
}

TEST(BigNum, RaisesToAPowerModulo) {
    struct Case {
        const char* base;
        const char* exponent;
        const char* modulus;
        const char* result;
    };
    const Case cases[] = {
        {"4", "13", "497", "445"},
        // A modulus whose bit length is not a multiple of 32.
        {"3", "1000", "2305843009213693951", "1236409068333599307"},
        {"123456789", "0", "1000", "1"},
        {"0", "0", "7", "1"},
        {"0", "5", "7", "0"},
        {"5", "1", "3", "2"},
        {"2", "100", "340282366920938463463374607431768211507", "1267650600228229401496703205376"},
    };
    for (const auto& c : cases) {
        TBigNum result = Dec(c.base);
        const TBigNum exponent = Dec(c.exponent);
        const TBigNum modulus = Dec(c.modulus);
        result.PowMod(exponent, modulus);
        EXPECT_EQ(Text(result), c.result) << c.base << "^" << c.exponent << " mod " << c.modulus;
        EXPECT_EQ(Text(exponent), c.exponent);
        EXPECT_EQ(Text(modulus), c.modulus);
    }
}

// Signs and shared operands take the same way through odd and even moduli:
// the magnitude is |base|^|exponent| mod |modulus|, negative only for a
// negative base and an odd exponent.
TEST(BigNum, RaisesSignedAndSharedOperandsToAPower) {
    struct Case {
        const char* base;
        const char* exponent;
        const char* modulus;
        const char* result;
    };
    const Case cases[] = {
        {"-4", "13", "497", "-445"}, {"-4", "2", "497", "16"},
        {"4", "13", "-497", "445"},  {"4", "-13", "497", "445"},
        {"-497", "3", "497", "0"},   {"-3", "3", "10", "-7"},
        {"-3", "2", "10", "9"},      {"-5", "3", "1", "0"},
        {"-5", "0", "1", "1"},       {"-7", "3", "-4294967311", "-343"},
    };
    for (const auto& c : cases) {
        TBigNum result = Signed(c.base);
        result.PowMod(Signed(c.exponent), Signed(c.modulus));
        const std::string context = std::string(c.base) + "^" + c.exponent + " mod " + c.modulus;
        EXPECT_EQ(Text(result), c.result) << context;
    }

    TBigNum power = Dec("5");
    power.PowMod(power, Dec("7"));  // 5^5 mod 7
    EXPECT_EQ(Text(power), "3");
    TBigNum modulus = Dec("1000000000000000000000000000057");
    modulus.PowMod(Dec("3"), modulus);
    EXPECT_EQ(Text(modulus), "0");
}

TEST(BigNum, ComparesAndMeasures) {
    EXPECT_EQ(Signed("-1").Compare(TBigNum()), -1);
    EXPECT_EQ(TBigNum().Compare(TBigNum()), 0);
    EXPECT_EQ(Signed("-2").Compare(Signed("-3")), 1);
    EXPECT_EQ(Signed("2").Compare(Signed("-3")), 1);
    EXPECT_EQ(Dec("4294967296").Compare(Dec("4294967295")), 1);
    EXPECT_EQ(Hex("100000000").CompareAbs(Hex("1"), 1), 0);
    EXPECT_EQ(Hex("200000000").CompareAbs(Hex("1"), 1), 1);
    EXPECT_EQ(Hex("1").CompareAbs(Hex("1"), 1), -1);

    EXPECT_EQ(TBigNum(1).BitLength(), 1);
    EXPECT_EQ(Dec("4294967296").BitLength(), 33);
    EXPECT_EQ(TBigNum().BitLength(), 0);
}

TEST(BigNum, ShiftsAndKeepsCapacityInSteps) {
    TBigNum number(1);
    number.ShiftLeft(300);
    EXPECT_EQ(number.BitLength(), 301);
    EXPECT_EQ(number.LimbCount(), 10);
    ExpectNormal(number, "2^300");
    number.ShiftRight(299);
    EXPECT_EQ(Text(number), "2");
    number.ShiftRight(2);
    EXPECT_EQ(Text(number), "0");

    TBigNum mixed = Hex("123456789ABCDEF0FEDCBA9876543210");
    mixed.ShiftLeft(36);
    EXPECT_EQ(mixed.Compare(Hex("123456789ABCDEF0FEDCBA9876543210000000000")), 0);
    mixed.ShiftRight(40);
    EXPECT_EQ(mixed.Compare(Hex("123456789ABCDEF0FEDCBA987654321")), 0);

    TBigNum negative = Signed("-3");
    negative.ShiftRight(2);
    EXPECT_EQ(Text(negative), "0");

    // Growing and shrinking across the steps of 8 limbs.
    TBigNum grown;
    for (int limbs : {1, 7, 8, 9, 16, 15, 3, 0}) {
        grown.SetSize(limbs);
        EXPECT_EQ(grown.LimbCapacity(), (limbs / 8 + 1) * 8) << limbs;
    }
    grown.SetSize(-3);
    EXPECT_EQ(grown.LimbCount(), 0);
}

TEST(BigNum, CopiesSwapsAndClears) {
    TBigNum a = Signed("-98765432109876543210");
    TBigNum b = a.Clone();
    EXPECT_EQ(a.Compare(b), 0);
    TBigNum c(7);
    c.Swap(b);
    EXPECT_EQ(Text(c), "-98765432109876543210");
    EXPECT_EQ(Text(b), "7");
    b.Assign(c);
    EXPECT_EQ(Text(b), "-98765432109876543210");
    b.Clear();
    EXPECT_EQ(Text(b), "0");
    TBigNum moved = std::move(c);
    EXPECT_EQ(Text(moved), "-98765432109876543210");
    c.AddInt(3);  // a moved-from number is a usable zero
    EXPECT_EQ(Text(c), "3");
}

}  // namespace
}  // namespace qeva
