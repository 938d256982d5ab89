#!/usr/bin/env bash
# Runs every test against a built tree; the services must be up
# (scripts/test.sh starts them through scripts/with-services.sh).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build="${ZEMLOX_BUILD_DIR:-$here/build}"

status=0

# The fuzz targets, built with clang into a folder of their own and run a few
# seconds each on their corpus, beside the tests below (at a lower priority,
# on two build jobs): a fuzz build that rots, or a target that finds a fault,
# fails the run. ZEMLOX_FUZZ_SECONDS=0 leaves them out.
fuzz_pid=""
fuzz_log="$build/fuzz.log"
if [ "${ZEMLOX_FUZZ_SECONDS:-5}" != 0 ]; then
  ZEMLOX_FUZZ_JOBS="${ZEMLOX_FUZZ_JOBS:-2}" nice -n 10 bash scripts/fuzz.sh "${ZEMLOX_FUZZ_SECONDS:-5}" >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
fi

ctest --test-dir "$build" --output-on-failure -j "${ZEMLOX_TEST_JOBS:-4}" || status=1

# Page tests (node's test runner): DOM-free modules and browser tests, in
# every folder below tests/pages (the files are listed explicitly so that
# nested folders are found whatever the node version's directory rules).
mapfile -t page_tests < <(find tests/pages -name '*.test.mjs' -not -path '*/node_modules/*' | sort)
if [ "${#page_tests[@]}" -gt 0 ]; then
  node --test --test-concurrency="${ZEMLOX_PAGE_TEST_JOBS:-2}" "${page_tests[@]}" || status=1
fi
if [ -n "$fuzz_pid" ]; then
  if wait "$fuzz_pid"; then
    grep '^\[fuzz\]' "$fuzz_log" || true
  else
    echo "[fuzz] the fuzz build or a fuzz target failed:"
    tail -n 80 "$fuzz_log"
    status=1
  fi
fi
exit $status
