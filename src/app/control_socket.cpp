#include "app/control_socket.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <deque>
#include <mutex>
#include <set>

namespace zx {

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(local::socket sock) : sock_(std::move(sock)) {}

  void send_line(std::string line) {
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    out_.push_back(std::move(line));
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

 private:
  void write_next_locked() {
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(out_.front()), [self](boost::system::error_code ec, std::size_t) {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (ec) {
        self->closed_ = true;
        self->out_.clear();
        return;
      }
      self->out_.pop_front();
      if (!self->out_.empty()) self->write_next_locked();
    });
  }

  local::socket sock_;
  asio::streambuf in_;
  std::mutex mu_;
  std::deque<std::string> out_;
  bool closed_ = false;
};

class ControlSocketImpl : public ControlSocket, public std::enable_shared_from_this<ControlSocketImpl> {
 public:
  ControlSocketImpl(App& app, Dispatcher& dispatcher, std::string path)
      : app_(app), dispatcher_(dispatcher), path_(std::move(path)), acceptor_(app.io()) {}

  Expected<void> open() {
    ::unlink(path_.c_str());
    boost::system::error_code ec;
    acceptor_.open(local(), ec);
    if (!ec) acceptor_.bind(local::endpoint(path_), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Unexpected{"control socket " + path_ + ": " + ec.message()};
    std::weak_ptr<ControlSocketImpl> weak = shared_from_this();
    sink_id_ = app_.add_event_sink([weak](const std::string& event, const json& payload) {
      if (auto self = weak.lock()) self->broadcast_event(event, payload);
    });
    accept();
    return {};
  }

  void stop() override {
    app_.remove_event_sink(sink_id_);
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : clients_) c->close();
    clients_.clear();
    ::unlink(path_.c_str());
  }

  void set_extension(Extension ext) override {
    std::lock_guard<std::mutex> lock(mu_);
    extension_ = std::move(ext);
  }

  void set_query_handler(QueryHandler handler) override {
    std::lock_guard<std::mutex> lock(mu_);
    query_ = std::move(handler);
  }

  void send_event(const std::string& event, const json& payload) override { broadcast_event(event, payload); }

 private:
  void accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](boost::system::error_code ec, local::socket sock) {
      if (ec) return;  // closed
      auto conn = std::make_shared<Connection>(std::move(sock));
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->clients_.insert(conn);
      }
      self->read(conn);
      self->accept();
    });
  }

  void read(const std::shared_ptr<Connection>& conn) {
    auto self = shared_from_this();
    asio::async_read_until(conn->socket(), conn->buffer(), '\n',
                           [self, conn](boost::system::error_code ec, std::size_t n) {
                             if (ec) {
                               std::lock_guard<std::mutex> lock(self->mu_);
                               self->clients_.erase(conn);
                               return;
                             }
                             std::string line(asio::buffers_begin(conn->buffer().data()),
                                              asio::buffers_begin(conn->buffer().data()) + static_cast<long>(n));
                             conn->buffer().consume(n);
                             self->handle_line(conn, line);
                             self->read(conn);
                           });
  }

  void handle_line(const std::shared_ptr<Connection>& conn, const std::string& line) {
    json req;
    try {
      req = json::parse(line);
    } catch (const std::exception& e) {
      conn->send_line(json{{"id", nullptr}, {"error", std::string("bad request: ") + e.what()}}.dump());
      return;
    }
    json id = req.is_object() && req.contains("id") ? req["id"] : json(nullptr);
    if (req.is_object() && req.contains("query") && req["query"].is_string()) {
      handle_query(conn, id, req["query"].get<std::string>(), req.contains("args") ? req["args"] : json::object());
      return;
    }
    if (!req.is_object() || !req.contains("command") || !req["command"].is_string()) {
      conn->send_line(json{{"id", id}, {"error", "bad request: \"command\" must be a text"}}.dump());
      return;
    }
    PageCall call;
    call.name = req["command"].get<std::string>();
    call.args = req.contains("args") ? req["args"] : json::object();
    call.reply = reply_to(conn, id);
    auto self = shared_from_this();
    app_.main_thread().post([self, call = std::move(call)]() mutable {
      Extension ext;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        ext = self->extension_;
      }
      if (ext) {
        if (auto r = ext(call.name, call.args)) {
          call.reply(*r);
          return;
        }
      }
      self->dispatcher_.handle(std::move(call));
    });
  }

  static Reply reply_to(const std::shared_ptr<Connection>& conn, const json& id) {
    std::weak_ptr<Connection> weak = conn;
    return Reply([weak, id](const CommandResult& r) {
      auto c = weak.lock();
      if (!c) return;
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
    QueryHandler q;
    {
      std::lock_guard<std::mutex> lock(mu_);
      q = query_;
    }
    Reply reply = reply_to(conn, id);
    if (!q) {
      reply(CommandResult::Err("Unknown query: " + query));
      return;
    }
    try {
      q(query, args, reply);
    } catch (const std::exception& e) {
      reply(CommandResult::Err(std::string("query failed: ") + e.what()));
    }
  }

  void broadcast_event(const std::string& event, const json& payload) {
    json msg;
    msg["event"] = event;
    msg["payload"] = payload;
    const std::string line = msg.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : clients_) c->send_line(line);
  }

  App& app_;
  Dispatcher& dispatcher_;
  std::string path_;
  local::acceptor acceptor_;
  std::mutex mu_;
  std::set<std::shared_ptr<Connection>> clients_;
  Extension extension_;
  QueryHandler query_;
  std::size_t sink_id_ = 0;
};

}  // namespace

Expected<std::shared_ptr<ControlSocket>> ControlSocket::start(App& app, Dispatcher& dispatcher,
                                                              const std::string& path) {
  auto impl = std::make_shared<ControlSocketImpl>(app, dispatcher, path);
  if (auto opened = impl->open(); !opened.ok()) return Unexpected{opened.error()};
  return std::shared_ptr<ControlSocket>(impl);
}

}  // namespace zx
