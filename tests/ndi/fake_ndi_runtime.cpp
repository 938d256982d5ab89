// The fake NDI runtime (see fake_ndi.hpp).
#include "fake_ndi.hpp"

#include <cstdlib>
#include <cstring>

using zx::test::FakeNdi;
namespace ndi = zx::ndi;

namespace {

// The single state of the loaded library, built on first use. It outlives a test, which is why the
// fixture resets it.
FakeNdi& st() {
  static FakeNdi s;
  return s;
}

// Depends on byte order as well as values, because each byte is mixed in before the
// multiplication. Overflow wraps, as unsigned arithmetic does.
std::uint64_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Under the lock: the previous asynchronous picture must be intact.
void check_async_locked(FakeNdi& s) {
  // Reads the sender's memory again, so those bytes must still be allocated as well as unchanged.
  // Clearing the pointer afterwards makes each picture count at most once.
  if (s.async_bytes && checksum(s.async_bytes, s.async_size) != s.async_sum) ++s.async_violations;
  s.async_bytes = nullptr;
}

// The caller holds the lock. With verify off only the counter moves, so the pixels are never read.
void record_video(FakeNdi& s, const ndi::VideoFrameV2* v, bool async) {
  ++s.video_count;
  if (!s.verify) return;
  zx::test::FakeNdiVideoCall c;
  c.async = async;
  // Copies the record but not the pixels behind its pointer, so what the tests need of them is
  // worked out now, while they are valid.
  c.record = *v;
  // Covers whole rows including padding: a stride of 96 and 8 rows make 768 bytes. Padding that is
  // not zero therefore also clears all_zero.
  const std::size_t n = static_cast<std::size_t>(v->line_stride_bytes) * static_cast<std::size_t>(v->yres);
  c.all_zero = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (v->data[i]) {
      c.all_zero = false;
      break;
    }
  }
  c.first = n ? v->data[0] : 0;
  s.video.push_back(c);
  // Only an asynchronous picture is remembered, because the caller may reuse a synchronous one as
  // soon as the call returns.
  if (async) {
    s.async_bytes = v->data;
    s.async_size = n;
    s.async_sum = checksum(v->data, n);
  }
}

}  // namespace

extern "C" {

FakeNdi* fake_ndi_state() { return &st(); }

bool NDIlib_initialize() {
  std::lock_guard<std::mutex> lock(st().mu);
  st().calls.push_back("initialize");
  return st().init_result;
}

void* NDIlib_send_create(const ndi::SendCreate* c) {
  std::lock_guard<std::mutex> lock(st().mu);
  auto& s = st();
  s.calls.push_back("send_create");
  // Set to 2, this refuses two creates and lets the third through. Refused ones appear in calls
  // but not in sender_names.
  if (s.failing_send_creates > 0) {
    --s.failing_send_creates;
    return nullptr;
  }
  // A missing name is stored as empty, since a string cannot be built from null.
  s.sender_names.push_back(c && c->name ? c->name : "");
  ++s.live_senders;
  // The handle is just a distinct heap object; its value is never read, and the matching destroy
  // deletes it.
  return new int(1);
}

void NDIlib_send_destroy(void* p) {
  std::lock_guard<std::mutex> lock(st().mu);
  st().calls.push_back("send_destroy");
  // Destroying the sender ends its hold on the last asynchronous picture, so this is the final
  // moment to check it.
  check_async_locked(st());
  --st().live_senders;
  delete static_cast<int*>(p);
  st().cv.notify_all();
}

void NDIlib_send_send_video_v2(void*, const ndi::VideoFrameV2* v) {
  std::lock_guard<std::mutex> lock(st().mu);
  st().calls.push_back("send_video_v2");
  check_async_locked(st());
  record_video(st(), v, false);
  st().cv.notify_all();
}

void NDIlib_send_send_video_async_v2(void*, const ndi::VideoFrameV2* v) {
  std::unique_lock<std::mutex> lock(st().mu);
  auto& s = st();
  // Waits before anything is recorded or checked, with the mutex released. held_waiting tells the
  // test that the sender is really blocked; whoever clears hold_video must notify cv, or the
  // thread sleeps on.
  if (s.hold_video) {
    ++s.held_waiting;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return !s.hold_video; });
    --s.held_waiting;
  }
  if (s.verify) s.calls.push_back("send_video_async_v2");
  check_async_locked(s);
  record_video(s, v, true);
  s.cv.notify_all();
}

