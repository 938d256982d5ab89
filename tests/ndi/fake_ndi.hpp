// The fake NDI runtime the tests load in place of the real one (a shared
// library of ours with the runtime's function names). It records every call
// and plays scripted sources and receive results. The tests reach its state
// through fake_ndi_state(), resolved from the loaded library.
#pragma once

#include "ndi/runtime.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zx::test {

struct FakeNdiVideoCall {
  bool async = false;
  ndi::VideoFrameV2 record;  // data pointer as handed over
  bool all_zero = false;     // every byte 0 (the blank picture)
  std::uint8_t first = 0;
};

struct FakeNdiAudioCall {
  ndi::AudioFrameInterleaved32f record;
  float first = 0;
};

struct FakeNdiSource {
  std::optional<std::string> name;
  std::optional<std::string> url;
};

// One scripted answer of recv_capture_v3.
struct FakeNdiCapture {
  int type = 0;  // 0 nothing, 1 video, 4 error
  int width = 0, height = 0, stride = 0;
  bool with_data = true;
  std::uint8_t fill = 0;  // every byte of the picture
};

struct FakeNdi {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;  // every function called, in order

  bool init_result = true;
  int failing_send_creates = 0;  // the next N creates answer null
  std::vector<std::string> sender_names;
  int live_senders = 0;
  std::vector<FakeNdiVideoCall> video;
  std::vector<FakeNdiAudioCall> audio;
  // The picture of the last asynchronous send: its bytes must stay as they
  // were until the next video call on the sender.
  const std::uint8_t* async_bytes = nullptr;
  std::size_t async_size = 0;
  std::uint64_t async_sum = 0;
  int async_violations = 0;
  // Off: pictures are counted, not re-read or recorded (the benchmark).
  bool verify = true;
  int video_count = 0;
  std::uint64_t audio_frames = 0;  // with verify off
  // Blocks the next send_video_async_v2 until released (holds the sender).
  bool hold_video = false;
  int held_waiting = 0;

  bool fail_find_create = false;
  std::vector<FakeNdiSource> sources;
  std::vector<ndi::Source> source_records;  // built at each get_current_sources
  bool fail_recv_create = false;
  ndi::RecvCreateV3 recv_settings;
  std::string recv_source_name, recv_source_url, recv_name;
  bool recv_source_url_null = false;
  int recv_creates = 0;
  std::deque<FakeNdiCapture> captures;
  std::set<const std::uint8_t*> outstanding;  // pictures handed out, not yet freed
  int frees = 0;
  int bad_frees = 0;

  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
    init_result = true;
    failing_send_creates = 0;
    sender_names.clear();
    live_senders = 0;
    video.clear();
    audio.clear();
    async_bytes = nullptr;
    async_size = 0;
    async_sum = 0;
    async_violations = 0;
    verify = true;
    video_count = 0;
    audio_frames = 0;
    hold_video = false;
    held_waiting = 0;
    fail_find_create = false;
    sources.clear();
    fail_recv_create = false;
    recv_creates = 0;
    captures.clear();
    outstanding.clear();
    frees = 0;
    bad_frees = 0;
  }
  int count(const std::string& fn) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (auto& c : calls) n += c == fn;
    return n;
  }
};

}  // namespace zx::test

extern "C" zx::test::FakeNdi* fake_ndi_state();
