// Capture of a 1920x1080 window that an outside client repaints 30 times a
// second (the whole window, then a moving box): CPU per captured picture of
// our capture, beside the `ffmpeg` program's x11grab of the same window at the
// same rate, in the same run.
//
// The window is a transparent one on the screen's RGBA visual (depth 32),
// redirected by the Composite extension, as the receiver is; `--depth=24`
// measures an opaque window drawn straight to the screen instead.
//
// Ours: the shared capture as the outputs use it (video thread, fan-out, one
// subscriber taking every picture as it comes and letting it go, as the
// peer's null muxer does; the silence tick's audio);
// the same with a subscriber that holds its last 12 pictures, as an encoder
// that is catching up holds those waiting for it (from the start: its
// steady state is counted, and the X server's CPU over the warm-up, where
// the memory for the held pictures is made, is printed apart); and the
// engine alone on one thread with the shared capture's options.
// Under the shared capture's row, the same CPU by thread. Every CPU figure
// (ours by thread, the peer's, the X server's) is time on the CPU to the
// nanosecond: a run costs only tens of milliseconds.
// CPU of this process counted from 1 s after the start. The peer: `ffmpeg -f
// x11grab ... -c:v copy -f null -` (each picture read into memory and handed
// on, nothing written), in steady state: its CPU from its 30th picture to its
// last, so its start-up (about 0.2 s of CPU) is left out. The X server's CPU
// over the same spans is printed beside each: the server reads or copies
// every picture for both sides, so the ratio counts it (process + X server
// per picture); the process-only ratio follows it.
// The X server also draws the painter's pictures (and, for the transparent
// window, puts each one on the screen) whoever captures: a span of each turn
// with the painter and no capture measures that on its own, and its rate
// over each side's span is taken out of that side's X server figure, so that
// the ratio compares what each side's capture costs. The raw figure is
// printed beside it. Ours is counted per fresh
// picture: a picture handed out again unchanged (the same pixels) is left out
// of the count, its cost kept in. The peer reads every picture anew, and
// each of its pictures counts.
//
// Run it pinned (`taskset -c 0,1`): the painter then runs on the other cores,
// and neither side counts it (the X server's share of its drawing is the
// same for both).
//
// Each side is measured in turns (3 by default, `--turns=N`), the sides
// taking turns (the shared capture, the painter alone and the peer next to
// each other, in the opposite order every other turn), and its figures are
// over all its turns; a line for each turn gives both sides' figures in it.
//
// Starts its own Xvfb when DISPLAY is unset. Arguments: seconds per turn (5),
// optionally "whole" or "box" for that painting alone (both by default),
// `--turns=N`, and `--depth=24` for the opaque window.
#include "bench_support.hpp"
#include "capture_engine/engine.hpp"
#include "common/stop_signal.hpp"
#include "media/capture.hpp"

#include <pthread.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

using namespace std::chrono;
using namespace bench;

namespace {

steady_clock::duration seconds_of(double s) { return duration_cast<steady_clock::duration>(duration<double>(s)); }

// CPU seconds of one side and of the X server, over its pictures; `xown`:
// the X server's with the painter's own share taken out.
struct PerPicture {
  long pictures = 0;
  double cpu = 0, xcpu = 0, xown = 0;
  double per(double sec) const { return pictures ? 1000.0 * sec / static_cast<double>(pictures) : -1; }
  double ms() const { return per(cpu); }
  double xms() const { return per(xcpu); }
  double xown_ms() const { return per(xown); }
  double both_ms() const { return per(cpu + xown); }
};

// The X server's CPU a second while the painter draws and nobody captures.
struct PainterCost {
  double wall = 0, xcpu = 0;
  double rate() const { return wall > 0 ? xcpu / wall : 0; }
};

PainterCost run_painter_alone(double seconds, pid_t xserver) {
  PainterCost p;
  // What the side before left the server to do is done first.
  std::this_thread::sleep_for(milliseconds(500));
  const double x0 = pid_cpu(xserver);
  const auto t0 = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds));
  p.wall = duration<double>(steady_clock::now() - t0).count();
  p.xcpu = pid_cpu(xserver) - x0;
  return p;
}

