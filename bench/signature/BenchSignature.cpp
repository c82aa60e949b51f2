// Time of one signature check with the built-in 4096-bit key, and of the
// exponentiation inside it next to OpenSSL's BN_mod_exp on the same numbers.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "Signer.h"
#include "descriptor/BigNum.h"
#include "descriptor/Signature.h"

namespace {

using namespace qeva;

// SignatureText signs this digest and the checks verify against it; both sides must use the same
// one for a signature to be valid.
const std::string kDigest = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";

struct BnFree {
    void operator()(BIGNUM* N) const { BN_free(N); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
    void operator()(BN_CTX* C) const { BN_CTX_free(C); }
};

// Given a null pointer, BN_dec2bn allocates the number itself; the returned Bn owns and frees it.
Bn FromDecimal(const std::string& Text) {
    BIGNUM* n = nullptr;
    BN_dec2bn(&n, Text.c_str());
    return Bn(n);
}

// A real signature when the build knows the private key; otherwise any
// number below the modulus costs the same to check.
const std::string& SignatureText() {
    // Built on the first call and kept, so loading the key and signing are paid once and later
    // calls only return the text.
    static const std::string text = [] {
        const std::string keyPath = QEVA_SIGNING_PRIVATE_KEY;
        if (!keyPath.empty()) {
            return publish::TPrivateKey::Load(keyPath).SignDigest(kDigest);
        }
        const Bn modulus = FromDecimal(std::string(BuiltInPublicModulus()));
        Bn random(BN_new());
        // Draws from 0 up to, but not including, the modulus.
        BN_rand_range(random.get(), modulus.get());
        char* dec = BN_bn2dec(random.get());
        std::string value(dec);
        // BN_bn2dec allocates the text with OpenSSL's allocator, so it goes back there once
        // copied.
        OPENSSL_free(dec);
        return value;
    }();
    return text;
}

void VerifySignatureCheck(benchmark::State& State) {
    // Fetched before the loop, which keeps the making of the signature out of the timing.
    const std::string& signature = SignatureText();
    bool valid = false;
    for (auto _ : State) {
        valid = VerifySignature(kDigest, signature);
        benchmark::DoNotOptimize(valid);
    }
    // Shows which kind of signature was timed, as a random number is expected to fail the check.
    State.SetLabel(valid ? "valid signature" : "signature not made with the built-in key");
}
BENCHMARK(VerifySignatureCheck)->Unit(benchmark::kMillisecond);

// One PowMod of the check: the signature to the built-in exponent.
struct OurPowMod {
    TBigNum exponent;
    TBigNum modulus;
    TBigNum base;

    // The decimal texts are read here, so that Run times the exponentiation and not the parsing.
    OurPowMod() {
        exponent.SetDecimal(BuiltInPublicExponent());
        modulus.SetDecimal(BuiltInPublicModulus());
        base.SetDecimal(SignatureText());
    }

