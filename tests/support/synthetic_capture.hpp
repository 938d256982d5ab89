// A shared capture for tests (media/capture.hpp, CaptureFeed): one real-time
// producer (10 ms audio chunks, 30 pictures a second of 640x360) fanned out
// to every subscriber.
#pragma once

#include "media/capture.hpp"
#include "media/mixer.hpp"
#include "support/media_util.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zx::test {

// Subscribers share one producer thread: the first subscribe starts it and the last unsubscribe
// stops it. Each pass the thread copies the subscriber list under mu_ and sends outside the lock.
// unsubscribe does not say who leaves, so it only lowers the count; the channels stay in the list
// until the capture stops.
class SyntheticCapture : public CaptureFeed {
 public:
  SyntheticCapture() {
    frames_[0] = synthetic_frame(640, 360, 0);
    frames_[1] = synthetic_frame(640, 360, 7);
  }
  Expected<CaptureSubscription> subscribe(const CaptureRequest& p) override {
    if (on_subscribe) on_subscribe();
    std::lock_guard<std::mutex> lock(mu_);
    // Stays in force until fail_next(false). A refused subscribe changes neither the count nor the
    // last parameters.
    if (fail_next_) return Unexpected{"Audio capture failed: no device"};
    last_params_ = p;
    Sub s{make_channel<media::AudioChunkPtr>(1024), make_channel<media::CapturedFramePtr>(64), p.drop_counter};
    subs_.push_back(s);
    if (subs_.size() == 1 && !running_) start_locked();
    ++count_;
    CaptureSubscription sub;
    sub.audio = CaptureReceiver<media::AudioChunkPtr>(s.audio);
    sub.video = CaptureReceiver<media::CapturedFramePtr>(s.video);
    // Only the subscriber that raises the count from 0 gets the mixer. One who joins later gets
    // none, even if the first has left by then.
    if (count_ == 1) sub.mixer = std::make_shared<MediaAudioMixer>(48000, 2);
    return sub;
  }
  // True only when this call ended the capture; by then the producer is joined and the channels
  // are closed.
  bool unsubscribe() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (count_ == 0) return false;
    if (--count_ > 0) return false;
    stop_locked(lock);
    return true;
  }
  ~SyntheticCapture() override {
    std::unique_lock<std::mutex> lock(mu_);
    stop_locked(lock);
  }
  int subscribers() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  void fail_next(bool f) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_next_ = f;
  }
  CaptureRequest last_params() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_params_;
  }
  // Pictures handed to a subscriber.
  int delivered() const { return delivered_.load(); }
  // The capture ends under its subscribers (their receivers close), as when
  // the filmed window goes away; it stays counted until they give it back.
  void end_subscribers() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : subs_) {
      s.audio->close();
      s.video->close();
    }
  }

  // Runs at the start of every subscribe, outside the capture's lock (a
  // test holds a start there).
  std::function<void()> on_subscribe;

 private:
  struct Sub {
    ChannelPtr<media::AudioChunkPtr> audio;
    ChannelPtr<media::CapturedFramePtr> video;
    std::shared_ptr<std::atomic<std::uint64_t>> drops;
  };
  void start_locked() {
    using namespace std::chrono;
    running_ = true;
    stop_ = false;
    thread_ = std::thread([this] {
      const auto t0 = steady_clock::now();
      std::uint64_t frames = 0;
      int pics = 0;
      while (!stop_.load()) {
        const double secs = duration<double>(steady_clock::now() - t0).count();
        std::vector<Sub> subs;
        {
          std::lock_guard<std::mutex> lock(mu_);
          subs = subs_;
        }
        // Output follows the clock, so a late pass catches up. At 0.026 s, 1248 sample frames are
        // due: two chunks of 480 go out and the remaining 288 wait for a later pass.
        while (frames + 480 <= static_cast<std::uint64_t>(secs * 48000)) {
          auto chunk = synthetic_audio(frames, 480);
          for (auto& s : subs) s.audio->try_send(chunk);
          frames += 480;
        }
        while (pics < secs * 30) {
          // The copy gives each picture its own time stamp while the pixel buffer stays shared.
          // Alternating two pictures makes each differ from the one before.
          auto f = std::make_shared<CapturedFrame>(*frames_[pics % 2]);
          f->pts_us = static_cast<std::int64_t>(pics) * 33333;
          for (auto& s : subs) {
            const SendResult r = s.video->try_send(f);
            // Counted per subscriber: one picture accepted by two of them adds 2.
            if (r == SendResult::Ok) ++delivered_;
            if (r == SendResult::Full && s.drops) s.drops->fetch_add(1);
          }
          ++pics;
        }
        std::this_thread::sleep_for(milliseconds(3));
      }
    });
  }
  // Call with mu_ held; it is held again on return, but released in between.
  void stop_locked(std::unique_lock<std::mutex>& lock) {
    if (!running_) return;
    stop_ = true;
    running_ = false;
    auto subs = std::move(subs_);
    subs_.clear();
    // The producer takes mu_ on each pass, so joining it with the lock held could deadlock.
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, so the producer sends nothing more to these channels.
    for (auto& s : subs) {
      s.audio->close();
      s.video->close();
    }
    lock.lock();
  }

  std::mutex mu_;
  std::vector<Sub> subs_;
  int count_ = 0;
  bool running_ = false;
  bool fail_next_ = false;
  CaptureRequest last_params_;
  std::atomic<bool> stop_{false};
  std::atomic<int> delivered_{0};
  std::thread thread_;
  std::shared_ptr<const CapturedFrame> frames_[2];
};

}  // namespace zx::test
