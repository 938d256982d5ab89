// The encoder worker: the thread of a pipeline that owns the encoder. The
// file's timeline is the wall clock from the moment the encoder is ready: a
// picture shows at the frame time that holds the moment it is encoded, and
// audio lies on the capture's sample clock anchored to the wall clock (a gap
// becomes silence, audio ahead of the wall clock is cut, a stalled
// microphone is filled with silence). While the worker keeps up every frame
// time gets a picture (the last one repeats where no new one came); a worker
// that falls behind encodes only fresh pictures and leaves out the frame
// times it missed. Sound is encoded between the pictures that are due (it
// waits for them at most kAudioDeferLimit). At stop both run up to the stop
// time, so the file lasts from start to stop.
#pragma once

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/expected.hpp"
#include "media/audio_framing.hpp"
#include "media/encoder.hpp"
#include "media/frames.hpp"
#include "media/oneshot.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zx::media {

using AudioChunkPtr = std::shared_ptr<const AudioChunk>;
using CapturedFramePtr = std::shared_ptr<const CapturedFrame>;

// The pictures waiting for a worker: the newest, and the one before it the
// worker has not taken yet, each with the time it came.
// The capture's pictures and the worker's frame times run on two clocks: a
// picture a little late and the next one a little early fall in one frame
// time, then none in the next; a worker held up a moment in its encoder
// finds two. Two places let the worker encode both instead of losing the
// first; a third replaces the oldest, so a worker behind holds no capture
// memory for pictures it would never encode.
class PictureSlot {
 public:
  void put(CapturedFramePtr picture, Clock::time_point at) {
    if (!picture) return;
    std::lock_guard<std::mutex> lock(mu_);
    // The capture hands an unchanged window's picture out again (the same
    // pixels): no new picture, it keeps the time the first one came.
    if (newest_.picture && newest_.picture->pixels == picture->pixels) return;
    if (older_.picture) ++replaced_;
    older_ = std::move(newest_);
    newest_ = {std::move(picture), at};
  }
  struct Waiting {
    CapturedFramePtr picture;
    Clock::time_point at{};
  };
  struct Taken {
    Waiting older;   // the picture before the newest, when both came since the last take
    Waiting newest;  // its picture is null when none came since the last take
    std::uint64_t replaced = 0;  // pictures replaced unseen since the last take
  };
  // Gives back a picture taken too early (the frame times it could go to
  // had their pictures): it waits before any that came meanwhile, and is
  // the one replaced when both places are taken.
  void put_back(Waiting w) {
    if (!w.picture) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!newest_.picture) {
      newest_ = std::move(w);
    } else if (!older_.picture) {
      older_ = std::move(w);
    } else {
      ++replaced_;
    }
  }
  Taken take() {
    std::lock_guard<std::mutex> lock(mu_);
    Taken t{std::move(older_), std::move(newest_), replaced_};
    older_ = {};
    newest_ = {};
    replaced_ = 0;
    return t;
  }

 private:
  std::mutex mu_;
  Waiting older_;
  Waiting newest_;
  std::uint64_t replaced_ = 0;
};

// What the supervisor sends the worker. Pictures go through the worker's
// PictureSlot instead.
struct EncoderCommand {
  enum class Kind { Audio, Tick, TakeBytes, Stop } kind = Kind::Tick;
  AudioChunkPtr audio;
  std::shared_ptr<OneShotState<std::uint64_t>> reply;  // TakeBytes
  // When the supervisor handed audio or a tick over (absent: when the worker
  // takes it). A worker behind on its queue judges by this time how late the
  // audio was, not by how late it itself is.
  std::optional<Clock::time_point> sent;

  static EncoderCommand make_audio(AudioChunkPtr a, std::optional<Clock::time_point> at = std::nullopt) {
    return {Kind::Audio, std::move(a), nullptr, at};
  }
  static EncoderCommand tick(std::optional<Clock::time_point> at = std::nullopt) {
    return {Kind::Tick, nullptr, nullptr, at};
  }
  static EncoderCommand stop() { return {Kind::Stop, nullptr, nullptr, std::nullopt}; }
  static EncoderCommand take_bytes(std::shared_ptr<OneShotState<std::uint64_t>> r) {
    return {Kind::TakeBytes, nullptr, std::move(r), std::nullopt};
  }
};