    void Run() const {
        // PowMod overwrites its operand, so each round works on a fresh copy of the base. The copy
        // is part of the measured time.
        TBigNum result = base;
        result.PowMod(exponent, modulus);
        benchmark::DoNotOptimize(result);
    }
};

void PowModOurs(benchmark::State& State) {
    const OurPowMod powMod;
    for (auto _ : State) {
        powMod.Run();
    }
}
BENCHMARK(PowModOurs)->Unit(benchmark::kMillisecond);

void PowModOpenSsl(benchmark::State& State) {
    const Bn exponent = FromDecimal(std::string(BuiltInPublicExponent()));
    const Bn modulus = FromDecimal(std::string(BuiltInPublicModulus()));
    const Bn base = FromDecimal(SignatureText());
    // One context serves all rounds, so its scratch numbers can be reused instead of being set up
    // each time.
    const std::unique_ptr<BN_CTX, CtxFree> context(BN_CTX_new());
    const Bn result(BN_new());
    for (auto _ : State) {
        BN_mod_exp(result.get(), base.get(), exponent.get(), modulus.get(), context.get());
        benchmark::DoNotOptimize(result.get());
    }
}
BENCHMARK(PowModOpenSsl)->Unit(benchmark::kMillisecond);

// Times the parsing that OurPowMod does in its constructor and so leaves out of PowModOurs.
void ReadModulusDecimal(benchmark::State& State) {
    for (auto _ : State) {
        TBigNum modulus;
        modulus.SetDecimal(BuiltInPublicModulus());
        benchmark::DoNotOptimize(modulus);
    }
}
BENCHMARK(ReadModulusDecimal)->Unit(benchmark::kMillisecond);

// Mean wall and process CPU time of Run over a fixed wall-clock budget, in
// milliseconds. CPU time stays meaningful on a busy machine.
struct TMean {
    double Wall = 0;
    double Cpu = 0;
};

template <typename Run>
TMean MeanMilliseconds(Run Work) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    int rounds = 0;
    // Runs for at least one second and at least three rounds: work of 0.25 s gets about 4 rounds,
    // work of 2 s gets 3 and takes 6 s. The division by rounds below therefore never meets zero.
    while (Clock::now() - start < std::chrono::seconds(1) || rounds < 3) {
        Work();
        ++rounds;
    }
    const double cpu = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    return {std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds,
            cpu / rounds};
}

void PrintRatio() {
    const OurPowMod powMod;
    const Bn e = FromDecimal(std::string(BuiltInPublicExponent()));
    const Bn m = FromDecimal(std::string(BuiltInPublicModulus()));
    const Bn b = FromDecimal(SignatureText());
    const std::unique_ptr<BN_CTX, CtxFree> context(BN_CTX_new());
    const Bn r(BN_new());
    // Taken in turns, so that a change in the machine's load meets both.
    TMean ours{1e300, 1e300};
    TMean theirs{1e300, 1e300};
    for (int turn = 0; turn < 3; ++turn) {
        const TMean o = MeanMilliseconds([&] { powMod.Run(); });
        const TMean t = MeanMilliseconds(
            [&] { BN_mod_exp(r.get(), b.get(), e.get(), m.get(), context.get()); });
        // The lowest mean counts, as other load can only add time: 4.1, 3.8 and 4.0 ms give 3.8.
        // Wall and CPU minimums are taken separately and may come from different turns.
        ours = {std::min(ours.Wall, o.Wall), std::min(ours.Cpu, o.Cpu)};
        theirs = {std::min(theirs.Wall, t.Wall), std::min(theirs.Cpu, t.Cpu)};
    }

    // The signature text already exists, since building powMod asked for it; only the check is
    // timed.
    const TMean check = MeanMilliseconds(
        [&] { benchmark::DoNotOptimize(VerifySignature(kDigest, SignatureText())); });

    std::printf(
        "\nVerifySignature (4096-bit key): %.3f ms per check, cpu %.3f ms (goal: under 5 ms)\n",
        check.Wall, check.Cpu);
    // The ratio is our time over OpenSSL's: 3.0 ms against 2.0 ms prints 1.50.
    std::printf("PowMod: %.3f ms, OpenSSL BN_mod_exp: %.3f ms, ratio %.2f (goal: at most 2)\n",
                ours.Wall, theirs.Wall, ours.Wall / theirs.Wall);
    std::printf("PowMod cpu: %.3f ms, OpenSSL BN_mod_exp cpu: %.3f ms, ratio %.2f\n", ours.Cpu,
                theirs.Cpu, ours.Cpu / theirs.Cpu);
}

}  // namespace

// --ratio: only the closing figures (what scripts/bench-descriptor reads).
int main(int argc, char** argv) {
    // Recognized only as the sole argument; otherwise the registered benchmarks run first and the
    // figures follow.
    if (argc == 2 && std::string(argv[1]) == "--ratio") {
        PrintRatio();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatio();
    return 0;
}
