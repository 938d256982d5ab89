// Display order: the capture engine lists the displays in the order GTK
// lists its monitors (the windows code numbers displays that way). GTK only
// sees several monitors on a server with several RandR outputs, so this test
// starts Xorg with the dummy driver and two outputs.
#include "capture_engine/engine.hpp"
#include "capture_engine/receiver_x11.hpp"
#include "capture_engine/x_test_window.hpp"
#include "native/pulse_test_source.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

// Last: the X11 headers define macros such as None.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

using namespace zx;

namespace {

class DummyXorg {
 public:
  DummyXorg() {
    dir_ = std::filesystem::temp_directory_path() / ("zx-xorg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "xorg.conf") << R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "mon"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "mon"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 1080
  EndSubSection
EndSection
)";
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const std::string conf = (dir_ / "xorg.conf").string();
      const std::string log = (dir_ / "xorg.log").string();
      ::execlp("Xorg", "Xorg", "-displayfd", fd.c_str(), "-config", conf.c_str(), "-noreset", "-nolisten", "tcp",
               "-logfile", log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it is ready.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~DummyXorg() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& display() const { return display_; }

  bool xrandr(const std::string& args) {
    return std::system(("xrandr -d " + display_ + " " + args + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string display_;
};

struct Mon {
  std::uint32_t id;
  int x, y, w, h;
  bool primary;
  bool operator==(const Mon&) const = default;
};

// GDK reads the monitors of the display it was started on, so the list is
// read by this test program started again with DISPLAY set: a constructor
// that runs before the tests prints one line per monitor and exits.
void print_gdk_monitors() {
  gdk_set_allowed_backends("x11");
  if (!gdk_init_check(nullptr, nullptr)) ::_exit(1);
  GdkDisplay* d = gdk_display_get_default();
  GdkScreen* screen = gdk_display_get_default_screen(d);
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const auto id = static_cast<unsigned long>(gdk_x11_screen_get_monitor_output(screen, i));
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::printf("%lu %d %d %d %d %d\n", id, r.x, r.y, r.width, r.height, gdk_monitor_is_primary(m) ? 1 : 0);
  }
  std::fflush(stdout);
  ::_exit(0);
}

[[maybe_unused]] const bool kGdkHelper = [] {
  if (std::getenv("ZX_PRINT_GDK_MONITORS")) print_gdk_monitors();
  return true;
}();

std::vector<Mon> gdk_monitors(const std::string& display) {
  std::vector<Mon> out;
  const std::string text = zx::test::run_capture("ZX_PRINT_GDK_MONITORS=1 GDK_BACKEND=x11 DISPLAY=" + display +
                                                 " /proc/" + std::to_string(::getpid()) + "/exe");
  std::istringstream in(text);
  Mon m{};
  int primary = 0;
  while (in >> m.id >> m.x >> m.y >> m.w >> m.h >> primary) {
    m.primary = primary != 0;
    out.push_back(m);
  }
  return out;
}

}  // namespace

TEST(DisplayOrder, CaptureDisplaysFollowTheGtkMonitorOrder) {
  if (!zx::test::have_display()) GTEST_SKIP() << "needs an X server for GDK";
  if (std::system("command -v Xorg >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Xorg with the dummy driver";
  DummyXorg xorg;
  ASSERT_FALSE(xorg.display().empty()) << "Xorg did not start";
  ASSERT_TRUE(xorg.xrandr("--newmode 1920x1080_60 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync"));
  ASSERT_TRUE(xorg.xrandr("--addmode DUMMY0 1920x1080_60"));
  ASSERT_TRUE(xorg.xrandr("--addmode DUMMY1 1920x1080_60"));

  // Two layouts: the primary output first, then the primary output second.
  for (const char* layout : {"--output DUMMY0 --mode 1920x1080_60 --pos 0x0 --primary "
                             "--output DUMMY1 --mode 1920x1080_60 --pos 1920x0",
                             "--output DUMMY0 --mode 1920x1080_60 --pos 1920x0 "
                             "--output DUMMY1 --mode 1920x1080_60 --pos 0x0 --primary"}) {
    ASSERT_TRUE(xorg.xrandr(layout));
    // A full query makes the server probe its outputs; GTK only reads the
    // current state and would see them as not yet connected.
    ASSERT_TRUE(xorg.xrandr("--query"));
    // The server settles the new layout shortly after xrandr returns.
    std::vector<Mon> gtk;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      gtk = gdk_monitors(xorg.display());
    } while (gtk.size() != 2 && std::chrono::steady_clock::now() < end);
    ASSERT_EQ(gtk.size(), 2u) << layout;

    caplet::XcbCaptureEngine engine(xorg.display());
    std::vector<std::uint32_t> capture_ids;
    for (const auto& t : engine.get_all_targets()) {
      if (t.is_display()) capture_ids.push_back(t.id);
    }
    caplet::X11ReceiverHost host(xorg.display());
    const auto displays = host.displays();
    ASSERT_TRUE(displays);
    std::vector<Mon> ours;
    for (const auto& d : *displays) {
      ours.push_back(Mon{d.id, static_cast<int>(d.x), static_cast<int>(d.y), static_cast<int>(d.width),
                         static_cast<int>(d.height), d.primary});
    }
    EXPECT_EQ(ours, gtk) << layout;
    ASSERT_EQ(capture_ids.size(), 2u);
    EXPECT_EQ(capture_ids[0], gtk[0].id);
    EXPECT_EQ(capture_ids[1], gtk[1].id);
  }
}
