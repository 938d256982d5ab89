// The command table: one row per page command.
#include "lib/command_table.hpp"

#include "import/project_files.hpp"
#include "lib/commands.hpp"
#include "lib/menu.hpp"
#include "lib/placement.hpp"
#include "lib/quit.hpp"
#include "lib/window_commands.hpp"
#include "lib/system_commands.hpp"
#include "media/recording_commands.hpp"
#include "media/capture_commands.hpp"
#include "server/commands.hpp"

namespace zx {

namespace {

using K = ArgKind;

// Describes an argument that must be given. The last field is the sole difference from opt: false
// here, true there. The key is matched exactly, including letter case, when a body looks it up
// through Args, so "monitorIndex" and "monitorindex" are different arguments. The kind uses the
// rules of check_arg_kind: K::UInt accepts 0 but refuses -1 and 2.5, and K::Float accepts both 30
// and 29.97.
ArgSpec req(const char* key, ArgKind kind) { return ArgSpec{key, kind, false}; }
// Describes an argument that may be left out. A body should fetch it through has or one of the
// opt_ getters, because the plain getters throw when the key is missing. Args::has counts an
// explicit null as missing, so for "data" in save_app_state, leaving the key out and sending null
// look the same to opt_text, whereas an empty text is still a value.
ArgSpec opt(const char* key, ArgKind kind) { return ArgSpec{key, kind, true}; }

// Makes a body that ignores the app and the arguments and answers with cmd::not_available for the
// given name. The lambda keeps the pointer, not a copy of the text, so the name must live as long
// as the body does; the rows below pass string literals, which last for the whole program. The
// name is written twice in such a row, once for the entry and once here, and nothing ties the two
// together, so rename both.
SyncBody unavailable(const char* name) {
  return [name](App&, const Args&) { return cmd::not_available(name); };
}

// Builds a row tagged Runs::Main. The variant chooses SyncBody or AsyncBody from the type of the
// function passed in, so a row never says which it holds, and a function that fits neither does
// not compile. Arguments and body are taken by value and moved into the entry, leaving it
// independent of the caller's temporaries.
CommandEntry main_(const char* name, std::vector<ArgSpec> args, std::variant<SyncBody, AsyncBody> body) {
  return CommandEntry{name, Runs::Main, std::move(args), std::move(body)};
}
// Same as main_ but tagged Runs::Task. The tag and the kind of body are separate choices:
// start_master_preview is a Task row whose body, made by unavailable, is a SyncBody. Code that
// handles an entry must therefore look at the variant itself and not infer its alternative from
// the tag.
CommandEntry task(const char* name, std::vector<ArgSpec> args, std::variant<SyncBody, AsyncBody> body) {
  return CommandEntry{name, Runs::Task, std::move(args), std::move(body)};
}

}  // namespace

// Builds a new vector on each call, with rows in the order written; nothing here sorts them or
// rejects a repeated name, so keep names unique by hand. The braces copy the entries into the
// vector, so anything a body captures must be copyable. Rows using unavailable still declare their
// arguments. Watch the kinds when editing: bitrate in start_native_streaming is a text such as
// "4500", while videoBitrate in start_pipeline_recording is the number 4500, and check_arg_kind
// refuses one in place of the other.
std::vector<CommandEntry> command_table() {
  return {
      // Shell, windows and page utilities.
      main_("quit_app", {}, cmd::quit_app),
      main_("hide_app", {}, cmd::hide_app),
      main_("restart_app", {}, cmd::restart_app),
      main_("launch_app", {req("sport", K::Text)}, cmd::launch_app),
      main_("open_new_window",
            {req("label", K::Text), req("url", K::Text), req("title", K::Text), req("width", K::Float),
             req("height", K::Float)},
            cmd::open_new_window),
      main_("close_window", {req("label", K::Text)}, cmd::close_window),
      main_("focus_controller", {}, cmd::focus_controller),
      main_("close_all_sport_windows", {}, cmd::close_all_sport_windows),
      main_("get_monitor_list", {}, cmd::get_monitor_list),
      main_("get_recommended_receiver_monitor_index", {}, cmd::get_recommended_receiver_monitor_index),
      main_("move_receiver_to_target", {req("monitorIndex", K::UInt)}, cmd::move_receiver_to_target),
      main_("move_receiver_to_monitor", {req("monitorIndex", K::UInt)}, cmd::move_receiver_to_monitor),
      main_("setup_receiver_display", {}, cmd::setup_receiver_display),
      main_("set_receiver_bounds", {req("bounds", K::Bounds)}, cmd::set_receiver_bounds),
      main_("reset_window_positions", {}, cmd::reset_window_positions),
      main_("set_menu_item_enabled", {req("id", K::Text), req("enabled", K::Bool)}, cmd::set_menu_item_enabled),
      main_("set_window_menu_enabled", {req("enabled", K::Bool)}, cmd::set_window_menu_enabled),
      main_("emit_event", {req("event", K::Text), req("payload", K::Text)}, cmd::emit_event),
      main_("send_to_receiver", {req("channel", K::Text), req("payload", K::Text)}, cmd::send_to_receiver),
      main_("frontend_log", {req("tag", K::Text), req("message", K::Text)}, cmd::frontend_log),
      main_("get_current_sport", {}, cmd::get_current_sport),
      main_("save_app_state", {req("sport", K::Text), opt("data", K::Text)}, cmd::save_app_state),
      main_("load_app_state", {req("sport", K::Text)}, cmd::load_app_state),
      main_("open_url_external", {req("url", K::Text)}, cmd::open_url_external),
      main_("open_path_external", {req("path", K::Text)}, cmd::open_path_external),
      main_("open_screen_capture_settings", {}, cmd::open_screen_capture_settings),
      main_("check_macos_audio_setup", {}, cmd::check_macos_audio_setup),
      main_("get_local_ip", {}, cmd::get_local_ip),
      main_("get_all_local_ips", {}, cmd::get_all_local_ips),
      main_("test_capture_window", {}, cmd::test_capture_window),
      task("get_system_fonts", {}, cmd::get_system_fonts),
      task("show_dialog_on_main", {req("message", K::Text), req("ok", K::Text), opt("cancel", K::Text)},
           cmd::show_dialog_on_main),
      main_("is_any_output_active", {}, cmd::is_any_output_active),
      main_("check_disk_space", {req("path", K::Text)}, cmd::check_disk_space),

      // Local server and relay.
      main_("ws_broadcast", {req("channel", K::Text), req("payload", K::Text)}, cmd::ws_broadcast),
      main_("register_media_paths", {req("paths", K::TextList)}, cmd::register_media_paths),
      main_("set_zxlink_enabled", {req("enabled", K::Bool)}, cmd::set_zxlink_enabled),

      // Capture, audio and previews.
      main_("camera_list", {}, unavailable("camera_list")),
      main_("camera_start", {req("deviceIndex", K::UInt), opt("deviceName", K::Text), opt("targetFps", K::Float)},
            unavailable("camera_start")),
      main_("camera_stop", {}, unavailable("camera_stop")),
      main_("get_camera_fps", {req("deviceName", K::Text)}, unavailable("get_camera_fps")),
      task("start_master_preview", {}, unavailable("start_master_preview")),
      main_("stop_master_preview", {}, unavailable("stop_master_preview")),
      main_("set_mic_enabled", {req("enabled", K::Bool)}, cmd::set_mic_enabled),
      main_("flush_audio_mix_buffer", {}, cmd::flush_audio_mix_buffer),
      main_("list_audio_input_devices", {req("targetRate", K::UInt)}, cmd::list_audio_input_devices),
      main_("list_capture_targets", {}, cmd::list_capture_targets),
      main_("screen_capture_permission", {}, cmd::screen_capture_permission),
      main_("request_screen_capture_permission", {}, cmd::request_screen_capture_permission),

      // Recording, encoding and streaming.
      task("start_pipeline_recording",
           {req("outputPath", K::Text), req("width", K::UInt), req("height", K::UInt), req("fps", K::UInt),
            req("videoBitrate", K::UInt), req("audioBitrate", K::UInt), opt("audioDevice", K::Text),
            opt("windowTitle", K::Text), opt("codec", K::Text)},
           cmd::start_pipeline_recording),
      task("stop_pipeline_recording", {}, cmd::stop_pipeline_recording),
      main_("get_pipeline_active", {}, cmd::get_pipeline_active),
      main_("get_recording_active", {}, cmd::get_recording_active),
      task("start_ffmpeg_streaming",
           {req("rtmpUrl", K::Text), req("streamKey", K::Text), req("videoBitrate", K::UInt),
            opt("audioDevice", K::Text)},
           cmd::start_ffmpeg_streaming),
      task("stop_ffmpeg_streaming", {}, cmd::stop_ffmpeg_streaming),
      task("start_native_streaming", {req("rtmpUrl", K::Text), req("bitrate", K::Text)},
           unavailable("start_native_streaming")),
      task("stop_native_streaming", {}, unavailable("stop_native_streaming")),
      task("start_overlay_recording", {req("outputPath", K::Text), req("maxDurationSecs", K::Float)},
           unavailable("start_overlay_recording")),
      task("stop_overlay_recording", {}, unavailable("stop_overlay_recording")),
      main_("overlay_recording_active", {}, cmd::overlay_recording_active),
      task("capture_overlay_png_snapshot", {req("outputPath", K::Text)}, unavailable("capture_overlay_png_snapshot")),
      main_("test_rtmp_connection", {req("rtmpUrl", K::Text)}, cmd::test_rtmp_connection),
      main_("start_recording", {req("path", K::Text)}, cmd::start_recording),
      main_("write_video_chunk", {req("data", K::Bytes)}, cmd::write_video_chunk),
      main_("stop_recording", {}, cmd::stop_recording),

      // Video outputs: NDI and DeckLink.
      task("ndi_start_send", {}, unavailable("ndi_start_send")),
      main_("ndi_stop_send", {}, unavailable("ndi_stop_send")),
      main_("ndi_send_active", {}, cmd::ndi_send_active),
      task("ndi_start_receive", {req("sourceName", K::Text)}, unavailable("ndi_start_receive")),
      main_("ndi_stop_receive", {}, unavailable("ndi_stop_receive")),
      main_("ndi_receive_active", {}, cmd::ndi_receive_active),
      main_("ndi_list_sources", {}, unavailable("ndi_list_sources")),
      main_("list_decklink_devices", {}, unavailable("list_decklink_devices")),
      main_("list_decklink_display_modes", {}, cmd::list_decklink_display_modes),
      task("start_fill_key_output", {req("deviceIndex", K::UInt), req("displayMode", K::UInt), opt("output", K::UInt)},
           unavailable("start_fill_key_output")),
      task("stop_fill_key_output", {req("deviceIndex", K::UInt)}, unavailable("stop_fill_key_output")),
      main_("fill_key_output_status", {}, cmd::fill_key_output_status),

      // Data import and project files.
      task("read_spreadsheet", {req("fileType", K::Text)}, unavailable("read_spreadsheet")),
      task("reload_spreadsheet", {req("filePath", K::Text)}, unavailable("reload_spreadsheet")),
      task("fetch_google_sheet", {req("url", K::Text)}, unavailable("fetch_google_sheet")),
      task("read_excel_path", {req("path", K::Text)}, unavailable("read_excel_path")),
      task("load_excel_file", {}, unavailable("load_excel_file")),
      task("import_psd_file", {}, unavailable("import_psd_file")),
      task("reload_psd_file", {req("sourcePath", K::Text), req("templateId", K::Text)}, unavailable("reload_psd_file")),
      main_("delete_psd_template_background", {req("backgroundPath", K::Text)},
            unavailable("delete_psd_template_background")),
      task("select_image_file", {}, unavailable("select_image_file")),
      task("select_media_file", {}, unavailable("select_media_file")),
      task("select_video_file", {}, unavailable("select_video_file")),
      task("select_save_path", {}, unavailable("select_save_path")),
      task("probe_video_info", {req("inputPath", K::Text)}, unavailable("probe_video_info")),
      task("convert_alpha_video", {req("inputPath", K::Text), opt("outputDir", K::Text)},
           unavailable("convert_alpha_video")),
      task("convert_mts_video", {req("inputPath", K::Text), req("idx", K::UInt)}, unavailable("convert_mts_video")),
      task("save_zvx_dialog", {req("data", K::Text)}, cmd::save_zvx_dialog),
      task("load_zvx_dialog", {}, cmd::load_zvx_dialog),
      task("save_shortcuts_dialog", {req("data", K::Text)}, cmd::save_shortcuts_dialog),
      task("load_shortcuts_dialog", {}, cmd::load_shortcuts_dialog),

      // Account sign-in and update check.
      task("auth_callback", {req("idToken", K::Text)}, unavailable("auth_callback")),
      main_("get_auth_state", {}, cmd::get_auth_state),
      main_("logout", {}, unavailable("logout")),
      task("check_internet", {}, unavailable("check_internet")),
      task("check_for_update", {}, unavailable("check_for_update")),
  };
}

}  // namespace zx
