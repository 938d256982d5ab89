/*
 * Builds the shell's part of the command table, tying each command name to its body, its declared
 * arguments and the thread it runs on. The bodies live in other modules; the rows only refer to
 * them, so a new command needs a body declared in one of the included headers and a row here.
 * Bodies that touch windows, menus or the shell's state run on the main thread through on_main.
 * The pickers, the message dialog and the font query run on a task through on_task, away from the
 * main loop.
 */
#include "shell/command_rows.hpp"

#include "shell/commands.hpp"
#include "shell/media_pickers.hpp"
#include "shell/menu.hpp"
#include "shell/placement.hpp"
#include "shell/quit.hpp"
#include "shell/system_commands.hpp"
#include "shell/window_commands.hpp"

namespace zx::shell {

// Each call builds a new vector; install() hands it to the module context, which receives the rows
// before the application is assembled.
std::vector<CommandEntry> command_rows() {
  using namespace rows;
  using K = ArgKind;
  // Argument names and kinds here must agree with what the bodies read: write_video_chunk asks for
  // args.bytes("data") and move_receiver_to_monitor for args.integer("monitorIndex"), so a key
  // renamed in a row must be renamed in its body too. An argument marked opt may be absent, such
  // as the data of save_app_state. The file pickers must stay on on_task: their bodies wait for a
  // dialog that is shown on the main thread, and on that thread they would wait for themselves.
  return {
      on_main("quit_app", {}, cmd::quit_app),
      on_main("hide_app", {}, cmd::hide_app),
      on_main("restart_app", {}, cmd::restart_app),
      on_main("launch_app", {req("sport", K::Text)}, cmd::launch_app),
      on_main("open_new_window", {req("label", K::Text), req("url", K::Text), req("title", K::Text),
              req("width", K::Float), req("height", K::Float)}, cmd::open_new_window),
      on_main("close_window", {req("label", K::Text)}, cmd::close_window),
      on_main("focus_controller", {}, cmd::focus_controller),
      on_main("close_all_sport_windows", {}, cmd::close_all_sport_windows),
      on_main("get_monitor_list", {}, cmd::get_monitor_list),
      on_main("get_recommended_receiver_monitor_index", {}, cmd::get_recommended_receiver_monitor_index),
      on_main("move_receiver_to_target", {req("monitorIndex", K::UInt)}, cmd::move_receiver_to_target),
      on_main("move_receiver_to_monitor", {req("monitorIndex", K::UInt)}, cmd::move_receiver_to_monitor),
      on_main("setup_receiver_display", {}, cmd::setup_receiver_display),
      on_main("set_receiver_bounds", {req("bounds", K::Bounds)}, cmd::set_receiver_bounds),
      on_main("reset_window_positions", {}, cmd::reset_window_positions),
      on_main("set_menu_item_enabled", {req("id", K::Text), req("enabled", K::Bool)}, cmd::set_menu_item_enabled),
      on_main("set_window_menu_enabled", {req("enabled", K::Bool)}, cmd::set_window_menu_enabled),
      on_main("emit_event", {req("event", K::Text), req("payload", K::Text)}, cmd::emit_event),
      on_main("send_to_receiver", {req("channel", K::Text), req("payload", K::Text)}, cmd::send_to_receiver),
      on_main("frontend_log", {req("tag", K::Text), req("message", K::Text)}, cmd::frontend_log),
      on_main("get_current_sport", {}, cmd::get_current_sport),
      on_main("save_app_state", {req("sport", K::Text), opt("data", K::Text)}, cmd::save_app_state),
      on_main("load_app_state", {req("sport", K::Text)}, cmd::load_app_state),
      on_main("open_url_external", {req("url", K::Text)}, cmd::open_url_external),
      on_main("open_path_external", {req("path", K::Text)}, cmd::open_path_external),
      on_main("open_screen_capture_settings", {}, cmd::open_screen_capture_settings),
      on_main("check_macos_audio_setup", {}, cmd::check_macos_audio_setup),
      on_main("get_local_ip", {}, cmd::get_local_ip),
      on_main("get_all_local_ips", {}, cmd::get_all_local_ips),
      on_main("test_capture_window", {}, cmd::test_capture_window),
      on_task("get_system_fonts", {}, cmd::get_system_fonts),
      // Dialogs wait on the operator: they never hold every task thread.
      waits_outside(on_task("show_dialog_on_main", {req("message", K::Text), req("ok", K::Text), opt("cancel", K::Text)},
                            cmd::show_dialog_on_main)),
      on_main("is_any_output_active", {}, cmd::is_any_output_active),
      on_main("check_disk_space", {req("path", K::Text)}, cmd::check_disk_space),
      on_main("test_rtmp_connection", {req("rtmpUrl", K::Text, arg_rules::without_control_characters("Stream address"))},
              cmd::test_rtmp_connection),
      on_main("start_recording", {req("path", K::Text, arg_rules::without_control_characters("Save path"))},
              cmd::start_recording),
      on_main("write_video_chunk", {req("data", K::Bytes)}, cmd::write_video_chunk),
      on_main("stop_recording", {}, cmd::stop_recording),
      waits_outside(on_task("select_image_file", {}, cmd::select_image_file)),
      waits_outside(on_task("select_media_file", {}, cmd::select_media_file)),
      waits_outside(on_task("select_video_file", {}, cmd::select_video_file)),
      waits_outside(on_task("select_save_path", {}, cmd::select_save_path)),
  };
}

}  // namespace zx::shell
