/*
 * Streams pictures from a kernel video device to a sink as JPEG, and reports devices and their
 * frame rates. start configures the device, maps its buffers and gives them to a Session with two
 * threads: one copies each filled buffer into a small channel, the other turns the copies into
 * JPEG and delivers them. mu_ guards the current session; listing and rate queries open
 * descriptors of their own without that lock, so start can list devices while holding it. A
 * Session's destructor undoes what start had done so far, so the early returns in start need no
 * cleanup.
 */
#include "native/v4l2_camera.hpp"

#include "camera/camera_jpeg.hpp"
#include "common/channel.hpp"
#include "common/named_thread.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace zx::native {

namespace {

// f is a printf format, so the arguments must match it and strings go in as c_str(). Text beyond
// 511 characters is cut.
template <typename... A>
void say(const char* f, A... a) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, a...);
  log_line("[CameraAVF]", buf);
}

// The real system calls behind V4l2Io. Failures leave errno set, which the callers read for their
// log lines and retries.
class KernelIo final : public V4l2Io {
 public:
  std::vector<std::string> nodes() override {
    std::vector<std::pair<int, std::string>> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
      const std::string name = e.path().filename().string();
      // Only "video" followed by digits passes: video0 does, a bare video does not.
      if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
      const std::string digits = name.substr(5);
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      found.emplace_back(std::stoi(digits), e.path().string());
    }
    // Sorted by number, not by text, so video2 comes before video10.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }
  // O_NONBLOCK makes a dequeue with no filled buffer fail with EAGAIN instead of blocking, so the
  // capture loop can get back to its stop flag.
  int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
  void close(int fd) override { ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    // A signal may interrupt the call before it has done its work; it is then simply made again.
    do {
      r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  // Turns MAP_FAILED into null, the failure value that start tests for.
  void* mmap(int fd, std::size_t length, off_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return p == MAP_FAILED ? nullptr : p;
  }
  void munmap(void* addr, std::size_t length) override { ::munmap(addr, length); }
  int wait_readable(int fd, int timeout_ms) override {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
  }
};

// The driver's fixed-size name field is read up to its end at most, even if no terminator is found
// in it.
std::string card_name(const v4l2_capability& cap) {
  const char* c = reinterpret_cast<const char*>(cap.card);
  return std::string(c, strnlen(c, sizeof cap.card));
}

// One camera may have several nodes, and capabilities describes the whole device. device_caps,
// when the driver fills it, tells what this node itself can do, so a metadata node of a camera is
// not taken for a capture node.
bool usable(const v4l2_capability& cap) {
  const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// /dev/video12 gives 12; a path without a number at its end gives 0.
std::uint32_t node_index(const std::string& path) {
  const auto pos = path.find_last_not_of("0123456789");
  if (pos == std::string::npos || pos + 1 >= path.size()) return 0;
  return static_cast<std::uint32_t>(std::stoul(path.substr(pos + 1)));
}

// The code's lowest byte is its first letter, so V4L2_PIX_FMT_MJPEG reads "MJPG".
std::string fourcc_text(std::uint32_t f) {
  return std::string{static_cast<char>(f & 0xFF), static_cast<char>((f >> 8) & 0xFF),
                     static_cast<char>((f >> 16) & 0xFF), static_cast<char>((f >> 24) & 0xFF)};
}

// A copy of one frame's bytes, so that the driver gets its buffer back before the encoding starts.
struct Picture {
  std::vector<std::uint8_t> bytes;
};

}  // namespace

std::shared_ptr<V4l2Io> kernel_v4l2_io() { return std::make_shared<KernelIo>(); }

// ---------------------------------------------------------------- session

struct V4l2CameraHost::Session {
  std::shared_ptr<V4l2Io> io;
  int fd = -1;
  // Position i holds the driver's buffer i, because the capture loop looks a dequeued buffer up by
  // its index.
  std::vector<std::pair<void*, std::size_t>> buffers;
  // As the driver reports them after configuration, not as they were asked for. Set before the
  // threads start and not changed after.
  std::uint32_t width = 0, height = 0, stride = 0, pixel_format = 0;
  double fps = 0;  // as the driver reports it; 0 when it does not
  std::shared_ptr<CameraSink> sink;
  // These two flags record how far start got, for the destructor.
  bool buffers_requested = false;
  bool streaming = false;
  std::atomic<bool> stop{false};
  std::shared_ptr<BoundedChannel<Picture>> pictures = std::make_shared<BoundedChannel<Picture>>(2);
  NamedThread capture;
  NamedThread encode;

  ~Session() {
    // The order matters. The capture thread uses the descriptor and the mappings, so it ends
    // first; its wait lasts at most 100 ms before it sees the flag. Closing the channel then ends
    // the encode loop, and after its join no further picture reaches the sink.
    stop.store(true);
    capture.join();
    pictures->close();
    encode.join();
    if (fd < 0) return;
    // Undone only as far as it was done: a device refused at its first
    // question is closed untouched.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (streaming) io->ioctl(fd, VIDIOC_STREAMOFF, &type);
    // Unmapped before the request for zero buffers below, since a driver may refuse to free
    // buffers that are still mapped.
    for (auto& b : buffers) io->munmap(b.first, b.second);
    if (buffers_requested) {
      v4l2_requestbuffers req{};
      req.count = 0;
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      io->ioctl(fd, VIDIOC_REQBUFS, &req);
    }
    io->close(fd);
  }

  void capture_loop() {
    // Shared by every session, so the count runs on when the camera is restarted.
    static std::atomic<std::size_t> frame_counter{0};
    while (!stop.load(std::memory_order_acquire)) {
      const int r = io->wait_readable(fd, 100);
      if (r == 0) continue;
      if (r < 0) {
        if (errno == EINTR) continue;
        say("poll failed: %s", std::strerror(errno));
        break;
      }
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (io->ioctl(fd, VIDIOC_DQBUF, &buf) < 0) {
        if (errno == EAGAIN) continue;
        say("dequeue failed: %s", std::strerror(errno));
        break;
      }
      Picture p;
      // A picture flagged as damaged is not copied, but its buffer still goes back to the driver
      // below; otherwise each bad frame would leave one buffer fewer to fill.
      if (buf.index < buffers.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR)) {
        // The size the driver reports is capped at the mapped length, so the copy stays inside the
        // mapping.
        const std::size_t used = std::min<std::size_t>(buf.bytesused, buffers[buf.index].second);
        const auto* base = static_cast<const std::uint8_t*>(buffers[buf.index].first);
        p.bytes.assign(base, base + used);
      }
      // Queued again only after the copy: from here on the driver may write into the buffer.
      io->ioctl(fd, VIDIOC_QBUF, &buf);
      if (p.bytes.empty()) continue;
      const std::size_t n = frame_counter.fetch_add(1);
      // Logs the first picture and then one in a thousand.
      if (n % 1000 == 0) {
        say("frame #%zu: %ux%u bpr=%u ratio=%.3f", n, width, height, stride,
            height ? static_cast<double>(width) / height : 0.0);
      }
      // Encoding behind: this picture is dropped, not queued.
      (void)pictures->try_send(std::move(p));
    }
  }

  // One thread, so pictures keep their capture order; it holds the sink.
  void encode_loop() {
    while (auto p = pictures->recv()) {
      std::optional<std::vector<std::uint8_t>> jpeg;
      // MJPEG pictures are already JPEG and skip the encoder; the other format start accepts is
      // YUYV. A picture that yields no JPEG is left out and the loop goes on.
      if (pixel_format == V4L2_PIX_FMT_MJPEG) {
        jpeg = complete_mjpeg(p->bytes.data(), p->bytes.size());
      } else {
        jpeg = yuyv_to_jpeg(p->bytes.data(), p->bytes.size(), width, height, stride);
      }
      if (jpeg) sink->deliver(std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg)));
    }
  }
};

