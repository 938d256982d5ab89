#!/usr/bin/env bash
# Runs a command with the services the tests need (each scripts/services/*.sh)
# started around it, and stops them afterwards; exits with the command's status.
#   bash scripts/with-services.sh ctest --test-dir build -R e2e.capture
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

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
"$@" || status=$?
exit $status
