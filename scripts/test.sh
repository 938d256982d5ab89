#!/usr/bin/env bash
# Installs, builds and runs every test. Starts the services the tests need
# (each scripts/services/*.sh) and stops them afterwards.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install.sh
bash scripts/build.sh
build="${ZEMLOX_BUILD_DIR:-$here/build}"

export ZEMLOX_TEST_TMP="$(mktemp -d /tmp/zemlox-services.XXXXXX)"
cleanups=()
on_exit() {
  local i
  for ((i=${#cleanups[@]}-1; i>=0; i--)); do eval "${cleanups[$i]}" || true; done
  rm -rf "$ZEMLOX_TEST_TMP"
}
trap on_exit EXIT

# Each service file defines start_<name>, which exports what the tests need
# and adds its stop command to `cleanups`.
for f in scripts/services/*.sh; do
  [ -e "$f" ] || continue
  # shellcheck source=/dev/null
  source "$f"
  name="$(basename "$f" .sh)"
  "start_${name//-/_}"
done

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
