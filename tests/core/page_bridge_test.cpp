// The page interface's protocol without a platform: the six kinds of call,
// the reply envelope, the window-operation whitelist, the opener scope, the
// dialog defaults and the own-origin rule.
#include "core/page_bridge.hpp"

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zx {
namespace {

// Scheme "zemlox" with exactly the host "app" is what the bridge accepts; the test of foreign
// pages varies both.
constexpr const char* kOwnPage = "zemlox://app/baseball/controller.html";

// Records the addresses instead of opening them. While fail is set, open_url returns that text as
// its error and records nothing.
struct FakeOpener final : Opener {
  std::vector<std::string> opened;
  std::optional<std::string> fail;
  Expected<void> open_url(const std::string& url) override {
    if (fail) return Unexpected{*fail};
    opened.push_back(url);
    return {};
  }
  Expected<void> open_path(const std::string&) override { return {}; }
};

// videos_dir has a fixed answer that the videoDir call must bring back; the other queries report
// nothing.
struct FakeSystem final : SystemHost {
  std::optional<std::string> default_output_description() override { return std::nullopt; }
  std::optional<std::vector<SystemWindow>> window_list() override { return std::nullopt; }
  std::vector<std::string> font_families() override { return {}; }
  std::string videos_dir() override { return "/home/op/Filme"; }
};

struct BridgeFixture {
  test::TestApp t;
  test::FakeWindows windows;
  test::FakeDialogs dialogs;
  FakeOpener opener;
  FakeSystem system;
  // The patterns a page may open: https and mailto addresses. The file address in the table below
  // matches neither.
  PageBridge bridge{t.app(), t.dispatcher(), PagePolicy{{"https://*", "mailto:*"}}};

  BridgeFixture() {
    windows.add("controller", {.visible = true, .title = "Zemlox-QTV Controller"});
    t.app().set_windows(&windows);
    t.app().set_dialogs(&dialogs);
    t.app().set_opener(&opener);
    t.app().set_system(&system);
  }
  // The fakes are declared after t and so are destroyed before it. The app has to let go of its
  // pointers first, or it would hold addresses of destroyed objects while it shuts down.
  ~BridgeFixture() {
    t.app().set_windows(nullptr);
    t.app().set_dialogs(nullptr);
    t.app().set_opener(nullptr);
    t.app().set_system(nullptr);
  }
  // The envelope the page gets for `message` from the controller window.
  json call(const json& message, const char* page = kOwnPage) {
    std::optional<std::string> answer;
    bridge.handle("controller", page, message.dump(), [&](const std::string& envelope) { answer = envelope; });
    // Some answers come from work posted to the main thread, so the queue is run before the answer
    // is checked.
    t.main().run_pending();
    EXPECT_TRUE(answer) << message.dump();
    // Without an answer the caller gets a JSON null, which equals none of the expected envelopes,
    // so the comparison fails too.
    return answer ? json::parse(*answer) : json();
  }
};

// A success without a value still carries "value": null, so the page finds the same two keys in
// any successful reply.
json ok(json value = nullptr) { return {{"ok", true}, {"value", value}}; }
json err(const std::string& text) { return {{"ok", false}, {"error", text}}; }

TEST(PageBridge, AnAnswerWrittenAsTextReachesThePageAsTheSameBytesAsATree) {
  // The keys stand in alphabetical order, so the text comes out the same whether the JSON tree
  // keeps their order or sorts them.
  const std::string text = R"({"file_path":"/x","rows":[[{"kind":"Number","value":2.5}],null]})";
  const CommandResult as_text = CommandResult::OkText(text);
  // The text is already JSON and goes into the envelope as it is. Quoted as a string, it would
  // reach the page as text instead of a tree.
  EXPECT_EQ(PageBridge::envelope(as_text), R"({"ok":true,"value":)" + text + "}");
  EXPECT_EQ(PageBridge::envelope(CommandResult::Ok(json::parse(text))), R"({"ok":true,"value":)" + text + "}");
  EXPECT_EQ(PageBridge::envelope(CommandResult::Err("no")), R"({"ok":false,"error":"no"})");
}

TEST(PageBridge, AnswersEveryKindOfCallInTheReplyEnvelope) {
  BridgeFixture fx;
  std::vector<std::pair<std::string, json>> events;
  // Collects what gets past the event name check, to be compared after the whole table has run.
  fx.t.app().add_event_sink([&](const std::string& e, const json& p) { events.emplace_back(e, p); });
  struct Case {
    json message;
    json envelope;
  };
  // The rows share one fixture and run in order. The last two show that an object without "kind"
  // and a message that is no object at all get the same error.
  const Case cases[] = {
      {{{"kind", "invoke"}, {"command", "get_current_sport"}, {"args", json::object()}}, ok("baseball")},
      {{{"kind", "invoke"}, {"command", "no_such_command"}}, err("Unknown command: no_such_command")},
      {{{"kind", "invoke"}, {"command", "close_window"}, {"args", json::object()}},
       err("Missing argument \"label\" for command close_window")},
      {{{"kind", "emit"}, {"event", "zvx-loaded"}, {"payload", {{"n", 1}}}}, ok()},
      {{{"kind", "emit"}, {"event", "bad name"}, {"payload", nullptr}},
       err("Invalid event name \"bad name\": only letters, digits, '-', '/', ':' and '_' are allowed")},
      {{{"kind", "videoDir"}}, ok("/home/op/Filme")},
      {{{"kind", "openUrl"}, {"url", "https://example.test/help"}}, ok()},
      {{{"kind", "openUrl"}, {"url", "file:///etc/passwd"}}, err("Not allowed to open URL: file:///etc/passwd")},
      {{{"kind", "shell"}}, err("unknown page call: shell")},
      {{{"command", "get_current_sport"}}, err("malformed page call")},
      {json::array({"invoke"}), err("malformed page call")},
  };
  for (const auto& c : cases) EXPECT_EQ(fx.call(c.message), c.envelope) << c.message.dump();
  // One event and, below, one opened address: the bad event name and the file address were stopped
  // before reaching the sink or the opener.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, json>>{{"zvx-loaded", {{"n", 1}}}}));
  EXPECT_EQ(fx.opener.opened, std::vector<std::string>{"https://example.test/help"});
  // Set after the table, because the https row there needs an opener that works. The mailto
  // address passes the policy, so this error is the opener's own text, handed on unchanged.
  fx.opener.fail = "no handler";
  EXPECT_EQ(fx.call({{"kind", "openUrl"}, {"url", "mailto:a@b.test"}}), err("no handler"));
}

TEST(PageBridge, OnlyTheApplicationsOwnPagesReachTheBackEnd) {
  BridgeFixture fx;
  // The command itself is valid, so the page address alone decides. "app.evil" and "appx" begin
  // like the real host and would pass a check that compared just the start of the address.
  for (const char* page : {"https://zemlox.live/", "zemlox://app.evil/x.html", "zemlox://appx/", "", "about:blank"}) {
    EXPECT_EQ(fx.call({{"kind", "invoke"}, {"command", "get_current_sport"}}, page),
              err("the page interface is only for the application's own pages"))
        << page;
  }
}

TEST(PageBridge, WindowCallsActOnTheCallersOwnWindowFromAWhitelist) {
  BridgeFixture fx;
  struct Case {
    json message;
    json envelope;
    // What the fake windows recorded. The messages name no window, so "controller" in these
    // entries comes from the caller's label given to handle.
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {{{"kind", "window"}, {"op", "setDecorations"}, {"value", false}}, ok(), {"decorations controller off"}},
      {{{"kind", "window"}, {"op", "setFullscreen"}, {"value", true}}, ok(), {"full_screen controller on"}},
      {{{"kind", "window"}, {"op", "startDrag"}, {"x", 40}, {"y", 12}}, ok(), {"drag controller 40,12"}},
      {{{"kind", "window"}, {"op", "minimize"}}, err("window operation not allowed: minimize"), {}},
      {{{"kind", "window"}, {"op", "close"}}, ok(), {"close controller"}},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the empty log expected for "minimize" proves that the refusal came
    // before any window was touched.
    fx.windows.clear_log();
    EXPECT_EQ(fx.call(c.message), c.envelope) << c.message.dump();
    EXPECT_EQ(fx.windows.log(), c.log) << c.message.dump();
  }
}

TEST(PageBridge, DialogsTakeTheirLabelsOrTheDefaults) {
  BridgeFixture fx;
  struct Case {
    json message;
    // Index of the pressed button, or -1 for none. An ask or confirm gives true for index 0 alone,
    // so both 1 and -1 give false, and a plain message gives null whatever was pressed.
    int answer;
    json envelope;
    std::vector<std::string> buttons;
  };
  const Case cases[] = {
      {{{"kind", "dialog"}, {"type", "ask"}, {"message", "Go?"}, {"okLabel", "Yes"}, {"cancelLabel", "No"}}, 0, ok(true),
       {"Yes", "No"}},
      {{{"kind", "dialog"}, {"type", "confirm"}, {"message", "Go?"}}, 1, ok(false), {"OK", "Cancel"}},
      {{{"kind", "dialog"}, {"type", "confirm"}, {"message", "Go?"}}, -1, ok(false), {"OK", "Cancel"}},
      {{{"kind", "dialog"}, {"type", "message"}, {"message", "Done"}, {"title", "T"}, {"level", "warning"}}, 0, ok(),
       {"OK"}},
  };
  for (const auto& c : cases) {
    fx.dialogs.shown.clear();
    // The fake answers with this index, so it has to be set before the call is made.
    fx.dialogs.answer = c.answer;
    EXPECT_EQ(fx.call(c.message), c.envelope) << c.message.dump();
    ASSERT_EQ(fx.dialogs.shown.size(), 1u);
    EXPECT_EQ(fx.dialogs.shown[0].buttons, c.buttons) << c.message.dump();
    EXPECT_EQ(fx.dialogs.shown[0].message, c.message["message"]);
  }
  // The list is cleared at the start of a round, so the last row's dialog is still here. The
  // page's "level" arrives as the dialog's kind.
  EXPECT_EQ(fx.dialogs.shown[0].title, "T");
  EXPECT_EQ(fx.dialogs.shown[0].kind, "warning");
}

TEST(PageBridge, ACommandFromAnotherThreadRunsOnTheMainThreadAfterOneHop) {
  // The control socket's road: its reader thread hands the command over, the
  // main thread runs it (a main command never runs on the caller's thread).
  BridgeFixture fx;
  std::optional<CommandResult> answer;
  // Setting up the fixture may already have posted work, so the test compares with this count
  // rather than with zero.
  const std::size_t hops = fx.t.main().posted();
  std::thread reader([&] {
    fx.bridge.invoke("", "get_current_sport", json::object(), Reply([&](const CommandResult& r) { answer = r; }));
  });
  reader.join();
  // The reader has ended, yet nothing has answered: the command waits in the queue until
  // run_pending below. The reply therefore runs on this thread, and answer needs no lock.
  EXPECT_FALSE(answer);
  EXPECT_EQ(fx.t.main().posted(), hops + 1);
  fx.t.main().run_pending();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, "baseball");
  // On the main thread itself the command runs inline.
  answer.reset();
  // No run_pending follows, so the reply must have been called before invoke returned.
  fx.bridge.invoke("", "no_such_command", json::object(), Reply([&](const CommandResult& r) { answer = r; }));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error, "Unknown command: no_such_command");
  // posted is a running total that does not fall when the queue is run, so an unchanged number
  // means the inline call queued nothing.
  EXPECT_EQ(fx.t.main().posted(), hops + 1);
}

TEST(PageBridge, EventScriptQuotesTheNameAndThePayload) {
  // A name that tries to end its literal stays inside it.
  const std::string s = PageBridge::event_script("a\");alert(1);(\"", json{{"t", 1}});
  // The payload is quoted twice: first written as JSON, then as a string literal for JSON.parse,
  // which turns {"t":1} into "{\"t\":1}". The && in front makes the script do nothing on a page
  // where window.__ZEMLOX__ is not set.
  EXPECT_EQ(s, R"(window.__ZEMLOX__&&window.__ZEMLOX__.__dispatch("a\");alert(1);(\"",JSON.parse("{\"t\":1}"));)");
}

}  // namespace
}  // namespace zx
