// The platform services against the real thing: a private PulseAudio
// daemon, fontconfig, the GIO opener with a handler of our own, and the GTK
// dialogs on the X server.
#include "native/system_services.hpp"

#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <optional>
#include <fstream>
#include <thread>

extern char** environ;

namespace zx::native {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

template <typename F>
bool poll_until(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Finds the program through PATH and gives it this process's environment as it is now, so
// variables must be set before the call. Returns -1 when the start fails; otherwise the caller has
// to wait for the child.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from `args`, which outlives the call; the null after them ends the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// A file that does not exist yet reads as an empty string, so a poll may start before the handler
// has written anything.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(PulseAudioOutput, DefaultOutputDescriptionFromAPrivateDaemon) {
  TempDir dir;
  const fs::path t = dir.path();
  fs::create_directories(t / "rt");
  fs::create_directories(t / "state");
  // Null sinks need no sound hardware. The second one loaded is made the default, so an answer
  // that simply took the first sink would be wrong.
  std::ofstream(t / "test.pa") << "load-module module-null-sink sink_name=plain "
                                  "sink_properties=device.description=Speakers\n"
                                  "load-module module-null-sink sink_name=multi "
                                  "sink_properties=device.description=Multi-Output-Device-2\n"
                                  "load-module module-native-protocol-unix auth-anonymous=1\n"
                                  "set-default-sink multi\n";
  ::setenv("PULSE_RUNTIME_PATH", (t / "rt").c_str(), 1);
  ::setenv("PULSE_STATE_PATH", (t / "state").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (t / "rt" / "native").string()).c_str(), 1);
  // Kept in the foreground, the daemon stays our direct child, and the pid is the one to signal
  // and wait for at the end.
  const pid_t daemon = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", (t / "test.pa").string(),
                              "--log-target=stderr", "--log-level=0", "--realtime=no", "--high-priority=no",
                              "--use-pid-file=no", "--disable-shm=yes"});
  ASSERT_GT(daemon, 0);
  LinuxSystemHost host;
  std::optional<std::string> d;
  // The daemon needs a moment to open its socket; until then the answer is empty and the poll asks
  // again, leaving the last answer in `d`.
  ASSERT_TRUE(poll_until([&] { return (d = host.default_output_description()).has_value(); })) << "no daemon";
  EXPECT_EQ(*d, "Multi-Output-Device-2");
  // Waited for, so the new default is set before the host is asked again.
  const pid_t set = spawn({"pactl", "set-default-sink", "plain"});
  ::waitpid(set, nullptr, 0);
  EXPECT_EQ(host.default_output_description(), "Speakers");
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  // No daemon: nothing to report, and the answer still comes.
  EXPECT_EQ(host.default_output_description(), std::nullopt);
}

TEST(Fontconfig, FamiliesOfTheInstalledFonts) {
  LinuxSystemHost host;
  const auto fams = host.font_families();
  EXPECT_NE(std::find(fams.begin(), fams.end(), "DejaVu Sans"), fams.end());
}

TEST(GioOpener, HandsUrlsAndPathsToTheDefaultHandler) {
  TempDir dir;
  const fs::path t = dir.path();
  fs::create_directories(t / "data" / "applications");
  fs::create_directories(t / "config");
  const fs::path out = t / "opened.txt";
  // The `sh` after the quoted script fills $0, which puts the URL from %u in $1. Each opening
  // appends one line to the output file.
  std::ofstream(t / "data" / "applications" / "zx-test-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=ZX test handler\n"
      << "Exec=sh -c 'echo \"$1\" >> " << out.string() << "' sh %u\n"
      << "MimeType=x-scheme-handler/https;text/plain;\n";
  std::ofstream(t / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=zx-test-handler.desktop\n"
      << "text/plain=zx-test-handler.desktop\n";
  ::setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t / "config").c_str(), 1);
  std::ofstream(t / "notes.txt") << "hello";

  GioOpener opener;
  EXPECT_TRUE(opener.open_url("https://example.test/a?b=1").ok());
  // The handler is a process of its own, so its line may come after open_url has returned.
  ASSERT_TRUE(poll_until([&] { return slurp(out).find("https://example.test/a?b=1\n") != std::string::npos; }));
  EXPECT_TRUE(opener.open_path((t / "notes.txt").string()).ok());
  // Only the file name is looked for, so a plain path and a file URI both pass.
  ASSERT_TRUE(poll_until([&] { return slurp(out).find("notes.txt") != std::string::npos; }));
  // A scheme with no handler fails with the system's text.
  auto opened = opener.open_url("zx-unknown-scheme://x");
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().empty());
}

