#!/usr/bin/env bash
# Runs a command (an end-to-end test file) on an X server of its own, so that
# several tests can run at once: each application's windows, focus, pointer
# and single-instance name stay apart from the others'. The X server is made
# as scripts/services/xvfb.sh makes the shared one, and only where that one
# is there (DISPLAY set); without it the command runs as it is (the tests
# that need a display skip). The session bus of the caller is not passed on
# (tests that need one start their own).
#   own-display.sh node --test tests/e2e/shell.test.mjs
set -uo pipefail

if [ -z "${DISPLAY:-}" ] || ! command -v Xvfb >/dev/null; then
  exec "$@"
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zemlox-display.XXXXXX")"
xvfb_pid=""
child=""
finish() {
  if [ -n "$child" ]; then kill "$child" 2>/dev/null; fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap finish EXIT
trap 'exit 143' TERM INT

# In a session of its own, as a machine's display server runs: among the
# test's own processes the scheduler would give it a thread's share against
# every busy program the test starts.
setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension Composite -nolisten tcp -noreset \
  3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
# The server writes its display number once it accepts connections; on a
# busy machine that can take seconds.
for _ in $(seq 1 1200); do
  [ -s "$tmp/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ ! -s "$tmp/display" ]; then
  echo "own-display: the X server did not start: $(cat "$tmp/xvfb.log")" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$tmp/display")"
unset DBUS_SESSION_BUS_ADDRESS

"$@" &
child=$!
wait "$child"
status=$?
child=""
exit "$status"
