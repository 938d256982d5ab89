/*
 * Serves a Unix stream socket on which clients send one JSON request per line and get JSON lines
 * back. A request with a "query" text goes to the table at the end, one with a "command" text to
 * the page bridge, and both answer through a Reply that carries the request's id. Events from the
 * app and the dialog board go to the connected clients between the answers, so a client tells the
 * two apart by "id" and "event". Answers can come from the main thread while reads run on the
 * app's io context, which is why the socket and each connection have a mutex of their own.
 */
#include "app/control_socket.hpp"

#include "common/control_line.hpp"

#include "common/descriptors.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/dialogs.hpp"
#include "core/page_bridge.hpp"
#include "core/window_host.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <set>

namespace zx {

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// One client. Outgoing lines wait in out_ and one asynchronous write runs at a time, so lines from
// different threads never mix; mu_ guards the queue and both closing flags.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The read buffer holds at most one request line (a longer one fails the read).
  explicit Connection(local::socket sock) : sock_(std::move(sock)), in_(kControlLineMax) {}

  void send_line(std::string line) {
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    out_.push_back(std::move(line));
    // A size of 1 means the queue was empty and no write is running. With three quick calls the
    // sizes are 1, 2 and 3: the first starts a write, and its completion handler takes the other
    // two in turn.
    if (out_.size() == 1) write_next_locked();
  }

  local::socket& socket() { return sock_; }
  asio::streambuf& buffer() { return in_; }

  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
  }

  // Closes once the lines already queued are written.
  void close_after_writes() {
    std::lock_guard<std::mutex> lock(mu_);
    close_when_written_ = true;
    // With an empty queue no write handler will come to do the closing, so it is done here.
    // Otherwise the handler closes once the queue runs dry, and lines added before then are still
    // written.
    if (out_.empty()) {
      closed_ = true;
      boost::system::error_code ec;
      sock_.close(ec);
    }
  }

 private:
  // The caller holds mu_. The completion handler takes mu_ itself, which cannot deadlock because
  // Asio never runs it from inside async_write. The captured self keeps the connection alive until
  // the write ends.
  void write_next_locked() {
    auto self = shared_from_this();
    // The buffer points into the front string, so that string must stay in the deque until the
    // handler runs. Appending to a deque does not move its elements, so send_line may go on
    // queueing meanwhile.
    asio::async_write(sock_, asio::buffer(out_.front()), [self](boost::system::error_code ec, std::size_t) {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (ec) {
        self->closed_ = true;
        self->out_.clear();
        return;
      }
      self->out_.pop_front();
      if (!self->out_.empty()) {
        self->write_next_locked();
      } else if (self->close_when_written_) {
        self->closed_ = true;
        boost::system::error_code ignored;
        self->sock_.close(ignored);
      }
    });
  }

  local::socket sock_;
  asio::streambuf in_;
  std::mutex mu_;
  std::deque<std::string> out_;
  bool closed_ = false;
  bool close_when_written_ = false;
};

// The listening side. Pending accepts and reads hold a strong pointer to it, while the event
// callbacks registered elsewhere hold weak ones, so they do not prolong its life.
class ControlSocketImpl : public ControlSocket, public std::enable_shared_from_this<ControlSocketImpl> {
 public:
  ControlSocketImpl(App& app, PageBridge& bridge, std::string path)
      : app_(app), bridge_(bridge), path_(std::move(path)), acceptor_(app.io()) {}

  // Removes an old socket file first, since bind fails on an existing path. Each later step runs
  // only if ec is still clear, so the first failure is the one reported and no callback has been
  // registered by then.
  Expected<void> open() {
    ::unlink(path_.c_str());
    boost::system::error_code ec;
    ec = open_cloexec(acceptor_, local());
    if (!ec) acceptor_.bind(local::endpoint(path_), ec);
    // Owner-only whatever the umask; nobody can connect before listen().
    if (!ec && ::chmod(path_.c_str(), 0600) != 0) ec.assign(errno, boost::system::generic_category());
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Unexpected{"control socket " + path_ + ": " + ec.message()};
    std::weak_ptr<ControlSocketImpl> weak = shared_from_this();
    sink_id_ = app_.add_event_sink([weak](const std::string& event, const json& payload) {
      if (auto self = weak.lock()) self->broadcast_event(event, payload);
    });
    if (Dialogs* d = app_.dialogs()) {
      d->board().set_observer([weak](const std::string& event, const json& payload) {
        if (auto self = weak.lock()) self->broadcast_event(event, payload);
      });
    }
    accept();
    return {};
  }

