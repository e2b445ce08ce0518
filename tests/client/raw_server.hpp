// A loopback HTTP server that answers with whatever bytes a test writes, so it
// can misbehave on purpose: stall, reset, cut a body short, stream gigabytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillet_test {

class RawServer;

// One accepted connection whose request head has been read.
class Connection {
 public:
  Connection(int fd, std::string request, RawServer& server) : fd_(fd), request_(std::move(request)), server_(server) {}

  const std::string& request() const { return request_; }
  // The request target of the request line ("/manifest.json?x=y").
  std::string target() const;

  // Writes all bytes; false once the peer has gone.
  bool send(std::string_view bytes);
  // A complete response with Content-Length and "Connection: close".
  bool respond(int status, std::string_view reason, std::string_view body, std::string_view extra_headers = "");
  // Streams `length` bytes of the pattern byte(i) = i % 251; returns the bytes written.
  std::uint64_t stream_pattern(std::uint64_t length);
  // Blocks until the server is being stopped.
  void stall();
  // Closes the connection with a TCP reset.
  void reset();
  bool closed() const { return fd_ < 0; }

 private:
  int fd_;
  std::string request_;
  RawServer& server_;
};

class RawServer {
 public:
  using Handler = std::function<void(Connection&)>;

  // Listens on 127.0.0.1 at `port` (0: any free port); each connection is
  // served on a thread of its own and closed when the handler returns.
  explicit RawServer(Handler handler, int port = 0);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

  // Stops accepting, wakes stalled handlers and waits for every thread.
  void stop();

 private:
  friend class Connection;
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The header lines of a recorded request (as `requests()` gives it), sorted.
std::vector<std::string> header_lines(const std::string& request);

}  // namespace quillet_test