using EncoderFactory =
    std::function<Expected<std::unique_ptr<EncoderSink>>(const EncoderConfig&)>;
// The real encoder.
EncoderFactory media_encoder_factory();

// Sends an event to the pages (absent when the pipeline has no application).
using EventFn = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// The worker's answer to its start: nullopt when ready, else the error.
using InitResult = std::optional<std::string>;

// Why a running worker ended by itself, or why its file could not be
// finished (the first reason given wins).
class WorkerError {
 public:
  void set(std::string why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!why_) why_ = std::move(why);
  }
  std::optional<std::string> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return why_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> why_;
};

// How far audio may lead the wall clock before it is cut, and how far it may
// trail before silence fills in (late delivery under load stays real audio).
// A device that hands its sound out late or in bursts (a network or Bluetooth
// source) gets more time: a quarter more than the latest delivery of the
// last kAudioLatenessMemory, plus 100 ms, up to kAudioLagCap.
inline constexpr std::chrono::milliseconds kAudioLeadLimit{20};
inline constexpr std::chrono::milliseconds kAudioLagLimit{500};
inline constexpr std::chrono::milliseconds kAudioLagCap{3000};
inline constexpr std::chrono::seconds kAudioLatenessMemory{10};

// A worker that keeps up fills at most this many frame times its tick
// missed (a late timer) with the picture on show; more, or a worker behind,
// leaves them out.
inline constexpr std::int64_t kMaxRepeatFill = 2;
// A worker that keeps up places a fresh picture whose frame time already
// has one on the next frame time, at most this many frame times ahead of
// the wall clock (two pictures of the capture that fell in one frame time
// both show, one a frame later).
inline constexpr std::int64_t kMaxPictureLead = 1;
// The longest a still picture goes without being encoded again, even when
// the worker is behind (a stream's viewers see it move on).
inline constexpr std::chrono::milliseconds kMaxVideoGap{500};
// The longest sound the worker has taken in waits for pictures that are
// due before it is encoded first (see the worker's loop): far less than
// the muxers' interleaving allows, more than a burst of a device that hands
// out two seconds of sound at once takes to encode between the pictures.
inline constexpr std::chrono::milliseconds kAudioDeferLimit{250};

struct WorkerParams {
  ChannelPtr<EncoderCommand> rx;
  EncoderConfig config;
  EncoderFactory factory;
  EventFn emit;
  OneShotSender<InitResult> init;
  OneShotSender<bool> done;
  std::shared_ptr<std::atomic<bool>> stopping;
  bool streaming = false;
  std::shared_ptr<Clock> clock;
  // Where the supervisor puts the capture's pictures.
  std::shared_ptr<PictureSlot> pictures;
  // Sample frames of audio queued for this worker; it takes off each
  // chunk's frames as it takes the chunk (may be null).
  std::shared_ptr<std::atomic<std::int64_t>> audio_in_flight;
  // Counts each picture a worker behind let a newer one replace before it
  // was encoded (may be null). While the worker keeps up such a
  // replacement is the two clocks' jitter, not a loss, and is not counted.
  std::shared_ptr<std::atomic<std::uint64_t>> drop_counter;
  // Counts each distinct picture encoded: a fresh one of the capture, not a
  // repeat of the picture on show nor the black before the first (may be
  // null).
  std::shared_ptr<std::atomic<std::uint64_t>> picture_counter;
  // Where the worker tells why it ended by itself (may be null).
  std::shared_ptr<WorkerError> error;
  // The stop time on `clock` (its time_since_epoch count; 0 until the
  // supervisor sets it): the file ends there.
  std::shared_ptr<std::atomic<Clock::duration::rep>> stop_at;
};

// The thread body; returns when the file is finished.
void encoder_worker_main(WorkerParams p);

// The worker's queue: bounded (about two seconds of commands).
inline constexpr std::size_t kWorkerQueueCapacity = 256;
// A channel of worker commands.
ChannelPtr<EncoderCommand> make_worker_channel();

}  // namespace zx::media