struct Ours : PerPicture {
  double wall = 0;
  double warm_x = 0;  // the X server's CPU over the warm-up before the count
  int runs = 0;
  std::vector<std::pair<std::string, double>> threads;  // CPU seconds of each thread of ours, by name

  // The painter's share over this span taken out at `painter` (CPU
  // seconds a second).
  Ours& net_of(double painter) {
    xown = std::max(0.0, xcpu - painter * wall);
    return *this;
  }

  void add(const Ours& o) {
    pictures += o.pictures;
    wall += o.wall;
    cpu += o.cpu;
    xcpu += o.xcpu;
    xown += o.xown;
    warm_x += o.warm_x;
    runs += o.runs;
    for (const auto& [name, sec] : o.threads) {
      auto it = std::find_if(threads.begin(), threads.end(), [&](const auto& t) { return t.first == name; });
      if (it == threads.end()) {
        threads.emplace_back(name, sec);
      } else {
        it->second += sec;
      }
    }
  }

  std::string threads_ms() const {
    std::string out;
    for (const auto& [name, sec] : threads) {
      if (pictures > 0 && sec > 0) out += " " + name + " " + fixed(1000.0 * sec / static_cast<double>(pictures), 3);
    }
    return out;
  }
};

// The peer's steady state, over its turns.
struct Peer : PerPicture {
  int failed = 0;
  std::string log;

  Peer& add(const PeerRun& r, double painter) {
    pictures += r.steady_frames;
    cpu += r.steady_cpu;
    xcpu += r.steady_xserver_cpu;
    xown += std::max(0.0, r.steady_xserver_cpu - painter * r.steady_wall);
    if (r.status != 0) {
      ++failed;
      log = r.log.substr(0, 300);
    }
    return *this;
  }
};

// Tells a fresh picture from one handed out again (the same pixels, held by
// the capture meanwhile) without keeping either: like the peer's consumer,
// ours lets each picture go once taken, so that its memory goes back to the
// capture. The weak reference keeps the last picture's owner known (never
// another picture's) after the picture itself is gone.
class FreshCount {
 public:
  bool fresh(const zx::Pixels& p) {
    const bool again = !seen_.owner_before(p) && !p.owner_before(seen_);
    seen_ = p;
    return !again;
  }

 private:
  std::weak_ptr<const zx::PixelBuffer> seen_;
};

