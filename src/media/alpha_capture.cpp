#include "media/alpha_capture.hpp"

#include "common/buffer_pool.hpp"
#include "common/stop_signal.hpp"
#include "common/text.hpp"
#include "core/process_shim.hpp"
#include "media/platform.hpp"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zx {

// ---------------------------------------------------------------- backdrop users

void BackdropUsers::acquire(ReceiverBackdrop* backdrop) {
  std::lock_guard<std::mutex> lock(mu_);
  ++users_;
  if (backdrop) backdrop->set_transparent(true);
}

void BackdropUsers::release(ReceiverBackdrop* backdrop) {
  std::lock_guard<std::mutex> lock(mu_);
  if (users_ > 0) --users_;
  if (users_ == 0 && backdrop) backdrop->set_transparent(false);
}

int BackdropUsers::users() const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_;
}

// ---------------------------------------------------------------- one running capture

class AlphaCapture {
 public:
  struct Subscriber {
    std::shared_ptr<AlphaChannel> channel;
    std::uint64_t id = 0;
  };

  // Tells the thread to stop; a thread blocked waiting for the engine's next
  // picture is woken by stopping the engine's capture.
  void request_stop() {
    stop.stop();
    std::lock_guard<std::mutex> lock(cap_mu);
    if (active) active->stop_capture();
  }

  StopSignal stop;
  // Raised once the thread films, or when it ends (AlphaSubscription::filming).
  std::shared_ptr<StopSignal> filming = std::make_shared<StopSignal>();
  std::mutex list_mu;
  std::vector<Subscriber> subscribers;  // under list_mu
  std::mutex cap_mu;
  Capturer* active = nullptr;  // under cap_mu: the capture the thread is waiting on
  std::atomic<bool> finished{false};
  NamedThread thread;
};

