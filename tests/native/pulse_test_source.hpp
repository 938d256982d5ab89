// A pipe source of its own on the test PulseAudio daemon: loaded with pactl,
// fed through its FIFO, unloaded at the end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace zx::test {

// Looks only at the variable: unset or empty counts as no daemon, and no connection is tried.
inline bool have_pulse() {
  const char* s = std::getenv("PULSE_SERVER");
  return s && *s;
}

// Returns the command's standard output without trailing newlines and spaces. The exit status is
// dropped, so a command that prints nothing and one that could not be started both give an empty
// string.
inline std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class PipeSource {
 public:
  PipeSource(const std::string& base, int channels, const std::string& format = "s16le") {
    name_ = base + "_" + std::to_string(::getpid());
    fifo_ = std::filesystem::temp_directory_path() / (name_ + ".fifo");
    std::filesystem::remove(fifo_);
    module_ = run_capture("pactl load-module module-pipe-source source_name=" + name_ + " file=" + fifo_.string() +
                          " format=" + format + " rate=48000 channels=" + std::to_string(channels) +
                          " 'source_properties=device.description=" + name_ + "'");
    if (module_.empty()) throw std::runtime_error("pactl load-module failed");
    // Opened for writing alone, a FIFO with no reader yet would block; O_NONBLOCK makes that open
    // fail at once, and the O_RDWR one below succeeds on Linux without a reader.
    fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd_ < 0) fd_ = ::open(fifo_.c_str(), O_RDWR);
    // Back to blocking writes: the source reads at its own pace.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~PipeSource() {
    if (fd_ >= 0) ::close(fd_);
    std::system(("pactl unload-module " + module_ + " >/dev/null 2>&1").c_str());
    std::filesystem::remove(fifo_);
  }
  const std::string& description() const { return name_; }
  const std::string& name() const { return name_; }

  void write(const std::vector<std::int16_t>& samples) {
    const char* p = reinterpret_cast<const char*>(samples.data());
    // Two bytes per sample: 4800 stereo frames are 9600 samples, 19200 bytes. A write may take
    // only part of them, so the loop goes on from where it stopped.
    std::size_t left = samples.size() * 2;
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n <= 0) throw std::runtime_error("fifo write failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::string name_;
  std::filesystem::path fifo_;
  // What pactl printed on loading; the destructor needs it to unload this very module.
  std::string module_;
  int fd_ = -1;
};

}  // namespace zx::test
