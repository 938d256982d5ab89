// Stand-ins for the capture engine and the audio host in core tests: the
// engine hands out pictures only when the test grants them, the audio device
// delivers only what the test pushes.
#pragma once

#include "media/audio_host.hpp"
#include "media/capture_engine.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zx::test {

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // The deadline uses the steady clock, so a change of the system time neither shortens nor
  // stretches the wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a zero timeout still checks once.
  return done();
}

// Must be owned by a shared_ptr, because build() hands shared_from_this() to each capturer. All
// capturers share this one mutex, condition variable and pool of permits.
struct FakeEngine : CaptureEngine, std::enable_shared_from_this<FakeEngine> {
  std::vector<CaptureSource> targets;
  int failing_builds = 0;  // the first N builds fail
  std::mutex mu;
  std::condition_variable cv;
  int permits = 0;          // pictures the capturer may still hand out
  bool unlimited = false;   // hand out pictures without permits
  bool end_stream = false;  // get_next_frame answers "no more"
  int builds = 0;
  int live_capturers = 0;
  std::optional<CaptureOptions> last_options;
  std::uint32_t next_value = 0;

  // Permits add up and are kept until spent, so a grant made before a capturer exists is not lost.
  void grant(int n = 1) {
    {
      std::lock_guard<std::mutex> lock(mu);
      permits += n;
    }
    cv.notify_all();
  }
  // The end holds for every capturer, later ones too, until a test sets end_stream back to false.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu);
      end_stream = true;
    }
    cv.notify_all();
  }
  int build_count() {
    std::lock_guard<std::mutex> lock(mu);
    return builds;
  }
  int capturers() {
    std::lock_guard<std::mutex> lock(mu);
    return live_capturers;
  }

  bool is_supported() override { return true; }
  bool has_permission() override { return true; }
  bool request_permission() override { return true; }
  std::vector<CaptureSource> get_all_targets() override { return targets; }

  struct Cap : Capturer {
    std::shared_ptr<FakeEngine> e;
    // Guarded by the engine's mutex, since the wait in get_next_frame reads it under that lock.
    bool stopped = false;
    explicit Cap(std::shared_ptr<FakeEngine> engine) : e(std::move(engine)) {}
    // Takes the engine's mutex, so a capturer must not be destroyed by a thread that already holds
    // it.
    ~Cap() override {
      std::lock_guard<std::mutex> lock(e->mu);
      --e->live_capturers;
    }
    Expected<void> start_capture() override { return {}; }
    Expected<void> stop_capture() override {
      {
        std::lock_guard<std::mutex> lock(e->mu);
        stopped = true;
      }
      // Wakes all waiters because capturers share the condition variable; waking just one could
      // pick a capturer that has not been stopped.
      e->cv.notify_all();
      return {};
    }
    std::optional<EngineFrame> get_next_frame() override {
      std::unique_lock<std::mutex> lock(e->mu);
      if (e->unlimited) {
        // The 1 ms wait paces the unlimited stream, yet a stop or an end cuts it short.
        e->cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopped || e->end_stream; });
      } else {
        // Has no timeout: setting `unlimited` does not wake a capturer already waiting here, so
        // set it beforehand.
        e->cv.wait(lock, [&] { return stopped || e->end_stream || e->permits > 0; });
      }
      // Stop and end win over permits, which stay unspent.
      if (stopped || e->end_stream) return std::nullopt;
      if (!e->unlimited) --e->permits;
      EngineFrame f;
      f.kind = EngineFrame::Kind::Bgra;
      f.width = 2;
      f.height = 1;
      // The number goes into the first two bytes, low byte first: picture 300 starts with 44, 1.
      // Pictures therefore differ until the count wraps at 65536.
      const std::uint32_t v = e->next_value++;
      f.data = std::make_shared<const PixelBuffer>(
          std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), 0, 255, 0, 0,
                                    0, 255});
      return f;
    }
  };

  BuildResult build(const CaptureOptions& options) override {
    std::lock_guard<std::mutex> lock(mu);
    // Failed builds count too, so a positive build_count() does not prove that a capturer exists;
    // capturers() does.
    ++builds;
    last_options = options;
    BuildResult r;
    if (failing_builds > 0) {
      --failing_builds;
      r.failure = CapturerBuildFailure{CapturerBuildError::PermissionNotGranted, {}};
      return r;
    }
    ++live_capturers;
    r.capturer = std::make_unique<Cap>(shared_from_this());
    return r;
  }
};

// Has one callback slot: a newly built stream replaces the callback of an earlier one, and closing
// either stream empties the slot.
struct FakeDevice : AudioDevice {
  std::optional<std::string> device_name;
  AudioStreamConfig config{2, 48000, SampleFormat::F32};
  bool config_fails = false;
  std::optional<std::vector<AudioRateRange>> ranges;  // nullopt: cannot be read
  bool build_fails = false;
  std::mutex mu;
  AudioDataCallback data;
  int streams = 0;
  std::optional<AudioStreamConfig> opened_with;

  FakeDevice(std::string n, AudioStreamConfig c) : device_name(std::move(n)), config(c) {}

  std::optional<std::string> name() const override { return device_name; }
  Expected<AudioStreamConfig> default_input_config() override {
    if (config_fails) return Unexpected{"config unreadable"};
    return config;
  }
  Expected<std::vector<AudioRateRange>> supported_input_ranges() override {
    if (!ranges) return Unexpected{"ranges unreadable"};
    return *ranges;
  }
  struct Stream : AudioInputStream {
    // Not owning: the device must outlive its streams.
    FakeDevice* d;
    explicit Stream(FakeDevice* dev) : d(dev) {}
    ~Stream() override {
      std::lock_guard<std::mutex> lock(d->mu);
      // deliver() calls the callback under this same mutex, so once the destructor returns no
      // callback is running.
      d->data = nullptr;
      --d->streams;
    }
    Expected<void> play() override { return {}; }
  };
  Expected<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioStreamConfig& c, AudioDataCallback cb,
                                                                AudioErrorCallback) override {
    // A refused build leaves the callback, the stream count and opened_with as they were.
    if (build_fails) return Unexpected{"device busy"};
    std::lock_guard<std::mutex> lock(mu);
    data = std::move(cb);
    ++streams;
    opened_with = c;
    return std::unique_ptr<AudioInputStream>(std::make_unique<Stream>(this));
  }
  // Delivers one buffer as the device would; false when no stream is open.
  template <typename S>
  bool deliver(SampleFormat f, const std::vector<S>& samples) {
    // The lock is held through the callback, which therefore must not close the stream or call
    // open_streams().
    std::lock_guard<std::mutex> lock(mu);
    if (!data) return false;
    // The size counts single values, not frames: 480 stereo frames are 960. Nothing checks that S
    // matches `f`, and the samples stay owned by the caller.
    data(AudioData{f, samples.data(), samples.size()});
    return true;
  }
  int open_streams() {
    std::lock_guard<std::mutex> lock(mu);
    return streams;
  }
};

struct FakeHost : AudioHost {
  std::vector<std::shared_ptr<FakeDevice>> devices;
  // Independent of `devices`: it may be null or a device the list does not hold.
  std::shared_ptr<FakeDevice> default_device;
  bool list_fails = false;

  Expected<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override {
    if (list_fails) return Unexpected{"host unavailable"};
    return std::vector<std::shared_ptr<AudioDevice>>(devices.begin(), devices.end());
  }
  std::shared_ptr<AudioDevice> default_input_device() override { return default_device; }
};

}  // namespace zx::test
