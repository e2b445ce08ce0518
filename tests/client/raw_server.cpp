/*
 * Serves loopback HTTP for tests: the constructor binds and starts an accept thread, which starts
 * one worker thread per connection; each worker reads the request head, records it and hands a
 * Connection to the test's handler. The mutex mu_ guards the recorded requests, the list of open
 * sockets and the worker threads, and stopping_ with cv_ lets stop wake handlers blocked in stall.
 * stop shuts every open socket and the listener, then joins the acceptor and all workers. A socket
 * is closed either by its worker after the handler or by Connection::reset, after leaving
 * open_fds_ under the lock.
 */
#include "raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/fixed_ports.hpp"

namespace quillet_test {

// Takes the text between the first two spaces of the request line; for "GET /a?b HTTP/1.1" that is
// "/a?b".
std::string Connection::target() const {
  const auto first = request_.find(' ');
  const auto second = request_.find(' ', first + 1);
  return request_.substr(first + 1, second - first - 1);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes writing to a closed peer fail instead of raising SIGPIPE; a partial write
    // loops on the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::respond(int status, std::string_view reason, std::string_view body, std::string_view extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += extra_headers;
  // The worker closes the socket when the handler returns, so the client must not expect to reuse
  // it.
  head += "Connection: close\r\n\r\n";
  return send(head) && send(body);
}

std::uint64_t Connection::stream_pattern(std::uint64_t length) {
  // A whole number of pattern periods, so every chunk continues the pattern.
  static const std::string CHUNK = [] {
    // 251 * 4096 = 1,028,096 bytes is whole periods, so the next chunk restarts at value 0, which
    // is exactly i % 251 for i = 1,028,096.
    std::string c(251 * 4096, '\0');
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i % 251);
    return c;
  }();
  std::uint64_t sent = 0;
  while (sent < length) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK.size(), length - sent));
    const ssize_t w = ::send(fd_, CHUNK.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<std::uint64_t>(w);
    // Without finishing the chunk, the next write would restart from CHUNK's first byte, value 0,
    // in the middle of a period.
    if (static_cast<std::size_t>(w) != n) {
      // Keep the pattern aligned: finish this chunk before the next one.
      std::string_view rest(CHUNK.data() + w, n - static_cast<std::size_t>(w));
      if (!send(rest)) break;
      sent += rest.size();
    }
  }
  // Stops early once the peer goes away, so the result can be below length.
  return sent;
}

void Connection::stall() {
  std::unique_lock lock(server_.mu_);
  // The predicate also covers a stop that came before this wait, so the handler never blocks after
  // stop has notified.
  server_.cv_.wait(lock, [&] { return server_.stopping_.load(); });
}

void Connection::reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close send a RST instead of a normal close.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // Leaves open_fds_ under the lock before closing, so stop never shuts down a descriptor number
  // that may already be reused.
  std::lock_guard lock(server_.mu_);
  server_.open_fds_.erase(std::remove(server_.open_fds_.begin(), server_.open_fds_.end(), fd_),
                          server_.open_fds_.end());
  ::close(fd_);
  // Marks closed(), which tells serve the socket is already gone and must not be closed again.
  fd_ = -1;
}

RawServer::RawServer(Handler handler, int port) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::optional<quillet_test::FixedPortsGuard> guard;
  // The guard is held only for a free-port bind and ends with the constructor.
  if (port == 0) guard.emplace();
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen on port " + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stop();
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawServer::stop() {
  {
    std::lock_guard lock(mu_);
    // exchange makes a second call, such as the destructor's after an explicit stop, return here.
    if (stopping_.exchange(true)) return;
    // Unblocks workers stuck in recv and makes handlers' later sends fail.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // accept_loop sees stopping_ within its 100 ms poll and returns.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Workers are taken out under the lock and joined without it, because a finishing worker takes
    // mu_ itself.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void RawServer::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    ::poll(&p, 1, 100);
    if (stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checked again under the lock, so a connection accepted while stop runs is either listed
    // before stop shuts the sockets down or closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line ending the head; body bytes read along with it are dropped by the
  // resize below.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = head.find("\r\n\r\n");
  // A connection that closes before a complete head is neither recorded nor given to the handler.
  if (end != std::string::npos) {
    head.resize(end + 4);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    Connection conn(fd, head, *this);
    handler_(conn);
    // The handler reset the socket, which already removed and closed it.
    if (conn.closed()) return;
  }
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

std::vector<std::string> header_lines(const std::string& request) {
  std::vector<std::string> lines;
  std::istringstream in(request);
  std::string line;
  // Skipped so only header lines remain; the empty line ending the head is dropped below.
  std::getline(in, line);  // the request line
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  // Sorting makes comparisons independent of the order in which the client wrote its headers.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace quillet_test
