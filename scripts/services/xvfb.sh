# X server for window and capture tests: depth 24 with Composite, so GTK has
# a 32-bit RGBA visual for transparent windows. -noreset: without it the
# server resets whenever its last client leaves, refusing connections meanwhile.
# setsid: the server runs in a session of its own, as a machine's display
# server does, not among the programs the tests and benchmarks start (the
# scheduler's automatic groups would give it a thread's share among their
# busy loops and encodes, and every window's drawing would wait on it).
start_xvfb() {
  local fifo="$ZEMLOX_TEST_TMP/xvfb.display"
  setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension Composite -nolisten tcp -noreset \
    3>"$fifo" >"$ZEMLOX_TEST_TMP/xvfb.log" 2>&1 &
  local pid=$!
  cleanups+=("kill $pid")
  local i
  for i in $(seq 1 200); do
    if [ -s "$fifo" ]; then break; fi
    sleep 0.05
  done
  export DISPLAY=":$(tr -d '[:space:]' <"$fifo")"
  export GDK_BACKEND=x11
  echo "[services] Xvfb on $DISPLAY"
}
