// The V4L2 camera session against a stand-in device that answers the V4L2
// requests as a driver would (no V4L2 device can exist on the test machine:
// no video nodes, no kernel modules to load). The session's own code runs:
// enumeration, format choice, rate lock, buffer streaming, JPEG delivery.
#include "native/v4l2_camera.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>

using namespace zx;
using zx::native::V4l2CameraHost;
using zx::native::V4l2Io;

namespace {

// One scripted video node with the driver state its requests build up: the format in force, the
// buffers, and the indexes waiting to be filled. It has no lock of its own, so FakeIo's methods
// touch it while holding their mutex.
struct FakeDevice {
  std::string card;
  std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  struct Size {
    std::uint32_t pixfmt, w, h;
    std::vector<std::uint32_t> fps;  // discrete intervals 1/fps
  };
  // Order matters here. Formats are enumerated by first appearance, and lookups stop at the first
  // entry with the same format and size.
  std::vector<Size> sizes;
  v4l2_pix_format cur{};
  v4l2_fract timeperframe{1, 30};
  std::vector<std::vector<std::uint8_t>> buffers;
  // Buffer indexes handed over by QBUF, filled and given back first in, first out.
  std::deque<std::uint32_t> queued;
  bool streaming = false;
  // Holds successful S_FMT, S_PARM, STREAMON and STREAMOFF requests only, so the tests can check
  // their order by the first and last entries.
  std::vector<std::string> log;
};

// One mutex guards the devices, the descriptors and the pictures, because the test pushes pictures
// while the session reads them. The pictures are one common queue, not one per device.
struct FakeIo : V4l2Io {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, FakeDevice> devices;  // by path
  // Several descriptors may name the same path; they then share one device's state.
  std::map<int, std::string> open_fds;
  int next_fd = 100;
  // Pictures the test makes the device fill, in order.
  std::deque<std::vector<std::uint8_t>> pending;
  std::uint32_t sequence = 0;

  // The caller holds mu. A closed or unknown descriptor gives null. The pointer stays good when
  // other devices are added, since map nodes do not move.
  FakeDevice* dev(int fd) {
    auto it = open_fds.find(fd);
    return it == open_fds.end() ? nullptr : &devices[it->second];
  }
  void push_picture(std::vector<std::uint8_t> p) {
    {
      std::lock_guard<std::mutex> lock(mu);
      pending.push_back(std::move(p));
    }
    // Notified after the lock is released, so the woken waiter can take the mutex at once.
    cv.notify_all();
  }
  // Returns a copy, so the test can inspect it while the session goes on appending.
  std::vector<std::string> log_of(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    return devices[path].log;
  }

