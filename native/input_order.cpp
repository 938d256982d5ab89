#include "native/input_order.hpp"

namespace zx::native {

struct InputOrder::Lane {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::deque<GdkEvent*> held;
  // An event went to the page and its answer is awaited: later input waits.
  bool waiting = false;
  bool gone = false;
  unsigned turn = 0;  // counts the answers awaited: a late one is ignored
  guint give_up = 0;  // a page that never answers holds nothing for long

  ~Lane() {
    for (GdkEvent* ev : held) gdk_event_free(ev);
    if (give_up) g_source_remove(give_up);
  }
};

namespace {

constexpr guint kGiveUpSeconds = 20;

bool inside(GtkWidget* widget, GtkWidget* view) {
  return widget && (widget == view || gtk_widget_is_ancestor(widget, view));
}

GtkWidget* event_widget(const GdkEvent* ev) {
  GdkWindow* gw = ev->any.window;
  if (!gw) return nullptr;
  gpointer user = nullptr;
  gdk_window_get_user_data(gw, &user);
  return user && GTK_IS_WIDGET(user) ? GTK_WIDGET(user) : nullptr;
}

// Whether the event reaches the page: keys while the view has the window's
// focus, presses on the view. After such an event the page must answer
// before the window's next input goes on.
bool reaches_page(const InputOrder::Lane& lane, const GdkEvent* ev) {
  switch (ev->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
      return inside(gtk_window_get_focus(GTK_WINDOW(lane.window)), GTK_WIDGET(lane.view));
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      return inside(event_widget(ev), GTK_WIDGET(lane.view));
    default:
      return false;
  }
}

}  // namespace

InputOrder::InputOrder(GtkApplication* app) : app_(app) {
  gdk_event_handler_set(&InputOrder::on_event, this, nullptr);
}

InputOrder::~InputOrder() {
  gdk_event_handler_set(reinterpret_cast<GdkEventFunc>(gtk_main_do_event), nullptr, nullptr);
  for (auto& [window, lane] : lanes_) lane->gone = true;
}

void InputOrder::add(GtkWidget* window, WebKitWebView* view) {
  auto lane = std::make_shared<Lane>();
  lane->window = window;
  lane->view = view;
  lanes_[window] = std::move(lane);
}

void InputOrder::remove(GtkWidget* window) {
  auto it = lanes_.find(window);
  if (it == lanes_.end()) return;
  it->second->gone = true;
  for (GdkEvent* ev : it->second->held) gdk_event_free(ev);
  it->second->held.clear();
  lanes_.erase(it);
}

std::size_t InputOrder::held(GtkWidget* window) const {
  auto it = lanes_.find(window);
  return it == lanes_.end() ? 0 : it->second->held.size();
}

bool InputOrder::is_input(const GdkEvent* ev) {
  switch (ev->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL:
      return true;
    default:
      return false;
  }
}

void InputOrder::on_event(GdkEvent* ev, gpointer self) { static_cast<InputOrder*>(self)->handle(ev); }

InputOrder::Lane* InputOrder::lane_of(const GdkEvent* ev) const {
  GtkWidget* widget = event_widget(ev);
  if (!widget) return nullptr;
  auto it = lanes_.find(gtk_widget_get_toplevel(widget));
  return it == lanes_.end() ? nullptr : it->second.get();
}

bool InputOrder::is_app_shortcut(const GdkEvent* ev) const {
  if (!app_ || ev->type != GDK_KEY_PRESS) return false;
  const GdkModifierType mods = GdkModifierType(ev->key.state & gtk_accelerator_get_default_mod_mask());
  if (!(mods & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK))) return false;
  gchar* name = gtk_accelerator_name(gdk_keyval_to_lower(ev->key.keyval), mods);
  gchar** actions = gtk_application_get_actions_for_accel(app_, name);
  const bool found = actions && actions[0];
  g_strfreev(actions);
  g_free(name);
  return found;
}

void InputOrder::handle(GdkEvent* ev) {
  Lane* lane = is_input(ev) ? lane_of(ev) : nullptr;
  if (!lane) {
    gtk_main_do_event(ev);
    return;
  }
  std::shared_ptr<Lane> owned = lanes_.at(lane->window);
  if ((lane->waiting || !lane->held.empty()) && !is_app_shortcut(ev)) {
    lane->held.push_back(gdk_event_copy(ev));
    return;
  }
  dispatch(owned, ev);
}

void InputOrder::dispatch(const std::shared_ptr<Lane>& lane, GdkEvent* ev) {
  const bool ordered = reaches_page(*lane, ev);
  // Set before the event is handled: anything it lets run (a nested loop)
  // finds the window waiting.
  if (ordered) lane->waiting = true;
  gtk_main_do_event(ev);
  if (!ordered || lane->gone) return;
  // The page answers after it has handled what was sent before.
  struct Wait {
    std::shared_ptr<Lane> lane;
    unsigned turn;
  };
  const unsigned turn = ++lane->turn;
  webkit_web_view_evaluate_javascript(
      lane->view, "0", 1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Wait> wait(static_cast<Wait*>(data));
        GError* err = nullptr;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err)) {
          g_object_unref(v);
        }
        if (err) g_error_free(err);  // a page gone or changing answers too
        answered(wait->lane, wait->turn);
      },
      new Wait{lane, turn});
  // A page that does not answer at all (its process stopped) would hold the
  // window's input for good: after this long it goes on unordered.
  if (lane->give_up) g_source_remove(lane->give_up);
  lane->give_up = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kGiveUpSeconds,
      [](gpointer data) {
        auto* wait = static_cast<Wait*>(data);
        wait->lane->give_up = 0;
        g_printerr("[Input] a page gave no answer for %u s: its window's input goes on\n", kGiveUpSeconds);
        answered(wait->lane, wait->turn);
        return G_SOURCE_REMOVE;
      },
      new Wait{lane, turn}, [](gpointer data) { delete static_cast<Wait*>(data); });
}

void InputOrder::answered(const std::shared_ptr<Lane>& lane, unsigned turn) {
  if (lane->gone || turn != lane->turn || !lane->waiting) return;
  if (lane->give_up) {
    g_source_remove(lane->give_up);
    lane->give_up = 0;
  }
  lane->waiting = false;
  flush(lane);
}

void InputOrder::flush(const std::shared_ptr<Lane>& lane) {
  while (!lane->gone && !lane->waiting && !lane->held.empty()) {
    GdkEvent* ev = lane->held.front();
    lane->held.pop_front();
    dispatch(lane, ev);
    gdk_event_free(ev);
  }
}

}  // namespace zx::native
