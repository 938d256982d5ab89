#include "decklink/fill_key.hpp"

#include "common/channel.hpp"
#include "common/stop_signal.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "decklink/states.hpp"
#include "media/capture_output.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace zx::decklink {

namespace {

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

constexpr auto kFrameWait = std::chrono::milliseconds(500);

// What the output thread tells the starting command: nullopt when the card
// opened, else the error text.
using OpenResult = std::optional<std::string>;

struct Worker : FillKeyOutput {
  bool finished = false;  // under the state's mutex: the thread has left the map
};

std::string hex8(std::uint32_t code) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", code);
  return buf;
}

void emit(App& app, json payload) { app.emit("decklink-fill-key-status", payload); }

// Waits at most the stop's bound for a thread to end; one that hangs in the
// card's driver is left to the state's list of ended threads.
void bounded_join(App& app, DeckLinkFillKeyState& st, const std::shared_ptr<FillKeyOutput>& w) {
  if (w->wait_ended(app.clock(), kOutputStopBound)) return;
  log_line("[DeckLink]", "output thread did not end in time; it is joined later");
  std::lock_guard<std::mutex> lock(st.mu);
  st.ended.push_back(w);
}

// receiver2 stays while any output-2 output runs.
void release_receiver2(DeckLinkFillKeyState& st) {
  bool any = false;
  std::function<void()> deactivate;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    for (auto& [i, e] : st.outputs) any = any || e.output == 2;
    deactivate = st.deactivate_receiver2;
  }
  if (!any && deactivate) deactivate();
}

class Scaler {
 public:
  ~Scaler() { reset(); }
  void reset() {
    if (ctx_) sws_freeContext(ctx_);
    ctx_ = nullptr;
  }
  // Scales a BGRA picture of w x h into `dst` (W x H, rows of W * 4 bytes).
  // The scaler follows the picture's size: a new size makes a new one.
  Expected<void> scale(const std::uint8_t* src, int w, int h, std::uint8_t* dst, int W, int H) {
    if (!ctx_ || w != w_ || h != h_) {
      reset();
      ctx_ = sws_getContext(w, h, AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!ctx_) return Unexpected{"SwsCtx::get failed: cannot scale " + std::to_string(w) + "x" + std::to_string(h)};
      w_ = w;
      h_ = h;
    }
    const std::uint8_t* src_planes[4] = {src, nullptr, nullptr, nullptr};
    const int src_strides[4] = {w * 4, 0, 0, 0};
    std::uint8_t* dst_planes[4] = {dst, nullptr, nullptr, nullptr};
    const int dst_strides[4] = {W * 4, 0, 0, 0};
    const int rows = sws_scale(ctx_, src_planes, src_strides, 0, h, dst_planes, dst_strides);
    if (rows <= 0) return Unexpected{"sws.run failed: " + std::to_string(rows)};
    return {};
  }

 private:
  SwsContext* ctx_ = nullptr;
  int w_ = 0, h_ = 0;
};

// The receiver's pictures, handed to an output thread once its card is
// open: the card is opened before any window or capture is touched, so a
// start that fails there changes nothing.
using FeedHandover = BoundedChannel<AlphaLease>;

// The body of an output thread. `fed` gets the lease the thread was handed
// (the thread's entry gives it back at the end).
void run_fill_key_output(const Shim& shim, std::int32_t device_index, std::uint32_t mode, FeedHandover& handover,
                         std::optional<AlphaLease>& fed, const std::atomic<bool>& stop,
                         BoundedChannel<OpenResult>& result) {
  void* handle = shim.fn().open_fill_key_output(device_index, mode);
  if (!handle) {
    result.try_send(OpenResult(kOpenFailedText));
    return;
  }
  result.try_send(OpenResult());
  // Closed without a subscription: the start gave up (time-out, no pictures).
  fed = handover.recv();
  if (!fed) {
    shim.fn().close_output(handle);
    return;
  }
  const std::shared_ptr<AlphaChannel> frames = fed->feed.frames;
  const auto [W, H] = mode_size(mode);
  const std::size_t frame_bytes = static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * 4;
  std::vector<std::uint8_t> buffer(frame_bytes);
  Scaler scaler;
  auto push = [&](const std::uint8_t* pixels) {
    if (!shim.fn().push_frame(handle, pixels, W, H)) log_line("[DeckLink]", "★ decklink_push_frame失敗(1フレームskip)");
  };
  if (stop.load()) {
    log_line("[DeckLink]", "手動停止シグナルを受信");
  } else {
    for (;;) {
      auto f = frames->recv_for(kFrameWait);
      if (f && *f && (*f)->pixels) {
        const AlphaFrame& pic = **f;
        const int w = static_cast<int>(pic.width), h = static_cast<int>(pic.height);
        const std::size_t need = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
        if (w <= 0 || h <= 0 || pic.pixels->size() < need) {
          // Never read past a picture's bytes.
          log_line("[DeckLink]", "★ リサイズ失敗(1フレームskip): picture smaller than its size");
        } else if (w == W && h == H) {
          std::memcpy(buffer.data(), pic.pixels->data(), frame_bytes);
          premultiply(buffer.data(), static_cast<std::size_t>(W) * H);
          push(buffer.data());
        } else if (auto s = scaler.scale(pic.pixels->data(), w, h, buffer.data(), W, H); !s.ok()) {
          log_line("[DeckLink]", "★ リサイズ失敗(1フレームskip): " + s.error());
        } else {
          premultiply(buffer.data(), static_cast<std::size_t>(W) * H);
          push(buffer.data());
        }
      } else if (!f && frames->closed() && frames->size() == 0) {
        log_line("[DeckLink]", "★ 共有アルファキャプチャが終了した(チャンネルclosed) — 出力を終了します");
        break;
      }
      if (stop.load()) {
        log_line("[DeckLink]", "手動停止シグナルを受信");
        break;
      }
    }
  }
  shim.fn().close_output(handle);
}

}  // namespace

