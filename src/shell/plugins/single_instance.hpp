// Single instance: a second launch hands its working directory and arguments
// to the running instance over a Unix-domain socket and ends; the running
// instance brings its window forward. Only processes of the same user take
// part: the listener ignores other users' connections and a launch never
// hands itself to a socket that another user owns.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quillet_lib::shell::single_instance {

// "/tmp/" + the identifier with "-" and "." replaced by "_" + "_si.sock".
std::string socket_path(std::string_view identifier);

// The hand-over message: working directory, two NUL bytes, then the arguments
// joined by single NUL bytes, nothing after the last one.
std::string encode_message(std::string_view cwd, const std::vector<std::string>& args);

struct Request {
  std::vector<std::string> args;
  std::string cwd;
};

// Splits a received message; absent when it is not valid UTF-8. Without a
// NUL pair both the working directory and the arguments are empty.
std::optional<Request> parse_message(std::string_view bytes);

// This process's working directory and arguments as a hand-over message
// (invalid UTF-8 replaced; an unreadable working directory gives "").
std::string current_message(const std::vector<std::string>& args);

enum class Outcome {
  HandedOver,   // a running instance took the message: end this process with status 0
  Listen,       // nobody listens: the stale socket file was removed; become the listener
  Independent,  // anything else: run on without listening
};

// Connects to the socket at `path` and, when a running instance of this user
// accepts, writes `message` and closes.
Outcome hand_over(const std::string& path, std::string_view message);

using Callback = std::function<void(const Request&)>;

// The running instance's side: a socket bound at `path` whose connections
// are read to their end and passed to the callback, one after another.
class Listener {
 public:
  // Binds at `path`; the error is the OS error text. Only connections whose
  // peer runs as `allowed_uid` are read.
  static Result<std::unique_ptr<Listener>> bind(const std::string& path, uid_t allowed_uid = ::getuid());
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts connections until stop(), calling `callback` for each valid
  // message on the accepting thread. Blocks; run it as a runtime task.
  void serve(const Callback& callback);

  // Makes serve() return; safe from any thread.
  void stop();

  // Refuses every later connection at once, even while this process lives
  // on, and makes serve() return; safe from any thread. The socket file
  // stays (see remove_socket).
  void stop_listening();

  const std::string& path() const { return path_; }

 private:
  Listener(std::string path, UniqueFd fd, UniqueFd wake_read, UniqueFd wake_write, uid_t allowed_uid);

  std::string path_;
  UniqueFd fd_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  uid_t allowed_uid_;
};

// Deletes the socket file at the final exit; failures are ignored.
void remove_socket(const std::string& path);

}  // namespace quillet_lib::shell::single_instance
