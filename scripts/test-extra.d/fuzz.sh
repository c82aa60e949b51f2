#!/usr/bin/env bash
# libFuzzer runs (clang, Linux) of the descriptor parse with its canonical
# digest, of the big numbers, of package members taken out against listed
# sizes and digests, and of chunk indexes and the cutter, each for a short
# while. Builds its own tree
# (build/fuzz) with the fuzzer and sanitizer instrumentation. Prints
# "N passed, N failed" with one count per target.
#   QEVA_FUZZ_SECONDS  run time per target (default 30)
#   QEVA_JOBS          build jobs (default 2)
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$ROOT/build/fuzz
SECONDS_EACH=${QEVA_FUZZ_SECONDS:-30}
JOBS=${QEVA_JOBS:-2}
TARGETS=(Descriptor BigNum Package ChunkIndex)
source "$ROOT/scripts/lib/checks.bash"

FLAGS="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DQEVA_BUILD_TESTS=OFF -DQEVA_FUZZ=ON ||
  ! cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]/#/qeva_fuzz_}"; then
  echo "fuzz targets failed to build"
  echo "0 passed, ${#TARGETS[@]} failed"
  exit 1
fi

for target in "${TARGETS[@]}"; do
  # Each area keeps its seeds in tests/data/<area>/fuzz-seeds/<target>.
  seeds=$(ls -d "$ROOT"/tests/data/*/fuzz-seeds/"${target,,}" 2>/dev/null | head -n 1)
  corpus=$BUILD/corpus/$target
  mkdir -p "$corpus"
  echo "== fuzzing $target for ${SECONDS_EACH}s"
  # Findings (crash-*, leak-*, timeout-*) land in the build tree.
  if (cd "$BUILD" && "$BUILD/fuzz/qeva_fuzz_$target" -max_total_time="$SECONDS_EACH" \
      -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$seeds"); then
    echo "== $target: no finding"
    passed=$((passed + 1))
  else
    echo "== $target: FINDING (see the output above and $BUILD)"
    failed=$((failed + 1))
  fi
done
summary
