#!/usr/bin/env bash
# Builds everything and runs every test: unit and integration tests (also under ASan/UBSan),
# the fuzzer for a bounded time, and the UI's own tests. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

FUZZ_SECONDS="${KX40B_FUZZ_SECONDS:-30}"

echo "== UI dependencies"
bash scripts/ui-deps.sh

echo "== build (default)"
cmake --preset default >/dev/null
cmake --build --preset default

echo "== build (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan

echo "== fuzzer"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
corpus=build/fuzz/corpus
mkdir -p "$corpus"
build/fuzz/kx40b-core/fuzz/kx40b_make_fuzz_corpus "$corpus"
# Any crash, leak or sanitizer report makes libFuzzer exit non-zero.
build/fuzz/kx40b-core/fuzz/kx40b_decode_fuzzer -max_total_time="$FUZZ_SECONDS" \
  -artifact_prefix=build/fuzz/ -print_final_stats=1 "$corpus" 2>build/fuzz/fuzz.log \
  || { tail -50 build/fuzz/fuzz.log; echo "fuzzer found a fault"; exit 1; }
grep -E 'stat::number_of_executed_units' build/fuzz/fuzz.log || true

echo "== UI tests"
(cd apps/factory/ui && npm run --silent test:ci)

echo "== tests (asan)"
ASAN_OPTIONS=detect_leaks=1 ctest --preset asan

echo "== tests (default)"
ctest --preset default