const std::vector<DisplayMode>& display_modes() {
  static const std::vector<DisplayMode> modes = {
      {"1080p23.98", fourcc("23ps"), 1920, 1080}, {"1080p24", fourcc("24ps"), 1920, 1080},
      {"1080p25", fourcc("Hp25"), 1920, 1080},    {"1080p29.97", fourcc("Hp29"), 1920, 1080},
      {"1080p50", fourcc("Hp50"), 1920, 1080},    {"1080p59.94", fourcc("Hp59"), 1920, 1080},
      {"720p50", fourcc("hp50"), 1280, 720},      {"720p59.94", fourcc("hp59"), 1280, 720},
  };
  return modes;
}

std::string format_label(std::uint32_t code) {
  for (const auto& m : display_modes()) {
    if (m.code == code) return m.label;
  }
  return "0x" + hex8(code);
}

std::pair<int, int> mode_size(std::uint32_t code) {
  for (const auto& m : display_modes()) {
    if (m.code == code) return {m.width, m.height};
  }
  return {1920, 1080};
}

const std::uint8_t* premultiply_table() {
  static const std::array<std::uint8_t, 65536> table = [] {
    std::array<std::uint8_t, 65536> t{};
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned c = 0; c < 256; ++c) t[a * 256 + c] = static_cast<std::uint8_t>((c * a + 127) / 255);
    }
    return t;
  }();
  return table.data();
}

void premultiply(std::uint8_t* p, std::size_t pixels) {
  const std::uint8_t* t = premultiply_table();
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    const std::uint8_t* row = t + a * 256;
    p[0] = row[p[0]];
    p[1] = row[p[1]];
    p[2] = row[p[2]];
  }
}

Expected<std::vector<RawDevice>> list_devices_impl(Shim* shim) {
  using R = Expected<std::vector<RawDevice>>;
  if (!shim) return R::failure(kNotInstalledText);
  char* raw = shim->fn().list_devices_json();
  if (!raw) return R::failure("decklink_list_devices_json returned null");
  const std::string text = utf8_lossy(raw);
  shim->fn().free_string(raw);
  std::vector<RawDevice> out;
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_array()) throw std::runtime_error("expected an array");
    for (const auto& d : j) {
      RawDevice r;
      r.name = d.at("name").get<std::string>();
      r.supports_external_keying = d.at("supportsExternalKeying").get<bool>();
      r.supports_internal_keying = d.at("supportsInternalKeying").get<bool>();
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    return R::failure(std::string("DeckLink device JSON parse failed: ") + e.what() + " (raw=" + text + ")");
  }
  return out;
}

Expected<std::vector<RawDevice>> list_devices(Shim* shim) {
  auto r = list_devices_impl(shim);
  if (!r) {
    log_line("[DeckLink]", "★ デバイス列挙エラー: " + r.error());
    return r;
  }
  log_line("[DeckLink]", std::to_string(r->size()) + "台のデバイスを検出:");
  for (const auto& d : *r) {
    log_line("[DeckLink]", "  - " + d.name + " (External Keying: " + (d.supports_external_keying ? "true" : "false") +
                               ", Internal Keying: " + (d.supports_internal_keying ? "true" : "false") + ")");
  }
  return r;
}