void NDIlib_util_send_send_audio_interleaved_32f(void*, const ndi::AudioFrameInterleaved32f* a) {
  std::lock_guard<std::mutex> lock(st().mu);
  if (!st().verify) {
    st().audio_frames += static_cast<std::uint64_t>(a->samples);
    return;
  }
  st().calls.push_back("send_audio");
  zx::test::FakeNdiAudioCall c;
  c.record = *a;
  // An empty block has no first sample to read.
  c.first = a->samples > 0 ? a->data[0] : 0.0f;
  st().audio.push_back(c);
  st().cv.notify_all();
}

void* NDIlib_find_create_v2(const ndi::FindCreate*) {
  std::lock_guard<std::mutex> lock(st().mu);
  st().calls.push_back("find_create");
  if (st().fail_find_create) return nullptr;
  return new int(2);
}

void NDIlib_find_destroy(void* p) {
  std::lock_guard<std::mutex> lock(st().mu);
  st().calls.push_back("find_destroy");
  delete static_cast<int*>(p);
}

bool NDIlib_find_wait_for_sources(void*, std::uint32_t) {
  std::lock_guard<std::mutex> lock(st().mu);
  st().calls.push_back("find_wait");
  // Answers at once whatever the timeout, so a search cannot rely on this call to pass the time.
  return true;
}

const ndi::Source* NDIlib_find_get_current_sources(void*, std::uint32_t* count) {
  std::lock_guard<std::mutex> lock(st().mu);
  auto& s = st();
  s.calls.push_back("find_sources");
  // The array from the previous call ends here. The new records point into the strings of sources,
  // so they are good only while that list is left alone.
  s.source_records.clear();
  for (auto& src : s.sources) {
    ndi::Source r;
    r.name = src.name ? src.name->c_str() : nullptr;
    r.url_address = src.url ? src.url->c_str() : nullptr;
    s.source_records.push_back(r);
  }
  *count = static_cast<std::uint32_t>(s.source_records.size());
  return s.source_records.empty() ? nullptr : s.source_records.data();
}

void* NDIlib_recv_create_v3(const ndi::RecvCreateV3* c) {
  std::lock_guard<std::mutex> lock(st().mu);
  auto& s = st();
  s.calls.push_back("recv_create");
  ++s.recv_creates;
  // Recorded before the scripted failure, so refused creates can be inspected too. The strings are
  // copied below because the pointers in this struct belong to the caller.
  s.recv_settings = *c;
  s.recv_source_name = c->source.name ? c->source.name : "";
  // Kept apart from the text, which is empty both for a null address and for an empty one.
  s.recv_source_url_null = c->source.url_address == nullptr;
  s.recv_source_url = c->source.url_address ? c->source.url_address : "";
  s.recv_name = c->name ? c->name : "";
  if (s.fail_recv_create) return nullptr;
  return new int(3);
}

void NDIlib_recv_destroy(void* p) {
  std::lock_guard<std::mutex> lock(st().mu);
  st().calls.push_back("recv_destroy");
  delete static_cast<int*>(p);
}

int NDIlib_recv_capture_v3(void*, ndi::VideoFrameV2* v, void*, void*, std::uint32_t) {
  std::lock_guard<std::mutex> lock(st().mu);
  auto& s = st();
  // An empty script answers without waiting and without a log entry, so a polling receiver does
  // not fill calls.
  if (s.captures.empty()) return 0;
  auto c = s.captures.front();
  s.captures.pop_front();
  s.calls.push_back("capture:" + std::to_string(c.type));
  if (c.type == 1) {
    v->xres = c.width;
    v->yres = c.height;
    v->line_stride_bytes = c.stride;
    v->fourcc = ndi::kFourccBGRA;
    if (c.with_data) {
      // Invalid shapes still get real memory: a height of 0 counts as one row and a stride of 0 or
      // less gives 64 bytes. The receiver can then be tested on refusing them.
      const long long rows = c.height > 0 ? c.height : 1;
      const long long bytes = c.stride > 0 ? static_cast<long long>(c.stride) * rows : 64;
      auto* p = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bytes > 0 ? bytes : 64)));
      std::memset(p, c.fill, static_cast<std::size_t>(bytes > 0 ? bytes : 64));
      v->data = p;
      s.outstanding.insert(p);
    }
  }
  s.cv.notify_all();
  return c.type;
}

void NDIlib_recv_free_video_v2(void*, const ndi::VideoFrameV2* v) {
  std::lock_guard<std::mutex> lock(st().mu);
  auto& s = st();
  s.calls.push_back("free_video");
  ++s.frees;
  auto it = s.outstanding.find(v->data);
  // A pointer not handed out, or already freed, is counted and left alone, so a double free shows
  // up as a number instead of a crash.
  if (it == s.outstanding.end()) {
    ++s.bad_frees;
    return;
  }
  s.outstanding.erase(it);
  std::free(v->data);
}

}  // extern "C"
