// Capture of a 1920x1080 window that an outside client repaints 30 times a
// second (the whole window, then a moving box): CPU per captured picture of
// our capture, beside the `ffmpeg` program's x11grab of the same window at the
// same rate, in the same run.
//
// Ours: the shared capture as the outputs use it (video thread, fan-out, one
// subscriber taking every picture as it comes, the silence tick's audio),
// and the engine alone on one thread with the shared capture's options.
// Under the shared capture's row, the same CPU by thread. Every CPU figure
// (ours by thread, the peer's, the X server's) is time on the CPU to the
// nanosecond: a run costs only tens of milliseconds.
// CPU of this process counted from 1 s after the start. The peer: `ffmpeg -f
// x11grab ... -c:v copy -f null -` (each picture read into memory and handed
// on, nothing written), in steady state: its CPU from its 30th picture to its
// last, so its start-up (about 0.2 s of CPU) is left out. The X server's CPU
// over the same spans is printed beside each (the server writes every
// picture into shared memory for both sides).
//
// Starts its own Xvfb when DISPLAY is unset. Arguments: seconds per run (10),
// then optionally "whole" or "box" for that painting alone (both by default).
#include "bench_support.hpp"
#include "capture_engine/engine.hpp"
#include "common/stop_signal.hpp"
#include "media/capture.hpp"

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <thread>

using namespace std::chrono;
using namespace bench;