  std::vector<std::string> nodes() override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& [p, d] : devices) out.push_back(p);
    return out;
  }
  int open(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu);
    // Checked first because operator[] on the map would otherwise create the missing device.
    if (!devices.count(path)) {
      errno = ENOENT;
      return -1;
    }
    open_fds[next_fd] = path;
    return next_fd++;
  }
  void close(int fd) override {
    std::lock_guard<std::mutex> lock(mu);
    // Only the descriptor goes; the device keeps its format, buffers and log for the next open.
    open_fds.erase(fd);
  }
  void* mmap(int fd, std::size_t length, off_t offset) override {
    std::lock_guard<std::mutex> lock(mu);
    FakeDevice* d = dev(fd);
    // The offset is a token made by QUERYBUF, index times 4096, not a byte position: 8192 means
    // buffer 2. The length must match that buffer exactly.
    const std::size_t i = static_cast<std::size_t>(offset) / 4096;
    if (!d || i >= d->buffers.size() || d->buffers[i].size() != length) return nullptr;
    // Hands out the vector's own storage, so what DQBUF copies in is visible through the mapping.
    // A new REQBUFS replaces the vectors and ends the pointer's validity.
    return d->buffers[i].data();
  }
  void munmap(void*, std::size_t) override {}
  int wait_readable(int fd, int timeout_ms) override {
    std::unique_lock<std::mutex> lock(mu);
    FakeDevice* d = dev(fd);
    if (!d) return -1;
    // Readable means a picture is pending and a buffer is queued to take it; either one alone runs
    // into the timeout and gives 0. The wait releases mu, so push_picture can get in.
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return !pending.empty() && !d->queued.empty(); })
               ? 1
               : 0;
  }

  int ioctl(int fd, unsigned long req, void* arg) override {
    std::lock_guard<std::mutex> lock(mu);
    FakeDevice* d = dev(fd);
    if (!d) {
      errno = EBADF;
      return -1;
    }
    auto fail = [](int e) {
      errno = e;
      return -1;
    };
    switch (req) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        std::memset(c, 0, sizeof *c);
        // Copying one byte less than the field, after the memset, keeps a terminator even for a
        // card name that is too long.
        std::strncpy(reinterpret_cast<char*>(c->card), d->card.c_str(), sizeof c->card - 1);
        // V4L2_CAP_DEVICE_CAPS tells the reader that device_caps is filled in and describes this
        // node itself.
        c->capabilities = d->caps | V4L2_CAP_DEVICE_CAPS;
        c->device_caps = d->caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(arg);
        // Collapses the size list to distinct formats. With camera_rig's list, index 0 is YUYV, 1
        // is MJPEG and 2 ends the enumeration with EINVAL.
        std::vector<std::uint32_t> kinds;
        for (auto& s : d->sizes)
          if (std::find(kinds.begin(), kinds.end(), s.pixfmt) == kinds.end()) kinds.push_back(s.pixfmt);
        if (f->index >= kinds.size()) return fail(EINVAL);
        f->pixelformat = kinds[f->index];
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        std::uint32_t n = 0;
        for (auto& z : d->sizes) {
          if (z.pixfmt != s->pixel_format) continue;
          // The counter moves only on sizes of the requested format. In camera_rig's list, MJPEG
          // index 1 passes over both YUYV entries and yields 1280x720.
          if (n++ == s->index) {
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete.width = z.w;
            s->discrete.height = z.h;
            return 0;
          }
        }
        return fail(EINVAL);
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        for (auto& z : d->sizes) {
          if (z.pixfmt != iv->pixel_format || z.w != iv->width || z.h != iv->height) continue;
          // EINVAL past the last rate is how the caller learns the list is over. MJPEG 1280x720 in
          // camera_rig answers 1/60, then 1/30, then EINVAL.
          if (iv->index >= z.fps.size()) return fail(EINVAL);
          iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          iv->discrete = v4l2_fract{1, z.fps[iv->index]};
          return 0;
        }
        return fail(EINVAL);
      }
      case VIDIOC_G_FMT:
        static_cast<v4l2_format*>(arg)->fmt.pix = d->cur;
        return 0;
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        for (auto& z : d->sizes) {
          // Takes exact matches only, while a real driver may adjust the request to something
          // near. A size that was not enumerated therefore fails here with EINVAL.
          if (z.pixfmt == f->fmt.pix.pixelformat && z.w == f->fmt.pix.width && z.h == f->fmt.pix.height) {
            d->cur.width = z.w;
            d->cur.height = z.h;
            d->cur.pixelformat = z.pixfmt;
            // YUYV packs two bytes per pixel, so 640 pixels make rows of 1280 bytes. A compressed
            // format has no row length and reports 0.
            d->cur.bytesperline = z.pixfmt == V4L2_PIX_FMT_YUYV ? z.w * 2 : 0;
            d->cur.sizeimage = z.w * z.h * 2;
            d->log.push_back("S_FMT " + std::to_string(z.w) + "x" + std::to_string(z.h));
            f->fmt.pix = d->cur;
            return 0;
          }
        }
        return fail(EINVAL);
      }
      case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        // Accepts any rate without looking at the size's list, so the log shows exactly what the
        // session asked for.
        d->timeperframe = p->parm.capture.timeperframe;
        d->log.push_back("S_PARM " + std::to_string(d->timeperframe.numerator) + "/" +
                         std::to_string(d->timeperframe.denominator));
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Grants the full count asked for and drops the earlier buffers; a count of 0 frees them
        // all. The queue is cleared too, since its indexes belonged to the old set. Each buffer
        // has at least 4096 bytes.
        d->buffers.assign(r->count, std::vector<std::uint8_t>(std::max<std::uint32_t>(d->cur.sizeimage, 4096)));
        d->queued.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= d->buffers.size()) return fail(EINVAL);
        b->length = static_cast<std::uint32_t>(d->buffers[b->index].size());
        b->m.offset = b->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF:
        d->queued.push_back(static_cast<v4l2_buffer*>(arg)->index);
        return 0;
      case VIDIOC_DQBUF: {
        // Nothing is consumed unless the stream is on and both a buffer and a picture are there,
        // so a failed call can simply be repeated.
        if (!d->streaming || d->queued.empty() || pending.empty()) return fail(EAGAIN);
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->index = d->queued.front();
        d->queued.pop_front();
        auto pic = std::move(pending.front());
        pending.pop_front();
        auto& buf = d->buffers[b->index];
        // A picture larger than the buffer is cut. A shorter one leaves older bytes behind it, so
        // bytesused marks where the valid data ends.
        const std::size_t n = std::min(pic.size(), buf.size());
        std::memcpy(buf.data(), pic.data(), n);
        b->bytesused = static_cast<std::uint32_t>(n);
        b->sequence = sequence++;
        b->flags = 0;
        return 0;
      }
      case VIDIOC_STREAMON:
        d->streaming = true;
        d->log.push_back("STREAMON");
        return 0;
      case VIDIOC_STREAMOFF:
        // Queued buffers and pending pictures stay, but DQBUF answers EAGAIN from here on.
        d->streaming = false;
        d->log.push_back("STREAMOFF");
        return 0;
      default:
        // ENOTTY is the usual answer for a request a driver does not implement.
        return fail(ENOTTY);
    }
  }
};