  // Event sources are detached first, then closing the acceptor ends its pending wait, and closing
  // each client ends that client's pending read. Those handlers then let go of their pointers to
  // this object.
  void stop() override {
    app_.remove_event_sink(sink_id_);
    if (Dialogs* d = app_.dialogs()) d->board().set_observer(nullptr);
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : clients_) c->close();
    clients_.clear();
    ::unlink(path_.c_str());
  }

  void send_event(const std::string& event, const json& payload) override { broadcast_event(event, payload); }

 private:
  void accept() {
    auto self = shared_from_this();
    acceptor_.async_wait(local::acceptor::wait_read, [self](boost::system::error_code ec) {
      // The is_open() test also covers a wait that had already succeeded when stop() closed the
      // acceptor.
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;  // stopped
      local::socket sock(self->app_.io());
      if (!ec) ec = accept_cloexec(self->acceptor_, sock);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        self->accept();  // taken meanwhile
        return;
      }
      if (ec) {
        // Out of descriptors or memory for now: try again shortly, never give up.
        auto timer = std::make_shared<asio::steady_timer>(self->app_.io(), std::chrono::milliseconds(100));
        // The handler holds the timer because destroying it would cancel the wait. If stop() comes
        // within the 100 ms, the next wait fails on the closed acceptor and the is_open() test
        // ends the loop.
        timer->async_wait([self, timer](boost::system::error_code) { self->accept(); });
        return;
      }
      auto conn = std::make_shared<Connection>(std::move(sock));
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        // Registered before its first request, so a client that only listens gets events as well.
        self->clients_.insert(conn);
      }
      self->read(conn);
      self->accept();
    });
  }

  // Keeps one read pending per connection and starts the next after the line has been handed on.
  // Answers may still finish in another order than the requests, so clients match them by id.
  void read(const std::shared_ptr<Connection>& conn) {
    auto self = shared_from_this();
    asio::async_read_until(conn->socket(), conn->buffer(), '\n',
                           [self, conn](boost::system::error_code ec, std::size_t n) {
                             if (ec) {
                               if (ec == asio::error::not_found) {
                                 // A line over the cap: told so, then closed (the rest of it cannot be told from a next request).
                                 conn->send_line(json{{"id", nullptr},
                                                      {"error", "bad request: line longer than " +
                                                                    std::to_string(kControlLineMax) + " bytes"}}
                                                     .dump());
                                 conn->close_after_writes();
                               }
                               std::lock_guard<std::mutex> lock(self->mu_);
                               // Stops events to this client. A write still under way holds the
                               // connection itself, so the error line queued above gets out before
                               // the socket closes.
                               self->clients_.erase(conn);
                               return;
                             }
                             // n counts up to and including the newline, while the buffer may
                             // already hold more. With "ab\ncd" n is 3, and consuming 3 leaves
                             // "cd" for the next read. The line is copied first because consume()
                             // gives up those bytes.
                             std::string line(asio::buffers_begin(conn->buffer().data()),
                                              asio::buffers_begin(conn->buffer().data()) + static_cast<long>(n));
                             conn->buffer().consume(n);
                             self->handle_line(conn, line);
                             self->read(conn);
                           });
  }

  void handle_line(const std::shared_ptr<Connection>& conn, const std::string& line) {
    auto parsed = parse_control_line(line);
    if (!parsed.ok()) {
      // With the replace handler, bytes that are not valid UTF-8 become replacement characters;
      // the default handler would throw.
      conn->send_line(json{{"id", nullptr}, {"error", parsed.error()}}.dump(-1, ' ', false, json::error_handler_t::replace));
      return;
    }
    json req = std::move(*parsed);
    // The id may be any JSON value and is sent back unchanged; without one the answer carries
    // null.
    json id = req.is_object() && req.contains("id") ? req["id"] : json(nullptr);
    // Tested before "command", so a request with both is treated as a query. A "query" that is not
    // a text falls through to the command check.
    if (req.is_object() && req.contains("query") && req["query"].is_string()) {
      handle_query(conn, id, req["query"].get<std::string>(), req.contains("args") ? req["args"] : json::object());
      return;
    }
    if (!req.is_object() || !req.contains("command") || !req["command"].is_string()) {
      conn->send_line(json{{"id", id}, {"error", "bad request: \"command\" must be a text"}}.dump());
      return;
    }
    std::string command = req["command"].get<std::string>();
    json args = req.contains("args") ? req["args"] : json::object();
    bridge_.invoke("", command, std::move(args), reply_to(conn, id));
  }

  static Reply reply_to(const std::shared_ptr<Connection>& conn, const json& id) {
    // A weak pointer, so a slow command does not keep a departed client's connection alive; its
    // late result is dropped.
    std::weak_ptr<Connection> weak = conn;
    return Reply([weak, id](const CommandResult& r) {
      auto c = weak.lock();
      if (!c) return;
      // value_text is already JSON and is pasted in without parsing: id 7 and the text [1,2] give
      // {"id":7,"result":[1,2]}. It must not contain a raw newline, which would cut the answer in
      // two.
      if (r.ok && r.value_text) {
        c->send_line(R"({"id":)" + id.dump(-1, ' ', false, json::error_handler_t::replace) + R"(,"result":)" +
                     *r.value_text + "}");
        return;
      }
      json out;
      out["id"] = id;
      if (r.ok) {
        out["result"] = r.value;
      } else {
        out["error"] = r.error;
      }
      c->send_line(out.dump(-1, ' ', false, json::error_handler_t::replace));
    });
  }

  void handle_query(const std::shared_ptr<Connection>& conn, const json& id, const std::string& query,
                    const json& args) {
    Reply reply = reply_to(conn, id);
    const auto& queries = control_queries();
    auto it = queries.find(query);
    if (it == queries.end()) {
      reply(CommandResult::Err("Unknown query: " + query));
      return;
    }
    // Catches what a query throws while it reads its arguments, for instance args.value() on a
    // "label" that is a number. Work the query posts to the main thread runs outside this block.
    try {
      it->second(app_, args, reply);
    } catch (const std::exception& e) {
      reply(CommandResult::Err(std::string("query failed: ") + e.what()));
    }
  }

  void broadcast_event(const std::string& event, const json& payload) {
    json msg;
    msg["event"] = event;
    msg["payload"] = payload;
    const std::string line = msg.dump(-1, ' ', false, json::error_handler_t::replace);
    // Lock order is this mutex first, then the connection's inside send_line. Connection never
    // calls back into the socket, which keeps that order one-way. send_line only queues, so the
    // loop does not wait for a client to read.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : clients_) c->send_line(line);
  }

  App& app_;
  PageBridge& bridge_;
  std::string path_;
  local::acceptor acceptor_;
  std::mutex mu_;
  std::set<std::shared_ptr<Connection>> clients_;
  std::size_t sink_id_ = 0;
};

}  // namespace