namespace alpha_capture {
namespace {

void say(const std::string& line) { log_line("[AlphaCapture]", line); }

struct ThreadInputs {
  int output = 1;
  std::shared_ptr<CaptureEngine> engine;
  std::shared_ptr<ReceiverBackdrop> backdrop;
  std::shared_ptr<BackdropUsers> users;
  int lookups = 25;
  std::chrono::milliseconds pause{300};
};

// Idle picture buffers a capture keeps for reuse (as many as one
// subscriber's channel holds).
constexpr std::size_t kKeptPictures = AlphaCaptureInstance::kChannelCapacity;

void fan_out(AlphaCapture& cap, const AlphaFramePtr& frame) {
  std::lock_guard<std::mutex> lock(cap.list_mu);
  // A full channel misses this picture; a closed one stays listed until its
  // subscriber unsubscribes.
  for (auto& s : cap.subscribers) s.channel->try_send(frame);
}

void thread_main(AlphaCapture& cap, const ThreadInputs& in) {
  // Raised as the shared capture's thread is: it only waits and copies, and
  // on a busy machine the encoders it feeds (the overlay recorder's frame
  // threads, at normal priority) would otherwise starve it of its turn, and
  // the recording would repeat pictures it never received.
  set_thread_priority_user_interactive();
  say("キャプチャスレッド (macOS ScreenCaptureKit window capture) 起動 output=" + std::to_string(in.output));
  const auto start = std::chrono::steady_clock::now();
  if (!in.engine) {
    say("★ Receiverウィンドウが見つからない — キャプチャスレッドを中断");
    return;
  }

  std::optional<CaptureSource> window;
  for (int attempt = 1; attempt <= in.lookups; ++attempt) {
    window = find_receiver_window(in.engine->get_all_targets(), in.output, static_cast<std::int64_t>(::getpid()));
    if (window) break;
    if (attempt == in.lookups) {
      say("★ Receiverウィンドウが見つからない — キャプチャスレッドを中断");
      return;
    }
    if (cap.stop.wait_for(in.pause)) return;
  }
  if (!window) return;

  std::optional<CaptureArea> crop;
  if (in.output != 2 && in.backdrop) {
    double w = 0, h = 0;
    const double inset = in.backdrop->top_inset(&w, &h);
    if (inset > 0 && w > 0 && h > 0) crop = CaptureArea{0, inset, w, h};
  }

  CaptureOptions options;
  options.fps = 30;
  options.show_cursor = false;
  options.capture_audio = false;
  options.transparent = true;
  options.straight_alpha = true;  // an engine that can spares the pass below
  options.output_format = CaptureOutputFormat::Bgra;
  options.output_resolution = CaptureResolution::P1920;
  options.source = window;
  options.crop = crop;
  auto built = in.engine->build(options);
  if (!built.capturer) {
    const CapturerBuildError kind = built.failure ? built.failure->kind : CapturerBuildError::Other;
    if (kind == CapturerBuildError::NotSupported || kind == CapturerBuildError::PermissionNotGranted) {
      say(std::string("★ ScreenCaptureKit init failed (二重初期化クラッシュ回避のガードに引っかかった可能性): ") +
          capturer_build_error_name(kind));
      return;
    }
    // The window went away or the platform failed: the thread's failure path.
    throw std::runtime_error(std::string("capture build failed: ") + capturer_build_error_name(kind) +
                             (built.failure && !built.failure->detail.empty() ? " " + built.failure->detail : ""));
  }
  std::unique_ptr<Capturer> capturer = std::move(built.capturer);

  // Output 1 only: the receiver shows its transparency while filmed.
  const bool backdrop = in.output != 2;
  if (backdrop) in.users->acquire(in.backdrop.get());
  struct Release {
    const ThreadInputs& in;
    bool on;
    ~Release() {
      if (on) in.users->release(in.backdrop.get());
    }
  } release{in, backdrop};

  {
    std::lock_guard<std::mutex> lock(cap.cap_mu);
    cap.active = capturer.get();
  }
  // A stop that came before the capture was known to request_stop.
  if (!cap.stop.stopped()) (void)capturer->start_capture();
  cap.filming->stop();

  // The un-premultiplied pictures: buffers come back once every subscriber
  // (and whatever it handed them to) has let go of them.
  auto pool = BufferPool::create(kKeptPictures);
  while (!cap.stop.stopped()) {
    std::optional<EngineFrame> f = capturer->get_next_frame();
    if (!f) {
      if (!cap.stop.stopped()) say("get_next_frame failed (stream stopped?)");
      break;
    }
    if (f->kind != EngineFrame::Kind::Bgra || f->empty_picture()) continue;
    const std::size_t pixels = static_cast<std::size_t>(f->width) * f->height;
    auto frame = std::make_shared<AlphaFrame>();
    if (f->straight_alpha) {
      frame->pixels = f->data;  // un-premultiplied by the engine: passed on as it is
    } else if (f->data->size() == pixels * 4) {
      auto out = pool->get(pixels * 4);
      unpremultiply(f->data->data(), out->data(), pixels);
      frame->pixels = std::move(out);
    } else {
      frame->pixels = f->data;  // passed on as the engine delivered it
    }
    frame->pts_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                        .count();
    frame->width = f->width;
    frame->height = f->height;
    fan_out(cap, frame);
  }

  {
    std::lock_guard<std::mutex> lock(cap.cap_mu);
    cap.active = nullptr;
  }
  Capturer* c = capturer.get();
  safe_call([c] { (void)c->stop_capture(); });
  if (backdrop) {
    release.on = false;
    in.users->release(in.backdrop.get());
  }
  say("キャプチャスレッド終了");
}

void thread_entry(AlphaCapture* cap, ThreadInputs in) {
  try {
    thread_main(*cap, in);
  } catch (...) {
    say("★ キャプチャスレッドがpanicした — アルファ映像の供給が止まっています");
  }
  {
    std::lock_guard<std::mutex> lock(cap->list_mu);
    for (auto& s : cap->subscribers) s.channel->close();
    cap->subscribers.clear();
    cap->finished.store(true, std::memory_order_release);
  }
  cap->filming->stop();
}

// Joins the stopped captures whose threads have finished. Under the instance mutex.
void reap(std::vector<std::shared_ptr<AlphaCapture>>& stopped) {
  for (auto it = stopped.begin(); it != stopped.end();) {
    if ((*it)->finished.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = stopped.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

const std::uint8_t* unpremultiply_table() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(65536, 0);
    for (unsigned a = 1; a < 256; ++a) {
      for (unsigned c = 0; c < 256; ++c) t[a * 256 + c] = static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
    }
    return t;
  }();
  return table.data();
}

void unpremultiply(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  const std::uint8_t* t = unpremultiply_table();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four pixels at a time where all four are opaque (copied) or all four
  // fully transparent (zero); pictures of graphics are mostly one or the
  // other. Mixed blocks take the table below.
  const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i zero = _mm_setzero_si128();
  constexpr int kAlphaBytes = 0x8888;
  for (; i + 4 <= pixels; i += 4, src += 16, dst += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    if ((_mm_movemask_epi8(_mm_cmpeq_epi8(v, ones)) & kAlphaBytes) == kAlphaBytes) {
      if (dst != src) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);  // in place: already right
      continue;
    }
    if ((_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & kAlphaBytes) == kAlphaBytes) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), zero);
      continue;
    }
    for (int k = 0; k < 16; k += 4) {
      const std::uint8_t* row = t + src[k + 3] * 256;
      dst[k] = row[src[k]];
      dst[k + 1] = row[src[k + 1]];
      dst[k + 2] = row[src[k + 2]];
      dst[k + 3] = src[k + 3];
    }
  }
#endif
  for (; i < pixels; ++i, src += 4, dst += 4) {
    const unsigned a = src[3];
    if (a == 255) {
      std::memcpy(dst, src, 4);  // the table's row 255 is the identity
      continue;
    }
    const std::uint8_t* row = t + a * 256;
    dst[0] = row[src[0]];
    dst[1] = row[src[1]];
    dst[2] = row[src[2]];
    dst[3] = static_cast<std::uint8_t>(a);
  }
}