// Builds three nodes of which only /dev/video0 can capture. Its list sets traps for the format
// choice: a size above 1920x1080, a YUYV 1280x720 that reaches only 10, and 640x480 in both
// formats.
std::shared_ptr<FakeIo> camera_rig() {
  auto io = std::make_shared<FakeIo>();
  FakeDevice cam;
  cam.card = "USB Camera: HD";
  cam.sizes = {{V4L2_PIX_FMT_YUYV, 640, 480, {30, 15}},
               {V4L2_PIX_FMT_YUYV, 1280, 720, {10}},
               {V4L2_PIX_FMT_MJPEG, 640, 480, {30}},
               {V4L2_PIX_FMT_MJPEG, 1280, 720, {60, 30}},
               {V4L2_PIX_FMT_MJPEG, 3840, 2160, {30}}};
  cam.cur = v4l2_pix_format{};
  cam.cur.width = 640;
  cam.cur.height = 480;
  cam.cur.pixelformat = V4L2_PIX_FMT_YUYV;
  cam.cur.bytesperline = 1280;
  cam.cur.sizeimage = 640 * 480 * 2;
  io->devices["/dev/video0"] = cam;
  FakeDevice meta;  // a metadata node of the same camera: no capture
  meta.card = "USB Camera: HD";
  meta.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  io->devices["/dev/video1"] = meta;
  FakeDevice out;
  out.card = "Loopback Out";
  out.caps = V4L2_CAP_VIDEO_OUTPUT;
  io->devices["/dev/video4"] = out;
  return io;
}

// A flat grey picture. Equal arguments give equal bytes, which lets a test compare a delivered
// JPEG with a freshly made one.
std::vector<std::uint8_t> jpeg_of(int w, int h, std::uint8_t shade) {
  tjhandle tj = tjInitCompress();
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3, shade);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
  // Copied out because the output block belongs to TurboJPEG and has to go back through tjFree.
  std::vector<std::uint8_t> j(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return j;
}

}  // namespace

TEST(V4l2Camera, ListsCaptureNodesByCardName) {
  auto io = camera_rig();
  V4l2CameraHost host(io);
  auto list = host.list_devices();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].index, 0u);
  EXPECT_EQ((*list)[0].name, "USB Camera: HD");
  EXPECT_EQ((*list)[0].path, "/dev/video0");
  EXPECT_EQ(host.detect_fps((*list)[0]), 30);  // the active YUYV 640x480 tops out at 30
  EXPECT_EQ(host.detect_fps(CameraDevice{9, "Nobody", "/dev/video9"}), 0);
}