// The shared capture with one subscriber that takes every picture and keeps
// the last `hold` of them.
Ours run_shared(const std::shared_ptr<caplet::XcbCaptureEngine>& engine, double seconds, pid_t xserver,
                std::size_t hold = 0) {
  Ours o;
  zx::SharedCaptureState state(zx::MediaPlatform{engine, nullptr, nullptr, nullptr});
  zx::CaptureRequest req;
  req.fps = 30;
  req.window_title = "Receiver (capture bench)";
  auto sub = state.subscribe(req);
  if (!sub) return o;
  // The video thread looks for its window after half a second; then one
  // second of pictures before the count starts. A holder holds from the
  // start, as an encoder that lags does for as long as it lags: the memory
  // for the pictures it holds is made once, and the count is of its steady
  // state (the peer's start-up is left out alike). What the start cost the
  // X server is printed apart.
  // The holder's warm-up lasts until it has held its pictures for a
  // second (the memory for them is first written by the server while it
  // fills, which on a busy machine takes a while), within 10 s.
  std::deque<zx::CapturedFramePtr> held;
  const double warm_x0 = pid_cpu(xserver);
  const auto start = steady_clock::now();
  auto warm = start + milliseconds(1500);
  bool full = false;
  while (steady_clock::now() < warm) {
    auto pic = sub->video.recv_for(milliseconds(100));
    if (hold && pic && *pic) {
      held.push_back(std::move(*pic));
      if (held.size() > hold) held.pop_front();
      if (!full && held.size() == hold) {
        full = true;
        warm = std::min(std::max(warm, steady_clock::now() + seconds_of(1.0)), start + seconds_of(10.0));
      }
    }
    if (hold && !full) warm = std::max(warm, std::min(steady_clock::now() + milliseconds(100), start + seconds_of(10.0)));
  }
  o.warm_x = pid_cpu(xserver) - warm_x0;
  o.runs = 1;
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
  FreshCount count;
  while (duration<double>(steady_clock::now() - t0).count() < seconds) {
    auto pic = sub->video.recv();
    if (!pic) break;
    if (count.fresh((*pic)->pixels)) ++o.pictures;
    if (hold) {
      held.push_back(std::move(*pic));
      if (held.size() > hold) held.pop_front();
    }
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
    if (cpu - before > 0) o.threads.emplace_back(name, cpu - before);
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
  FreshCount count;
  while (duration<double>(steady_clock::now() - t0).count() < seconds) {
    auto f = built.capturer->get_next_frame();
    if (!f) break;
    if (count.fresh(f->data)) ++o.pictures;
  }
  o.wall = duration<double>(steady_clock::now() - t0).count();
  o.cpu = process_cpu() - cpu0;
  o.xcpu = pid_cpu(xserver) - x0;
  built.capturer->stop_capture();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0;
  int turns = 3;
  int depth = 32;
  std::vector<Paint> paintings{Paint::Whole, Paint::Box};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "whole") {
      paintings = {Paint::Whole};
    } else if (a == "box") {
      paintings = {Paint::Box};
    } else if (a.rfind("--turns=", 0) == 0) {
      turns = std::max(1, std::atoi(a.c_str() + 8));
    } else if (a.rfind("--depth=", 0) == 0) {
      depth = std::atoi(a.c_str() + 8) == 24 ? 24 : 32;
    } else {
      seconds = std::max(3.0, std::atof(a.c_str()));
    }
  }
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
  if (!win.open("Zemlox-QTV Receiver (capture bench)", depth)) {
    std::fprintf(stderr, "cannot open a 1920x1080 window of depth %d on %s (needs a 1920x1080x24 screen%s)\n", depth,
                 display.c_str(), depth == 32 ? " with Composite" : "");
    return 1;
  }
  if (xserver <= 0) std::printf("the X server's process was not found: its column reads 0\n");
  auto engine = std::make_shared<caplet::XcbCaptureEngine>();
  std::printf("capture of a 1920x1080 %s window on %s repainted 30 times a second by an outside client, 30 fps, "
              "%d turns of %.0f s for each side, taken in turn; load average %s\n",
              depth == 32 ? "transparent (depth 32, redirected)" : "opaque (depth 24)", display.c_str(), turns,
              seconds, load_average().c_str());
  std::printf("peer: ffmpeg -f x11grab -framerate 30 -window_id W -c:v copy -f null -, steady state (its CPU from its "
              "30th picture to its last; start-up left out)\n");
  std::printf("X server: its CPU over each side's span, raw and with the painter's share taken out (the X server's "
              "CPU a second while the painter draws and nobody captures, measured in every turn, times the span); "
              "both = process + X server without the painter\n");
  for (Paint how : paintings) {
    win.paint(how);
    // Load on the shared machine comes and goes over seconds: the sides
    // take turns so that it meets each alike.
    Ours shared, alone, holding;
    Peer peer;
    PainterCost painter;
    // The shared capture, the painter alone and the peer, whose ratio is
    // the headline, run next to each other, and every other turn in the
    // opposite order: a machine that slows or speeds up over the turn meets
    // them alike. Each side's span has the painter's rate of its own turn
    // taken out.
    const std::string log = "/tmp/zx-capture-bench-" + std::to_string(getpid()) + ".log";
    auto run_the_peer = [&] {
      return run_peer({"ffmpeg", "-hide_banner", "-nostdin", "-stats_period", "0.1", "-f", "x11grab", "-draw_mouse",
                       "0", "-framerate", "30", "-window_id", std::to_string(win.id()), "-i", display, "-t",
                       fixed(seconds + 2, 0), "-c:v", "copy", "-f", "null", "-"},
                      log, xserver);
    };
    std::printf("%-14s turn  ours both ms/pict (process + X server) / x11grab both ms/pict = ratio; painter's X "
                "server ms a second\n",
                paint_name(how));
    for (int turn = 0; turn < turns; ++turn) {
      Ours s, e, h;
      PeerRun pr;
      PainterCost pc;
      if (turn % 2 == 0) {
        s = run_shared(engine, seconds, xserver);
        pc = run_painter_alone(seconds, xserver);
        pr = run_the_peer();
        h = run_shared(engine, seconds, xserver, 12);
        e = run_engine(*engine, win.id(), seconds, xserver);
      } else {
        e = run_engine(*engine, win.id(), seconds, xserver);
        h = run_shared(engine, seconds, xserver, 12);
        pr = run_the_peer();
        pc = run_painter_alone(seconds, xserver);
        s = run_shared(engine, seconds, xserver);
      }
      painter.wall += pc.wall;
      painter.xcpu += pc.xcpu;
      const double rate = pc.rate();
      shared.add(s.net_of(rate));
      alone.add(e.net_of(rate));
      holding.add(h.net_of(rate));
      Peer p;
      p.add(pr, rate);
      peer.add(pr, rate);
      std::printf("%-14s %4d  ours %.3f / x11grab %.3f = %.2f; 12 held %.3f; engine alone %.3f; painter %.1f\n", "",
                  turn + 1, s.both_ms(), p.both_ms(), p.both_ms() > 0 ? s.both_ms() / p.both_ms() : -1.0,
                  h.both_ms(), e.both_ms(), 1000.0 * rate);
      std::fflush(stdout);
    }
    win.stop_painting();
    std::printf("%-14s %-26s %9s %13s %16s %18s %14s\n", "painting", "who", "fresh", "cpu ms/pict", "X server ms/pict",
                "X without painter", "both ms/pict");
    auto row = [&](const char* who, const PerPicture& o) {
      std::printf("%-14s %-26s %9ld %13.3f %16.3f %18.3f %14.3f\n", paint_name(how), who, o.pictures, o.ms(), o.xms(),
                  o.xown_ms(), o.both_ms());
    };
    row("zemlox shared capture", shared);
    row("zemlox engine alone", alone);
    row("zemlox shared, 12 held", holding);
    const std::string threads = shared.threads_ms();
    if (!threads.empty()) std::printf("%-14s   shared capture by thread (ms/pict):%s\n", "", threads.c_str());
    row("ffmpeg x11grab (steady)", peer);
    if (peer.failed) std::printf("  ffmpeg failed %d times: %s\n", peer.failed, peer.log.c_str());
    std::printf("%-14s painter alone: the X server's CPU %.1f ms a second (%.3f ms a picture period)\n", "",
                1000.0 * painter.rate(), 1000.0 * painter.rate() / 30.0);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : -1.0; };
    std::printf("%-14s ratio ours / x11grab, process + X server without the painter: shared capture %.2f, engine "
                "alone %.2f, shared with 12 held %.2f (CPU per picture)\n",
                paint_name(how), ratio(shared.both_ms(), peer.both_ms()), ratio(alone.both_ms(), peer.both_ms()),
                ratio(holding.both_ms(), peer.both_ms()));
    std::printf("%-14s ratio ours / x11grab, process + X server with the painter: shared capture %.2f, engine alone "
                "%.2f\n",
                "", ratio(shared.ms() + shared.xms(), peer.ms() + peer.xms()),
                ratio(alone.ms() + alone.xms(), peer.ms() + peer.xms()));
    std::printf("%-14s ratio ours / x11grab, process alone: shared capture %.2f, engine alone %.2f\n", "",
                ratio(shared.ms(), peer.ms()), ratio(alone.ms(), peer.ms()));
    std::printf("%-14s X server without the painter, 12 held / shared capture: %.2f\n", "",
                ratio(holding.xown_ms(), shared.xown_ms()));
    std::printf("%-14s X server over the 1.5 s warm-up (the capture's start; with 12 held, also their memory made and "
                "first written), painter included: shared capture %.0f ms, 12 held %.0f ms a run\n",
                "", shared.runs ? 1000.0 * shared.warm_x / shared.runs : -1.0,
                holding.runs ? 1000.0 * holding.warm_x / holding.runs : -1.0);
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
