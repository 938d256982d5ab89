// The page interface's protocol, apart from any platform. The script the
// shell injects into every page (window.__ZEMLOX__) sends each call as JSON
// text, {"kind": ..., ...}; the answer goes back as the reply envelope
// {"ok":true,"value":V} or {"ok":false,"error":"text"}. Six kinds of call:
//
//   invoke    {command, args}       a command of the table (the dispatcher)
//   emit      {event, payload}      an event to every window
//   dialog    {type, message, title, level, okLabel, cancelLabel}
//             type "ask" / "confirm" answer true for the first button,
//             "message" answers null; labels default to "OK" / "Cancel"
//   window    {op, value | x, y}    the caller's own window: setDecorations,
//                                   setFullscreen, close, startDrag; no other
//   videoDir  {}                    the user's videos folder
//   openUrl   {url}                 the system opener, inside the opener scope
//
// Only pages of the application's own origin reach the back end. The
// control socket's commands take the same road as a page's invoke.
// Events reach a page through event_script().
//
// Threading: handle() runs on the main thread; invoke() may be called on any
// thread and reaches the main thread in one hop (inline when already there).
// An answer may be given on any thread, once.
#pragma once

#include "core/command.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

class App;
class Dispatcher;

// What pages may ask of the system.
struct PagePolicy {
  // URL patterns ("https://*") a page may hand to the system opener.
  std::vector<std::string> opener_scope;
};

// Glob match where "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);
// Whether `url` matches a pattern of the opener scope.
bool opener_allows(const std::vector<std::string>& scope, std::string_view url);

// Whether a page may load the file at `path` through the file-URL
// conversion: the resolved path (symbolic links followed) must lie under the
// user's home folder or under a mount folder for removable volumes.
bool file_scope_allows(const std::filesystem::path& path, const std::filesystem::path& home);
// The folders of the file scope for `home` (home, /media, /run/media, /mnt).
std::vector<std::filesystem::path> file_scope_roots(const std::filesystem::path& home);

class PageBridge {
 public:
  // The reply envelope text, handed to the page (moved: it may be large).
  using Answer = std::function<void(std::string envelope)>;

  PageBridge(App& app, Dispatcher& dispatcher, PagePolicy policy);

  // A call from the page at `page_url` in the window `label`: `text` is the
  // message the page interface sent.
  void handle(const std::string& label, std::string_view page_url, std::string_view text, Answer answer);

  // A command by name, as a page's invoke or a control client's request
  // (`label` empty) makes it; the dispatcher answers unknown names. Any
  // thread: the command is looked up and started on the main thread.
  void invoke(const std::string& label, const std::string& command, json args, Reply reply);

  // {"ok":true,"value":V} or {"ok":false,"error":"text"}.
  static std::string envelope(const CommandResult& result);
  // The script that hands an event to the listeners of a page.
  static std::string event_script(const std::string& event, const json& payload);
  // Whether `url` is a page of the application's own origin.
  static bool is_own_page(std::string_view url);

  const PagePolicy& policy() const { return policy_; }

 private:
  App& app_;
  Dispatcher& dispatcher_;
  PagePolicy policy_;
};

}  // namespace zx
