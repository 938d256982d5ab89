/*
 * Answers the web view's requests for the page scheme from memory or from disk. scheme_request
 * checks the host, sends paths under /__file/ to serve_file and looks the rest up among the
 * embedded pages. serve_file first asks page_file_to_serve whether the path may be served, then
 * works out the byte range and picks a body stream. Each path through the code must finish the
 * request exactly once, which is why the early answers are followed by a return.
 */
#include "native/app_scheme.hpp"

#include "common/http_range.hpp"
#include "core/app.hpp"
#include "core/app_identity.hpp"
#include "server/assets.hpp"
#include "server/media_access.hpp"
#include "server/pages.hpp"

#include <libsoup/soup.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace zx::native {

namespace {

// Scripts load only from the page's own origin, and inline scripts are refused. There is no
// default-src, so images, styles and media are not limited by this policy.
constexpr const char* kContentSecurityPolicy = "script-src 'self'; object-src 'none'; base-uri 'self'";
// A range that stops before the end of a file is read into memory up to
// this size; a larger one is answered to the end of the file.
constexpr gint64 kMaxBufferedRange = 16 * 1024 * 1024;

// An empty HOME counts as unset, so the file check is not given an empty home folder from it.
std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : g_get_home_dir();
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* text) {
  // The stream may be read after this function returns, so it gets its own copy of the text, freed
  // along with it.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(text), gssize(std::strlen(text)), g_free);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(std::strlen(text)));
  webkit_uri_scheme_response_set_status(resp, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// The response takes ownership of the headers when they are set on it, so callers do not free
// them.
SoupMessageHeaders* base_headers() {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(h, "Access-Control-Allow-Origin", kPageOrigin);
  return h;
}

void finish_unsatisfiable(WebKitURISchemeRequest* request, gint64 size) {
  SoupMessageHeaders* h = base_headers();
  soup_message_headers_append(h, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(resp, 416, nullptr);
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(empty);
}

// A file of the user's (file-URL conversion), with byte ranges for media:
// under the home folder or the mount folders, or a file the operator chose
// in one of the application's dialogs, wherever it lies.
void serve_file(WebKitURISchemeRequest* request, App& app, const std::string& asked) {
  const auto media = app.states().find<MediaAccessState>();
  // Everything below opens the path this check returned, not the one the page asked for.
  const auto real = page_file_to_serve(media.get(), asked, home_dir());
  if (!real) {
    finish_text(request, 403, "Access denied");
    return;
  }
  const std::string path = real->string();
  GFile* file = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                      G_FILE_QUERY_INFO_NONE, nullptr, &err);
  if (!info || g_file_info_get_file_type(info) != G_FILE_TYPE_REGULAR) {
    if (err) g_error_free(err);
    if (info) g_object_unref(info);
    g_object_unref(file);
    finish_text(request, 404, "File not found");
    return;
  }
  const gint64 size = g_file_info_get_size(info);
  g_object_unref(info);

  // Both ends are inclusive, so an empty file has end -1 and length 0.
  gint64 start = 0, end = size - 1;
  bool ranged = false;
  if (SoupMessageHeaders* req_h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(req_h, "Range")) {
      const RangeAnswer a = parse_byte_range(range, static_cast<std::uint64_t>(size));
      if (a.unsatisfiable) {
        g_object_unref(file);
        finish_unsatisfiable(request, size);
        return;
      }
      ranged = true;
      start = static_cast<gint64>(a.range.first);
      end = static_cast<gint64>(a.range.last);
    }
  }

  GFileInputStream* in = g_file_read(file, nullptr, &err);
  g_object_unref(file);
  if (!in) {
    g_error_free(err);
    finish_text(request, 404, "File not found");
    return;
  }
  GInputStream* body = G_INPUT_STREAM(in);
  if (ranged && start > 0) g_seekable_seek(G_SEEKABLE(in), start, G_SEEK_SET, nullptr, nullptr);
  // Only a range that stops early needs the buffer, because the file stream would run on to the
  // end of the file. With 1000 bytes, range 100-199 is read into 100 bytes and answered as "bytes
  // 100-199/1000"; range 100-999 is streamed from the seek position with length 900.
  if (ranged && end < size - 1 && end - start + 1 <= kMaxBufferedRange) {
    const gint64 len = end - start + 1;
    gsize got = 0;
    auto* buf = static_cast<char*>(g_malloc(gsize(len)));
    g_input_stream_read_all(body, buf, gsize(len), &got, nullptr, nullptr);
    g_object_unref(in);
    body = g_memory_input_stream_new_from_data(buf, gssize(got), g_free);
    end = start + gint64(got) - 1;
  } else {
    // A range over the limit is widened to the last byte here, and the headers below are built
    // from the new end. The ref and unref cancel out, leaving body with the one reference released
    // at the end.
    end = size - 1;
    g_object_ref(body);
    g_object_unref(in);
  }
  const gint64 length = end - start + 1;
  SoupMessageHeaders* h = base_headers();
  soup_message_headers_append(h, "Accept-Ranges", "bytes");
  if (ranged) {
    const std::string cr = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
    soup_message_headers_append(h, "Content-Range", cr.c_str());
  }
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, length < 0 ? 0 : length);
  webkit_uri_scheme_response_set_status(resp, ranged ? 206 : 200, nullptr);
  const std::string mime(mime_for_path(path));
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(body);
}

void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The path stays escaped here, so the unescape below is the only decoding: "%2520" becomes
  // "%20". Decoding twice would give a space and miss a file with "%20" in its name.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed || g_strcmp0(g_uri_get_host(parsed), kPageHost) != 0) {
    if (parsed) g_uri_unref(parsed);
    finish_text(request, 404, "File not found");
    return;
  }
  const std::string path = g_uri_get_path(parsed);  // still percent-encoded
  g_uri_unref(parsed);
  static const std::string file_prefix = "/__file/";
  if (path.rfind(file_prefix, 0) == 0) {
    // Null for a malformed escape or an escaped zero byte.
    char* decoded = g_uri_unescape_string(path.c_str() + file_prefix.size(), nullptr);
    if (!decoded) {
      finish_text(request, 404, "File not found");
      return;
    }
    const std::string file = decoded;
    g_free(decoded);
    serve_file(request, *static_cast<App*>(data), file);
    return;
  }
  const Asset* asset = lookup_page(path);
  if (!asset) {
    finish_text(request, 404, "File not found");
    return;
  }
  // The stream refers to the asset's bytes without copying them, so they must stay in place until
  // the answer has been read.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), gssize(asset->data.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(asset->data.size()));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, base_headers());
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, App& app) {
  // The App is passed as a plain pointer with no destroy callback; scheme_request casts it back.
  webkit_web_context_register_uri_scheme(context, kUrlScheme, scheme_request, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kUrlScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kUrlScheme);
}

}  // namespace zx::native
