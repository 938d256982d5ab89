/*
 * Lists PulseAudio sources and records from them through one shared server connection. The host
 * connects on first use and wraps each source in a device, which in turn opens record streams.
 * PulseAudio runs its callbacks on its own loop thread with the loop lock held; other threads take
 * that lock for each call and sleep in a wait that releases it until a callback signals. Samples
 * and stream errors therefore reach the client on the loop thread.
 */
#include "native/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <mutex>

namespace zx::native {

// One threaded main loop and context, shared by the host, its devices and
// their streams (whichever lives longest releases it).
struct PulseAudioHost::Core {
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;

  // Stopping the loop first joins its thread, so no callback runs while the context is taken
  // apart; the loop is freed last because the context uses its API. The thread cannot join itself,
  // so the last reference must not be dropped inside a callback. The null checks cover a Core
  // whose set-up ended early.
  ~Core() {
    if (ml) pa_threaded_mainloop_stop(ml);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (ml) pa_threaded_mainloop_free(ml);
  }

  bool alive() {
    pa_threaded_mainloop_lock(ml);
    const bool ok = pa_context_get_state(ctx) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(ml);
    return ok;
  }

  // The context keeps just its latest error, so read this under the loop lock, before another call
  // can replace it.
  std::string last_error() { return pa_strerror(pa_context_errno(ctx)); }

  // Waits (with the loop locked) until `op` is done.
  void wait(pa_operation* op) {
    // A null operation means the request could not be issued; callers then see their result
    // unchanged. The state is checked again after each wake-up, because one signal serves every
    // waiter on this loop.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml);
    pa_operation_unref(op);
  }
};

namespace {

using Core = PulseAudioHost::Core;

// Owns copies of the strings, since PulseAudio's own structure is valid only during the callback.
struct SourceInfo {
  std::string name;
  std::string description;
  pa_sample_spec sample{};
};

// Picks a sample type, not a byte order: a big-endian 16-bit source gives I16, and connect() then
// asks for native-endian samples, which the server converts to.
SampleFormat to_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_ALAW:  // the server decodes these to 16-bit
    case PA_SAMPLE_ULAW:
      return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    default:
      // 8-, 24- and 32-bit integer sources: the server converts to float
      // samples for us, so every source can be recorded.
      return SampleFormat::F32;
  }
}

// Called once for each source with eol 0, then a last time with eol non-zero and no source. A
// failed lookup, such as an unknown name, arrives as a negative eol, so nothing is added and the
// list stays empty.
void on_source_info(pa_context*, const pa_source_info* i, int eol, void* user) {
  auto* state = static_cast<std::pair<Core*, std::vector<SourceInfo>*>*>(user);
  if (eol == 0 && i) {
    SourceInfo s;
    s.name = i->name ? i->name : "";
    s.description = i->description ? i->description : "";
    s.sample = i->sample_spec;
    state->second->push_back(std::move(s));
  }
  pa_threaded_mainloop_signal(state->first->ml, 0);
}

// Every source, or the one named `name` (loop locked by the caller).
std::vector<SourceInfo> query_sources(Core& core, const std::string* name) {
  std::vector<SourceInfo> out;
  // The callback writes to these locals through a raw pointer, so the function must not return
  // before the operation has finished.
  std::pair<Core*, std::vector<SourceInfo>*> state{&core, &out};
  pa_operation* op = name ? pa_context_get_source_info_by_name(core.ctx, name->c_str(), on_source_info, &state)
                          : pa_context_get_source_info_list(core.ctx, on_source_info, &state);
  core.wait(op);
  return out;
}

class PulseStream : public AudioInputStream {
 public:
  PulseStream(std::shared_ptr<Core> core, AudioDataCallback data, AudioErrorCallback error)
      : core_(std::move(core)), data_(std::move(data)), error_(std::move(error)) {}

  // Clearing the callbacks under the lock ensures that none is running or can start with this
  // object afterwards. The lock may not be taken on the loop thread, so a stream must not be
  // destroyed from its own data or error callback. stream_ is null if connect() stopped before
  // creating it.
  ~PulseStream() override {
    if (!stream_) return;
    pa_threaded_mainloop_lock(core_->ml);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    pa_threaded_mainloop_unlock(core_->ml);
  }