TEST(V4l2Camera, ChoosesTheFormatLocksTheRateAndDeliversPicturesInOrder) {
  auto io = camera_rig();
  V4l2CameraHost host(io);
  auto hub = BroadcastHub<JpegFrame>::create(32);
  auto rx = hub->subscribe(LagPolicy::Skip);
  const CameraDevice cam{0, "USB Camera: HD", "/dev/video0"};
  // The log is read straight after this call without waiting, so the stream must already be on
  // when start returns.
  ASSERT_TRUE(host.start(cam, 30, std::make_shared<CameraSink>(hub)));
  // 1280x720 MJPEG: the largest not above 1920x1080 that runs at 30, the
  // 60 Hz top rate winning over YUYV's 10.
  auto log = io->log_of("/dev/video0");
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "S_FMT 1280x720");
  EXPECT_EQ(log[1], "S_PARM 1/30");
  EXPECT_EQ(log.back(), "STREAMON");
  // The rate the pictures come at, for the camera stream.
  EXPECT_DOUBLE_EQ(host.session_fps(), 30);

  // MJPEG without tables arrives complete, in the order captured. The fake
  // camera is not paced like a real one, so it gives two pictures at a time,
  // what the hand-over to the encoding thread holds (more would be dropped
  // whenever that thread is slow to be scheduled).
  std::vector<JpegFrame> got;
  // The rounds end at 2, 4 and 5 pictures, and each is received in full before the next is pushed.
  for (std::size_t first = 0; first < 5; first += 2) {
    const std::size_t end = std::min<std::size_t>(first + 2, 5);
    for (std::size_t i = first; i < end; ++i) io->push_picture(jpeg_of(1280, 720, static_cast<std::uint8_t>(40 * i)));
    while (got.size() < end) {
      auto r = rx->recv_for(std::chrono::seconds(10));
      ASSERT_EQ(r.status, RecvStatus::Item) << got.size();
      got.push_back(*r.item);
    }
  }
  // The shades are 0, 40, 80, 120 and 160, all different, so a lost or swapped picture breaks the
  // byte comparison.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*got[i], jpeg_of(1280, 720, static_cast<std::uint8_t>(40 * i))) << i;

  host.stop();
  EXPECT_EQ(io->log_of("/dev/video0").back(), "STREAMOFF");
  EXPECT_EQ(host.session_fps(), 0);
  // After stop nothing more is delivered.
  io->push_picture(jpeg_of(16, 16, 1));
  // Anything but an item passes, whether the wait ran out or the hub has closed.
  EXPECT_NE(rx->recv_for(std::chrono::milliseconds(300)).status, RecvStatus::Item);
}

TEST(V4l2Camera, YuyvIsEncodedAndRefusedRatesFallBack) {
  auto io = camera_rig();
  // Only YUYV at 640x480: the session encodes.
  io->devices["/dev/video0"].sizes = {{V4L2_PIX_FMT_YUYV, 640, 480, {30, 15}}};
  V4l2CameraHost host(io);
  auto hub = BroadcastHub<JpegFrame>::create(32);
  auto rx = hub->subscribe(LagPolicy::Skip);
  const CameraDevice cam{0, "USB Camera: HD", "/dev/video0"};

  // A rate between 0 and 0.5 has no whole frame duration: refused, not divided by.
  EXPECT_FALSE(host.start(cam, 0.25, std::make_shared<CameraSink>(hub)));
  // Another device under that node (renamed, replaced): refused.
  EXPECT_FALSE(host.start(CameraDevice{0, "Other", "/dev/video0"}, 0, std::make_shared<CameraSink>(hub)));

  ASSERT_TRUE(host.start(cam, 0, std::make_shared<CameraSink>(hub)));
  // Being entry 0 shows two things: the refused starts sent no logged request, and no S_FMT was
  // needed since YUYV 640x480 was already active.
  EXPECT_EQ(io->log_of("/dev/video0")[0], "S_PARM 1/30");  // automatic: the top rate
  // One whole frame, 614400 bytes; 128 for luma and both chroma values is mid grey.
  io->push_picture(std::vector<std::uint8_t>(640 * 480 * 2, 128));
  auto r = rx->recv_for(std::chrono::seconds(10));
  ASSERT_EQ(r.status, RecvStatus::Item);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  // Reading the header is enough to prove that the result is a JPEG of the right size.
  ASSERT_EQ(tjDecompressHeader3(tj, (*r.item)->data(), static_cast<unsigned long>((*r.item)->size()), &w, &h, &sub,
                                &cs),
            0);
  tjDestroy(tj);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  host.stop();
}
