/*
 * Runs the video side of a capture: it picks a source from the engine's list, builds a capturer
 * for it and pulls frames until the stop is set, the channel closes or the engine ends its stream.
 * Each usable frame gets a timestamp and goes either to the `deliver` callback or into the
 * `video_sender` channel. The stop object cuts the early waits short and stays attached to the
 * capturer while frames are pulled. Target choice and options are separate functions, so they work
 * without a running thread.
 */
#include "media/video.hpp"

#include "common/text.hpp"
#include "core/process_shim.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include <unistd.h>

namespace zx {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Sleeps `d`; true when the capture stopped meanwhile.
bool stopped_during(const std::shared_ptr<VideoStop>& stop, std::chrono::milliseconds d) {
  if (stop) return stop->wait_for(d);
  std::this_thread::sleep_for(d);
  return false;
}

}  // namespace

// Takes the first match in list order, as a case-insensitive substring: "receiver" finds "Main
// Receiver". An `own_pid` of 0 lifts the process filter, and an empty `wanted` matches the first
// window that passes it.
std::optional<CaptureSource> select_capture_target(const std::vector<CaptureSource>& sources,
                                                   const std::string& wanted, std::uint32_t own_pid) {
  const std::string w = lower(wanted);
  for (const auto& s : sources) {
    if (!s.is_window()) continue;
    if (own_pid != 0 && s.pid != own_pid) continue;
    if (lower(s.title).find(w) != std::string::npos) return s;
  }
  return std::nullopt;
}

CaptureOptions shared_capture_options(std::uint32_t fps, bool use_display, const std::optional<CaptureArea>& crop,
                                      std::optional<CaptureSource> source, bool opaque_alpha) {
  CaptureOptions o;
  o.fps = fps;
  o.show_cursor = false;
  o.capture_audio = false;
  o.transparent = false;
  o.alpha_ignored = !opaque_alpha;
  o.output_format = CaptureOutputFormat::Bgra;
  o.output_resolution = CaptureResolution::P1920;
  o.source = std::move(source);
  // A crop passed without `use_display` is ignored.
  if (use_display) o.crop = crop ? *crop : CaptureArea{0, 0, 1920, 1080};
  return o;
}

void video_capture_thread_main(VideoThreadInputs in) {
  // However the thread ends, the video source closes, which ends the video
  // fan-out and every subscriber's video receiver.
  struct CloseSource {
    // Declared before the capturer, so it is destroyed after it: receivers see the close only once
    // the capturer is gone.
    ChannelPtr<CapturedFrame> ch;
    ~CloseSource() {
      if (ch) ch->close();
    }
  } close_source{in.video_sender};

  set_thread_priority_user_interactive();
  if (in.window_title && stopped_during(in.stop, std::chrono::milliseconds(500))) return;
  if (!in.engine) return;

  const std::vector<CaptureSource> sources = in.engine->get_all_targets();
  for (const auto& s : sources) {
    log_line("", std::string(s.is_display() ? "  Display" : "  Window") + " id=" + std::to_string(s.id) +
                     " title=" + s.title);
  }

  std::optional<CaptureSource> source;
  if (in.use_display) {
    for (const auto& s : sources) {
      if (s.is_display() && s.id == in.display_id) {
        source = s;
        break;
      }
    }
  }
  // Also the fallback when the requested display is not in the list.
  if (!source && in.window_title) {
    source = select_capture_target(sources, *in.window_title, static_cast<std::uint32_t>(::getpid()));
  }

  const CaptureOptions options = shared_capture_options(in.fps, in.use_display, in.crop, source, in.opaque_alpha);
  std::unique_ptr<Capturer> capturer;
  // An exception counts as a failed try, like a null capturer. The pauses follow tries 1 and 2
  // only, so they add at most about 2 s.
  for (int attempt = 1; attempt <= 3 && !capturer; ++attempt) {
    try {
      auto built = in.engine->build(options);
      capturer = std::move(built.capturer);
    } catch (...) {
      capturer.reset();
    }
    if (!capturer && attempt < 3 && stopped_during(in.stop, std::chrono::seconds(1))) return;
  }
  if (!capturer) return;
  if (in.stop && !in.stop->attach(capturer.get())) return;
  // Declared after `capturer`, so it detaches before the capturer is destroyed and the stop object
  // keeps no dangling pointer.
  struct Detach {
    VideoStop* s;
    ~Detach() {
      if (s) s->detach();
    }
  } detach{in.stop.get()};
  if (!capturer->start_capture().ok()) return;

  while (!(in.stop && in.stop->stopped())) {
    std::optional<EngineFrame> frame = capturer->get_next_frame();
    if (!frame) {
      // The engine ended the stream by itself (the window went away):
      // every subscriber's video ends with it.
      if (!(in.stop && in.stop->stopped())) log_line("", "Screen capture error occurred.");
      break;
    }
    if (in.before_stamp) in.before_stamp();
    // Stamped before the frame is examined, so `before_stamp` also runs for frames skipped below.
    // A clock at 5000000 with an offset of 200000 gives `pts_us` 5200000.
    const std::int64_t ts = in.clock ? in.clock->now_us() : 0;
    const std::uint64_t offset = in.video_pts_offset ? in.video_pts_offset->load(std::memory_order_relaxed) : 0;
    if (frame->kind != EngineFrame::Kind::Bgra || frame->empty_picture()) continue;

    CapturedFrame out;
    out.pixels = std::move(frame->data);
    out.pts_us = ts + static_cast<std::int64_t>(offset);
    out.width = frame->width;
    out.height = frame->height;
    if (in.deliver) {
      // The channel carries no frames on this path, but closing it still ends the loop.
      if (in.video_sender->closed()) break;
      in.deliver(std::move(out));
      continue;
    }
    const SendResult r = in.video_sender->try_send(std::move(out));
    if (r == SendResult::Closed) break;
    // The frame is not sent again; the loop moves on to the next one.
    if (r == SendResult::Full) std::this_thread::yield();
  }

  Capturer* c = capturer.get();
  safe_call([c] { c->stop_capture(); });
}

// A null engine gives an empty array, not a JSON null.
nlohmann::ordered_json collect_capture_targets(CaptureEngine* engine) {
  auto out = nlohmann::ordered_json::array();
  if (!engine) return out;
  for (const auto& s : engine->get_all_targets()) {
    nlohmann::ordered_json t;
    t["kind"] = s.is_display() ? "display" : "window";
    t["id"] = s.id;
    t["title"] = s.title;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zx