namespace {

struct Ours {
  long pictures = 0;
  double wall = 0, cpu = 0, xcpu = 0;
  std::string threads;  // ms per picture of each thread of ours, by name
  double ms() const { return pictures ? 1000.0 * cpu / static_cast<double>(pictures) : -1; }
  double xms() const { return pictures ? 1000.0 * xcpu / static_cast<double>(pictures) : -1; }
};

// The shared capture with one subscriber that takes every picture.
Ours run_shared(const std::shared_ptr<caplet::XcbCaptureEngine>& engine, double seconds, pid_t xserver) {
  Ours o;
  zx::SharedCaptureState state(zx::MediaPlatform{engine, nullptr, nullptr, nullptr});
  zx::CaptureRequest req;
  req.fps = 30;
  req.window_title = "Receiver (capture bench)";
  auto sub = state.subscribe(req);
  if (!sub) return o;
  // The video thread looks for its window after half a second; then one
  // second of pictures before the count starts.
  const auto warm = steady_clock::now() + milliseconds(1500);
  while (steady_clock::now() < warm) (void)sub->video.recv_for(milliseconds(100));
  // The subscriber waits without a deadline, as the peer's consumer (the
  // null muxer) has none: a timed wait arms a timer for every picture. A
  // capture that stalls is ended by the watchdog, which closes the channel.
  zx::StopSignal done;
  std::thread watchdog([&, video = sub->video.channel()] {
    pthread_setname_np(pthread_self(), "bench-watchdog");
    if (!done.wait_for(duration<double>(seconds + 5))) video->close();
  });
  const auto threads0 = thread_cpu();
  const double cpu0 = process_cpu(), x0 = pid_cpu(xserver);
  const auto t0 = steady_clock::now();
  while (duration<double>(steady_clock::now() - t0).count() < seconds) {
    if (!sub->video.recv()) break;
    ++o.pictures;
    while (sub->audio.try_recv()) {
    }
  }
  o.wall = duration<double>(steady_clock::now() - t0).count();
  o.cpu = process_cpu() - cpu0;
  o.xcpu = pid_cpu(xserver) - x0;
  for (const auto& [name, cpu] : thread_cpu()) {
    double before = 0;
    for (const auto& t : threads0) {
      if (t.first == name) before = t.second;
    }
    if (o.pictures > 0 && cpu - before > 0) {
      o.threads += " " + name + " " + fixed(1000.0 * (cpu - before) / static_cast<double>(o.pictures), 3);
    }
  }
  done.stop();
  watchdog.join();
  sub->video = {};
  sub->audio = {};
  state.unsubscribe();
  return o;
}

// The engine alone: one thread asking for the next picture.
Ours run_engine(caplet::XcbCaptureEngine& engine, std::uint32_t id, double seconds, pid_t xserver) {
  Ours o;
  zx::CaptureOptions opt;
  opt.fps = 30;
  opt.source = zx::CaptureSource{zx::CaptureSource::Kind::Window, id, "", id};
  opt.alpha_ignored = true;  // as the shared capture asks: no output reads the alpha
  auto built = engine.build(opt);
  if (!built.capturer || !built.capturer->start_capture().ok()) return o;
  const auto warm = steady_clock::now() + milliseconds(1000);
  while (steady_clock::now() < warm) (void)built.capturer->get_next_frame();
  const double cpu0 = process_cpu(), x0 = pid_cpu(xserver);
  const auto t0 = steady_clock::now();
  while (duration<double>(steady_clock::now() - t0).count() < seconds) {
    if (!built.capturer->get_next_frame()) break;
    ++o.pictures;
  }
  o.wall = duration<double>(steady_clock::now() - t0).count();
  o.cpu = process_cpu() - cpu0;
  o.xcpu = pid_cpu(xserver) - x0;
  built.capturer->stop_capture();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(3.0, std::atof(argv[1])) : 10.0;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  pid_t own_xvfb = -1;
  if (display.empty()) {
    display = start_xvfb(own_xvfb);
    if (display.empty()) {
      std::fprintf(stderr, "no X server: set DISPLAY or install Xvfb\n");
      return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
  }
  const pid_t xserver = own_xvfb > 0 ? own_xvfb : find_xserver(display);
  BenchWindow win;
  if (!win.open("Zemlox-QTV Receiver (capture bench)")) {
    std::fprintf(stderr, "cannot open a 1920x1080 window on %s (needs a 1920x1080x24 screen)\n", display.c_str());
    return 1;
  }
  auto engine = std::make_shared<caplet::XcbCaptureEngine>();
  std::printf("capture of a 1920x1080 window on %s repainted 30 times a second by an outside client, 30 fps, "
              "%.0f s per run; load average %s\n",
              display.c_str(), seconds, load_average().c_str());
  std::printf("peer: ffmpeg -f x11grab -framerate 30 -window_id W -c:v copy -f null -, steady state (its CPU from its "
              "30th picture to its last; start-up left out)\n");
  std::printf("%-14s %-26s %9s %13s %16s\n", "painting", "who", "pictures", "cpu ms/pict", "X server ms/pict");
  std::vector<Paint> paintings{Paint::Whole, Paint::Box};
  if (argc > 2 && std::string(argv[2]) == "whole") paintings = {Paint::Whole};
  if (argc > 2 && std::string(argv[2]) == "box") paintings = {Paint::Box};
  for (Paint how : paintings) {
    win.paint(how);
    const Ours shared = run_shared(engine, seconds, xserver);
    const Ours alone = run_engine(*engine, win.id(), seconds, xserver);
    const std::string log = "/tmp/zx-capture-bench-" + std::to_string(getpid()) + ".log";
    const PeerRun peer = run_peer({"ffmpeg", "-hide_banner", "-nostdin", "-stats_period", "0.1", "-f", "x11grab",
                                   "-draw_mouse", "0", "-framerate", "30", "-window_id", std::to_string(win.id()),
                                   "-i", display, "-t", fixed(seconds + 2, 0), "-c:v", "copy", "-f", "null", "-"},
                                  log, xserver);
    win.stop_painting();
    const double peer_ms = peer.steady_ms_per_frame();
    const double peer_xms = peer.steady_frames ? 1000.0 * peer.steady_xserver_cpu / peer.steady_frames : -1;
    auto row = [&](const char* who, long pictures, double ms, double xms) {
      std::printf("%-14s %-26s %9ld %13.3f %16.3f\n", paint_name(how), who, pictures, ms, xms);
    };
    row("zemlox shared capture", shared.pictures, shared.ms(), shared.xms());
    row("zemlox engine alone", alone.pictures, alone.ms(), alone.xms());
    if (!shared.threads.empty()) std::printf("%-14s   shared capture by thread (ms/pict):%s\n", "", shared.threads.c_str());
    row("ffmpeg x11grab (steady)", peer.steady_frames, peer_ms, peer_xms);
    if (peer.status != 0) std::printf("  ffmpeg exited with %d: %s\n", peer.status, peer.log.substr(0, 300).c_str());
    std::printf("%-14s ratio ours / x11grab: shared capture %.2f, engine alone %.2f (CPU per picture)\n",
                paint_name(how), peer_ms > 0 ? shared.ms() / peer_ms : -1.0, peer_ms > 0 ? alone.ms() / peer_ms : -1.0);
  }
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  std::printf("peak resident memory of this process: %.1f MiB; load average %s\n",
              static_cast<double>(r.ru_maxrss) / 1024.0, load_average().c_str());
  if (own_xvfb > 0) {
    kill(own_xvfb, SIGTERM);
    waitpid(own_xvfb, nullptr, 0);
  }
  return 0;
}
