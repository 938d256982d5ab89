// The receiver window and the displays over X11, for the receiver capture
// preparation: the window is found by its title (or given by its X window
// id), the displays are the RandR monitors in the order GTK lists them, and
// the reserved top of a display comes from _NET_WORKAREA.
#pragma once

#include "media/receiver_prep.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace caplet {

namespace x11 {
struct Connection;
}

// Operations on one X window. Moves and resizes are requests to the X
// server (or the window manager) and are not waited for.
class XcbReceiverWindow : public zx::ReceiverWindowOps {
 public:
  XcbReceiverWindow(std::string display_name, std::uint32_t window);
  ~XcbReceiverWindow() override;

  std::optional<bool> is_fullscreen() override;
  std::optional<double> scale_factor() override { return 1.0; }
  std::optional<std::pair<int, int>> inner_position() override;
  std::optional<std::pair<int, int>> inner_size() override;
  void set_fullscreen(bool on) override;
  void set_position(double x, double y) override;
  void set_size(double width, double height) override;
  void unminimize() override;
  void show() override;
  // X11 cannot run scripts in a page: the shell's window operations do that.
  bool eval(const std::string&) override { return false; }

  std::uint32_t window() const { return window_; }

 private:
  std::mutex mu_;
  std::unique_ptr<x11::Connection> x_;
  std::uint32_t window_;
};

class X11ReceiverHost : public zx::ReceiverCaptureHost {
 public:
  // Finds the receiver window by its exact title.
  explicit X11ReceiverHost(std::string display_name = "", std::string title = "Zemlox-QTV Receiver");
  // Uses the window that `find` answers (0: none).
  X11ReceiverHost(std::string display_name, std::function<std::uint32_t()> find);

  std::shared_ptr<zx::ReceiverWindowOps> receiver_window() override;
  std::optional<std::vector<zx::CaptureDisplay>> displays() override;
  double menubar_height_for_display(std::uint32_t display_id) override;
  std::uint32_t receiver_display_id() override;

 private:
  std::string display_name_;
  std::string title_;
  std::function<std::uint32_t()> find_;
};

}  // namespace caplet
