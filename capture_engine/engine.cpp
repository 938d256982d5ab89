#include "capture_engine/engine.hpp"

#include "capture_engine/draw_phase.hpp"
#include "capture_engine/read_credit.hpp"
#include "capture_engine/x11.hpp"
#include "common/buffer_pool.hpp"
#include "media/alpha_capture.hpp"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/sync.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace caplet {

using zx::CaptureArea;
using zx::CaptureOptions;
using zx::CaptureSource;
using zx::CapturerBuildError;
using zx::EngineFrame;
using zx::FrameSize;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// 32 bits per pixel, least significant byte first: the BGRA layout.
bool bgra_layout(xcb_connection_t* c, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
  }
  return false;
}

std::unique_ptr<x11::Connection> connect_with_retries(const std::string& name) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto c = std::make_unique<x11::Connection>(name);
    if (c->ok()) return c;
  }
  return nullptr;
}

// Copies pixels setting every alpha byte to 255 (the fourth byte of a
// depth-24 pixel is undefined). One pass, 16 bytes at a time.
void copy_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; i + 16 <= pixels; i += 16) {
    const auto* s = reinterpret_cast<const __m128i*>(src + i * 4);
    auto* d = reinterpret_cast<__m128i*>(dst + i * 4);
    const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1);
    const __m128i c = _mm_loadu_si128(s + 2), e = _mm_loadu_si128(s + 3);
    _mm_storeu_si128(d, _mm_or_si128(a, alpha));
    _mm_storeu_si128(d + 1, _mm_or_si128(b, alpha));
    _mm_storeu_si128(d + 2, _mm_or_si128(c, alpha));
    _mm_storeu_si128(d + 3, _mm_or_si128(e, alpha));
  }
#endif
  for (; i < pixels; ++i) {
    std::uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    v |= 0xFF000000u;
    std::memcpy(dst + i * 4, &v, 4);
  }
}

// The shared-memory segments pictures are read into. The X server writes a
// picture straight into one, and the picture is handed out as that memory
// (no copy); the segment is written again only once every holder has let go.
// The store outlives its capturer while pictures are held: the last one
// unmaps it.
struct Segment {
  std::uint8_t* addr = nullptr;
  std::size_t size = 0;
  xcb_shm_seg_t seg = 0;
  std::uint64_t generation = 0;  // the picture it holds (0: none to build on)
  bool lent = false;             // a picture in it is held
  std::chrono::steady_clock::time_point taken{};  // when a picture was last read into it
  // When the X server copies pictures itself: a pixmap over this memory,
  // and the region of the window drawn into since the picture it holds.
  xcb_pixmap_t pixmap = 0;
  xcb_xfixes_region_t stale = 0;
  int w = 0, h = 0;
  std::uint8_t depth = 0;
};

struct ShmStore {
  std::mutex mu;
  std::vector<std::unique_ptr<Segment>> segments;  // under mu
  ~ShmStore() {
    for (auto& s : segments) shmdt(s->addr);
  }
};

// A segment taken for a picture, given back free unless the picture in it
// was lent out (`seg` then set to null). With `forget`, it is given back as
// holding no picture to build on.
struct SegmentClaim {
  ShmStore* store;
  Segment* seg;
  bool forget;
  ~SegmentClaim() {
    if (!seg) return;
    std::lock_guard<std::mutex> lock(store->mu);
    seg->lent = false;
    if (forget) seg->generation = 0;
  }
};

// A new segment of `bytes`, attached to the X server; null when either side
// refuses.
std::unique_ptr<Segment> attach_segment(xcb_connection_t* c, std::size_t bytes) {
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0));
  shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
  if (err) {
    std::free(err);
    shmdt(addr);
    return nullptr;
  }
  auto s = std::make_unique<Segment>();
  s->addr = static_cast<std::uint8_t*>(addr);
  s->size = bytes;
  s->seg = seg;
  return s;
}

// Sleeps until a picture is due, in one system call per picture (a
// condition variable's timed wait costs two: the wait, then a wake of nobody
// as its mutex is given back), and wakes at once when stopped.
class PictureTimer {
 public:
  PictureTimer() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PictureTimer() {
    if (fd_ >= 0) close(fd_);
  }
  PictureTimer(const PictureTimer&) = delete;
  PictureTimer& operator=(const PictureTimer&) = delete;

  void stop() {
    stopped_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
  }

  // Ends the current wait early with Nudged (not a stop): the waiter
  // looks again at why it waits.
  void nudge() {
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
  }

  enum class Wait { Ready, TimedOut, Stopped, Nudged };

  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Waits until `fd` or `fd2` (none: -1) has something to read, or until
  // `deadline` (none: the clock's last time).
  Wait wait_readable(int fd, Clock::time_point deadline = Clock::time_point::max(), int fd2 = -1) {
    pollfd p[3] = {{fd_, POLLIN, 0}, {fd, POLLIN, 0}, {fd2, POLLIN, 0}};  // negative descriptors are not looked at
    const bool timed = deadline != Clock::time_point::max();
    while (!stopped_.load(std::memory_order_acquire)) {
      timespec wait{};
      if (timed) {
        const auto now = Clock::now();
        if (now >= deadline) return Wait::TimedOut;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        wait = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      }
      if (ppoll(p, 3, timed ? &wait : nullptr, nullptr) <= 0) continue;
      if ((fd >= 0 && p[1].revents) || (fd2 >= 0 && p[2].revents)) return Wait::Ready;
      if (p[0].revents && !stopped_.load(std::memory_order_acquire)) {
        std::uint64_t count = 0;
        (void)!read(fd_, &count, sizeof count);
        return Wait::Nudged;
      }
    }
    return Wait::Stopped;
  }

  // False when stopped before `t` (without the event descriptor, the stop
  // is seen at `t`). A nudge does not end it.
  bool sleep_until(Clock::time_point t) {
    for (;;) {
      const Wait w = wait_readable(-1, t);
      if (w != Wait::Nudged) return w != Wait::Stopped;
    }
  }

 private:
  int fd_;
  std::atomic<bool> stopped_{false};
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const Rect&) const = default;
};

