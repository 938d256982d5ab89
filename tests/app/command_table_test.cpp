/*
 * Checks the assembled command table: its size, names, argument keys and choice of thread, then
 * the answers of commands called by name through a TestApp. Each test but the first builds its own
 * TestApp, so state set up in one does not carry over to the next. Several tests fetch the app's
 * shared state with state<T>() and change or read it beside call(), which shows that the commands
 * work on those same objects.
 */
#include "app/command_table.hpp"
#include "shell/commands.hpp"
#include "decklink/states.hpp"
#include "media/output_states.hpp"
#include "ndi/states.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

using namespace zx;

TEST(CommandTable, HoldsTheHundredAndTwoCommands) {
  const auto table = command_table();
  // A literal count: adding or removing a command means changing this number, and the count of
  // main-thread rows below if the command runs there.
  EXPECT_EQ(table.size(), 102u);  // the page commands and start_sign_in
  std::set<std::string> names;
  int main_count = 0;
  // One lower-case letter and 5 to 37 more characters, so a name has 6 to 38 in all: "quit_app"
  // passes with 8.
  const std::regex snake("^[a-z][a-z0-9_]{5,37}$");
  for (const auto& e : table) {
    // insert reports false for a name already in the set, so two rows with one name fail here. The
    // set also serves the lookups at the end.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_TRUE(std::regex_match(e.name, snake)) << e.name;
    if (e.runs == Runs::Main) ++main_count;
    // Keys are letters only, starting in lower case: "deviceIndex" passes, "device_index" does
    // not.
    for (const auto& a : e.args) EXPECT_TRUE(std::regex_match(a.key, std::regex("^[a-z][A-Za-z]*$"))) << a.key;
  }
  // The camera commands and the preview's stop wait for threads and child
  // programs, the NDI stops wait for their threads and the source scan for
  // 2 s: they run on the task pool, never on the windows' thread.
  EXPECT_EQ(main_count, 57);
  for (const auto& e : table) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (e.name.rfind("camera_", 0) == 0 || e.name == "get_camera_fps" || e.name == "stop_master_preview") {
      EXPECT_EQ(e.runs, Runs::Task) << e.name;
    }
  }
  // Imports, conversions and the update check may wait while the outputs
  // want the processors: they run on the background pool.
  for (const char* n : {"read_spreadsheet", "reload_spreadsheet", "fetch_google_sheet", "read_excel_path", "load_excel_file",
                        "import_psd_file", "reload_psd_file", "probe_video_info", "convert_alpha_video",
                        "convert_mts_video", "check_for_update"}) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == n; });
    // ASSERT leaves the test here when the name is missing; the next line would otherwise
    // dereference the end iterator.
    ASSERT_NE(it, table.end()) << n;
    EXPECT_EQ(it->runs, Runs::Background) << n;
  }
  for (const char* n : {"quit_app", "start_native_streaming", "stop_native_streaming", "check_for_update", "start_sign_in",
                        "delete_psd_template_background", "get_recommended_receiver_monitor_index"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
}

TEST(CommandTable, EveryCommandAnswersByName) {
  // Each command is called with arguments of the right kinds; whatever it
  // answers, it answers (unknown-command never appears).
  test::TestApp t;
  const std::set<std::string> skip = {"restart_app", "quit_app"};  // they end the process once built
  for (const auto& e : command_table()) {
    if (skip.count(e.name)) continue;
    json args = json::object();
    // Arguments are built from the row's own declaration, one plain value per kind, so a newly
    // added command is covered without a change here. A new ArgKind needs a case of its own, or
    // its key stays unset.
    for (const auto& a : e.args) {
      switch (a.kind) {
        case ArgKind::Text: args[a.key] = a.key == "payload" ? "{}" : "x"; break;
        case ArgKind::Int: case ArgKind::UInt: args[a.key] = 0; break;
        case ArgKind::Float: args[a.key] = 1.0; break;
        case ArgKind::Bool: args[a.key] = false; break;
        case ArgKind::TextList: args[a.key] = json::array(); break;
        case ArgKind::Bytes: args[a.key] = json::array(); break;
        case ArgKind::Bounds: args[a.key] = {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}; break;
      }
    }
    // The generic "x" would be a path relative to the working directory; these three get one under
    // the TestApp's root instead.
    if (e.name == "start_recording" || e.name == "open_path_external" || e.name == "check_disk_space") {
      args["path"] = (t.root() / "probe.bin").string();
    }
    auto r = t.call(e.name, args);
    // A command may well fail on such made-up arguments. Only an error that contains "Unknown
    // command" fails the test.
    if (!r.ok) {
      EXPECT_EQ(r.error.find("Unknown command"), std::string::npos) << e.name;
    }
  }
}

TEST(CommandTable, UnbuiltBodiesSayHonestlyThatTheyAreMissing) {
  test::TestApp t;
  // Calls the placeholder body directly and not through the table, so the test holds whether or
  // not the table's own row for this name has a real body.
  auto r = rows::not_built("stop_native_streaming")(t.app(), Args{});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "stop_native_streaming: not available in this build");
}