// The object must be owned by a shared_ptr before open() runs, because open() calls
// shared_from_this().
Expected<std::shared_ptr<ControlSocket>> ControlSocket::start(App& app, PageBridge& bridge, const std::string& path) {
  auto impl = std::make_shared<ControlSocketImpl>(app, bridge, path);
  if (auto opened = impl->open(); !opened.ok()) return Unexpected{opened.error()};
  return std::shared_ptr<ControlSocket>(impl);
}


// ---- the socket's own queries ----

namespace {

// The keys are what clients read; some are hyphenated, such as "keep-above", unlike the fields
// they come from.
json window_state_json(const WindowState& s) {
  json j;
  j["label"] = s.label;
  j["url"] = s.url;
  j["title"] = s.title;
  j["x"] = s.x;
  j["y"] = s.y;
  j["width"] = s.width;
  j["height"] = s.height;
  j["visible"] = s.visible;
  j["decorated"] = s.decorated;
  j["fullscreen"] = s.fullscreen;
  j["keep-above"] = s.keep_above;
  j["minimized"] = s.minimized;
  j["focused"] = s.focused;
  j["page-deferred"] = s.page_deferred;
  j["transparent"] = s.transparent;
  j["dark"] = s.dark;
  j["road"] = s.road;
  return j;
}

int int_arg(const json& args, const char* key) {
  return args.contains(key) && args[key].is_number_integer() ? args[key].get<int>() : 0;
}

// The window table: label, url, title, geometry and state of each window.
void query_windows(App& app, const json&, Reply reply) {
  app.main_thread().post([&app, reply] {
    json out = json::array();
    // Without a window host the answer is an empty list, not an error. A label whose state is gone
    // is left out.
    if (auto* w = app.windows()) {
      for (const auto& label : w->labels()) {
        if (auto s = w->state(label)) out.push_back(window_state_json(*s));
      }
    }
    reply(CommandResult::Ok(out));
  });
}

void query_monitors(App& app, const json&, Reply reply) {
  app.main_thread().post([&app, reply] {
    json out = json::array();
    if (auto* w = app.windows()) {
      for (const auto& m : w->monitors()) {
        out.push_back({{"id", m.id}, {"name", m.name}, {"x", m.x}, {"y", m.y}, {"width", m.width},
                       {"height", m.height}, {"scale", m.scale}, {"primary", m.primary}});
      }
    }
    reply(CommandResult::Ok(out));
  });
}

// {"label", "script"}: the script as the body of an async function in that
// window's page; answers its (JSON) result.
void query_eval(App& app, const json& args, Reply reply) {
  // Copied out before posting, since args belongs to the caller and may be gone when the main
  // thread gets to the task.
  const std::string label = args.value("label", "");
  const std::string script = args.value("script", "");
  app.main_thread().post([&app, reply, label, script] {
    auto* w = app.windows();
    if (!w || !w->exists(label)) {
      reply(CommandResult::Err("no window " + label));
      return;
    }
    w->eval_with_result(label, script, [reply](bool ok, const json& v) {
      // A failure that is a text is passed on bare; any other value is sent as its JSON text.
      reply(ok ? CommandResult::Ok(v) : CommandResult::Err(v.is_string() ? v.get<std::string>() : v.dump()));
    });
  });
}

// {"label", "op": show|hide|focus|minimize|close}, {"op": "resize", "width",
// "height"}, {"op": "move", "x", "y"}.
void query_window(App& app, const json& args, Reply reply) {
  using Op = std::function<WindowError(WindowHost&, const std::string& label, const json& args)>;
  // Being static, the table outlives this call, so the posted task can use it without capturing
  // it.
  static const std::map<std::string, Op> ops = {
      {"show", [](WindowHost& w, const std::string& l, const json&) { return w.show(l); }},
      {"hide", [](WindowHost& w, const std::string& l, const json&) { return w.hide(l); }},
      {"focus", [](WindowHost& w, const std::string& l, const json&) { return w.focus(l); }},
      {"minimize", [](WindowHost& w, const std::string& l, const json&) { return w.minimize(l); }},
      {"close", [](WindowHost& w, const std::string& l, const json&) { return w.close(l); }},
      {"resize",
       [](WindowHost& w, const std::string& l, const json& a) {
         return w.set_size(l, int_arg(a, "width"), int_arg(a, "height"));
       }},
      {"move",
       [](WindowHost& w, const std::string& l, const json& a) {
         return w.set_position(l, int_arg(a, "x"), int_arg(a, "y"));
       }},
  };
  const std::string label = args.value("label", "");
  const std::string op = args.value("op", "");
  app.main_thread().post([&app, reply, label, op, args] {
    auto* w = app.windows();
    if (!w) {
      reply(CommandResult::Err("no windows"));
      return;
    }
    auto it = ops.find(op);
    // Whether the label exists is left to the window host, whose error text becomes the answer.
    const WindowError done = it == ops.end() ? WindowError(Unexpected{"unknown window operation " + op})
                                             : it->second(*w, label, args);
    reply(done.ok() ? CommandResult::Ok() : CommandResult::Err(done.error()));
  });
}

// {"button": label} or {"index": n}, or {"path": ...} for a file dialog:
// answers the oldest open dialog. Off the main thread, which may be waiting
// in that very dialog.
void query_answer_dialog(App& app, const json& args, Reply reply) {
  std::optional<std::string> label, path;
  if (args.contains("button") && args["button"].is_string()) label = args["button"].get<std::string>();
  if (args.contains("path") && args["path"].is_string()) path = args["path"].get<std::string>();
  Dialogs* d = app.dialogs();
  // Without a usable "index" the board gets 0. The error text depends on whether a button was
  // named, as the board's refusal is a plain false.
  if (!d || !d->board().answer(label, int_arg(args, "index"), path)) {
    reply(CommandResult::Err(label ? "no open dialog has the button " + *label : std::string("no dialog is open")));
  } else {
    reply(CommandResult::Ok());
  }
}

}  // namespace

// Maps the "query" text of a request to its handler; a new query needs a row here. handle_query
// sends nothing after a normal return, so each handler must answer through its reply.
const std::map<std::string, ControlQuery>& control_queries() {
  static const std::map<std::string, ControlQuery> queries = {
      {"windows", query_windows},     {"monitors", query_monitors},
      {"eval", query_eval},           {"window", query_window},
      {"answer_dialog", query_answer_dialog},
  };
  return queries;
}

}  // namespace zx
