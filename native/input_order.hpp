// Keys and pointer presses reach a window's page in the order they were made.
//
// The engine sends a view's key events to its web process one at a time,
// each after the page has answered the one before, and its pointer events
// through a queue of their own. While the page is slow to answer (a busy
// machine, a web process at low priority), keys wait in the first queue and
// a click goes out ahead of them: it moves the focus, and the keys typed
// before it land on the element clicked (a button, whose keys are
// shortcuts) instead of the field they were typed into.
//
// Here every key and pointer press for a page window goes to the view only
// once the page has taken the one before: after handing one over, the
// window's further input waits until a script run in the page comes back
// (the page's messages are handled in the order they were sent, so the
// event went before). The application's own shortcuts (menu accelerators)
// never wait: they act in the shell, not in the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <unordered_map>

namespace zx::native {

class InputOrder {
 public:
  // Takes over GDK's event handler until destroyed. `app` gives the
  // accelerators that pass at once.
  explicit InputOrder(GtkApplication* app);
  ~InputOrder();
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;

  // Keeps the order of `window`'s input for its page view.
  void add(GtkWidget* window, WebKitWebView* view);
  // The window is going: what it still holds is dropped.
  void remove(GtkWidget* window);

  // Events held now for `window` (for the shell's diagnostics).
  std::size_t held(GtkWidget* window) const;

  // Whether `ev` is one of the events whose order is kept.
  static bool is_input(const GdkEvent* ev);

  struct Lane;

 private:
  static void on_event(GdkEvent* ev, gpointer self);
  void handle(GdkEvent* ev);
  Lane* lane_of(const GdkEvent* ev) const;
  bool is_app_shortcut(const GdkEvent* ev) const;
  static void dispatch(const std::shared_ptr<Lane>& lane, GdkEvent* ev);
  static void flush(const std::shared_ptr<Lane>& lane);
  static void answered(const std::shared_ptr<Lane>& lane, unsigned turn);

  GtkApplication* app_;
  std::unordered_map<GtkWidget*, std::shared_ptr<Lane>> lanes_;
};

}  // namespace zx::native
