#!/usr/bin/env bash
# Runs every test against a built tree; the services must be up
# (scripts/test.sh starts them through scripts/with-services.sh).
#
# First the end-to-end tests that load every core with busy loops (ctest's
# label "cores"), one at a time with nothing else of this run beside them:
# they measure what the application keeps under that load. Then three parts
# side by side: ctest's other tests (the GoogleTest suites and the
# end-to-end tests), the page tests (node's test runner, headless Chromium)
# and the fuzz targets (their clang build, then a few seconds each). Most of a test's time is spent waiting (for an application
# to start, a recording to run its length), so the parts and the tests within
# them overlap; how many at once follows the machine's cores and memory:
#   ZEMLOX_TEST_JOBS       ctest's jobs (default: the cores)
#   ZEMLOX_DESKTOPS        end-to-end applications at once (default: one per
#                          two cores and per 1.5 GB of free memory, halved
#                          when the machine is already loaded beyond twice its
#                          cores)
#   ZEMLOX_PAGE_TEST_JOBS  page test files at once (default: one per two
#                          cores, halved as above, at least two)
#   ZEMLOX_FUZZ_SECONDS    seconds per fuzz target (default 5; 0 leaves them out)
#   ZEMLOX_FUZZ_JOBS       the fuzz build's jobs (default: one per two cores)
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build="${ZEMLOX_BUILD_DIR:-$here/build}"

cores="$(nproc 2>/dev/null || echo 2)"
free_mb="$(awk '/^MemAvailable:/ { printf "%d", $2 / 1024 }' /proc/meminfo 2>/dev/null || echo 4096)"
load="$(awk '{ printf "%d", $1 }' /proc/loadavg 2>/dev/null || echo 0)"
max1() { if [ "$1" -lt 1 ]; then echo 1; else echo "$1"; fi; }

jobs="${ZEMLOX_TEST_JOBS:-$cores}"
desktops="${ZEMLOX_DESKTOPS:-}"
if [ -z "$desktops" ]; then
  desktops=$((cores / 2))
  if [ $((free_mb / 1536)) -lt "$desktops" ]; then desktops=$((free_mb / 1536)); fi
  if [ "$load" -gt $((2 * cores)) ]; then desktops=$((desktops / 2)); fi
  desktops="$(max1 "$desktops")"
fi
page_jobs="${ZEMLOX_PAGE_TEST_JOBS:-}"
if [ -z "$page_jobs" ]; then
  page_jobs=$((cores / 2))
  if [ "$load" -gt $((2 * cores)) ]; then page_jobs=$((page_jobs / 2)); fi
  if [ "$page_jobs" -lt 2 ]; then page_jobs=2; fi
fi
fuzz_jobs="${ZEMLOX_FUZZ_JOBS:-$(max1 $((cores / 2)))}"
echo "[tests] $cores cores, ${free_mb} MB free, load $load: ctest -j $jobs with $desktops applications at once, $page_jobs page test files at once, the fuzz build on $fuzz_jobs jobs"

work="$(mktemp -d "${TMPDIR:-/tmp}/zemlox-run-tests.XXXXXX")"
pids=()
on_exit() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap on_exit EXIT

status=0

# The end-to-end tests each take one "desktop" (tests/CMakeLists.txt).
resources="$work/resources.json"
printf '{"version":{"major":1,"minor":0},"local":[{"desktop":[{"id":"0","slots":%d}]}]}\n' "$desktops" >"$resources"
ctest --test-dir "$build" --output-on-failure -L cores --resource-spec-file "$resources" || status=1

# The fuzz targets, built with clang into a folder of their own: a fuzz
# build that rots, or a target that finds a fault, fails the run. At the
# tests' own priority: on a machine other programs keep busy, a build at a
# lower one gets next to nothing and ends the run long after the tests.
fuzz_pid=""
fuzz_log="$build/fuzz.log"
if [ "${ZEMLOX_FUZZ_SECONDS:-5}" != 0 ]; then
  ZEMLOX_FUZZ_JOBS="$fuzz_jobs" bash scripts/fuzz.sh "${ZEMLOX_FUZZ_SECONDS:-5}" >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
  pids+=("$fuzz_pid")
fi

# Page tests (node's test runner): DOM-free modules and browser tests, in
# every folder below tests/pages (the files are listed explicitly so that
# nested folders are found whatever the node version's directory rules).
# Their report is shown after ctest's, whole.
page_pid=""
page_log="$work/pages.log"
mapfile -t page_tests < <(find tests/pages -name '*.test.mjs' -not -path '*/node_modules/*' | sort)
if [ "${#page_tests[@]}" -gt 0 ]; then
  node --test --test-concurrency="$page_jobs" "${page_tests[@]}" >"$page_log" 2>&1 &
  page_pid=$!
  pids+=("$page_pid")
fi

ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE cores --resource-spec-file "$resources" || status=1

if [ -n "$page_pid" ]; then
  wait "$page_pid" || status=1
  echo "[pages] node --test (${#page_tests[@]} files):"
  cat "$page_log"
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
pids=()
exit $status