namespace {

// One device's place in the state (every device's, for a stop of all), as
// the output lifecycle reads and fills it: busy while an output runs there
// or a start waits for its card.
struct DeviceSlot {
  DeckLinkFillKeyState& st;
  std::optional<std::int32_t> device;  // none: every device
  DeckLinkFillKeyState::Entry entry;   // what a start stores (its worker added)
  bool ended_at_once = false;          // the stored worker had ended already

  bool matches(int d) const { return !device || *device == d; }
  std::mutex& mutex() const { return st.mu; }
  SlotFinding finding_locked() const {
    return slot_finding(st.outputs.count(*device) || st.starting.count(*device), false);
  }
  void set_starting_locked(bool on) {
    if (on) {
      st.starting.insert(*device);
    } else {
      st.starting.erase(*device);
    }
  }
  void add_start_locked(StartUnderWay s) { st.under_way.emplace_back(*device, std::move(s)); }
  void remove_start_locked(const StartUnderWay& s) {
    std::erase_if(st.under_way, [&](const auto& u) { return u.second == s; });
  }
  std::vector<StartUnderWay> starts_locked() const {
    std::vector<StartUnderWay> out;
    for (const auto& [d, s] : st.under_way) {
      if (matches(d)) out.push_back(s);
    }
    return out;
  }
  std::shared_ptr<FillKeyOutput> value_locked() const {
    auto it = st.outputs.find(*device);
    return it == st.outputs.end() ? nullptr : it->second.worker;
  }
  std::shared_ptr<Worker> store_locked(const std::shared_ptr<Worker>& worker, const std::shared_ptr<std::atomic<bool>>&,
                                       std::function<void()> give_back) {
    ended_at_once = worker->finished;
    if (ended_at_once) {
      st.ended.push_back(worker);  // its picture source ended at once
    } else {
      entry.worker = worker;
      entry.give_back = std::move(give_back);
      st.outputs[*device] = entry;
    }
    return nullptr;
  }
  // The entries stay: each thread removes its own at its end.
  void take_locked(bool, std::vector<TakenOutput<FillKeyOutput>>& into) {
    for (auto it = st.outputs.begin(); it != st.outputs.end();) {
      if (!matches(it->first)) {
        ++it;
      } else if (!it->second.worker) {  // no thread to remove it
        it = st.outputs.erase(it);
      } else {
        into.push_back({it->second.worker, it->second.give_back});
        ++it;
      }
    }
  }
  void keep_finishing_locked(std::shared_ptr<FillKeyOutput> w) { st.ended.push_back(std::move(w)); }
  std::vector<std::shared_ptr<FillKeyOutput>>& finishing_locked() { return st.ended; }
  bool live() const {
    std::lock_guard<std::mutex> lock(st.mu);
    return !st.outputs.empty() || !st.under_way.empty();
  }
};

}  // namespace