// ---------------------------------------------------------------- host

V4l2CameraHost::V4l2CameraHost(std::shared_ptr<V4l2Io> io) : io_(std::move(io)) {}

V4l2CameraHost::~V4l2CameraHost() { stop(); }

Expected<std::vector<CameraDevice>> V4l2CameraHost::list_devices() {
  std::vector<CameraDevice> out;
  for (const auto& path : io_->nodes()) {
    const int fd = io_->open(path);
    // A node that cannot be opened is left out; the listing itself still succeeds.
    if (fd < 0) continue;
    v4l2_capability cap{};
    if (io_->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && usable(cap)) {
      out.push_back(CameraDevice{node_index(path), card_name(cap), path});
    }
    io_->close(fd);
  }
  return out;
}

// Collects the MJPEG and YUYV formats with their sizes and frame rates. Each list is asked for by
// rising index until the driver refuses one, which marks its end.
std::vector<CameraFormat> V4l2CameraHost::formats(int fd) {
  std::vector<std::uint32_t> kinds;
  for (std::uint32_t i = 0;; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io_->ioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) break;
    if (d.pixelformat == V4L2_PIX_FMT_MJPEG || d.pixelformat == V4L2_PIX_FMT_YUYV) kinds.push_back(d.pixelformat);
  }
  // MJPEG first: on equal terms the earlier format is kept, and MJPEG costs no encoding.
  std::stable_sort(kinds.begin(), kinds.end(), [](std::uint32_t a, std::uint32_t b) {
    return a == V4L2_PIX_FMT_MJPEG && b != V4L2_PIX_FMT_MJPEG;
  });
  std::vector<CameraFormat> out;
  for (std::uint32_t kind : kinds) {
    for (std::uint32_t i = 0;; ++i) {
      v4l2_frmsizeenum s{};
      s.index = i;
      s.pixel_format = kind;
      if (io_->ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) < 0) break;
      CameraFormat f;
      f.pixel_format = kind;
      if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        f.width = s.discrete.width;
        f.height = s.discrete.height;
      } else {
        // A range of sizes becomes one entry at its largest size. It is described by a single
        // answer, so the loop stops after it.
        f.width = s.stepwise.max_width;
        f.height = s.stepwise.max_height;
      }
      for (std::uint32_t j = 0;; ++j) {
        v4l2_frmivalenum iv{};
        iv.index = j;
        iv.pixel_format = kind;
        iv.width = f.width;
        iv.height = f.height;
        if (io_->ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) break;
        // The driver gives seconds per frame, so the rate is the inverse: 1/30 gives 30. A zero
        // numerator gives 0 instead of a division by zero.
        auto rate = [](const v4l2_fract& t) { return t.numerator ? static_cast<double>(t.denominator) / t.numerator : 0.0; };
        if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
          const double r = rate(iv.discrete);
          f.ranges.push_back({r, r});
        } else {
          // The longest interval is the lowest rate: intervals from 1/60 to 1/5 become 5 to 60
          // fps.
          f.ranges.push_back({rate(iv.stepwise.max), rate(iv.stepwise.min)});
          break;
        }
      }
      out.push_back(std::move(f));
      if (s.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    }
  }
  return out;
}