std::optional<CaptureSource> find_receiver_window(const std::vector<CaptureSource>& sources, int output,
                                                  std::int64_t own_pid) {
  for (const auto& s : sources) {
    if (!s.is_window() || s.pid != own_pid || own_pid == 0) continue;
    if (output == 2 ? s.title == "Zemlox-QTV Output 2" : s.title.find("Receiver") != std::string::npos) return s;
  }
  return std::nullopt;
}

Expected<AlphaSubscription> subscribe(AlphaCaptureInstance& instance) { return instance.subscribe(); }

}  // namespace alpha_capture

bool wait_until_filming(const std::shared_ptr<StopSignal>& filming, std::chrono::steady_clock::time_point until,
                        const std::function<bool()>& stopped) {
  if (!filming) return true;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return filming->stopped();
    if (filming->wait_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50))))
      return true;
    if (stopped && stopped()) return false;
  }
}

namespace alpha_capture {

void unsubscribe(AlphaCaptureInstance& instance, std::uint64_t id) { instance.unsubscribe(id); }

}  // namespace alpha_capture

// ---------------------------------------------------------------- instance

AlphaCaptureInstance::AlphaCaptureInstance(int output) : output_(output) {}

AlphaCaptureInstance::~AlphaCaptureInstance() {
  std::vector<std::shared_ptr<AlphaCapture>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) stopped_.push_back(std::move(running_));
    all.swap(stopped_);
  }
  for (auto& c : all) c->request_stop();
  for (auto& c : all) c->thread.join();
}

Expected<AlphaSubscription> AlphaCaptureInstance::subscribe() {
  using namespace alpha_capture;
  auto& st = *this;
  std::lock_guard<std::mutex> lock(st.mu_);
  reap(st.stopped_);
  AlphaSubscription sub;
  sub.id = st.next_id_.fetch_add(1);
  sub.frames = std::make_shared<AlphaChannel>(AlphaCaptureInstance::kChannelCapacity);

  if (st.running_) {
    {
      // The thread marks itself finished under the list lock, after closing
      // every channel: checked under the same lock, a new subscriber is either
      // closed with the others or never joins an ended capture.
      std::lock_guard<std::mutex> list(st.running_->list_mu);
      if (!st.running_->finished.load(std::memory_order_acquire)) {
        st.running_->subscribers.push_back({sub.frames, sub.id});
        sub.filming = st.running_->filming;
        return sub;
      }
    }
    // Ended by itself (no window, engine failure): joined at once, replaced below.
    st.running_->thread.join();
    st.running_.reset();
  }

  auto cap = std::make_shared<AlphaCapture>();
  cap->subscribers.push_back({sub.frames, sub.id});
  sub.filming = cap->filming;
  ThreadInputs in;
  in.output = st.output_;
  in.engine = st.engine_ ? st.engine_ : default_media_platform().engine;
  in.backdrop = st.backdrop_;
  in.users = st.users_;
  in.lookups = std::max(1, st.lookups_);
  in.pause = st.pause_;
  try {
    AlphaCapture* raw = cap.get();
    cap->thread = NamedThread(st.output_ == 2 ? "alpha-capture-2" : "alpha-capture",
                              [raw, in = std::move(in)]() mutable { thread_entry(raw, std::move(in)); });
  } catch (const std::system_error& e) {
    return Unexpected{std::string(e.what())};
  }
  st.running_ = std::move(cap);
  return sub;
}

void AlphaCaptureInstance::unsubscribe(std::uint64_t id) {
  using namespace alpha_capture;
  auto& st = *this;
  std::lock_guard<std::mutex> lock(st.mu_);
  reap(st.stopped_);
  if (!st.running_) return;
  {
    std::lock_guard<std::mutex> list(st.running_->list_mu);
    auto& subs = st.running_->subscribers;
    if (!subs.empty()) {
      bool had = false;
      for (auto it = subs.begin(); it != subs.end();) {
        if (it->id == id) {
          it->channel->close();
          it = subs.erase(it);
          had = true;
        } else {
          ++it;
        }
      }
      if (!had || !subs.empty()) return;
    }
  }
  // The last subscriber left (or the capture had ended): stop without waiting.
  st.running_->request_stop();
  st.stopped_.push_back(std::move(st.running_));
  st.running_.reset();
}

void AlphaCaptureInstance::set_engine(std::shared_ptr<CaptureEngine> engine) {
  std::lock_guard<std::mutex> lock(mu_);
  engine_ = std::move(engine);
}

void AlphaCaptureInstance::set_backdrop(std::shared_ptr<ReceiverBackdrop> backdrop) {
  std::lock_guard<std::mutex> lock(mu_);
  backdrop_ = std::move(backdrop);
}

void AlphaCaptureInstance::set_window_search(int lookups, std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mu_);
  lookups_ = lookups;
  pause_ = pause;
}

bool AlphaCaptureInstance::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_ && !running_->finished.load(std::memory_order_acquire);
}

std::size_t AlphaCaptureInstance::subscriber_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) return 0;
  std::lock_guard<std::mutex> list(running_->list_mu);
  return running_->subscribers.size();
}

std::size_t AlphaCaptureInstance::winding_down() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& c : stopped_) n += c->finished.load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

}  // namespace zx
