// Fake ffmpeg and ffprobe programs for tests: shell scripts that record the
// arguments of every call, print what the test planned on standard output,
// and end as planned (exit 0, exit 1, killed by a signal). The fake ffmpeg
// writes "written by call N" to its output (its last argument, without
// "file:") before it ends, so a partial file is there even when it fails.
#pragma once

#include "common/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zx::test {

class FakeTools {
 public:
  // Writes the two scripts into `dir` (created).
  explicit FakeTools(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    script("ffmpeg", R"(#!/bin/sh
here=$(dirname "$0")
n=$(($(cat "$here/ffmpeg.calls" 2>/dev/null || echo 0) + 1))
echo "$n" > "$here/ffmpeg.calls"
for a in "$@"; do printf '%s\n' "$a"; done > "$here/ffmpeg.argv.$n"
out=""
for a in "$@"; do out="$a"; done
out="${out#file:}"
plan=$(cat "$here/ffmpeg.plan.$n" 2>/dev/null || echo "exit 0")
[ -f "$here/ffmpeg.stdout.$n" ] && cat "$here/ffmpeg.stdout.$n"
if [ -f "$here/ffmpeg.hold.$n" ]; then
  while [ ! -f "$here/ffmpeg.go.$n" ]; do sleep 0.01; done
fi
printf 'written by call %s' "$n" > "$out"
case "$plan" in
  "exit 0") exit 0 ;;
  "signal") kill -KILL $$ ;;
  "vanish") rm -f "$0"; exit 1 ;;
  *) exit 1 ;;
esac
)");
    script("ffprobe", R"(#!/bin/sh
here=$(dirname "$0")
n=$(($(cat "$here/ffprobe.calls" 2>/dev/null || echo 0) + 1))
echo "$n" > "$here/ffprobe.calls"
for a in "$@"; do printf '%s\n' "$a"; done > "$here/ffprobe.argv.$n"
cat "$here/ffprobe.stdout" 2>/dev/null
echo "ffprobe noise on stderr" >&2
exit 1
)");
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::string ffmpeg() const { return (dir_ / "ffmpeg").string(); }
  std::string ffprobe() const { return (dir_ / "ffprobe").string(); }

  // Call `n` (from 1) ends with "exit 0", "exit 1", "signal" or "vanish"
  // (deletes the program, then exit 1); it prints `out` first.
  void ffmpeg_plan(int n, const std::string& action, const std::string& out = "") const {
    put("ffmpeg.plan." + std::to_string(n), action);
    if (!out.empty()) put("ffmpeg.stdout." + std::to_string(n), out);
  }
  // Call `n` waits after printing until release(n).
  void hold(int n) const { put("ffmpeg.hold." + std::to_string(n), ""); }
  void release(int n) const { put("ffmpeg.go." + std::to_string(n), ""); }
  // What every ffprobe call prints on standard output (it always exits 1:
  // callers must not look at its status).
  void ffprobe_prints(const std::string& out) const { put("ffprobe.stdout", out); }

  std::vector<std::vector<std::string>> ffmpeg_calls() const { return calls("ffmpeg"); }
  std::vector<std::vector<std::string>> ffprobe_calls() const { return calls("ffprobe"); }

 private:
  void script(const std::string& name, const std::string& text) const {
    put(name, text);
    ::chmod((dir_ / name).c_str(), 0755);
  }
  void put(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
  std::vector<std::vector<std::string>> calls(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (int n = 1;; ++n) {
      auto text = read_file(dir_ / (tool + ".argv." + std::to_string(n)));
      if (!text) break;
      std::vector<std::string> args;
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) args.push_back(line);
      out.push_back(args);
    }
    return out;
  }

  std::filesystem::path dir_;
};

}  // namespace zx::test