namespace {

// The active format's place in `formats` (same size and kind; else same
// size; else the first), and whether the device is in one of them already.
std::size_t active_index(const std::vector<CameraFormat>& formats, const v4l2_format& cur, bool* exact) {
  *exact = false;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (formats[i].width == cur.fmt.pix.width && formats[i].height == cur.fmt.pix.height &&
        formats[i].pixel_format == cur.fmt.pix.pixelformat) {
      *exact = true;
      return i;
    }
  }
  // A match by size alone leaves exact false, so start sets the format even when the chosen index
  // stays the same.
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (formats[i].width == cur.fmt.pix.width && formats[i].height == cur.fmt.pix.height) return i;
  }
  // Also returned for an empty list, so the caller must check the index or the list before using
  // it.
  return 0;
}

}  // namespace

bool V4l2CameraHost::start(const CameraDevice& device, double fps, std::shared_ptr<CameraSink> sink) {
  std::lock_guard<std::mutex> lock(mu_);
  // The former session ends before anything else, which frees the device for a restart on the same
  // camera. It stays ended even if this start then fails.
  session_.reset();
  if (!sink) {
    say("invalid args");
    return false;
  }
  // Zero or less is not refused here: it asks for the automatic rate below.
  if (fps > 0 && fps < 0.5) {
    say("invalid frame rate %.3f — refused", fps);
    return false;
  }
  auto s = std::make_unique<Session>();
  s->io = io_;
  s->sink = std::move(sink);
  s->fd = io_->open(device.path);
  v4l2_capability cap{};
  // The name is compared because a node's path can come to belong to another camera after a
  // replug.
  if (s->fd < 0 || io_->ioctl(s->fd, VIDIOC_QUERYCAP, &cap) < 0 || !usable(cap) || card_name(cap) != device.name) {
    say("device \"%s\" not found. Available:", device.name.c_str());
    if (auto all = list_devices()) {
      for (const auto& d : *all) say("  - \"%s\"", d.name.c_str());
    }
    return false;
  }

  const std::vector<CameraFormat> fmts = formats(s->fd);
  say("Available formats for \"%s\":", device.name.c_str());
  for (const auto& f : fmts) {
    for (const auto& r : f.ranges) say("  %dx%d fps=%.3f-%.3f %s", int(f.width), int(f.height), r.min_fps, r.max_fps,
                                       fourcc_text(f.pixel_format).c_str());
  }
  if (fmts.empty()) {
    say("no MJPEG or YUYV format");
    return false;
  }

  v4l2_format cur{};
  cur.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (io_->ioctl(s->fd, VIDIOC_G_FMT, &cur) < 0) {
    say("format query failed: %s", std::strerror(errno));
    return false;
  }
  bool exact = false;
  const std::size_t original = active_index(fmts, cur, &exact);
  std::size_t active = original;
  const std::uint32_t was_w = cur.fmt.pix.width, was_h = cur.fmt.pix.height;
  if (auto best = choose_camera_format(fmts, active, fps)) active = *best;
  // The format is left alone only when the device is already in exactly the chosen one.
  if (!exact || active != original) {
    v4l2_format want{};
    want.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    want.fmt.pix.width = fmts[active].width;
    want.fmt.pix.height = fmts[active].height;
    want.fmt.pix.pixelformat = fmts[active].pixel_format;
    want.fmt.pix.field = V4L2_FIELD_ANY;
    if (io_->ioctl(s->fd, VIDIOC_S_FMT, &want) < 0) {
      say("configuration refused: %s", std::strerror(errno));
      return false;
    }
  }
  // The driver may adjust the size or kind it was asked for, so what it settled on is read back
  // and used from here on.
  if (io_->ioctl(s->fd, VIDIOC_G_FMT, &cur) < 0) return false;
  s->width = cur.fmt.pix.width;
  s->height = cur.fmt.pix.height;
  s->pixel_format = cur.fmt.pix.pixelformat;
  // Without a reported line length, YUYV's two bytes a pixel give it: 640 pixels make 1280 bytes.
  s->stride = cur.fmt.pix.bytesperline ? cur.fmt.pix.bytesperline : s->width * 2;
  if (s->pixel_format != V4L2_PIX_FMT_MJPEG && s->pixel_format != V4L2_PIX_FMT_YUYV) {
    say("configuration refused: %s", fourcc_text(s->pixel_format).c_str());
    return false;
  }
  say("format: %dx%d (was %dx%d)", int(s->width), int(s->height), int(was_w), int(was_h));

  double rate = fps;
  if (!(rate > 0)) {
    rate = automatic_camera_fps(fmts[active]);
    say("Auto fps detected: %.3f", rate);
  }
  // The rate the pictures come at: what the driver settled on (it writes
  // the frame interval back), else what it reports now.
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  bool known = false;
  if (auto d = lock_frame_duration(fmts[active], rate)) {
    parm.parm.capture.timeperframe.numerator = d->num;
    parm.parm.capture.timeperframe.denominator = d->den;
    known = io_->ioctl(s->fd, VIDIOC_S_PARM, &parm) == 0;
    if (known) say("fps locked to %.3f", rate);
  } else {
    say("format does not support %.3f fps — using native", rate);
  }
  // Reached with known still false when no frame duration was found or the driver refused it.
  if (!known) known = io_->ioctl(s->fd, VIDIOC_G_PARM, &parm) == 0;
  const v4l2_fract tpf = parm.parm.capture.timeperframe;
  // The interval inverted: 1001/30000 gives about 29.97. A zero in either part leaves the rate at
  // 0, unknown.
  if (known && tpf.numerator > 0 && tpf.denominator > 0) s->fps = double(tpf.denominator) / tpf.numerator;

  v4l2_requestbuffers req{};
  // The driver may grant another number, and req.count then holds it. With fewer than two it would
  // have nothing to fill while a picture is being copied.
  req.count = 4;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (io_->ioctl(s->fd, VIDIOC_REQBUFS, &req) < 0) {
    say("buffers refused: %s", std::strerror(errno));
    return false;
  }
  // Set before the count is checked, so that the destructor frees even a grant that is too small.
  s->buffers_requested = true;
  if (req.count < 2) {
    say("buffers refused: %u given", unsigned(req.count));
    return false;
  }
  for (std::uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (io_->ioctl(s->fd, VIDIOC_QUERYBUF, &b) < 0) return false;
    void* p = io_->mmap(s->fd, b.length, static_cast<off_t>(b.m.offset));
    if (!p) return false;
    // Recorded before the buffer is queued, so that the mapping is undone if queueing fails. All
    // buffers are queued before streaming starts, giving the driver somewhere to write from the
    // first frame.
    s->buffers.emplace_back(p, b.length);
    if (io_->ioctl(s->fd, VIDIOC_QBUF, &b) < 0) return false;
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (io_->ioctl(s->fd, VIDIOC_STREAMON, &type) < 0) {
    say("session failed to start");
    return false;
  }
  s->streaming = true;
  // The threads may keep this plain pointer: moving the unique_ptr into session_ does not move the
  // Session, and its destructor joins both threads before the fields go.
  Session* raw = s.get();
  try {
    s->encode = NamedThread("camera-jpeg", [raw] { raw->encode_loop(); });
    s->capture = NamedThread("camera-v4l2", [raw] { raw->capture_loop(); });
  } catch (const std::system_error&) {
    say("session failed to start");
    return false;  // the session's destructor joins what started
  }
  say("started: \"%s\" (%s %ux%u, JPEG in capture order)", device.name.c_str(), fourcc_text(s->pixel_format).c_str(),
      s->width, s->height);
  session_ = std::move(s);
  return true;
}

void V4l2CameraHost::stop() {
  std::unique_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken out under the lock but destroyed outside it, so that session_fps does not wait while
    // the threads are joined.
    s = std::move(session_);
  }
  if (!s) return;
  s.reset();
  say("stopped");
}

double V4l2CameraHost::session_fps() {
  std::lock_guard<std::mutex> lock(mu_);
  return session_ ? session_->fps : 0;
}

// Reads the rate of the format the device is in now, changing nothing on it and needing no
// session. Returns 0 when the device cannot be opened, has another name, or offers no usable
// format.
double V4l2CameraHost::detect_fps(const CameraDevice& device) {
  const int fd = io_->open(device.path);
  if (fd < 0) return 0;
  double top = 0;
  v4l2_capability cap{};
  v4l2_format cur{};
  cur.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (io_->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && card_name(cap) == device.name &&
      io_->ioctl(fd, VIDIOC_G_FMT, &cur) == 0) {
    const auto fmts = formats(fd);
    bool exact = false;
    const std::size_t i = active_index(fmts, cur, &exact);
    if (i < fmts.size()) top = fmts[i].top_fps();
  }
  io_->close(fd);
  return top;
}

}  // namespace zx::native
