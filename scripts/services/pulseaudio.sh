# A private PulseAudio daemon: a null sink, a pipe source the tests write
# samples into (the default source), and a sine source. In a session of its
# own, as a desktop's sound server runs (see xvfb.sh).
start_pulseaudio() {
  local t="$ZEMLOX_TEST_TMP/pulse"
  mkdir -p "$t/home" "$t/rt" "$t/state"
  cat >"$t/test.pa" <<PA
load-module module-null-sink sink_name=testsink rate=48000 channels=2
load-module module-pipe-source source_name=testpipe file=$t/pipe.fifo format=s16le rate=48000 channels=2
load-module module-sine-source source_name=testsine rate=48000 frequency=440
load-module module-native-protocol-unix auth-anonymous=1
set-default-source testpipe
PA
  export PULSE_RUNTIME_PATH="$t/rt" PULSE_STATE_PATH="$t/state" PULSE_SERVER="unix:$t/rt/native"
  export ZEMLOX_TEST_PULSE_PIPE="$t/pipe.fifo"
  HOME="$t/home" setsid pulseaudio --daemonize=no --exit-idle-time=-1 -n -F "$t/test.pa" --log-target=stderr \
    --realtime=no --high-priority=no --use-pid-file=no --disable-shm=yes >"$t/pulse.log" 2>&1 &
  local pid=$!
  cleanups+=("kill $pid")
  local i
  for i in $(seq 1 200); do
    if pactl info >/dev/null 2>&1; then break; fi
    sleep 0.05
  done
  echo "[services] PulseAudio at $PULSE_SERVER"
}