  // Connects the record stream (corked) and waits until the server has it.
  Expected<void> connect(const std::string& source, const AudioStreamConfig& config) {
    pa_sample_spec sample{};
    switch (config.format) {
      case SampleFormat::I16: sample.format = PA_SAMPLE_S16NE; break;
      case SampleFormat::F32: sample.format = PA_SAMPLE_FLOAT32NE; break;
      default: return Unexpected{std::string("Unsupported sample format: ") + sample_format_name(config.format)};
    }
    format_ = config.format;
    sample.rate = config.sample_rate;
    sample.channels = static_cast<std::uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&sample)) return Unexpected{std::string("Invalid stream configuration")};
    pa_channel_map map;
    // Extends the default layout with auxiliary channels when the count has no standard map of its
    // own.
    pa_channel_map_init_extend(&map, sample.channels, PA_CHANNEL_MAP_DEFAULT);

    pa_threaded_mainloop_lock(core_->ml);
    stream_ = pa_stream_new(core_->ctx, "capture", &sample, &map);
    if (!stream_) {
      const std::string e = core_->last_error();
      pa_threaded_mainloop_unlock(core_->ml);
      return Unexpected{e};
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // For 48000 Hz stereo F32, a frame is 8 bytes and a second 384000, so 10 ms makes 3840 bytes.
    // The maxlength of -1 leaves the upper limit to the server.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &sample));  // 10 ms buffers
    // Corked, the stream delivers nothing until play(). ADJUST_LATENCY lets the server adapt the
    // source's latency to the fragment size asked for above.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    // On failure stream_ stays set, and the destructor releases it.
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      const std::string e = core_->last_error();
      pa_threaded_mainloop_unlock(core_->ml);
      return Unexpected{e};
    }
    pa_stream_state_t st;
    while ((st = pa_stream_get_state(stream_)) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(core_->ml);
    Expected<void> err;
    if (st != PA_STREAM_READY) err = Unexpected{core_->last_error()};
    // Separates two ways to report a failure: until this is set it is connect()'s return value,
    // afterwards on_state passes it to the error callback.
    ready_ = st == PA_STREAM_READY;
    pa_threaded_mainloop_unlock(core_->ml);
    return err;
  }

  Expected<void> play() override {
    pa_threaded_mainloop_lock(core_->ml);
    Expected<void> err;
    // A cork value of 0 means uncork. on_success stores the server's answer in cork_ok_ on the
    // loop thread, and it is read only after the wait.
    pa_operation* op = pa_stream_cork(stream_, 0, &PulseStream::on_success, this);
    if (!op) {
      err = Unexpected{core_->last_error()};
    } else {
      core_->wait(op);
      if (!cork_ok_) err = Unexpected{core_->last_error()};
    }
    pa_threaded_mainloop_unlock(core_->ml);
    return err;
  }

 private:
  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED && self->ready_ && self->error_) {
      self->error_(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(self->core_->ml, 0);
  }

  static void on_success(pa_stream*, int success, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    self->cork_ok_ = success != 0;
    pa_threaded_mainloop_signal(self->core_->ml, 0);
  }

  static void on_read(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const std::size_t sample_bytes = self->format_ == SampleFormat::I16 ? 2 : 4;
    // Reads until the buffer is empty, as one call may stand for several fragments.
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      // Zero bytes means nothing is buffered, and then pa_stream_drop must not be called.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data null) carries no samples.
      if (data && self->data_) self->data_(AudioData{self->format_, data, bytes / sample_bytes});
      // Needed for holes too: without it the next peek would return the same fragment. It also
      // ends the life of data, so the callback has to copy what it wants to keep. The count passed
      // covers all channels: 3840 bytes of F32 are 960 samples, or 480 stereo frames.
      pa_stream_drop(s);
    }
  }

  // Keeps the connection alive for this stream even if the host is destroyed or has moved to a new
  // one.
  std::shared_ptr<Core> core_;
  AudioDataCallback data_;
  AudioErrorCallback error_;
  pa_stream* stream_ = nullptr;
  SampleFormat format_ = SampleFormat::I16;
  bool ready_ = false;
  bool cork_ok_ = false;
};

class PulseSource : public AudioDevice {
 public:
  PulseSource(std::shared_ptr<Core> core, SourceInfo info) : core_(std::move(core)), info_(std::move(info)) {}

  std::optional<std::string> name() const override {
    return info_.description.empty() ? info_.name : info_.description;
  }

  Expected<AudioStreamConfig> default_input_config() override {
    pa_threaded_mainloop_lock(core_->ml);
    // Asks the server again by name, because the stored info dates from the listing and the source
    // may have changed or vanished since.
    auto found = query_sources(*core_, &info_.name);
    const std::string err = core_->last_error();
    pa_threaded_mainloop_unlock(core_->ml);
    if (found.empty()) return Unexpected{"The audio source '" + info_.name + "' is no longer available: " + err};
    AudioStreamConfig c;
    c.channels = found.front().sample.channels;
    c.sample_rate = found.front().sample.rate;
    c.format = to_format(found.front().sample.format);
    return c;
  }

  Expected<std::vector<AudioRateRange>> supported_input_ranges() override {
    // The server resamples to any rate a client asks for.
    return std::vector<AudioRateRange>{AudioRateRange{1, PA_RATE_MAX}};
  }

