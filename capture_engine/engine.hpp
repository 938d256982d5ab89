// The X11 screen-capture engine: displays are RandR monitors (in the order
// GTK lists them), windows are the viewable top-level windows; a window is
// captured by its own id through MIT-SHM, redirected by the Composite
// extension so its pixels are right even when covered or partly off-screen.
// Where the server can (shared-memory pixmaps, XFixes, Damage), it copies
// only what was drawn since, straight into the memory a picture is lent
// from, and while the window keeps changing it does so when each picture is
// due (SYNC's server clock), so that a picture costs one wait.
//
// Pixels: 4 bytes per pixel (blue, green, red, alpha), rows packed. An
// opaque capture has alpha 255 everywhere (with alpha_ignored: the fourth
// byte as the server holds it, not looked at). A transparent capture of a
// 32-bit (RGBA visual) window keeps the window's alpha with its colours
// premultiplied, as the X server holds them; the transparent receiver
// capture un-premultiplies them. Permission is always granted on X11.
#pragma once

#include "media/capture_engine.hpp"

#include <string>

namespace caplet {

class XcbCaptureEngine : public zx::CaptureEngine {
 public:
  // `display_name` empty: the DISPLAY environment variable.
  explicit XcbCaptureEngine(std::string display_name = "");

  bool is_supported() override;
  bool has_permission() override { return true; }
  bool request_permission() override { return true; }
  std::vector<zx::CaptureSource> get_all_targets() override;
  BuildResult build(const zx::CaptureOptions& options) override;

  const std::string& display_name() const { return display_name_; }

  // False: pictures are read with MIT-SHM's GetImage even where the server
  // could copy them itself (as on a server without those extensions).
  void set_server_copy(bool allowed) { server_copy_ = allowed; }

 private:
  std::string display_name_;
  bool server_copy_ = true;
};

}  // namespace caplet
