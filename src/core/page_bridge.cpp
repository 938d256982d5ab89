/*
 * Takes messages from web pages and turns them into application calls. handle admits only the
 * application's own pages, parses the text and branches on its kind; commands go on through invoke
 * to the dispatcher, while the other kinds are served here. Results return through envelope as
 * JSON text, and events reach the page as scripts built by event_script. The file scope functions
 * stand apart from this path and decide whether a file lies under an allowed root.
 */
#include "core/page_bridge.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/app_identity.hpp"
#include "core/dialogs.hpp"
#include "core/dispatcher.hpp"
#include "core/main_thread.hpp"
#include "core/platform.hpp"
#include "core/window_host.hpp"

#include <cstdlib>
#include <system_error>

namespace zx {

// A star stands for any run of characters, including none and including slashes, and there is no
// way to escape it. The whole text must match, so an empty pattern fits only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and tries again. For "a*c" and "abcc", the c
      // at index 2 matches but text is left over, so mark moves to 3 and the final c completes the
      // match.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool opener_allows(const std::vector<std::string>& scope, std::string_view url) {
  for (const auto& pattern : scope) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

std::vector<std::filesystem::path> file_scope_roots(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> roots;
  if (!home.empty()) roots.push_back(home);
  roots.emplace_back("/media");
  roots.emplace_back("/run/media");
  roots.emplace_back("/mnt");
  return roots;
}

namespace {

// True when `p` equals `root` or lies under it, compared by whole components.
bool under(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator
    // Comparing components keeps "/mnt2/a" out of "/mnt", which a plain text prefix would let in.
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

bool file_scope_allows(const std::filesystem::path& path, const std::filesystem::path& home) {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  // canonical resolves links and ".." and fails on a path that does not exist, so a link inside
  // home is judged by its target and a file yet to be created is refused.
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  for (const auto& root : file_scope_roots(home)) {
    // The roots are resolved too, or a home reached through a link would never match;
    // weakly_canonical also accepts roots that do not exist.
    auto real_root = std::filesystem::weakly_canonical(root, ec);
    if (ec) continue;
    if (real_root == "/") continue;  // a home of "/" would open everything
    if (under(real, real_root)) return true;
  }
  return false;
}

namespace {

json text_or_empty(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? *it : json("");
}

}  // namespace

PageBridge::PageBridge(App& app, Dispatcher& dispatcher, PagePolicy policy)
    : app_(app), dispatcher_(dispatcher), policy_(std::move(policy)) {}

std::string PageBridge::envelope(const CommandResult& r) {
  if (r.ok && r.value_text) {
    // Wrapped where it lies: a sheet model of tens of megabytes is not copied.
    std::string out = std::move(*r.value_text);
    static constexpr std::string_view kHead = R"({"ok":true,"value":)";
    // The stored text goes in unparsed, so it must be complete JSON: [1,2] becomes
    // {"ok":true,"value":[1,2]}.
    out.insert(0, kHead);
    out += '}';
    return out;
  }
  json j;
  j["ok"] = r.ok;
  if (r.ok) {
    j["value"] = r.value;
  } else {
    j["error"] = r.error;
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string PageBridge::event_script(const std::string& event, const json& payload) {
  // The payload is encoded twice, first as JSON and then as a string literal that JSON.parse reads
  // back, so its text is never run as script.
  const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  return "window.__ZEMLOX__&&window.__ZEMLOX__.__dispatch(" + json_string_literal(event) + ",JSON.parse(" +
         json_string_literal(text) + "));";
}

bool PageBridge::is_own_page(std::string_view url) {
  // The closing slash matters: without it, a longer host that merely begins with the origin would
  // match too.
  const std::string prefix = std::string(kPageOrigin) + "/";
  return url.starts_with(prefix);
}

void PageBridge::invoke(const std::string& label, const std::string& command, json args, Reply reply) {
  PageCall call;
  call.name = command;
  call.args = std::move(args);
  call.window = label;
  call.reply = std::move(reply);
  MainThread& main = app_.main_thread();
  if (main.is_current()) {
    dispatcher_.handle(std::move(call));
  } else {
    // The dispatcher needs main commands on the main thread. The closure holds this, so the bridge
    // must outlive what it has posted.
    main.post([this, call = std::move(call)]() mutable { dispatcher_.handle(std::move(call)); });
  }
}

void PageBridge::handle(const std::string& label, std::string_view page_url, std::string_view text,
                        Answer answer) {
  // Holds its own copy of answer, since commands and dialogs may reply after handle has returned.
  auto respond = [answer](const CommandResult& r) { answer(envelope(r)); };
  if (!is_own_page(page_url)) {
    respond(CommandResult::Err("the page interface is only for the application's own pages"));
    return;
  }
  // With exceptions off, unparsable text gives a discarded value, which the is_object test below
  // turns away.
  const json msg = json::parse(without_lone_surrogates(text), nullptr, false);
  if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) {
    respond(CommandResult::Err("malformed page call"));
    return;
  }
  const std::string kind = msg["kind"].get<std::string>();
  const auto text_of = [&msg](const char* key) { return text_or_empty(msg, key).get<std::string>(); };

  if (kind == "invoke") {
    invoke(label, text_of("command"), msg.contains("args") ? msg["args"] : json::object(), Reply(respond));
  } else if (kind == "emit") {
    const json payload = msg.contains("payload") ? msg["payload"] : json(nullptr);
    auto sent = app_.emit_checked(text_of("event"), payload);
    respond(sent.ok() ? CommandResult::Ok() : CommandResult::Err(sent.error()));
  } else if (kind == "dialog") {
    Dialogs* d = app_.dialogs();
    if (!d) {
      respond(CommandResult::Err("dialogs are not available"));
      return;
    }
    const std::string type = text_of("type");
    DialogRequest req;
    req.title = text_of("title");
    req.message = text_of("message");
    req.kind = text_of("level");
    req.buttons = {text_of("okLabel").empty() ? std::string("OK") : text_of("okLabel")};
    if (type != "message") req.buttons.push_back(text_of("cancelLabel").empty() ? "Cancel" : text_of("cancelLabel"));
    // Button 0 is the OK label and answers true, any other index false; type message has no choice
    // to report.
    d->message(req, [respond, type](int button) {
      respond(type == "message" ? CommandResult::Ok() : CommandResult::Ok(button == 0));
    });
  } else if (kind == "window") {
    WindowHost* w = app_.windows();
    const std::string op = text_of("op");
    const bool on = msg.value("value", false);
    // Stays the answer unless a branch below replaces it, so an unlisted op is refused.
    WindowError done = Unexpected{"window operation not allowed: " + op};
    if (!w) {
      done = Unexpected{"no windows"};
    } else if (op == "setDecorations") {
      done = w->set_decorations(label, on);
    } else if (op == "setFullscreen") {
      done = w->set_fullscreen(label, on);
    } else if (op == "close") {
      done = w->close(label);
    } else if (op == "startDrag") {
      done = w->begin_move_drag(label, msg.value("x", 0), msg.value("y", 0));
    }
    respond(done.ok() ? CommandResult::Ok() : CommandResult::Err(done.error()));
  } else if (kind == "videoDir") {
    if (SystemHost* sys = app_.system()) {
      respond(CommandResult::Ok(sys->videos_dir()));
    } else {
      respond(CommandResult::Ok(default_videos_dir().string()));
    }
  } else if (kind == "openUrl") {
    const std::string url = text_of("url");
    if (!opener_allows(policy_.opener_scope, url)) {
      respond(CommandResult::Err("Not allowed to open URL: " + url));
    } else if (!app_.opener()) {
      respond(CommandResult::Err("no system opener available"));
    } else if (auto opened = app_.opener()->open_url(url); !opened.ok()) {
      respond(CommandResult::Err(opened.error()));
    } else {
      respond(CommandResult::Ok());
    }
  } else {
    respond(CommandResult::Err("unknown page call: " + kind));
  }
}

}  // namespace zx
