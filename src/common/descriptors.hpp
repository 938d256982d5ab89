// Descriptors that stay in this process. Every descriptor the application
// opens is close-on-exec from its first moment, so that no program started
// meanwhile from any thread (a web process, a tool, the system opener)
// inherits it: a web process that outlived us would otherwise keep our
// listening port, or a file we write. Boost.Asio opens and accepts sockets
// without the flag; these open and accept them with it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zx {

// A new close-on-exec socket (for a library that takes a socket maker).
inline int cloexec_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

// Opens `acceptor` (or any socket object with assign) for `protocol` with a
// close-on-exec socket.
template <typename Socket>
boost::system::error_code open_cloexec(Socket& socket, const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Takes one waiting connection of a listening `acceptor` into `socket`,
// close-on-exec and non-blocking; EAGAIN when none is waiting (another
// taker was first), else the system's error.
template <typename Acceptor, typename Socket>
boost::system::error_code accept_cloexec(Acceptor& acceptor, Socket& socket) {
  boost::system::error_code ec;
  // Never blocks: a connection that went away after the wait leaves none.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  if (ec) return ec;
  int fd;
  do {
    fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Marks every open descriptor above 2 close-on-exec: a last net under
// libraries that open theirs without the flag, run before a program is
// started by code that does not close what it should not hand on.
void mark_descriptors_cloexec();

}  // namespace zx
