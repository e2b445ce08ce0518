/*
 * Implements both sides of the single-instance hand-over on a Unix-domain stream socket. A launch
 * sends current_message through hand_over; on a missing file or a refused connection it removes
 * the stale file so the caller can bind a Listener at the same path. serve polls the listening
 * socket together with a wake pipe, so stop and stop_listening can end it from another thread, and
 * reads each same-user connection to the end of file the sender's half-close produces.
 */
#include "shell/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "support/os_error.hpp"
#include "support/text.hpp"

namespace quillet_lib::shell::single_instance {
namespace {

// A path must be shorter than sun_path so that the terminating NUL, copied with it, still fits;
// otherwise the caller gets false.
bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed its end report an error instead of raising
    // SIGPIPE, which would end this process; a short send only advances the view.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// SO_PEERCRED reports the credentials the peer had when it connected; a failed query counts as
// another user.
bool peer_is(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == uid;
}

// Reads until end of file, which comes when the sender shuts down its writing side; an error other
// than EINTR ends the loop with what was read so far.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    if (c == '-' || c == '.') c = '_';
  }
  return "/tmp/" + name + "_si.sock";
}

bool is_valid_token(std::string_view token) {
  if (token.empty() || token.size() > MAX_TOKEN_SIZE) return false;
  // Only bytes 0x21 to 0x7E pass; spaces, control characters and bytes from 0x80 up fail one of
  // the two comparisons whether char is signed or not.
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

std::string encode_message(std::string_view cwd, const std::vector<std::string>& args,
                           const std::optional<std::string>& activation_token) {
  std::string msg(cwd);
  // Example: cwd "/w", args {"a", "b"} and token "t" give "/w", NUL, NUL, "a", NUL, "b", NUL,
  // "--quillet-activation-token=t"; with no args the token argument follows the NUL pair directly.
  msg.append(2, '\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) msg.push_back('\0');
    msg += args[i];
  }
  if (activation_token) {
    if (!args.empty()) msg.push_back('\0');
    msg += TOKEN_ARGUMENT;
    msg += *activation_token;
  }
  return msg;
}

std::optional<Request> parse_message(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  Request req;
  // The first NUL pair ends the working directory; after it the loop below always adds at least
  // one argument, so args.back() has an element.
  const std::size_t pair = bytes.find(std::string_view("\0\0", 2));
  if (pair == std::string_view::npos) return req;
  req.cwd = std::string(bytes.substr(0, pair));
  std::string_view rest = bytes.substr(pair + 2);
  while (true) {
    const std::size_t nul = rest.find('\0');
    req.args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // Only the last argument can be the token argument; whatever it carries is
  // handed to the window system, so only a token of the expected form counts.
  const std::string_view last = req.args.back();
  if (last.starts_with(TOKEN_ARGUMENT)) {
    const std::string_view token = last.substr(TOKEN_ARGUMENT.size());
    // An empty token is accepted too, so the argument a launch adds without a token is removed and
    // activation_token is present but empty.
    if (token.empty() || is_valid_token(token)) {
      req.activation_token = std::string(token);
      req.args.pop_back();
    }
  }
  return req;
}

std::string launch_activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* token = std::getenv(name);
    if (token != nullptr && is_valid_token(token)) return token;
  }
  return {};
}

std::string current_message(const std::vector<std::string>& args, const std::string& activation_token) {
  std::string cwd;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) cwd = utf8_lossy(buf);
  std::vector<std::string> lossy;
  lossy.reserve(args.size());
  for (const auto& a : args) lossy.push_back(utf8_lossy(a));
  return encode_message(cwd, lossy, activation_token);
}

Outcome hand_over(const std::string& path, std::string_view message) {
  sockaddr_un addr{};
  if (!make_address(path, addr)) return Outcome::Independent;

  // A socket file of another user is neither trusted with our arguments nor
  // deleted: run on our own.
  struct stat st {};
  // lstat looks at the socket file itself rather than a symlink's target; when no file exists it
  // fails and the connect below decides.
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::getuid()) {
    return Outcome::Independent;
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Outcome::Independent;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // ENOENT means no file at the path and ECONNREFUSED a file nobody listens on; the file is
    // removed because binding a Unix socket fails on an existing path.
    if (errno == ENOENT || errno == ECONNREFUSED) {
      ::unlink(path.c_str());
      return Outcome::Listen;
    }
    return Outcome::Independent;
  }
  // The half-close gives the listener's read_to_end its end of file.
  if (!write_all(fd.get(), message)) return Outcome::Independent;
  ::shutdown(fd.get(), SHUT_WR);
  return Outcome::HandedOver;
}

Listener::Listener(std::string path, UniqueFd fd, UniqueFd wake_read, UniqueFd wake_write, uid_t allowed_uid)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      allowed_uid_(allowed_uid) {}

Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::bind(const std::string& path, uid_t allowed_uid) {
  sockaddr_un addr{};
  if (!make_address(path, addr)) return err(os_error_text(ENAMETOOLONG));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return err(last_os_error_text());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return err(last_os_error_text());
  if (::listen(fd.get(), 16) != 0) return err(last_os_error_text());
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return err(last_os_error_text());
  return std::unique_ptr<Listener>(
      new Listener(path, std::move(fd), UniqueFd(wake[0]), UniqueFd(wake[1]), allowed_uid));
}

void Listener::serve(const Callback& callback) {
  while (true) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The byte stop writes is never read back, so the pipe stays readable and any later serve
    // returns at once too.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) return;
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!peer_is(conn.get(), allowed_uid_)) continue;
    const std::string bytes = read_to_end(conn.get());
    // The connection is closed before the callback runs, so the sender is not held open meanwhile.
    conn.reset();
    if (auto req = parse_message(bytes)) callback(*req);
  }
}

void Listener::stop() {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
}

void Listener::stop_listening() {
  // A listening socket that is shut down refuses connections; the file
  // descriptor itself may still be in use by serve() on another thread.
  ::shutdown(fd_.get(), SHUT_RDWR);
  stop();
}

void remove_socket(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace quillet_lib::shell::single_instance