TEST(CommandTable, IdleAnswers) {
  test::TestApp t;
  EXPECT_EQ(t.call("get_current_sport").value, "baseball");
  for (const char* q : {"is_any_output_active", "get_pipeline_active", "get_recording_active",
                        "overlay_recording_active", "ndi_send_active", "ndi_receive_active"}) {
    auto r = t.call(q);
    ASSERT_TRUE(r.ok) << q;
    EXPECT_EQ(r.value, false) << q;
  }
  // nullptr compares equal to a JSON null, so the answer must be null and not an empty object or
  // text.
  EXPECT_EQ(t.call("get_auth_state").value, nullptr);
  auto status = t.call("fill_key_output_status").value;
  EXPECT_EQ(status["active"], false);
  EXPECT_TRUE(status["outputs"].empty());
}

TEST(CommandTable, DeckLinkModesInOrderWithBigEndianCodes) {
  test::TestApp t;
  auto modes = t.call("list_decklink_display_modes").value;
  // The loop below indexes eight entries, so a wrong count has to stop the test here. Comparing by
  // index also fixes the order of the list.
  ASSERT_EQ(modes.size(), 8u);
  const std::pair<const char*, std::uint32_t> expected[] = {
      {"1080p23.98", 0x32337073}, {"1080p24", 0x32347073}, {"1080p25", 0x48703235},
      {"1080p29.97", 0x48703239}, {"1080p50", 0x48703530}, {"1080p59.94", 0x48703539},
      {"720p50", 0x68703530},     {"720p59.94", 0x68703539}};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(modes[i]["label"], expected[i].first);
    EXPECT_EQ(modes[i]["code"], expected[i].second);
  }
}

TEST(CommandTable, FillKeyStatusListsOutputsByDeviceWithTheirOutputNumber) {
  test::TestApp t;
  {
    // The lock is held only inside this block: a command that takes the same mutex would wait
    // forever if the test still held it during the call.
    auto st = t.app().state<DeckLinkFillKeyState>();
    std::lock_guard<std::mutex> lock(st->mu);
    // Device 3 goes in before device 1, so the checks below show that the answer is ordered by
    // device index, not by insertion. The top-level name and format are those of device 1, the
    // lowest.
    st->outputs[3] = {"Card B", "1080p50", 2, nullptr};
    st->outputs[1] = {"Card A", "1080p25", 1, nullptr};
  }
  auto s = t.call("fill_key_output_status").value;
  EXPECT_EQ(s["active"], true);
  EXPECT_EQ(s["deviceName"], "Card A");
  EXPECT_EQ(s["formatLabel"], "1080p25");
  ASSERT_EQ(s["outputs"].size(), 2u);
  EXPECT_EQ(s["outputs"][0]["deviceIndex"], 1);
  EXPECT_EQ(s["outputs"][1]["deviceIndex"], 3);
  EXPECT_EQ(s["outputs"][1]["output"], 2);
  // An entry in the outputs map is enough to count as active, even though its last field is null
  // here.
  EXPECT_EQ(t.call("is_any_output_active").value, true);
}

TEST(CommandTable, MicFlagAndFlushOfTheMixer) {
  test::TestApp t;
  auto mixer_state = t.app().state<AudioMixerState>();
  EXPECT_TRUE(t.call("flush_audio_mix_buffer").ok);  // no mixer attached
  EXPECT_TRUE(t.call("set_mic_enabled", {{"enabled", true}}).ok);
  // The state was fetched before the command ran, so seeing the flag here proves that the command
  // sets it in the shared object.
  EXPECT_TRUE(mixer_state->mic_enabled->load());
  auto mixer = std::make_shared<MediaAudioMixer>(48000, 2);
  mixer->push(std::vector<float>(960, 0.5f));
  // Attached only now, so the two flush calls cover both cases: an empty slot, where the command
  // still answers ok, and a mixer whose queued samples must be gone afterwards.
  mixer_state->slot->mixer = mixer;
  EXPECT_TRUE(t.call("flush_audio_mix_buffer").ok);
  EXPECT_EQ(mixer->queued(), 0u);
}

TEST(CommandTable, EmitEventSendsThePayloadTextAndRefusesBadNames) {
  test::TestApp t;
  std::vector<std::pair<std::string, json>> seen;
  t.app().add_event_sink([&](const std::string& e, const json& p) { seen.emplace_back(e, p); });
  // The payload is deliberately not valid JSON: it must reach the sink as the same text, neither
  // parsed nor refused.
  EXPECT_TRUE(t.call("emit_event", {{"event", "zvx-loaded"}, {"payload", "not json {"}}).ok);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "zvx-loaded");
  EXPECT_EQ(seen[0].second, "not json {");
  for (const char* bad : {"with blank", "with.dot", ""}) {
    auto r = t.call("emit_event", {{"event", bad}, {"payload", "{}"}});
    EXPECT_FALSE(r.ok) << bad;
  }
  // Still one event: the three refused names failed without sending anything to the sink.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(CommandTable, RecordingActiveWhileOnlyAJoinedRecordingRuns) {
  test::TestApp t;
  auto joined = t.app().state<JoinedRecState>();
  // Stands in for a recording without starting one. The pointer really refers to an int, so it may
  // be tested for null but never dereferenced, and the deleter casts it back so that delete sees
  // the type that was allocated.
  joined->value = std::shared_ptr<JoinedRecording>(reinterpret_cast<JoinedRecording*>(new int(1)),
                                                   [](JoinedRecording* p) { delete reinterpret_cast<int*>(p); });
  EXPECT_EQ(t.call("get_recording_active").value, true);
  // The pipeline stays inactive, so the two true answers around this line can come only from the
  // joined recording.
  EXPECT_EQ(t.call("get_pipeline_active").value, false);
  EXPECT_EQ(t.call("is_any_output_active").value, true);
}
