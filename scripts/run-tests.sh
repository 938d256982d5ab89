#!/usr/bin/env bash
# Runs every test against a built tree; the services must be up
# (scripts/test.sh starts them through scripts/with-services.sh).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build="${ZEMLOX_BUILD_DIR:-$here/build}"

status=0
ctest --test-dir "$build" --output-on-failure -j "${ZEMLOX_TEST_JOBS:-4}" || status=1

# Page tests (node's test runner): DOM-free modules and browser tests, in
# every folder below tests/pages (the files are listed explicitly so that
# nested folders are found whatever the node version's directory rules).
mapfile -t page_tests < <(find tests/pages -name '*.test.mjs' -not -path '*/node_modules/*' | sort)
if [ "${#page_tests[@]}" -gt 0 ]; then
  node --test --test-concurrency="${ZEMLOX_PAGE_TEST_JOBS:-2}" "${page_tests[@]}" || status=1
fi
exit $status
