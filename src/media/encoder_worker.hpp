// The encoder worker: the thread of a pipeline that owns the encoder. It keeps
// audio and video in step by its own clocks (sample count for audio, the
// supervisor's tick for video), fills silence when the microphone stalls,
// repeats the last picture, corrects drift, and on stop pads the video to the
// end of the audio before it finishes the file.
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zx::media {

using AudioChunkPtr = std::shared_ptr<const AudioChunk>;
using CapturedFramePtr = std::shared_ptr<const CapturedFrame>;

struct EncoderCommand {
  enum class Kind { Audio, Video, Tick, TakeBytes, Stop } kind = Kind::Tick;
  AudioChunkPtr audio;
  CapturedFramePtr video;
  std::shared_ptr<OneShotState<std::uint64_t>> reply;  // TakeBytes

  static EncoderCommand make_audio(AudioChunkPtr a) { return {Kind::Audio, std::move(a), nullptr, nullptr}; }
  static EncoderCommand make_video(CapturedFramePtr v) { return {Kind::Video, nullptr, std::move(v), nullptr}; }
  static EncoderCommand tick() { return {Kind::Tick, nullptr, nullptr, nullptr}; }
  static EncoderCommand stop() { return {Kind::Stop, nullptr, nullptr, nullptr}; }
  static EncoderCommand take_bytes(std::shared_ptr<OneShotState<std::uint64_t>> r) {
    return {Kind::TakeBytes, nullptr, nullptr, std::move(r)};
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
};

// The thread body; returns when the file is finished.
void encoder_worker_main(WorkerParams p);

// Unbounded channel of worker commands.
ChannelPtr<EncoderCommand> make_worker_channel();

}  // namespace zx::media
