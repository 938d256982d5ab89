// The floor the shell benchmark measures the application against: the
// least a WebKitGTK program needs to show one of our pages. One GtkWindow,
// one WebKitWebView with a default context, the page served from a folder
// through a tiny scheme (secure and CORS-enabled, so module scripts load as
// they do in the application).
//
//   webview_floor <pages folder> <page path> [width height]
//
// Prints "first-paint <epoch ms>" once the page reports its first
// contentful paint (Paint Timing, in the page's own clock:
// performance.timeOrigin + startTime), then keeps showing the page until it
// is ended by a signal.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kScheme = "floor";
std::string g_root;
bool g_reported = false;

const char* mime_of(const std::string& path) {
  const auto ends = [&](const char* s) {
    const std::string t(s);
    return path.size() >= t.size() && path.compare(path.size() - t.size(), t.size(), t) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".otf")) return "font/otf";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.find("..") != std::string::npos) path = "/";
  GFile* file = g_file_new_for_path((g_root + path).c_str());
  GError* err = nullptr;
  GFileInputStream* in = g_file_read(file, nullptr, &err);
  g_object_unref(file);
  if (!in) {
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(in), -1, mime_of(path));
  g_object_unref(in);
}

constexpr const char* kPaintQuery =
    "const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');"
    "return e ? performance.timeOrigin + e.startTime : null;";

void ask_for_paint(WebKitWebView* view);

gboolean ask_again(gpointer view) {
  ask_for_paint(WEBKIT_WEB_VIEW(view));
  return G_SOURCE_REMOVE;
}

void ask_for_paint(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(
      view, kPaintQuery, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (v && jsc_value_is_number(v)) {
          std::printf("first-paint %.1f\n", jsc_value_to_double(v));
          std::fflush(stdout);
          g_reported = true;
        } else {
          g_timeout_add(10, ask_again, source);
        }
        if (v) g_object_unref(v);
      },
      nullptr);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED && !g_reported) ask_for_paint(view);
}

gboolean on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <pages folder> <page path> [width height]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  g_root = argv[1];
  const std::string page = argv[2];
  const int width = argc > 4 ? std::atoi(argv[3]) : 1920;
  const int height = argc > 4 ? std::atoi(argv[4]) : 1080;

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const std::string uri = std::string(kScheme) + "://app/" + page;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);

  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  gtk_main();
  return 0;
}
