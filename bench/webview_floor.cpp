// The floor the shell benchmark measures the application against: the
// least a WebKitGTK program needs to show our pages the way the application
// shows them. One GtkWindow and one WebKitWebView per page, all in one
// context, the pages served from a folder through a tiny scheme (secure and
// CORS-enabled, so module scripts load as they do in the application).
//
// What the pages see and how they reach the screen is the application's:
//  - the drawing roads: without a GPU render node, the same environment the
//    application sets for WebKit and GTK (layers painted by Skia on the
//    processor, frames handed over in shared memory, GTK's repaints drawn in
//    memory), and per window the road the application's window table gives:
//    "direct" views never set up layers; a window with an alpha channel has
//    the screen's RGBA visual and paints the colour behind its page;
//  - the page interface: the application's own script (given with
//    --interface), answering every command with null, as an application
//    with nothing to say would; what a page emits (an event, or the command
//    "emit_event") reaches every page, as the application's events do, so
//    the controller's board shows on the receiver;
//  - the processes: the tool pages share one web process, each receiver
//    has its own.
//
//   webview_floor [--interface FILE] [--gpu] <pages folder> <page> ...
//   <page>: PATH[@WIDTHxHEIGHT[+X+Y]][;label=L][;road=direct|layers][;transparent][;dark][;undecorated]
//
// A page is a path (with its query) below the folder; a window is
// 1920x1080 unless given. --gpu: the machine has a GPU (WebKit's own roads).
// Prints "first-paint <epoch ms>" once the first of its pages to paint
// reports its first contentful paint (Paint Timing, in the page's own clock:
// performance.timeOrigin + startTime), then keeps showing the pages until it
// is ended by a signal. (Baseball's controller records no contentful paint
// here: with baseball's pages the receiver's or the output manager's is
// the one printed.)
//
// Each line read on stdin, "<page index> <script>", runs the script as the
// body of an async function in that page and prints "result <JSON>" (null
// when it failed), so the bench can ask the floor's pages what it asks the
// application's.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kScheme = "floor";
constexpr const char* kOrigin = "floor://app";
std::string g_root;
bool g_reported = false;

constexpr GdkRGBA kDark = {0.051, 0.051, 0.051, 1.0};
constexpr GdkRGBA kClear = {0, 0, 0, 0};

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
  if (!g_reported) ask_for_paint(WEBKIT_WEB_VIEW(view));
  return G_SOURCE_REMOVE;
}

