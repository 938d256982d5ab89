#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer (and the
# address and undefined-behaviour sanitizers) from the project's own
# libraries, into a build folder of its own, and runs each on its corpus:
# first every seed once, then mutations for the given time. Fails when the
# build fails or a target finds a fault (its input is kept in the build
# folder, fuzz-<name>/).
#   scripts/fuzz.sh [seconds-per-target]   (default 30)
# ZEMLOX_FUZZ_TARGETS="biff8 ods" limits the run to those targets;
# ZEMLOX_FUZZ_DIR changes the build folder (default build-fuzz);
# ZEMLOX_FUZZ_JOBS the build's parallel jobs (default 4); for long runs,
# ZEMLOX_FUZZ_OPT=-O1 builds the fuzzed libraries optimised.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-30}"
if ! command -v clang++ >/dev/null; then
  echo "[fuzz] clang++ is missing (scripts/install.sh installs it)" >&2
  exit 1
fi
out="${ZEMLOX_FUZZ_DIR:-$here/build-fuzz}"

echo "[fuzz] building into $out"
# The layers the targets only stand on are built without optimising; the
# instrumented ones choose their own flags (tests/fuzz/CMakeLists.txt).
CC=clang CXX=clang++ cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 -DZEMLOX_FUZZ=ON -DZEMLOX_FUZZ_OPT="${ZEMLOX_FUZZ_OPT:--O0}" >/dev/null
ninja -C "$out" -j "${ZEMLOX_FUZZ_JOBS:-4}" fuzz_targets

mapfile -t names <"$out/fuzz_targets.txt"
status=0
for name in "${names[@]}"; do
  [[ -z "$name" ]] && continue
  if [[ -n "${ZEMLOX_FUZZ_TARGETS:-}" && " $ZEMLOX_FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  # The seeds stay as they are in the tree; what the run adds goes to a
  # folder of the build.
  work="$out/fuzz-$name"
  mkdir -p "$work/corpus"
  echo "[fuzz] $name: ${secs}s from its corpus"
  if ! (cd "$work" && "$out/tests/fuzz/${name}_fuzz" -max_total_time="$secs" -max_len=8192 -print_final_stats=0 \
          "$work/corpus" "$here/tests/fuzz/corpus/$name" >"$work/log" 2>&1); then
    echo "[fuzz] $name FAILED; its log ($work/log) ends:" >&2
    tail -n 60 "$work/log" >&2
    status=1
  else
    grep -E '^Done [0-9]+ runs' "$work/log" | tail -n 1 | sed "s/^/[fuzz] $name: /" || true
  fi
done
exit $status
