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
//
// A launch of this version adds one last argument of its own, TOKEN_ARGUMENT
// followed by the activation token the desktop started it with (empty when
// it had none). An instance of an earlier version takes any message that is
// valid UTF-8 and reads neither of its texts, so one argument more is the
// one addition it is sure to accept: a field before the working directory
// would move what it takes for that, and one after a further NUL pair would
// read the same as an empty argument. A message from an earlier launch has
// no such argument. The argument is added even without a token: a launch's
// own last argument is then never taken for one.
inline constexpr std::string_view TOKEN_ARGUMENT = "--quillet-activation-token=";

// The longest token taken; a token is printable ASCII without spaces, as
// the desktops' start-up ids and Wayland activation tokens are.
inline constexpr std::size_t MAX_TOKEN_SIZE = 512;
bool is_valid_token(std::string_view token);

// `activation_token`, when given, is added as the token argument.
std::string encode_message(std::string_view cwd, const std::vector<std::string>& args,
                           const std::optional<std::string>& activation_token = std::nullopt);

struct Request {
  std::vector<std::string> args;  // without the token argument
  std::string cwd;
  // From a last argument TOKEN_ARGUMENT + a valid or empty token; absent
  // without one (an earlier launch's message). Any other last argument,
  // an invalid token's too, stays one of the arguments.
  std::optional<std::string> activation_token;
};

// Splits a received message; absent when it is not valid UTF-8. Without a
// NUL pair both the working directory and the arguments are empty.
std::optional<Request> parse_message(std::string_view bytes);

// The desktop's activation token for this launch, from the environment:
// XDG_ACTIVATION_TOKEN (Wayland), else DESKTOP_STARTUP_ID (X11); empty when
// neither holds a valid one. The shell takes the first out of the
// environment when it starts, and GTK the second: read it before either.
std::string launch_activation_token();

// This process's working directory, arguments and activation token as a
// hand-over message (invalid UTF-8 replaced; an unreadable working directory
// gives "").
std::string current_message(const std::vector<std::string>& args, const std::string& activation_token);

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