Rect intersect(Rect a, Rect b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return Rect{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

class XcbCapturer : public zx::Capturer {
 public:
  // `display_name` nullopt: no copying on the server; else the display to
  // watch the damage on.
  XcbCapturer(std::unique_ptr<x11::Connection> conn, const std::optional<std::string>& display_name,
              CaptureSource source, CaptureArea crop, Rect bounds, std::uint8_t depth, FrameSize out,
              CaptureOptions options)
      : x_(std::move(conn)),
        source_(std::move(source)),
        crop_(crop),
        bounds_(bounds),
        depth_(depth),
        out_(out),
        options_(std::move(options)),
        pool_(zx::BufferPool::create(8)) {
    const auto* shm = xcb_get_extension_data(x_->conn, &xcb_shm_id);
    use_shm_ = shm && shm->present;
    if (source_.is_window()) {
      // Redirected, the window keeps its own pixmap: its pixels can be read
      // even where it is covered or off-screen. The extension wants its
      // version asked first.
      const auto* comp = xcb_get_extension_data(x_->conn, &xcb_composite_id);
      if (comp && comp->present) {
        std::free(xcb_composite_query_version_reply(x_->conn, xcb_composite_query_version(x_->conn, 0, 4), nullptr));
        xcb_generic_error_t* err = xcb_request_check(
            x_->conn, xcb_composite_redirect_window_checked(x_->conn, source_.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        redirected_ = err == nullptr;
        std::free(err);
      }
      if (redirected_) {
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(x_->conn, source_.id, XCB_CW_EVENT_MASK, &mask);
        server_copy_ = display_name && prepare_server_copy(*display_name);
        watch_damage();
        if (!damage_) server_copy_ = false;
        if (server_copy_) find_server_time();
      }
    }
    xcb_flush(x_->conn);
    period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        1.0 / static_cast<double>(options_.fps ? options_.fps : 30)));
    phase_ = DrawPhase(period_);
  }

  ~XcbCapturer() override {
    if (damage_) xcb_damage_destroy(watch_ ? watch_->conn : x_->conn, damage_);
    if (watch_) xcb_flush(watch_->conn);
    if (pixmap_) xcb_free_pixmap(x_->conn, pixmap_);
    if (redirected_) xcb_composite_unredirect_window(x_->conn, source_.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    release_shm();
    if (sws_) sws_freeContext(sws_);
    if (yuv_sws_) sws_freeContext(yuv_sws_);
    xcb_flush(x_->conn);
  }

  zx::Expected<void> start_capture() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return zx::Unexpected{"Failed to start capture"};
    started_ = true;
    next_ = Clock::now();
    between_.reset();
    cv_.notify_all();
    return {};
  }

  zx::Expected<void> stop_capture() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    timer_.stop();
    return {};
  }

  void set_repeats(bool on) override {
    const bool was = repeats_.exchange(on, std::memory_order_acq_rel);
    if (on && !was) timer_.nudge();  // a wait for a change ends: repeats are due again
  }

  std::optional<EngineFrame> get_next_frame() override {
    for (;;) {
      Clock::time_point due;
      bool between = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return started_ || stopped_; });
        if (stopped_) return std::nullopt;
        due = next_;
        if (between_) {
          due = *between_;
          between = true;
        }
      }
      // The window was found unchanged and nobody wants that picture
      // again: nothing is read until the damage says it was drawn into.
      if (!between && still_ && !repeats_.load(std::memory_order_acquire) && damage_ && last_ && !need_pixmap_) {
        switch (wait_for_change()) {
          case Waited::Stopped: return std::nullopt;
          case Waited::Nudged: break;
          case Waited::Changed: {
            // The schedule starts again from now: no picture is made up
            // for the time nothing changed.
            std::lock_guard<std::mutex> lock(mu_);
            next_ = std::max(next_, Clock::now());
            due = next_;
            break;
          }
        }
        still_ = false;
      }
      // While the window keeps changing, the server is asked to read the
      // next picture when it is due: one wait for both. Not a read between,
      // nor the schedule's read after one that handed a picture on: those
      // often find nothing drawn, and look before they copy.
      if (servertime_ && changing_ && Clock::now() - server_time_measured_ > kRemeasure && !measure_server_time()) {
        servertime_ = 0;
      }
      const bool ahead = servertime_ && changing_ && !need_pixmap_ && !between && !handed_between_;
      if (!ahead && !timer_.sleep_until(due)) return std::nullopt;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return std::nullopt;
        if (between) {
          between_.reset();
        } else {
          const auto now = Clock::now();
          next_ += period_;
          next_ += phase_.adjust(next_);
          // Pictures late by less than a second (a busy machine) are made
          // up at once so the rate holds; further behind, the schedule
          // restarts.
          if (next_ + std::chrono::seconds(1) < now) next_ = now;
        }
      }
      zx::Pixels picture;
      const Grab got = grab(picture, ahead ? std::optional<Clock::time_point>(due) : std::nullopt);
      const bool handed_between = !between && handed_between_;
      if (!between) {
        credit_.period();
        handed_between_ = false;
        // The period just ended had its drawing, found by this read or by
        // the read between.
        const bool drawn = got == Grab::Ok || handed_between;
        drawn_in_a_row_ = drawn ? std::min(drawn_in_a_row_ + 1, kDrawnEveryPeriod) : 0;
      }
      if (got == Grab::Ok) {
        credit_.spent();
        last_fresh_ = Clock::now();
      }
      if (!between) plan_between(due);
      switch (got) {
        case Grab::Ok: {
          still_ = false;
          auto frame = convert(std::move(picture));
          if (!frame) continue;
          if (damage_) last_ = frame;
          if (between) handed_between_ = true;
          return frame;
        }
        case Grab::Unchanged:
          if (!between) still_ = true;
          // A read between hands nothing on unless the window was drawn,
          // and the schedule's read after it repeats the picture on show
          // only when the read between did not hand it on: a repeat goes
          // out at most once a period, as before. Without repeats wanted,
          // none goes out.
          if (between || handed_between || !repeats_.load(std::memory_order_acquire)) continue;
          return last_;
        case Grab::Skip:
          continue;
        case Grab::Gone:
          return std::nullopt;
      }
    }
  }

 private:
  // After one of the schedule's reads (due at `due`), plans a read halfway
  // to the next one: while the window is being drawn, a picture is spare and
  // this read was on time. Only where the damage tells an unchanged window
  // apart, so that a read between costs little when nothing was drawn.
  // Not while every period brings a drawing: a window drawn at the
  // capture's rate has each of its drawings read by the schedule's reads
  // alone (one drawn twice in a period leaves another period without a
  // drawing, and the reads between start again after it). The reads
  // between would only cost a wake-up each, and keep the schedule's reads
  // from being asked ahead.
  void plan_between(Clock::time_point due) {
    std::lock_guard<std::mutex> lock(mu_);
    between_.reset();
    const auto now = Clock::now();
    const Clock::time_point half = due + (next_ - due) / 2;
    if (damage_ && credit_.spare() && drawn_in_a_row_ < kDrawnEveryPeriod && now - last_fresh_ < kDrawnLately &&
        now < half) {
      between_ = half;
    }
  }

  // Ok: a new picture. Unchanged: nothing was drawn into the window since
  // the last picture, which is handed out again (the same pixels, not a copy).
  enum class Grab { Ok, Unchanged, Skip, Gone };

  enum class Waited { Changed, Nudged, Stopped };

  // Sleeps until the window is drawn into, changes size or mapping, or goes
  // (Changed); until repeats are wanted again (Nudged); or until stopped.
  // The damage reports and the window's events are the only wake-ups.
  Waited wait_for_change() {
    const int own = xcb_get_file_descriptor(x_->conn);
    const int watching = watch_ ? xcb_get_file_descriptor(watch_->conn) : -1;
    for (;;) {
      if (!follow_window(true) || damaged_ || need_pixmap_) return Waited::Changed;
      if (repeats_.load(std::memory_order_acquire)) return Waited::Nudged;
      xcb_flush(x_->conn);
      if (watch_) xcb_flush(watch_->conn);
      if (xcb_connection_has_error(x_->conn) || (watch_ && xcb_connection_has_error(watch_->conn))) {
        return Waited::Changed;  // the read that follows finds out
      }
      switch (timer_.wait_readable(own, Clock::time_point::max(), watching)) {
        case PictureTimer::Wait::Stopped: return Waited::Stopped;
        case PictureTimer::Wait::Nudged:
        case PictureTimer::Wait::Ready:
        case PictureTimer::Wait::TimedOut: break;  // looked at again above
      }
    }
  }

  // Asks the X server to report drawing into the window, so that pictures of
  // an unchanging window are neither read nor converted again. Without the
  // Damage extension every picture is read.
  void watch_damage() {
    const auto* ext = xcb_get_extension_data(x_->conn, &xcb_damage_id);
    if (!ext || !ext->present) return;
    std::free(xcb_damage_query_version_reply(x_->conn, xcb_damage_query_version(x_->conn, 1, 1), nullptr));
    // Copying on the server, the damage itself says what to copy: a report
    // only says that something was drawn since the damage was last taken,
    // and comes on the watching connection, which is read only when this
    // is asked (drawing during a wait for the server wakes nobody).
    // Otherwise each report carries a rectangle newly added to the damage
    // (never one already in it): the reports alone tell what was drawn.
    xcb_connection_t* c = server_copy_ ? watch_->conn : x_->conn;
    if (server_copy_) {
      std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    }
    const xcb_damage_damage_t d = xcb_generate_id(c);
    xcb_generic_error_t* err = xcb_request_check(
        c, xcb_damage_create_checked(c, d, source_.id,
                                     server_copy_ ? XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY
                                                  : XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES));
    if (err) {
      std::free(err);
      return;
    }
    damage_ = d;
    damage_event_ = static_cast<std::uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
  }

  // Whether the X server can copy what was drawn into the window straight
  // into a picture's shared memory: it needs pixmaps over shared memory,
  // XFixes regions, Damage 1.1 and a second connection that watches the
  // damage. Makes that connection and the region the damage is taken into.
  bool prepare_server_copy(const std::string& display_name) {
    if (!use_shm_) return false;
    auto* v = xcb_shm_query_version_reply(x_->conn, xcb_shm_query_version(x_->conn), nullptr);
    const bool shared_pixmaps = v && v->shared_pixmaps;
    std::free(v);
    const auto* fixes = xcb_get_extension_data(x_->conn, &xcb_xfixes_id);
    const auto* damage = xcb_get_extension_data(x_->conn, &xcb_damage_id);
    if (!shared_pixmaps || !fixes || !fixes->present || !damage || !damage->present) return false;
    auto* f = xcb_xfixes_query_version_reply(x_->conn, xcb_xfixes_query_version(x_->conn, 2, 0), nullptr);
    const bool regions = f && f->major_version >= 2;
    std::free(f);
    if (!regions) return false;
    watch_ = std::make_unique<x11::Connection>(display_name);
    if (!watch_->ok()) {
      watch_.reset();
      return false;
    }
    parts_ = xcb_generate_id(x_->conn);
    xcb_xfixes_create_region(x_->conn, parts_, 0, nullptr);
    return true;
  }

  // The SYNC extension's server clock, so that the server can be asked to
  // read a picture when it is due: the wait for the picture and for the
  // read are then one. Without it, the capture waits on its own clock.
  void find_server_time() {
    xcb_connection_t* c = x_->conn;
    const auto* ext = xcb_get_extension_data(c, &xcb_sync_id);
    if (!ext || !ext->present) return;
    std::free(xcb_sync_initialize_reply(c, xcb_sync_initialize(c, 3, 1), nullptr));
    xcb_connection_t* w = watch_->conn;
    std::free(xcb_sync_initialize_reply(w, xcb_sync_initialize(w, 3, 1), nullptr));
    auto* list = xcb_sync_list_system_counters_reply(c, xcb_sync_list_system_counters(c), nullptr);
    if (!list) return;
    // Walked by hand: each entry is 14 bytes and its name, padded to 4
    // bytes, which xcb's own iterator does not step over correctly.
    const auto* p = reinterpret_cast<const std::uint8_t*>(xcb_sync_list_system_counters_counters_iterator(list).data);
    const std::uint8_t* end = reinterpret_cast<const std::uint8_t*>(list) + 32 + std::size_t{list->length} * 4;
    for (std::uint32_t i = 0; i < list->counters_len && p + 14 <= end; ++i) {
      std::uint32_t id;
      std::uint16_t len;
      std::memcpy(&id, p, 4);
      std::memcpy(&len, p + 12, 2);
      if (p + 14 + len <= end && std::string_view(reinterpret_cast<const char*>(p + 14), len) == "SERVERTIME") {
        servertime_ = id;
      }
      p += (14 + std::size_t{len} + 3) & ~std::size_t{3};
    }
    std::free(list);
    if (!servertime_ || !measure_server_time()) {
      servertime_ = 0;
      return;
    }
    // A counter of this capture's own, which the watching connection
    // raises to end a wait that the server's clock would not end.
    release_ = xcb_generate_id(c);
    xcb_sync_create_counter(c, release_, xcb_sync_int64_t{0, 0});
  }

  // How far the server's clock is ahead of ours, in milliseconds.
  bool measure_server_time() {
    auto* q = xcb_sync_query_counter_reply(x_->conn, xcb_sync_query_counter(x_->conn, servertime_), nullptr);
    if (!q) return false;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    server_ahead_ms_ =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(q->counter_value.hi)) << 32) |
                                  q->counter_value.lo) -
        now;
    std::free(q);
    server_time_measured_ = Clock::now();
    return true;
  }

  // A time the server gave (its clock's milliseconds, the low 32 bits) on
  // ours; none when it is not a time of the last few seconds.
  std::optional<Clock::time_point> on_our_clock(std::uint32_t server_ms) const {
    const auto now = Clock::now();
    const std::int64_t server_now =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() + server_ahead_ms_;
    const auto ago = static_cast<std::int32_t>(static_cast<std::uint32_t>(server_now) - server_ms);
    if (ago < -kClockSlackMs || ago > kRecentMs) return std::nullopt;
    return now - std::chrono::milliseconds(ago);
  }

  // Holds back this connection's next requests until `t` on the server's
  // clock (or until the release counter is raised past what it was).
  void await(Clock::time_point t) {
    const std::int64_t ms =
        std::chrono::ceil<std::chrono::milliseconds>(t.time_since_epoch()).count() + server_ahead_ms_;
    auto value = [](std::int64_t v) {
      return xcb_sync_int64_t{static_cast<std::int32_t>(v >> 32), static_cast<std::uint32_t>(v)};
    };
    // No counter event when the wait ends (the server sends one whenever
    // the counter passed the test value by at least the threshold): it
    // would come ahead of the reply and wake this thread once more.
    const xcb_sync_int64_t never = value(std::numeric_limits<std::int64_t>::max());
    xcb_sync_waitcondition_t w[2]{};
    w[0].trigger = xcb_sync_trigger_t{servertime_, XCB_SYNC_VALUETYPE_ABSOLUTE, value(ms),
                                      XCB_SYNC_TESTTYPE_POSITIVE_COMPARISON};
    w[0].event_threshold = never;
    w[1].trigger = xcb_sync_trigger_t{release_, XCB_SYNC_VALUETYPE_ABSOLUTE, value(releases_ + 1),
                                      XCB_SYNC_TESTTYPE_POSITIVE_COMPARISON};
    w[1].event_threshold = never;
    xcb_sync_await(x_->conn, 2, w);
  }

  // The rectangles reported drawn since the last read, clipped to the
  // captured rectangle and relative to it; clears the damage. Taken from
  // the reports themselves: no round trip to the server. Drawing reported
  // only after this (even drawing done before the clearing) is read with the
  // next picture. Nullopt when the reports were too many, or say that most
  // of the picture was drawn: it is read whole.
  std::optional<std::vector<Rect>> take_damage() {
    xcb_damage_subtract(x_->conn, damage_, XCB_NONE, XCB_NONE);
    std::vector<Rect> out;
    std::size_t area = 0;
    for (const Rect& r : reported_) {
      const Rect c = intersect(r, rect_);
      if (c.empty()) continue;
      area += static_cast<std::size_t>(c.w) * c.h;
      out.push_back(Rect{c.x - rect_.x, c.y - rect_.y, c.w, c.h});
    }
    const bool many = reported_many_;
    reported_.clear();
    reported_many_ = false;
    if (many || area * 2 > static_cast<std::size_t>(rect_.w) * rect_.h) return std::nullopt;
    return out;
  }

  // The rectangle of the drawable to read, clipped to the source.
  Rect capture_rect() const {
    Rect r{static_cast<int>(crop_.x), static_cast<int>(crop_.y), static_cast<int>(crop_.width),
           static_cast<int>(crop_.height)};
    if (source_.is_display()) {
      r.x += bounds_.x;
      r.y += bounds_.y;
      return intersect(r, bounds_);
    }
    return intersect(r, Rect{0, 0, bounds_.w, bounds_.h});
  }

  // What is read: a redirected window's own pixmap (the shared-memory read
  // of a window itself fails once any part of it is off-screen), else the
  // window, or the root window for a display.
  xcb_drawable_t drawable() const {
    if (pixmap_) return pixmap_;
    return source_.is_window() ? source_.id : x_->root();
  }

  // Follows the window's size and mapping; false once it is destroyed.
  // `read_socket` false: only the events already read with a reply are
  // looked at (the damage reports are then read every few pictures).
  bool follow_window(bool read_socket = true) {
    // One read of the connection; the events it brought are then taken from
    // xcb's queue without asking the socket again (events that come later
    // are taken with the next picture).
    xcb_connection_t* c = x_->conn;
    for (xcb_generic_event_t* ev = read_socket ? xcb_poll_for_event(c) : xcb_poll_for_queued_event(c); ev;
         ev = xcb_poll_for_queued_event(c)) {
      take_event(ev);
    }
    if (watch_ && (read_socket || ++unread_watch_ >= kReadWatchEvery)) {
      unread_watch_ = 0;
      xcb_connection_t* w = watch_->conn;
      for (xcb_generic_event_t* ev = xcb_poll_for_event(w); ev; ev = xcb_poll_for_queued_event(w)) take_event(ev);
    }
    return !gone_;
  }

  void take_event(xcb_generic_event_t* ev) {
    {
      switch (ev->response_type & 0x7f) {
        case 0:  // an error of a request whose reply nobody waits for: a copy on the server failed
          need_pixmap_ = true;
          break;
        case XCB_CONFIGURE_NOTIFY: {
          auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
          if (c->window == source_.id && (c->width != bounds_.w || c->height != bounds_.h)) need_pixmap_ = true;
          break;
        }
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY:
        case XCB_REPARENT_NOTIFY:
          need_pixmap_ = true;
          break;
        case XCB_DESTROY_NOTIFY:
          if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == source_.id) gone_ = true;
          break;
        default:
          if (damage_ && (ev->response_type & 0x7f) == damage_event_) {
            damaged_ = true;
            const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(ev);
            if (servertime_) {
              if (const auto t = on_our_clock(d->timestamp)) phase_.drawn(*t);
            }
            if (server_copy_) {
              reported_many_ = true;  // a report without the rectangles drawn
            } else if (reported_.size() < kMaxPatches) {
              reported_.push_back(Rect{d->area.x, d->area.y, d->area.width, d->area.height});
            } else {
              reported_many_ = true;
            }
          }
          break;
      }
    }
    std::free(ev);
  }

  // Names the window's current pixmap; false while the window has none
  // (unmapped).
  bool name_pixmap() {
    if (pixmap_) {
      xcb_free_pixmap(x_->conn, pixmap_);
      pixmap_ = 0;
    }
    auto* g = xcb_get_geometry_reply(x_->conn, xcb_get_geometry(x_->conn, source_.id), nullptr);
    if (!g) {
      gone_ = true;
      return false;
    }
    bounds_ = Rect{0, 0, g->width, g->height};
    depth_ = g->depth;
    border_ = g->border_width;
    std::free(g);
    const xcb_pixmap_t pix = xcb_generate_id(x_->conn);
    xcb_generic_error_t* err =
        xcb_request_check(x_->conn, xcb_composite_name_window_pixmap_checked(x_->conn, source_.id, pix));
    if (err) {
      std::free(err);
      return false;
    }
    pixmap_ = pix;
    need_pixmap_ = false;
    return true;
  }

  bool ensure_shm(std::size_t bytes) {
    if (shm_addr_ && shm_size_ >= bytes) return true;
    release_shm();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(x_->conn);
    xcb_generic_error_t* err = xcb_request_check(x_->conn, xcb_shm_attach_checked(x_->conn, seg, id, 0));
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
    if (err) {
      std::free(err);
      shmdt(addr);
      return false;
    }
    shm_seg_ = seg;
    shm_addr_ = static_cast<std::uint8_t*>(addr);
    shm_size_ = bytes;
    return true;
  }

  void release_shm() {
    if (!shm_addr_) return;
    xcb_shm_detach(x_->conn, shm_seg_);
    shmdt(shm_addr_);
    shm_addr_ = nullptr;
    shm_size_ = 0;
  }

  // Re-reads the source's size after a failed read; false when it is gone.
  bool refresh_bounds() {
    if (source_.is_window()) {
      auto* g = xcb_get_geometry_reply(x_->conn, xcb_get_geometry(x_->conn, source_.id), nullptr);
      if (!g) return false;
      bounds_ = Rect{0, 0, g->width, g->height};
      depth_ = g->depth;
      std::free(g);
      return true;
    }
    for (const auto& m : x11::list_monitors(x_->conn, x_->screen)) {
      if (m.id == source_.handle) {
        bounds_ = Rect{m.x, m.y, m.width, m.height};
        return true;
      }
    }
    return false;
  }

  // With `at`, the picture is to be read at that time, which has not come
  // yet.
  Grab grab(zx::Pixels& out, std::optional<Clock::time_point> at = std::nullopt) {
    // What was drawn since the last picture, relative to the captured
    // rectangle; nullopt: not known, everything is read.
    std::optional<std::vector<Rect>> drawn;
    if (redirected_) {
      if (!follow_window(!at)) return Grab::Gone;
      if (!at && damage_ && !damaged_ && !need_pixmap_ && last_ && Clock::now() - last_read_ < kReread) {
        changing_ = false;
        return Grab::Unchanged;
      }
      const bool fresh = need_pixmap_;
      if (need_pixmap_ && !name_pixmap()) return gone_ ? Grab::Gone : Grab::Skip;
      if (server_copy_) {
        const Rect before = rect_;
        rect_ = capture_rect();
        damaged_ = false;
        reported_.clear();
        reported_many_ = false;
        const auto now = Clock::now();
        const bool whole = fresh || rect_ != before || now - last_read_ >= kReread;
        if (whole) last_read_ = now;
        if (!rect_.empty() && unscaled()) {
          switch (copy_on_server(at, whole, out)) {
            case Copy::Done: return Grab::Ok;
            case Copy::Unchanged: return Grab::Unchanged;
            case Copy::Stopped: return Grab::Gone;
            case Copy::Failed:
              need_pixmap_ = true;
              changing_ = false;
              return refresh_bounds() ? Grab::Skip : Grab::Gone;
            case Copy::NoSegment: break;  // every segment held: read whole and copy below
          }
        } else {
          take_damage_on_server(whole);  // for the segments, which are brought up to date later
        }
        changing_ = false;
        if (at && !timer_.sleep_until(*at)) return Grab::Gone;
      } else if (damage_) {
        // Cleared before the read: whatever is drawn from here on reports
        // again and is read with the next picture.
        const Rect before = rect_;
        rect_ = capture_rect();
        const bool reported = damaged_;
        auto parts = take_damage();
        damaged_ = false;
        const bool reread_due = Clock::now() - last_read_ >= kReread;
        if (reported && !fresh && rect_ == before && last_ && parts && !reread_due) {
          // Nothing drawn inside the captured rectangle (a crop).
          if (parts->empty()) return Grab::Unchanged;
          drawn = std::move(*parts);
        }
        if (!drawn) last_read_ = Clock::now();
      }
    }
    rect_ = capture_rect();
    if (rect_.empty()) return refresh_bounds() ? Grab::Skip : Grab::Gone;
    if (use_shm_ && unscaled() && !server_copy_) {
      switch (read_into_segment(drawn, out)) {
        case Read::Done: return Grab::Ok;
        case Read::Failed:
          need_pixmap_ = true;
          return refresh_bounds() ? Grab::Skip : Grab::Gone;
        case Read::NoSegment: break;  // every segment held: read and copy
      }
    }
    // The picture in memory of its own: read into the scratch segment (or
    // without MIT-SHM, through the connection), then copied or scaled.
    forget_segments();
    const int off = pixmap_ ? border_ : 0;
    const std::size_t bytes = static_cast<std::size_t>(rect_.w) * rect_.h * 4;
    if (use_shm_ && ensure_shm(bytes)) {
      auto cookie = xcb_shm_get_image(x_->conn, drawable(), static_cast<std::int16_t>(rect_.x + off),
                                      static_cast<std::int16_t>(rect_.y + off), static_cast<std::uint16_t>(rect_.w),
                                      static_cast<std::uint16_t>(rect_.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, 0);
      xcb_generic_error_t* err = nullptr;
      auto* r = xcb_shm_get_image_reply(x_->conn, cookie, &err);
      if (!r) {
        std::free(err);
        need_pixmap_ = true;
        return refresh_bounds() ? Grab::Skip : Grab::Gone;
      }
      image_depth_ = r->depth;
      std::free(r);
      out = to_bgra(shm_addr_);
      return out ? Grab::Ok : Grab::Skip;
    }
    // Without MIT-SHM: a plain GetImage (slower, one more copy).
    auto cookie = xcb_get_image(x_->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable(), static_cast<std::int16_t>(rect_.x + off),
                                static_cast<std::int16_t>(rect_.y + off), static_cast<std::uint16_t>(rect_.w),
                                static_cast<std::uint16_t>(rect_.h), ~0u);
    xcb_generic_error_t* err = nullptr;
    auto* r = xcb_get_image_reply(x_->conn, cookie, &err);
    if (!r) {
      std::free(err);
      need_pixmap_ = true;
      return refresh_bounds() ? Grab::Skip : Grab::Gone;
    }
    image_depth_ = r->depth;
    const std::uint8_t* data = xcb_get_image_data(r);
    plain_.assign(data, data + std::min<std::size_t>(bytes, static_cast<std::size_t>(xcb_get_image_data_length(r))));
    plain_.resize(bytes);
    std::free(r);
    out = to_bgra(plain_.data());
    return out ? Grab::Ok : Grab::Skip;
  }

  enum class Read { Done, Failed, NoSegment };

  // Reads the picture into a free segment and lends it out. A segment that
  // holds an older picture is brought up to date by reading only the rows
  // drawn into since that picture, when they are known and few against the
  // picture; otherwise the X server writes the whole picture into it. The
  // pixels are then made opaque, or straight, where they lie.
  Read read_into_segment(const std::optional<std::vector<Rect>>& drawn, zx::Pixels& out) {
    const int ow = static_cast<int>(out_.width), oh = static_cast<int>(out_.height);
    const std::size_t bytes = static_cast<std::size_t>(ow) * oh * 4;
    Segment* seg = take_segment(bytes);
    if (!seg) return Read::NoSegment;
    SegmentClaim claim{store_.get(), seg, true};

    std::optional<std::vector<Rect>> stale;
    if (drawn) stale = stale_since(seg->generation, *drawn, ow, oh);
    if (stale && !read_rows(*stale, *seg, ow)) stale.reset();
    const bool whole = !stale;
    if (whole) {
      const int off = pixmap_ ? border_ : 0;
      auto cookie = xcb_shm_get_image(x_->conn, drawable(), static_cast<std::int16_t>(rect_.x + off),
                                      static_cast<std::int16_t>(rect_.y + off), static_cast<std::uint16_t>(ow),
                                      static_cast<std::uint16_t>(oh), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg->seg, 0);
      xcb_generic_error_t* err = nullptr;
      auto* r = xcb_shm_get_image_reply(x_->conn, cookie, &err);
      if (!r) {
        std::free(err);
        return Read::Failed;
      }
      image_depth_ = r->depth;
      std::free(r);
      fix_rows(seg->addr, ow, ow, oh);
    }
    // This picture's place in the history: what changed since the last one,
    // known whenever the damage said so, however this segment was filled (a
    // segment two pictures behind is brought up to date from it later).
    ++generation_;
    history_.push_back(Change{generation_, !drawn, drawn ? *drawn : std::vector<Rect>{}});
    while (history_.size() > kHistory) history_.pop_front();

    out = lend(claim, bytes);
    return Read::Done;
  }

  // The runs of whole rows to read into a segment holding picture
  // `generation`, as full-width rectangles in top-to-bottom order: the rows
  // crossed by everything drawn since that picture (`drawn` is what was
  // drawn since the last one), clipped to the picture; nullopt when the
  // whole picture is to be read instead.
  std::optional<std::vector<Rect>> stale_since(std::uint64_t generation, const std::vector<Rect>& drawn, int ow,
                                               int oh) const {
    if (generation == 0 || history_.empty() || generation + 1 < history_.front().generation ||
        generation > generation_) {
      return std::nullopt;
    }
    std::vector<Rect> rects;
    for (const Change& c : history_) {
      if (c.generation <= generation) continue;
      if (c.whole) return std::nullopt;
      rects.insert(rects.end(), c.drawn.begin(), c.drawn.end());
    }
    rects.insert(rects.end(), drawn.begin(), drawn.end());
    if (rects.size() > kMaxPatches) return std::nullopt;
    std::vector<Rect> rows;
    for (const Rect& r : rects) {
      const Rect c = intersect(r, Rect{0, 0, ow, oh});
      if (!c.empty()) rows.push_back(Rect{0, c.y, ow, c.h});
    }
    std::sort(rows.begin(), rows.end(), [](const Rect& a, const Rect& b) { return a.y < b.y; });
    std::vector<Rect> out;
    std::size_t area = 0;
    for (const Rect& r : rows) {
      if (!out.empty() && r.y <= out.back().y + out.back().h) {
        Rect& last = out.back();
        const int end = std::max(last.y + last.h, r.y + r.h);
        area += static_cast<std::size_t>(end - (last.y + last.h)) * ow;
        last.h = end - last.y;
      } else {
        out.push_back(r);
        area += static_cast<std::size_t>(r.h) * ow;
      }
    }
    if (area * 2 > static_cast<std::size_t>(ow) * oh) return std::nullopt;
    return out;
  }

  // Reads the runs of whole rows `rows` (relative to the captured rectangle)
  // straight into their places in `seg` (rows of `w` pixels): the X server
  // writes them there, so the pixels never pass through this process. False
  // when a read fails or comes in another depth (the segment is then read
  // whole).
  bool read_rows(const std::vector<Rect>& rows, const Segment& seg, int w) {
    const int off = pixmap_ ? border_ : 0;
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    cookies.reserve(rows.size());
    for (const Rect& r : rows) {
      cookies.push_back(xcb_shm_get_image(
          x_->conn, drawable(), static_cast<std::int16_t>(rect_.x + off), static_cast<std::int16_t>(rect_.y + r.y + off),
          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(r.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg.seg,
          static_cast<std::uint32_t>(static_cast<std::size_t>(r.y) * w * 4)));
    }
    bool ok = true;
    for (auto& cookie : cookies) {
      xcb_generic_error_t* err = nullptr;
      auto* r = xcb_shm_get_image_reply(x_->conn, cookie, &err);
      if (!r || r->depth != image_depth_) ok = false;
      std::free(err);
      std::free(r);
    }
    if (!ok) return false;
    for (const Rect& r : rows) fix_rows(seg.addr + static_cast<std::size_t>(r.y) * w * 4, w, w, r.h);
    return true;
  }

  // A free segment of at least `bytes`, marked lent: of the free ones, the
  // one holding the newest picture. Null when all are held and no more may
  // be made.
  // Copying on the server, a segment also has a pixmap of the picture's
  // size and the window's depth, and a stale region that starts as the
  // whole picture.
  Segment* take_segment(std::size_t bytes, int w = 0, int h = 0) {
    std::lock_guard<std::mutex> lock(store_->mu);
    auto& segs = store_->segments;
    auto fits = [&](const Segment& s) {
      return server_copy_ ? s.pixmap && s.w == w && s.h == h && s.depth == depth_ : s.size >= bytes;
    };
    Segment* best = nullptr;
    for (auto& s : segs) {
      if (s->lent || !fits(*s)) continue;
      if (!best || s->generation > best->generation) best = s.get();
    }
    if (!best) {
      // A free segment too small for this picture (the window grew) gives
      // way to a new one.
      for (auto it = segs.begin(); it != segs.end(); ++it) {
        if (!(*it)->lent) {
          drop_segment(it);
          break;
        }
      }
      if (segs.size() >= kMaxSegments) return nullptr;
      auto made = attach_segment(x_->conn, bytes);
      if (!made) return nullptr;
      if (server_copy_) {
        xcb_connection_t* c = x_->conn;
        made->pixmap = xcb_generate_id(c);
        made->w = w;
        made->h = h;
        made->depth = depth_;
        xcb_shm_create_pixmap(c, made->pixmap, x_->root(), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                              depth_, made->seg, 0);
        made->stale = xcb_generate_id(c);
        const xcb_rectangle_t all = captured_area(w, h);
        xcb_xfixes_create_region(c, made->stale, 1, &all);
      }
      segs.push_back(std::move(made));
      best = segs.back().get();
    }
    best->lent = true;
    best->taken = Clock::now();
    // Segments made while holders kept many pictures are let go once they
    // have stayed free a while (a repeated picture frees one without taking
    // one: the rotation goes on with them), the oldest first, so that the
    // memory kept spare after a burst is a few pictures.
    const auto idle_since = best->taken - kIdleSegment;
    for (;;) {
      auto oldest = segs.end();
      std::size_t spare = 0;
      for (auto it = segs.begin(); it != segs.end(); ++it) {
        if ((*it)->lent) continue;
        ++spare;
        if ((*it)->taken < idle_since && (oldest == segs.end() || (*it)->taken < (*oldest)->taken)) oldest = it;
      }
      if (spare <= kSpareSegments || oldest == segs.end()) break;
      drop_segment(oldest);
    }
    return best;
  }

  // Frees a segment that no picture holds, here and on the server. Under
  // the store's lock.
  void drop_segment(std::vector<std::unique_ptr<Segment>>::iterator it) {
    Segment& s = **it;
    if (s.pixmap) xcb_free_pixmap(x_->conn, s.pixmap);
    if (s.stale) xcb_xfixes_destroy_region(x_->conn, s.stale);
    xcb_shm_detach(x_->conn, s.seg);
    shmdt(s.addr);
    store_->segments.erase(it);
  }

  // The captured rectangle of `w` x `h` pixels, in the window.
  xcb_rectangle_t captured_area(int w, int h) const {
    return xcb_rectangle_t{static_cast<std::int16_t>(rect_.x), static_cast<std::int16_t>(rect_.y),
                           static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
  }

  // Takes the damage into `parts_` (the whole captured rectangle instead
  // when `whole`) and adds it to every segment's stale region.
  void take_damage_on_server(bool whole) {
    xcb_connection_t* c = x_->conn;
    xcb_damage_subtract(c, damage_, XCB_NONE, parts_);
    if (whole) {
      const xcb_rectangle_t all = captured_area(static_cast<int>(out_.width), static_cast<int>(out_.height));
      xcb_xfixes_set_region(c, parts_, 1, &all);
    }
    std::lock_guard<std::mutex> lock(store_->mu);
    for (auto& s : store_->segments) {
      if (s->stale) xcb_xfixes_union_region(c, s->stale, parts_, s->stale);
    }
  }

  enum class Copy { Done, Unchanged, NoSegment, Failed, Stopped };

  // The X server brings a free segment up to date itself: it takes the
  // damage, adds it to every segment's stale region, and copies the
  // window's pixels into this segment's pixmap clipped to its stale
  // region, which it then empties. The pixels never pass through this
  // process, and only what was drawn since the segment's picture is
  // copied. When most of the picture is to be read anyway (the stale
  // region is whole, or most of the last picture was drawn), the server
  // writes the whole picture into the segment with one read instead: that
  // costs it less than a copy clipped to a region of many rectangles.
  // With `at`, all of it waits on the server until that time, so that the
  // one wait for the reply is also the wait for the picture.
  Copy copy_on_server(std::optional<Clock::time_point> at, bool whole, zx::Pixels& out) {
    const int ow = static_cast<int>(out_.width), oh = static_cast<int>(out_.height);
    const std::size_t bytes = static_cast<std::size_t>(ow) * oh * 4;
    image_depth_ = depth_;
    // A read not asked ahead looks at what was drawn first, and copies
    // nothing when nothing was: the report that let it through may be one
    // the last picture already took (the reports come on the watching
    // connection, apart from the reads, and are read late). One round trip,
    // where the copy of a mostly drawn picture costs the server every pixel.
    const bool looked = !at && !whole && last_;
    if (looked) {
      switch (look_at_damage()) {
        case Look::Drawn: break;
        case Look::Nothing: return Copy::Unchanged;
        case Look::Failed: return timer_.stopped() ? Copy::Stopped : Copy::Failed;
      }
    }
    Segment* seg = take_segment(bytes, ow, oh);
    if (!seg) {
      if (!looked) take_damage_on_server(whole);
      return Copy::NoSegment;
    }
    // A failed copy leaves the segment's stale region empty: the whole
    // picture is copied again into every segment after a failure.
    SegmentClaim claim{store_.get(), seg, false};

    xcb_connection_t* c = x_->conn;
    if (at) await(*at);
    if (!looked) take_damage_on_server(whole);
    // A segment that never held a picture has the whole picture stale.
    const bool read_whole = whole || mostly_drawn_ || seg->generation == 0;
    xcb_shm_get_image_cookie_t image_cookie{};
    if (read_whole) {
      image_cookie = xcb_shm_get_image(c, pixmap_, static_cast<std::int16_t>(rect_.x + border_),
                                       static_cast<std::int16_t>(rect_.y + border_), static_cast<std::uint16_t>(ow),
                                       static_cast<std::uint16_t>(oh), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg->seg, 0);
    } else {
      if (!gc_ || gc_depth_ != depth_) {
        if (gc_) xcb_free_gc(c, gc_);
        gc_ = xcb_generate_id(c);
        const std::uint32_t no_exposures = 0;
        xcb_create_gc(c, gc_, seg->pixmap, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
        gc_depth_ = depth_;
      }
      xcb_xfixes_set_gc_clip_region(c, gc_, seg->stale, static_cast<std::int16_t>(-rect_.x),
                                    static_cast<std::int16_t>(-rect_.y));
      xcb_copy_area(c, pixmap_, seg->pixmap, gc_, static_cast<std::int16_t>(rect_.x + border_),
                    static_cast<std::int16_t>(rect_.y + border_), 0, 0, static_cast<std::uint16_t>(ow),
                    static_cast<std::uint16_t>(oh));
    }
    // After a look, what was drawn is known already (the damage the look
    // took is what this copy brings in): a whole read then waits for its
    // own reply alone, one wake-up instead of one for each reply.
    const bool drawn_known = looked && read_whole;
    xcb_xfixes_fetch_region_cookie_t drawn_cookie{};
    if (!drawn_known) drawn_cookie = xcb_xfixes_fetch_region(c, parts_);
    // Where the alpha is made opaque or straight, the copied rectangles
    // are fixed where they lie (all of them after a whole read).
    const bool fix = alpha_pass();
    xcb_xfixes_fetch_region_cookie_t copied_cookie{};
    if (fix && !read_whole) copied_cookie = xcb_xfixes_fetch_region(c, seg->stale);
    xcb_xfixes_set_region(c, seg->stale, 0, nullptr);
    xcb_flush(c);
    bool nothing_drawn = false;
    if (!drawn_known) {
      // A whole read's reply comes ahead of this one: it is taken after it
      // without a wait.
      auto* drawn = static_cast<xcb_xfixes_fetch_region_reply_t*>(wait_reply(drawn_cookie.sequence, at));
      if (!drawn) {
        if (read_whole) xcb_discard_reply(c, image_cookie.sequence);
        if (fix && !read_whole) xcb_discard_reply(c, copied_cookie.sequence);
        return timer_.stopped() ? Copy::Stopped : Copy::Failed;
      }
      nothing_drawn = xcb_xfixes_fetch_region_rectangles_length(drawn) == 0;
      if (!whole) note_drawn(drawn);
      std::free(drawn);
    }
    if (read_whole) {
      xcb_generic_error_t* err = nullptr;
      auto* r = drawn_known ? static_cast<xcb_shm_get_image_reply_t*>(wait_reply(image_cookie.sequence, at))
                            : xcb_shm_get_image_reply(c, image_cookie, &err);
      // A failed read goes as a failed copy: the window's pixmap is named
      // again and the next picture is read whole into every segment.
      if (!r) {
        std::free(err);
        return timer_.stopped() ? Copy::Stopped : Copy::Failed;
      }
      if (fix) fix_rows(seg->addr, ow, ow, oh);
      std::free(r);
    } else if (fix) {
      if (auto* copied = xcb_xfixes_fetch_region_reply(c, copied_cookie, nullptr)) {
        const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(copied);
        const int n = xcb_xfixes_fetch_region_rectangles_length(copied);
        for (int i = 0; i < n; ++i) {
          const Rect in = intersect(Rect{r[i].x, r[i].y, r[i].width, r[i].height}, Rect{rect_.x, rect_.y, ow, oh});
          if (in.empty()) continue;
          fix_rows(seg->addr + (static_cast<std::size_t>(in.y - rect_.y) * ow + (in.x - rect_.x)) * 4, ow, in.w, in.h);
        }
        std::free(copied);
      }
    }
    // The errors of the requests above came before their replies.
    follow_window(false);
    if (gone_) return Copy::Failed;
    if (remeasure_ || (at && Clock::now() + std::chrono::milliseconds(2) < *at)) {
      // Read before its time: the two clocks no longer agree.
      remeasure_ = false;
      if (!measure_server_time()) servertime_ = 0;
    }
    changing_ = !nothing_drawn;
    if (nothing_drawn && !whole && last_) return Copy::Unchanged;  // the segment holds this picture too

    ++generation_;
    out = lend(claim, bytes);
    return Copy::Done;
  }

  enum class Look { Drawn, Nothing, Failed };

  // What the next picture is expected to need, from what was drawn since
  // the last one (a reply fetching the damage taken): most of it, when most
  // of this one was drawn.
  void note_drawn(const xcb_xfixes_fetch_region_reply_t* drawn) {
    const int ow = static_cast<int>(out_.width), oh = static_cast<int>(out_.height);
    std::size_t area = 0;
    const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(drawn);
    const int n = xcb_xfixes_fetch_region_rectangles_length(drawn);
    for (int i = 0; i < n; ++i) {
      const Rect in = intersect(Rect{r[i].x, r[i].y, r[i].width, r[i].height}, Rect{rect_.x, rect_.y, ow, oh});
      area += static_cast<std::size_t>(in.w) * in.h;
    }
    mostly_drawn_ = area * 2 > static_cast<std::size_t>(ow) * oh;
  }

  // Takes the damage (see take_damage_on_server) and waits for what it
  // held. Nothing: the window was not drawn into since the last picture.
  Look look_at_damage() {
    xcb_connection_t* c = x_->conn;
    take_damage_on_server(false);
    const auto cookie = xcb_xfixes_fetch_region(c, parts_);
    xcb_flush(c);
    auto* drawn = static_cast<xcb_xfixes_fetch_region_reply_t*>(wait_reply(cookie.sequence, std::nullopt));
    if (!drawn) return Look::Failed;
    const bool nothing = xcb_xfixes_fetch_region_rectangles_length(drawn) == 0;
    if (!nothing) note_drawn(drawn);
    std::free(drawn);
    follow_window(false);
    if (gone_) return Look::Failed;
    if (nothing) changing_ = false;
    return nothing ? Look::Nothing : Look::Drawn;
  }

  // Lends the claimed segment out as the picture `generation_`: it is free
  // again once every holder has let go.
  zx::Pixels lend(SegmentClaim& claim, std::size_t bytes) {
    Segment* seg = claim.seg;
    auto store = store_;
    {
      std::lock_guard<std::mutex> lock(store->mu);
      seg->generation = generation_;
    }
    claim.seg = nullptr;
    return zx::Pixels(zx::PixelBuffer::lent(seg->addr, bytes), [store, seg](const zx::PixelBuffer* b) {
      delete b;
      std::lock_guard<std::mutex> lock(store->mu);
      seg->lent = false;
    });
  }

  // The reply to request `sequence` (for the caller to free); null on an
  // error, or when stopped first. A wait on the server's clock that goes
  // on well past its time means the clocks no longer agree: it is ended
  // with the release counter, and the clocks are compared again.
  void* wait_reply(unsigned int sequence, std::optional<Clock::time_point> at) {
    xcb_connection_t* c = x_->conn;
    Clock::time_point rescue = at ? *at + kAwaitSlack : Clock::time_point::max();
    // The request was just sent: its reply can only come through the
    // socket, so the first look is a wait for it.
    for (bool look = false;; look = true) {
      if (look) {
        void* reply = nullptr;
        xcb_generic_error_t* err = nullptr;
        if (xcb_poll_for_reply(c, sequence, &reply, &err)) {
          std::free(err);
          return reply;
        }
      }
      if (xcb_connection_has_error(c)) return nullptr;
      switch (timer_.wait_readable(xcb_get_file_descriptor(c), rescue)) {
        case PictureTimer::Wait::Ready:
        case PictureTimer::Wait::Nudged:
          break;
        case PictureTimer::Wait::Stopped:
          return nullptr;
        case PictureTimer::Wait::TimedOut:
          ++releases_;
          xcb_sync_change_counter(watch_->conn, release_, xcb_sync_int64_t{0, 1});
          xcb_flush(watch_->conn);
          rescue = Clock::time_point::max();
          remeasure_ = true;
          break;
      }
    }
  }

  // After a picture read another way, no segment holds a picture to build on.
  void forget_segments() {
    if (history_.empty()) return;
    std::lock_guard<std::mutex> lock(store_->mu);
    for (auto& s : store_->segments) s->generation = 0;
    history_.clear();
  }

  // The captured rectangle is the picture's size (or one more row or
  // column from rounding to even): pixels are copied, not scaled.
  bool unscaled() const {
    const int ow = static_cast<int>(out_.width), oh = static_cast<int>(out_.height);
    return rect_.w >= ow && rect_.h >= oh && rect_.w - ow <= 1 && rect_.h - oh <= 1;
  }

  // An opaque capture whose alpha nobody reads: pixels are handed out as
  // read, without the pass that sets every alpha byte.
  bool alpha_untouched() const { return options_.alpha_ignored && !(options_.transparent && image_depth_ == 32); }

  // Whether pixels read in place need their alpha made opaque or straight.
  bool alpha_pass() const {
    const bool keep_alpha = options_.transparent && image_depth_ == 32;
    const bool straighten = keep_alpha && options_.straight_alpha;
    return !((keep_alpha && !straighten) || alpha_untouched());
  }

  // Copies `w` x `h` grabbed pixels into a picture (alpha forced opaque,
  // kept, or un-premultiplied).
  void copy_rows(const std::uint8_t* src, int src_w, std::uint8_t* dst, int dst_w, int w, int h) const {
    const bool keep_alpha = options_.transparent && image_depth_ == 32;
    const bool straighten = keep_alpha && options_.straight_alpha;
    const bool as_read = (keep_alpha && !straighten) || alpha_untouched();
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* s = src + static_cast<std::size_t>(y) * src_w * 4;
      std::uint8_t* d = dst + static_cast<std::size_t>(y) * dst_w * 4;
      if (straighten) {
        zx::alpha_capture::unpremultiply(s, d, static_cast<std::size_t>(w));
      } else if (as_read) {
        std::memcpy(d, s, static_cast<std::size_t>(w) * 4);
      } else {
        copy_opaque(s, d, static_cast<std::size_t>(w));
      }
    }
  }

  // Makes `w` x `h` pixels read in place (rows of `stride` pixels) what a
  // picture holds: alpha forced opaque, kept, or un-premultiplied.
  void fix_rows(std::uint8_t* p, int stride, int w, int h) const {
    const bool straighten = options_.transparent && image_depth_ == 32 && options_.straight_alpha;
    if (!alpha_pass()) return;
    if (stride == w) {
      const std::size_t n = static_cast<std::size_t>(w) * h;
      straighten ? zx::alpha_capture::unpremultiply(p, p, n) : copy_opaque(p, p, n);
      return;
    }
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = p + static_cast<std::size_t>(y) * stride * 4;
      straighten ? zx::alpha_capture::unpremultiply(row, row, static_cast<std::size_t>(w))
                 : copy_opaque(row, row, static_cast<std::size_t>(w));
    }
  }

  // The grabbed pixels as a BGRA picture of the output size; with
  // straight_alpha asked, its colours un-premultiplied on the way.
  zx::Pixels to_bgra(const std::uint8_t* pixels) {
    const bool keep_alpha = options_.transparent && image_depth_ == 32;
    const bool straighten = keep_alpha && options_.straight_alpha;
    const std::size_t out_pixels = static_cast<std::size_t>(out_.width) * out_.height;
    auto buf = pool_->get(out_pixels * 4);
    std::uint8_t* dst = buf->data();
    const int ow = static_cast<int>(out_.width), oh = static_cast<int>(out_.height);
    if (rect_.w >= ow && rect_.h >= oh && rect_.w - ow <= 1 && rect_.h - oh <= 1) {
      // Same size (or one more row or column from rounding to even): copy the rows.
      copy_rows(pixels, rect_.w, dst, ow, ow, oh);
      return buf;
    }
    sws_ = sws_getCachedContext(sws_, rect_.w, rect_.h, AV_PIX_FMT_BGRA, ow, oh, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
    if (!sws_) return nullptr;
    const std::uint8_t* src_planes[4] = {pixels, nullptr, nullptr, nullptr};
    const int src_strides[4] = {rect_.w * 4, 0, 0, 0};
    std::uint8_t* dst_planes[4] = {dst, nullptr, nullptr, nullptr};
    const int dst_strides[4] = {ow * 4, 0, 0, 0};
    sws_scale(sws_, src_planes, src_strides, 0, rect_.h, dst_planes, dst_strides);
    if (!keep_alpha && !alpha_untouched()) copy_opaque(dst, dst, out_pixels);
    if (straighten) zx::alpha_capture::unpremultiply(dst, dst, out_pixels);
    return buf;
  }

  std::optional<EngineFrame> convert(zx::Pixels bgra) {
    if (!bgra) return std::nullopt;
    EngineFrame f;
    f.width = out_.width;
    f.height = out_.height;
    const std::size_t pixels = static_cast<std::size_t>(out_.width) * out_.height;
    switch (options_.output_format) {
      case zx::CaptureOutputFormat::Bgra:
        f.kind = EngineFrame::Kind::Bgra;
        // Opaque pictures are straight whatever was asked.
        f.straight_alpha = options_.straight_alpha || !(options_.transparent && image_depth_ == 32);
        f.data = std::move(bgra);
        return f;
      case zx::CaptureOutputFormat::Bgr:
      case zx::CaptureOutputFormat::Rgb: {
        const bool rgb = options_.output_format == zx::CaptureOutputFormat::Rgb;
        auto out = std::make_shared<zx::PixelBuffer>(pixels * 3);
        const std::uint8_t* s = bgra->data();
        std::uint8_t* d = out->data();
        for (std::size_t i = 0; i < pixels; ++i, s += 4, d += 3) {
          d[0] = rgb ? s[2] : s[0];
          d[1] = s[1];
          d[2] = rgb ? s[0] : s[2];
        }
        f.kind = rgb ? EngineFrame::Kind::Rgb : EngineFrame::Kind::Bgr;
        f.data = std::move(out);
        return f;
      }
      case zx::CaptureOutputFormat::Yuv420: {
        const int w = static_cast<int>(out_.width), h = static_cast<int>(out_.height);
        yuv_sws_ = sws_getCachedContext(yuv_sws_, w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                        nullptr, nullptr, nullptr);
        if (!yuv_sws_) return std::nullopt;
        auto out = std::make_shared<zx::PixelBuffer>(pixels + pixels / 2);
        const std::uint8_t* src_planes[4] = {bgra->data(), nullptr, nullptr, nullptr};
        const int src_strides[4] = {w * 4, 0, 0, 0};
        std::uint8_t* dst_planes[4] = {out->data(), out->data() + pixels, nullptr, nullptr};
        const int dst_strides[4] = {w, w, 0, 0};
        sws_scale(yuv_sws_, src_planes, src_strides, 0, h, dst_planes, dst_strides);
        f.kind = EngineFrame::Kind::Yuv420;
        f.luma_stride = out_.width;
        f.chroma_stride = out_.width;
        f.data = std::move(out);
        return f;
      }
    }
    return std::nullopt;
  }

  std::unique_ptr<x11::Connection> x_;
  CaptureSource source_;
  CaptureArea crop_;
  Rect bounds_;  // window: 0, 0, width, height; display: the monitor on the root
  std::uint8_t depth_;
  FrameSize out_;
  CaptureOptions options_;
  std::shared_ptr<zx::BufferPool> pool_;  // reuses pictures once every holder has let go

  // A window unchanged this long is read again all the same, so a change the
  // server did not report shows within a second.
  static constexpr std::chrono::seconds kReread{1};

  bool use_shm_ = false;
  bool redirected_ = false;
  xcb_damage_damage_t damage_ = 0;
  std::uint8_t damage_event_ = 0;
  bool damaged_ = true;
  Clock::time_point last_read_{};
  std::optional<EngineFrame> last_;  // the last picture handed out, while damage is watched
  // Whether the unchanged picture is handed out again every period
  // (set_repeats), and whether the schedule's last read found the window
  // unchanged.
  std::atomic<bool> repeats_{true};
  bool still_ = false;
  // The rectangles the damage reports added since the last read (window
  // coordinates, disjoint), up to kMaxPatches; beyond: reported_many_.
  std::vector<Rect> reported_;
  bool reported_many_ = false;
  // More rectangles than this are read as one whole picture.
  static constexpr std::size_t kMaxPatches = 32;

  // Pictures read into shared memory and lent out. Holders keep several at
  // once (a recording's and a stream's encoders each hold up to ten while
  // they catch up): the server writes each new picture into memory of its
  // own up to this many, and beyond, pictures are read whole and copied
  // into memory of this process (each costs a whole read and a copy).
  static constexpr std::size_t kMaxSegments = 32;
  // Free segments kept for the next pictures; more are let go once unused
  // this long.
  static constexpr std::size_t kSpareSegments = 3;
  static constexpr std::chrono::seconds kIdleSegment{2};
  std::shared_ptr<ShmStore> store_ = std::make_shared<ShmStore>();
  // What changed from one picture to the next, for the last few pictures:
  // a free segment holding one of them is brought up to date from it.
  struct Change {
    std::uint64_t generation = 0;
    bool whole = false;
    std::vector<Rect> drawn;
  };
  static constexpr std::size_t kHistory = 8;
  std::deque<Change> history_;
  std::uint64_t generation_ = 0;
  // Copying on the server (see copy_on_server).
  bool server_copy_ = false;
  std::unique_ptr<x11::Connection> watch_;  // owns the damage and receives its reports
  int unread_watch_ = 0;                    // pictures since the reports were last read
  static constexpr int kReadWatchEvery = 30;
  xcb_xfixes_region_t parts_ = 0;  // what the last take of the damage held
  xcb_gcontext_t gc_ = 0;
  std::uint8_t gc_depth_ = 0;
  // The last picture was drawn into: the server is asked to read the next
  // one at its time.
  bool changing_ = false;
  // Most of the last picture copied on the server was drawn into: the next
  // is read whole.
  bool mostly_drawn_ = false;
  xcb_sync_counter_t servertime_ = 0;  // none: waits are on this side's clock
  std::int64_t server_ahead_ms_ = 0;
  // Where the window's drawings fall in the picture period, which moves the
  // reads between them.
  DrawPhase phase_{Clock::duration::zero()};
  static constexpr std::int32_t kClockSlackMs = 50;  // the error of the measured difference of the clocks
  static constexpr std::int32_t kRecentMs = 10000;
  Clock::time_point server_time_measured_{};
  bool remeasure_ = false;
  xcb_sync_counter_t release_ = 0;
  std::int64_t releases_ = 0;
  static constexpr std::chrono::milliseconds kAwaitSlack{500};
  static constexpr std::chrono::seconds kRemeasure{10};
  xcb_pixmap_t pixmap_ = 0;
  bool need_pixmap_ = true;
  bool gone_ = false;
  int border_ = 0;
  xcb_shm_seg_t shm_seg_ = 0;
  std::uint8_t* shm_addr_ = nullptr;
  std::size_t shm_size_ = 0;
  Bytes plain_;
  Rect rect_;
  std::uint8_t image_depth_ = 24;
  SwsContext* sws_ = nullptr;
  SwsContext* yuv_sws_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopped_ = false;
  Clock::time_point next_{};
  Clock::duration period_{};
  // The read planned halfway between two of the schedule's (see ReadCredit).
  std::optional<Clock::time_point> between_;
  ReadCredit credit_;
  bool handed_between_ = false;  // a read between handed a picture on since the schedule's last read
  // The last periods that brought a fresh picture, in a row (up to
  // kDrawnEveryPeriod): that many, and the window is drawn every period.
  int drawn_in_a_row_ = 0;
  static constexpr int kDrawnEveryPeriod = 8;
  Clock::time_point last_fresh_{};  // the last read that found the window drawn
  // Reads between are made while the window was drawn this recently: a
  // stall and the drawings that catch up after it.
  static constexpr std::chrono::milliseconds kDrawnLately{250};
  PictureTimer timer_;
};

}  // namespace

XcbCaptureEngine::XcbCaptureEngine(std::string display_name) : display_name_(std::move(display_name)) {}

bool XcbCaptureEngine::is_supported() {
  x11::Connection c(display_name_);
  return c.ok() && bgra_layout(c.conn, c.screen->root_depth);
}

std::vector<CaptureSource> XcbCaptureEngine::get_all_targets() {
  std::vector<CaptureSource> out;
  auto c = connect_with_retries(display_name_);
  if (!c) return out;
  for (const auto& m : x11::list_monitors(c->conn, c->screen)) {
    CaptureSource s;
    s.kind = CaptureSource::Kind::Display;
    s.id = s.handle = m.id;
    s.title = m.name.empty() ? "Unknown Display " + std::to_string(m.id) : m.name;
    out.push_back(std::move(s));
  }
  for (const auto& w : x11::list_windows(c->conn, c->screen)) {
    CaptureSource s;
    s.kind = CaptureSource::Kind::Window;
    s.id = s.handle = w.id;
    s.title = w.title;
    s.pid = w.pid;
    out.push_back(std::move(s));
  }
  return out;
}

XcbCaptureEngine::BuildResult XcbCaptureEngine::build(const CaptureOptions& options) {
  BuildResult result;
  auto fail = [&](CapturerBuildError kind, std::string detail = {}) {
    result.failure = zx::CapturerBuildFailure{kind, std::move(detail)};
    return std::move(result);
  };
  auto conn = connect_with_retries(display_name_);
  if (!conn) return fail(CapturerBuildError::Other, "cannot connect to the X server");
  if (!bgra_layout(conn->conn, conn->screen->root_depth)) return fail(CapturerBuildError::NotSupported);

  CaptureSource source;
  Rect bounds;
  std::uint8_t depth = conn->screen->root_depth;
  const auto monitors = x11::list_monitors(conn->conn, conn->screen);
  if (!options.source) {
    const x11::Monitor* main = &monitors.front();
    for (const auto& m : monitors) {
      if (m.primary) {
        main = &m;
        break;
      }
    }
    source.kind = CaptureSource::Kind::Display;
    source.id = source.handle = main->id;
    source.title = main->name;
  } else {
    source = *options.source;
  }

  if (source.is_display()) {
    const x11::Monitor* found = nullptr;
    for (const auto& m : monitors) {
      if (m.id == source.handle) {
        found = &m;
        break;
      }
    }
    if (!found) return fail(CapturerBuildError::DisplayNotFound);
    bounds = Rect{found->x, found->y, found->width, found->height};
  } else {
    auto* a = xcb_get_window_attributes_reply(conn->conn, xcb_get_window_attributes(conn->conn, source.id), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    std::free(a);
    auto* g = xcb_get_geometry_reply(conn->conn, xcb_get_geometry(conn->conn, source.id), nullptr);
    if (!viewable || !g) {
      std::free(g);
      return fail(CapturerBuildError::WindowNotFound);
    }
    bounds = Rect{0, 0, g->width, g->height};
    depth = g->depth;
    std::free(g);
    if (!bgra_layout(conn->conn, depth)) return fail(CapturerBuildError::NotSupported);
  }

  const CaptureArea crop = options.crop ? zx::even_crop_area(*options.crop)
                                        : CaptureArea{0, 0, static_cast<double>(bounds.w),
                                                      static_cast<double>(bounds.h)};
  const FrameSize out = zx::output_frame_size(crop.width, crop.height, 1, options.output_resolution);
  if (out.width == 0 || out.height == 0) return fail(CapturerBuildError::Other, "empty capture area");

  const auto copy_display = server_copy_ ? std::optional<std::string>(display_name_) : std::nullopt;
  result.capturer =
      std::make_unique<XcbCapturer>(std::move(conn), copy_display, source, crop, bounds, depth, out, options);
  return result;
}

}  // namespace caplet