  Expected<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioStreamConfig& config,
                                                                AudioDataCallback data,
                                                                AudioErrorCallback error) override {
    auto stream = std::make_unique<PulseStream>(core_, std::move(data), std::move(error));
    if (auto connected = stream->connect(info_.name, config); !connected.ok()) return Unexpected{connected.error()};
    return std::unique_ptr<AudioInputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Core> core_;
  SourceInfo info_;
};

void on_context_state(pa_context*, void* user) {
  pa_threaded_mainloop_signal(static_cast<Core*>(user)->ml, 0);
}

void on_server_info(pa_context*, const pa_server_info* i, void* user) {
  auto* state = static_cast<std::pair<Core*, std::string*>*>(user);
  if (i && i->default_source_name) *state->second = i->default_source_name;
  pa_threaded_mainloop_signal(state->first->ml, 0);
}

}  // namespace

PulseAudioHost::PulseAudioHost(std::string client_name) : client_name_(std::move(client_name)) {}
PulseAudioHost::~PulseAudioHost() = default;

// Returns the current connection while it is ready, else blocks to make a new one. Devices and
// streams from a lost connection keep the old Core until they are released. The static mutex makes
// callers take turns, across all hosts.
Expected<std::shared_ptr<PulseAudioHost::Core>> PulseAudioHost::core() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (core_ && core_->alive()) return core_;
  core_.reset();
  auto c = std::make_shared<Core>();
  c->ml = pa_threaded_mainloop_new();
  if (!c->ml) return Unexpected{"PulseAudio main loop could not be created"};
  c->ctx = pa_context_new(pa_threaded_mainloop_get_api(c->ml), client_name_.c_str());
  if (!c->ctx) return Unexpected{"PulseAudio context could not be created"};
  // Set before connecting, so that no state change the wait below depends on is missed.
  pa_context_set_state_callback(c->ctx, on_context_state, c.get());
  if (pa_threaded_mainloop_start(c->ml) < 0) return Unexpected{"PulseAudio main loop could not be started"};
  pa_threaded_mainloop_lock(c->ml);
  // The null server name selects PulseAudio's usual default, and NOAUTOSPAWN keeps the library
  // from starting a daemon when none runs.
  if (pa_context_connect(c->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string e = c->last_error();
    pa_threaded_mainloop_unlock(c->ml);
    return Unexpected{"PulseAudio: " + e};
  }
  pa_context_state_t st;
  // The good states include the intermediate steps of connecting, so the loop ends only at READY,
  // or when the context has failed or terminated.
  while ((st = pa_context_get_state(c->ctx)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st)) {
    pa_threaded_mainloop_wait(c->ml);
  }
  const std::string e = c->last_error();
  pa_threaded_mainloop_unlock(c->ml);
  if (st != PA_CONTEXT_READY) return Unexpected{"PulseAudio: " + e};
  // Stored only once ready; each earlier return drops the last reference to c, and its destructor
  // cleans up.
  core_ = c;
  return c;
}

Expected<std::vector<std::shared_ptr<AudioDevice>>> PulseAudioHost::input_devices() {
  auto c = core();
  if (!c) return Unexpected{c.error()};
  pa_threaded_mainloop_lock((*c)->ml);
  auto sources = query_sources(**c, nullptr);
  pa_threaded_mainloop_unlock((*c)->ml);
  std::vector<std::shared_ptr<AudioDevice>> out;
  // Nothing is filtered, so the monitor sources of outputs are listed beside microphones.
  for (auto& s : sources) out.push_back(std::make_shared<PulseSource>(*c, std::move(s)));
  return out;
}

// Gives null if there is no connection, no default name or no source of that name. A PULSE_SOURCE
// that matches nothing also gives null, without falling back to the server's default.
std::shared_ptr<AudioDevice> PulseAudioHost::default_input_device() {
  auto c = core();
  if (!c) return nullptr;
  Core& core = **c;
  pa_threaded_mainloop_lock(core.ml);
  std::string name;
  std::pair<Core*, std::string*> state{&core, &name};
  // PULSE_SOURCE names the default source for this client, as in every
  // PulseAudio client; else the server's default.
  if (const char* env = std::getenv("PULSE_SOURCE"); env && *env) {
    name = env;
  } else {
    core.wait(pa_context_get_server_info(core.ctx, on_server_info, &state));
  }
  std::vector<SourceInfo> found;
  if (!name.empty()) found = query_sources(core, &name);
  pa_threaded_mainloop_unlock(core.ml);
  if (found.empty()) return nullptr;
  return std::make_shared<PulseSource>(*c, std::move(found.front()));
}

}  // namespace zx::native