CommandResult start_fill_key_output(App& app, std::int32_t device_index, std::uint32_t display_mode, int output) {
  auto st = app.state<DeckLinkFillKeyState>();
  DeviceSlot slot{*st, device_index, {}};
  prune_finishing(app, slot);
  output = output == 2 ? 2 : 1;
  auto shim = st->shim_or_process();
  if (!shim) return CommandResult::Err(kNotInstalledText);

  auto worker = std::make_shared<Worker>();
  auto result = make_channel<OpenResult>(1);
  auto handover = make_channel<AlphaLease>(1);
  // The answer to a failed start comes once the thread has ended (it sends
  // "stopped" first); nothing else was touched.
  auto give_up = [&] {
    worker->stop->store(true);
    handover->close();
    bounded_join(app, *st, worker);
  };

  CaptureOutputStart<Worker> start;
  // A start under way holds its device: a second start is refused too.
  start.while_running = WhileRunning::Claim;
  start.keeps_display_awake = false;
  start.running_text = kBusyText;
  start.prepare = [&]() -> Expected<LeaseRequest> {
    std::weak_ptr<DeckLinkFillKeyState> weak = st;
    try {
      worker->thread = NamedThread(
          "decklink-fill-key", [&app, shim, device_index, display_mode, output, handover, result, weak,
                                w = std::weak_ptr<Worker>(worker), stop = worker->stop, done = worker->done] {
            std::optional<AlphaLease> fed;
            try {
              run_fill_key_output(*shim, device_index, display_mode, *handover, fed, *stop, *result);
              emit(app, json{{"state", "stopped"}, {"deviceIndex", device_index}});
            } catch (...) {
              log_line("[DeckLink]", "★ Fill/Key出力スレッドがpanicした(device_index=" + std::to_string(device_index) + ")");
              emit(app, json{{"state", "error"}, {"message", "output thread panicked"}, {"deviceIndex", device_index}});
            }
            if (fed) fed->release();
            if (auto s = weak.lock()) {
              bool release = false;
              {
                std::lock_guard<std::mutex> lock(s->mu);
                auto me = w.lock();
                if (me) me->finished = true;
                auto it = s->outputs.find(device_index);
                if (it != s->outputs.end() && me && it->second.worker == me) {
                  // It leaves the map (a stop leaves the entry to it), and is
                  // joined by the next command or the stop waiting for it.
                  s->ended.push_back(it->second.worker);
                  s->outputs.erase(it);
                }
                // Only an output that had its pictures held receiver2.
                if (output == 2 && fed) {
                  release = true;
                  for (auto& [i, e] : s->outputs) release = release && e.output != 2;
                }
              }
              if (release && s->deactivate_receiver2) s->deactivate_receiver2();
            }
            log_line("[DeckLink]", "Fill/Key出力スレッド終了");
            done->stop();
          });
    } catch (const std::system_error& e) {
      return Unexpected{std::string(e.what())};
    }
    auto opened = result->recv_for(st->open_timeout);
    if (!opened || *opened) {
      give_up();
      return Unexpected{opened ? std::string(**opened) : std::string(kOpenTimeoutText)};
    }
    // The card is open: now the receiver's pictures.
    std::function<void()> activate;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      activate = st->activate_receiver2;
    }
    if (output == 2 && activate) activate();
    LeaseRequest request;
    request.receiver = output;
    return request;
  };
  start.abandon = [&] {
    give_up();
    if (output == 2) release_receiver2(*st);
  };
  start.launch = [&](const CaptureOutputLaunch& launch) -> Expected<std::shared_ptr<Worker>> {
    (void)handover->try_send(launch.alpha);
    std::string device_name = "Device #" + std::to_string(device_index);
    if (auto devices = list_devices_impl(shim.get());
        devices && device_index >= 0 && static_cast<std::size_t>(device_index) < devices->size()) {
      device_name = (*devices)[static_cast<std::size_t>(device_index)].name;
    }
    slot.entry = DeckLinkFillKeyState::Entry{device_name, format_label(display_mode), output, nullptr};
    return worker;
  };
  start.started = [&](const std::shared_ptr<Worker>&) {
    // A thread that ended before it took its pictures left them here.
    if (slot.ended_at_once) {
      if (auto left = handover->try_recv()) left->release();
    }
    log_line("[DeckLink]", "Fill/Key出力開始 (device_index=" + std::to_string(device_index) + ", display_mode=0x" +
                               hex8(display_mode) + ", output=" + std::to_string(output) + ")");
    emit(app, json{{"state", "started"},
                   {"deviceIndex", device_index},
                   {"deviceName", slot.entry.device_name},
                   {"formatLabel", slot.entry.format_label},
                   {"output", output}});
  };
  return start_output<Worker>(app, slot, start);
}

CommandResult stop_fill_key_output(App& app, std::optional<std::int32_t> device_index) {
  auto st = app.state<DeckLinkFillKeyState>();
  DeviceSlot slot{*st, device_index, {}};
  if (!stop_output<FillKeyOutput>(app, slot).ended) {
    log_line("[DeckLink]", "output thread did not end in time; it is joined later");
    return CommandResult::Err(kStopStillEndingText);
  }
  return CommandResult::Ok();
}

LiveOutput live_output(App& app) {
  auto every_device = std::make_shared<DeviceSlot>(DeviceSlot{*app.state<DeckLinkFillKeyState>(), std::nullopt, {}});
  App* a = &app;  // the application outlives its outputs list
  // Quitting stops every device's output: the card is left idle, not frozen
  // on the last picture.
  return capture_live_output(app, "DeckLink Output", every_device,
                             [a] { (void)stop_fill_key_output(*a, std::nullopt); }, Clock::duration::zero());
}

json output_status(const DeckLinkFillKeyState& st) {
  std::lock_guard<std::mutex> lock(st.mu);
  json outputs = json::array();
  for (const auto& [index, e] : st.outputs) {  // sorted by device index
    outputs.push_back(
        {{"deviceIndex", index}, {"deviceName", e.device_name}, {"formatLabel", e.format_label}, {"output", e.output}});
  }
  json out;
  out["active"] = !st.outputs.empty();
  out["deviceName"] = st.outputs.empty() ? json(nullptr) : json(st.outputs.begin()->second.device_name);
  out["formatLabel"] = st.outputs.empty() ? json(nullptr) : json(st.outputs.begin()->second.format_label);
  out["outputs"] = outputs;
  return out;
}

}  // namespace zx::decklink