void ask_for_paint(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(
      view, kPaintQuery, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (g_reported) {
          // another page painted first
        } else if (v && jsc_value_is_number(v)) {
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

// ---- the page interface ----

std::string js_string(const std::string& s) { return zx::json_string_literal(s); }

// Hands `event` with `payload` (JSON text) to the listeners of every page.
void dispatch_everywhere(const std::string& event, const std::string& payload_json) {
  const std::string script = "window.__ZEMLOX__&&window.__ZEMLOX__.__dispatch(" + js_string(event) + ",JSON.parse(" +
                             js_string(payload_json) + "));";
  for (WebKitWebView* v : g_views) {
    webkit_web_view_evaluate_javascript(v, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
}

// A page's call: events go to every page, everything else is answered null.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* ctx = jsc_value_get_context(message);
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    JSCValue* msg = jsc_value_new_from_json(ctx, text);
    g_free(text);
    auto field = [&](JSCValue* obj, const char* key) -> JSCValue* {
      return obj && jsc_value_is_object(obj) ? jsc_value_object_get_property(obj, key) : nullptr;
    };
    auto text_of = [](JSCValue* v) {
      std::string out;
      if (v && jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
      }
      return out;
    };
    auto json_of = [](JSCValue* v) {
      std::string out = "null";
      if (v && !jsc_value_is_undefined(v)) {
        if (char* s = jsc_value_to_json(v, 0)) {
          out = s;
          g_free(s);
        }
      }
      return out;
    };
    JSCValue* kind = field(msg, "kind");
    const std::string k = text_of(kind);
    if (k == "emit") {
      JSCValue* event = field(msg, "event");
      JSCValue* payload = field(msg, "payload");
      dispatch_everywhere(text_of(event), json_of(payload));
      if (event) g_object_unref(event);
      if (payload) g_object_unref(payload);
    } else if (k == "invoke") {
      JSCValue* command = field(msg, "command");
      JSCValue* args = field(msg, "args");
      if (text_of(command) == "emit_event") {
        JSCValue* event = field(args, "event");
        JSCValue* payload = field(args, "payload");
        // The payload goes out as the text itself; the pages parse it.
        dispatch_everywhere(text_of(event), js_string(text_of(payload)));
        if (event) g_object_unref(event);
        if (payload) g_object_unref(payload);
      }
      if (command) g_object_unref(command);
      if (args) g_object_unref(args);
    }
    if (kind) g_object_unref(kind);
    if (msg) g_object_unref(msg);
  }
  JSCValue* answer = jsc_value_new_string(ctx, "{\"ok\":true,\"value\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

std::string read_text(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// ---- the windows ----

struct Page {
  std::string path, label;
  int width = 1920, height = 1080, x = -1, y = -1;
  bool direct = false, transparent = false, dark = false, decorated = true;
};

bool parse_page(const std::string& arg, Page& p) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t semi; (semi = arg.find(';', start)) != std::string::npos; start = semi + 1) {
    parts.push_back(arg.substr(start, semi - start));
  }
  parts.push_back(arg.substr(start));
  p.path = parts[0];
  if (const auto at = p.path.rfind('@'); at != std::string::npos) {
    if (std::sscanf(p.path.c_str() + at + 1, "%dx%d+%d+%d", &p.width, &p.height, &p.x, &p.y) < 2) return false;
    p.path.resize(at);
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& o = parts[i];
    if (o.rfind("label=", 0) == 0) {
      p.label = o.substr(6);
    } else if (o == "road=direct") {
      p.direct = true;
    } else if (o == "road=layers") {
      p.direct = false;
    } else if (o == "transparent") {
      p.transparent = true;
    } else if (o == "dark") {
      p.dark = true;
    } else if (o == "undecorated") {
      p.decorated = false;
    } else {
      return false;
    }
  }
  return true;
}

// "receiver", "receiver2", ...
bool is_receiver(const std::string& label) {
  if (label.rfind("receiver", 0) != 0) return false;
  return label.find_first_not_of("0123456789", 8) == std::string::npos;
}

gboolean paint_background(GtkWidget*, cairo_t* cr, gpointer dark) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (dark) {
    cairo_set_source_rgba(cr, kDark.red, kDark.green, kDark.blue, 1.0);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  }
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// Lets an animation ask for a frame rate of its own, as the application's
// receivers may.
void allow_animation_frame_rates(WebKitSettings* settings) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (std::strcmp(webkit_feature_get_identifier(f), "WebAnimationsCustomFrameRate") == 0) {
      webkit_settings_set_feature_enabled(settings, f, TRUE);
    }
  }
  webkit_feature_list_unref(all);
}

}  // namespace

int main(int argc, char** argv) {
  std::string interface_js;
  bool gpu = false;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--interface") == 0 && i + 1 < argc) {
      interface_js = read_text(argv[++i]);
      if (interface_js.empty()) {
        std::fprintf(stderr, "cannot read the page interface %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--gpu") == 0) {
      gpu = true;
    } else {
      break;
    }
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: %s [--interface FILE] [--gpu] <pages folder> <page> ...\n", argv[0]);
    return 2;
  }
  if (!gpu) {
    setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", 0);
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    setenv("GDK_RENDERING", "image", 0);
  }
  gtk_init(&argc, &argv);
  g_root = argv[i++];

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitWebView* anchor = nullptr;  // the tool pages' shared web process
  for (int n = 0; i < argc; ++i, ++n) {
    Page p;
    if (!parse_page(argv[i], p)) {
      std::fprintf(stderr, "bad page %s\n", argv[i]);
      return 2;
    }
    if (p.label.empty()) p.label = "page" + std::to_string(n);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), p.width, p.height);
    gtk_window_set_decorated(GTK_WINDOW(window), p.decorated);
    if (p.x >= 0 && p.y >= 0) gtk_window_move(GTK_WINDOW(window), p.x, p.y);
    if (p.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, rgba);
      }
      gtk_widget_set_app_paintable(window, TRUE);
      g_signal_connect(window, "draw", G_CALLBACK(paint_background), p.dark ? window : nullptr);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!interface_js.empty()) {
      const std::string script = interface_js + "(" + js_string(p.label) + ", \"0.0.0\", 9);";
      const std::string allow = std::string(kOrigin) + "/*";
      const char* allow_list[] = {allow.c_str(), nullptr};
      WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zemlox", nullptr);
      g_signal_connect(ucm, "script-message-with-reply-received::zemlox", G_CALLBACK(on_message), nullptr);
    }
    WebKitSettings* settings = webkit_settings_new();
    if (is_receiver(p.label)) allow_animation_frame_rates(settings);
    if (!gpu && p.direct) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    WebKitWebView* related = is_receiver(p.label) ? nullptr : anchor;
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "related-view", related,
                                              "user-content-manager", ucm, "settings", settings, "website-policies",
                                              policies, nullptr));
    g_object_unref(settings);
    g_object_unref(policies);
    if (!is_receiver(p.label) && !anchor) anchor = view;
    if (p.transparent) webkit_web_view_set_background_color(view, p.direct ? &kDark : &kClear);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    g_views.push_back(view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    const std::string uri = std::string(kOrigin) + "/" + p.path;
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
