// The floor the shell benchmark measures the application against: the
// least a WebKitGTK program needs to show our pages. One GtkWindow and one
// WebKitWebView per page, all in one default context, the pages served from
// a folder through a tiny scheme (secure and CORS-enabled, so module scripts
// load as they do in the application).
//
//   webview_floor <pages folder> <page>[@WIDTHxHEIGHT[+X+Y]] ...
//
// A page is a path (with its query) below the folder; a window is
// 1920x1080 unless given. Prints "first-paint <epoch ms>" once the first
// page reports its first contentful paint (Paint Timing, in the page's own
// clock: performance.timeOrigin + startTime), then keeps showing the pages
// until it is ended by a signal.
//
// Each line read on stdin, "<page index> <script>", runs the script as the
// body of an async function in that page and prints "result <JSON>" (null
// when it failed), so the bench can ask the floor's pages what it asks the
// application's.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

std::vector<WebKitWebView*> g_views;

void print_result(GObject* source, GAsyncResult* res, gpointer) {
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
  char* text = v && !jsc_value_is_undefined(v) ? jsc_value_to_json(v, 0) : nullptr;
  std::printf("result %s\n", text ? text : "null");
  std::fflush(stdout);
  g_free(text);
  if (v) g_object_unref(v);
}

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL || !line) {
    g_free(line);
    return G_SOURCE_REMOVE;
  }
  char* script = nullptr;
  const long index = std::strtol(line, &script, 10);
  if (index < 0 || index >= long(g_views.size())) {
    std::printf("result null\n");
    std::fflush(stdout);
  } else {
    webkit_web_view_call_async_javascript_function(g_views[std::size_t(index)], script, -1, nullptr, nullptr, nullptr,
                                                   nullptr, print_result, nullptr);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

gboolean on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <pages folder> <page>[@WIDTHxHEIGHT[+X+Y]] ...\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  g_root = argv[1];

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  for (int i = 2; i < argc; ++i) {
    std::string page = argv[i];
    int width = 1920, height = 1080, x = -1, y = -1;
    if (const auto at = page.rfind('@'); at != std::string::npos) {
      if (std::sscanf(page.c_str() + at + 1, "%dx%d+%d+%d", &width, &height, &x, &y) < 2) {
        std::fprintf(stderr, "bad window size in %s\n", argv[i]);
        return 2;
      }
      page.resize(at);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (x >= 0 && y >= 0) gtk_window_move(GTK_WINDOW(window), x, y);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    if (g_views.empty()) g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    g_views.push_back(view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    const std::string uri = std::string(kScheme) + "://app/" + page;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(window);
  }

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  gtk_main();
  return 0;
}
