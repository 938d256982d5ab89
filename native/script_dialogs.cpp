#include "native/script_dialogs.hpp"

#include "core/app.hpp"
#include "core/app_identity.hpp"
#include "core/dialogs.hpp"
#include "core/platform.hpp"
#include "native/system_services.hpp"
#include "shell/page_notices.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx::native {

namespace {

struct Binding {
  App* app;
  std::string label;
  // Shared with the open notices' answers, which may come after the view.
  std::shared_ptr<PageNotices> notices = std::make_shared<PageNotices>();
};

// Answers the page (its script waits in the web process until then) and
// drops our reference. Main thread.
void finish(WebKitScriptDialog* dialog) {
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
}

// prompt() needs a text field, which the message dialogs do not have: a small
// dialog of its own, still on the board (answered by button; the field keeps
// what it holds).
void show_prompt(const Binding& b, WebKitWebView* view, WebKitScriptDialog* dialog) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  GtkWidget* d = gtk_dialog_new_with_buttons(kProductName, parent, GTK_DIALOG_DESTROY_WITH_PARENT, "OK", 0, "Cancel",
                                             1, nullptr);
  keep_to_itself(GTK_WINDOW(d));
  pass_app_shortcuts(GTK_WINDOW(d));
  gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(d));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  GtkWidget* text = gtk_label_new(webkit_script_dialog_get_message(dialog));
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_container_add(GTK_CONTAINER(box), text);
  gtk_container_add(GTK_CONTAINER(box), entry);
  gtk_widget_show_all(box);

  struct Pending {
    WebKitScriptDialog* dialog;
    GtkWidget* entry;
    DialogBoard* board;
    std::uint64_t id;
  };
  DialogBoard* board = b.app->dialogs() ? &b.app->dialogs()->board() : nullptr;
  auto* p = new Pending{dialog, entry, board, 0};
  if (board) {
    DialogRequest req;
    req.title = kProductName;
    req.message = webkit_script_dialog_get_message(dialog);
    req.buttons = {"OK", "Cancel"};
    req.parent = b.label;
    GWeakRef* weak = g_new0(GWeakRef, 1);
    g_weak_ref_init(weak, d);
    auto holder = std::shared_ptr<GWeakRef>(weak, [](GWeakRef* w) {
      g_weak_ref_clear(w);
      g_free(w);
    });
    auto main = b.app->main_thread_ptr();
    p->id = board->open(req, [main, holder](int button, std::optional<std::string>) {
      main->post([holder, button] {
        if (GObject* o = G_OBJECT(g_weak_ref_get(holder.get()))) {
          gtk_dialog_response(GTK_DIALOG(o), button < 0 ? GTK_RESPONSE_DELETE_EVENT : button);
          g_object_unref(o);
        }
      });
    });
  }
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        if (!p->dialog) return;
        if (p->board) p->board->close(p->id);
        // Unset text means the page's prompt() returns null (cancelled).
        if (response == 0) webkit_script_dialog_prompt_set_text(p->dialog, gtk_entry_get_text(GTK_ENTRY(p->entry)));
        finish(p->dialog);
        p->dialog = nullptr;
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      p, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(d));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  const auto* b = static_cast<const Binding*>(data);
  Dialogs* dialogs = b->app->dialogs();
  if (!dialogs) return FALSE;  // WebKit's own dialog rather than none
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  DialogRequest req;
  req.title = kProductName;
  req.message = webkit_script_dialog_get_message(dialog);
  req.parent = b->label;
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    // The page goes on at once: while its script waits, so does every page of
    // its web process (the tool windows share one), and a notice has no
    // answer to wait for. The dialog is answered when this handler returns.
    // A repeat of a notice still open, or one more than a page may hold,
    // is not shown.
    if (!b->notices->admit(req.message)) return TRUE;
    dialogs->message(req, [notices = b->notices, message = req.message](int) { notices->closed(message); });
    return TRUE;
  }
  // A question's answer is the script's return value: that page (and its
  // process) waits for it. The pages ask through the page interface instead,
  // which answers asynchronously.
  webkit_script_dialog_ref(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    show_prompt(*b, view, dialog);
    return TRUE;
  }
  req.kind = "warning";
  req.buttons = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? std::vector<std::string>{"Leave", "Stay"}
                                                                   : std::vector<std::string>{"OK", "Cancel"};
  dialogs->message(req, [dialog](int button) {
    // The first button confirms; closing the dialog any other way does not.
    webkit_script_dialog_confirm_set_confirmed(dialog, button == 0);
    finish(dialog);
  });
  return TRUE;
}

}  // namespace

void attach_script_dialogs(WebKitWebView* view, App& app, const std::string& label) {
  auto* b = new Binding{&app, label};
  g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), b,
                        [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
}

}  // namespace zx::native
