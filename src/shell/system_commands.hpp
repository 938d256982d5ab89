// Page utility and system commands: relaying into the receivers, windows,
// restart, the system opener, and queries of the machine (audio output,
// addresses, disks, RTMP reachability, fonts, own windows), plus the
// dialog the studio controller asks through.
#pragma once

#include "core/command.hpp"
#include "core/platform.hpp"

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::cmd {

CommandResult send_to_receiver(App&, const Args&);
CommandResult close_window(App&, const Args&);
CommandResult focus_controller(App&, const Args&);
CommandResult hide_app(App&, const Args&);
void restart_app(App&, const Args&, Reply);
CommandResult open_url_external(App&, const Args&);
CommandResult open_path_external(App&, const Args&);
CommandResult open_screen_capture_settings(App&, const Args&);
void check_macos_audio_setup(App&, const Args&, Reply);  // off the main thread
CommandResult get_local_ip(App&, const Args&);
CommandResult get_all_local_ips(App&, const Args&);
CommandResult test_capture_window(App&, const Args&);
CommandResult check_disk_space(App&, const Args&);
void test_rtmp_connection(App&, const Args&, Reply);      // off the main thread
CommandResult get_system_fonts(App&, const Args&);        // task
CommandResult show_dialog_on_main(App&, const Args&);     // task

}  // namespace zx::cmd

namespace zx {

// The script that hands a channel message to a receiver page as an
// "app-relay" window message. Both texts go in as JSON string literals.
std::string app_relay_script(std::string_view channel, std::string_view payload);

// "Only http(s) URLs are allowed" unless `url` begins with http:// or https://.
Expected<void> check_external_url(std::string_view url);

// True when an output device description names a multi-output device.
bool is_multi_output_description(std::string_view description);

struct RtmpTarget {
  std::string host;
  std::uint16_t port = 1935;
};
// Host and port of an RTMP(S) address, or "Invalid URL: could not parse host",
// or the stream start's text for a port number outside 1 to 65535.
Expected<RtmpTarget> parse_rtmp_target(std::string_view url);
// Resolves and connects (at most `timeout_ms`); the milliseconds it took.
Expected<std::int64_t> rtmp_connect_time(const RtmpTarget& target, int timeout_ms = 10'000);

struct MountEntry {
  std::string mount_point;
  std::uint64_t available = 0;
};
// The mounted volumes with their free space for the user (fresh figures).
std::vector<MountEntry> list_mounts();
// The free space of the volume holding `path`: the mount point matching it
// on whole path components, the longest such one; nullopt when none does.
std::optional<std::uint64_t> available_for_path(std::string_view path, const std::vector<MountEntry>& mounts);

struct InterfaceAddress {
  std::string name;
  std::string ip;
  bool ipv4 = true;
};
Expected<std::vector<InterfaceAddress>> list_interface_addresses();
// IPv4 only, without loopback and link-local, first of each address wins.
std::vector<InterfaceAddress> usable_local_ips(const std::vector<InterfaceAddress>& all);

// The lines of test_capture_window for the windows of process `pid`.
CommandResult capture_window_report(std::int64_t pid, const std::optional<std::vector<SystemWindow>>& windows);

// Sorted byte-wise, without repeats.
std::vector<std::string> sorted_unique(std::vector<std::string> names);

// Re-executes this program in place with the arguments it was started with.
// `argv` is remembered by the process entry.
void remember_process_arguments(int argc, char** argv);
// Hook run just before the re-exec (the shell gives up its instance name).
void set_before_restart(std::function<void()> fn);
[[noreturn]] void restart_process();
// The page helpers (web content and network processes) end only after this
// process has, and write out what they keep (local storage) as they go. A
// new start must not open the website data store while they still hold it:
// the ending instance notes their ids in `file`, the next start waits for
// them (at most `limit`).
void note_helper_processes(const std::filesystem::path& file);
void wait_for_noted_helpers(const std::filesystem::path& file, std::chrono::milliseconds limit);
// In the new image after a restart: waits (at most 10 s) for the helper
// processes of the previous image to end, and reaps them.
void reap_processes_of_previous_image();

}  // namespace zx
