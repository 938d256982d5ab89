#include "shell/receiver_backdrop.hpp"

#include "core/app.hpp"
#include "media/states.hpp"
#include "shell/receiver_shim.hpp"

namespace zx {

namespace {

class ShimBackdrop final : public ReceiverBackdrop {
 public:
  explicit ShimBackdrop(App& app) : app_(app) {}

  // Both hop to the main thread (called on capture threads); transparency
  // is waited for until the receiver is drawn with it.
  void set_transparent(bool on) override {
    if (on) {
      shim::set_receiver_background_transparent(app_);
    } else {
      shim::set_receiver_background_dark(app_);
    }
  }

  double top_inset(double* width, double* height) override {
    struct Answer {
      double inset = 0, width = 0, height = 0;
    };
    auto a = app_.main_thread().call([this] {
      Answer r;
      r.inset = shim::receiver_capture_top_inset(app_, &r.width, &r.height);
      return r;
    });
    if (!a.ok()) return 0;
    if (width) *width = a->width;
    if (height) *height = a->height;
    return a->inset;
  }

 private:
  App& app_;
};

}  // namespace

void install_receiver_backdrop(App& app) {
  // The states (and the capture threads they join) go before the App: the
  // reference stays valid while any capture thread runs.
  app.state<AlphaCaptureState>()->set_backdrop(std::make_shared<ShimBackdrop>(app));
}

}  // namespace zx
