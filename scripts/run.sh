#!/usr/bin/env bash
# Installs what is missing, builds and starts the application. Without an X
# display (no DISPLAY), a virtual one (Xvfb) is started for it and stopped
# when the application ends.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/install.sh"
bash "$here/scripts/build.sh"
bin="${ZEMLOX_BUILD_DIR:-$here/build}/zemlox"

headless=0
for a in "$@"; do [ "$a" = "--headless" ] && headless=1; done
if [ "$headless" = 0 ] && [ -z "${DISPLAY:-}" ]; then
  t="$(mktemp -d)"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension Composite -nolisten tcp 3>"$t/display" >"$t/xvfb.log" 2>&1 &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$t"' EXIT
  for _ in $(seq 1 200); do [ -s "$t/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(tr -d '[:space:]' <"$t/display")"
  echo "[run] no display: started Xvfb on $DISPLAY"
  "$bin" "$@"
  exit $?
fi
exec "$bin" "$@"