// Runs what GTK has pending and what the dialogs posted to the main thread.
void pump(QueueMainThread& main) {
  // Several rounds, because a posted call can raise GTK events and handling those can post again.
  for (int i = 0; i < 50; ++i) {
    main.run_pending();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
}

std::vector<GtkWindow*> open_dialogs() {
  std::vector<GtkWindow*> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) out.push_back(GTK_WINDOW(l->data));
  // Frees the list alone; the windows still belong to GTK.
  g_list_free(list);
  return out;
}

// A notice or question holds no window of the application: while any is
// open, the windows' group has no grab, so their pointer and keys reach them.
TEST(GtkDialogs, NoDialogHoldsTheApplicationsWindows) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs the X server of scripts/test.sh";
  auto main = std::make_shared<QueueMainThread>();
  GtkDialogs dialogs(main);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  dialogs.set_window_lookup([window](const std::string&) { return GTK_WINDOW(window); });
  // GTK keeps grabs per window group, and a modal dialog would show up here as the group's current
  // grab.
  GtkWindowGroup* group = gtk_window_get_group(GTK_WINDOW(window));
  const auto held = [group] { return gtk_window_group_get_current_grab(group) != nullptr; };

  std::vector<int> answers;
  dialogs.message(DialogRequest{"Zemlox-QTV", "Overlay recording stopped.", "info", {"OK"}, "output"},
                  [&](int b) { answers.push_back(b); });
  dialogs.message(DialogRequest{"Stop Stream", "Are you sure?", "warning", {"Stop", "Cancel"}, "output"},
                  [&](int b) { answers.push_back(b); });
  dialogs.message(DialogRequest{"Update", "A new version is out.", "info", {"Later"}, ""},
                  [&](int b) { answers.push_back(b); });
  pump(*main);
  ASSERT_EQ(open_dialogs().size(), 3u);
  for (GtkWindow* d : open_dialogs()) EXPECT_FALSE(gtk_window_get_modal(d)) << gtk_window_get_title(d);
  EXPECT_FALSE(held());
  EXPECT_TRUE(dialogs.board().answer(std::string("OK"), 0, std::nullopt));
  EXPECT_TRUE(dialogs.board().answer(std::string("Cancel"), 0, std::nullopt));
  // No label this time: the single-button notice is answered with 0.
  EXPECT_TRUE(dialogs.board().answer(std::nullopt, 0, std::nullopt));
  pump(*main);
  // Button positions in the order answered: OK is 0 of its one button, Cancel is 1 of {Stop,
  // Cancel}, and the last notice gives 0.
  EXPECT_EQ(answers, (std::vector<int>{0, 1, 0}));
  EXPECT_TRUE(open_dialogs().empty());

  // The question that waits in a loop of its own (quit): meanwhile the
  // windows still take their input.
  struct During {
    QueueMainThread* main;
    GtkDialogs* dialogs;
    std::function<bool()> held;
    // Empty until a tick has seen the dialog, which keeps "never seen" apart from "seen, and no
    // grab".
    std::optional<bool> held_while_open;
  } during{main.get(), &dialogs, held, std::nullopt};
  // message_modal does not return until it is answered, so the answer has to come from a timer
  // that its own loop runs.
  const guint tick = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<During*>(data);
        // Only the first tick that finds the dialog open records the grab and answers; the filled
        // optional stops later ticks from answering again.
        if (!d->held_while_open && !open_dialogs().empty()) {
          d->held_while_open = d->held();
          d->dialogs->board().answer(std::string("Cancel"), 0, std::nullopt);
        }
        // pump() cannot run while message_modal blocks, so what was posted to the main thread is
        // run from here.
        d->main->run_pending();
        return G_SOURCE_CONTINUE;
      },
      &during);
  // Cancel is the second button, hence 1.
  EXPECT_EQ(dialogs.message_modal(DialogRequest{"Confirm Quit", "Quit?", "warning", {"Confirm Quit", "Cancel"}, ""}), 1);
  // The timer holds a pointer to `during` on this stack, so it must go before the test returns.
  g_source_remove(tick);
  // Fails both when the grab was held and when no tick ever saw the dialog.
  EXPECT_EQ(during.held_while_open, std::optional<bool>(false));
  EXPECT_FALSE(held());
  gtk_widget_destroy(window);
  pump(*main);
}

}  // namespace
}  // namespace zx::native
