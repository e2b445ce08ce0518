#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/plugins/single_instance.hpp"
#include "support/test_util.hpp"
#include "support/unique_fd.hpp"

namespace si = quillet_lib::shell::single_instance;
using quillet_test::run_command;
using quillet_test::TempDir;

namespace {

const std::string CLIENT = std::string(QUILLET_BINARY_DIR) + "/tests/plugins/si_client";
const std::string RESTART = std::string(QUILLET_BINARY_DIR) + "/tests/plugins/si_restart";

// A listener serving on its own thread that records every request.
class RunningInstance {
 public:
  explicit RunningInstance(const std::string& path, uid_t allowed = ::getuid()) {
    auto l = si::Listener::bind(path, allowed);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().text);
    listener_ = std::move(l).value();
    thread_ = std::thread([this] {
      listener_->serve([this](const si::Request& r) {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      });
    });
  }
  ~RunningInstance() { stop(); }
  // Ends serving; every connection the listener took by then has been dealt with.
  void stop() {
    if (!thread_.joinable()) return;
    listener_->stop();
    thread_.join();
  }
  std::vector<si::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::unique_ptr<si::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<si::Request> requests_;
};

TEST(SingleInstance, SocketPath) {
  EXPECT_EQ(si::socket_path("com.quillet.tanager"), "/tmp/com_quillet_tanager_si.sock");
  EXPECT_EQ(si::socket_path("a-b.c"), "/tmp/a_b_c_si.sock");
}

TEST(SingleInstance, MessageBytes) {
  EXPECT_EQ(si::encode_message("/home/u", {"/opt/Quillet/Quillet", "--x", ""}),
            std::string("/home/u\0\0/opt/Quillet/Quillet\0--x\0", 34));
  EXPECT_EQ(si::encode_message("", {"prog"}), std::string("\0\0prog", 6));
}

TEST(SingleInstance, ParseMessage) {
  auto r = si::parse_message(std::string("/w\0\0a\0b c\0", 10));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->cwd, "/w");
  EXPECT_EQ(r->args, (std::vector<std::string>{"a", "b c", ""}));

  auto none = si::parse_message("no pair here");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->cwd, "");
  EXPECT_TRUE(none->args.empty());

  EXPECT_FALSE(si::parse_message(std::string("/w\0\0\xFF", 5)).has_value());
}

// A launch of this version adds the desktop's activation token as one last
// argument. An instance of an earlier version reads such a message as one
// with one argument more (and ignores the arguments), and a message of an
// earlier launch, which has none, still reads as before. Only a last
// argument of the expected form counts, and whatever was read encodes back
// to the bytes read.
TEST(SingleInstance, ActivationTokenArgument) {
  const std::string arg(si::TOKEN_ARGUMENT);
  const std::string longest(si::MAX_TOKEN_SIZE, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> args;
    std::optional<std::string> token;
  };
  // The bytes of a message from "/w" with these arguments.
  auto message = [](const std::vector<std::string>& args) {
    std::string bytes("/w\0\0", 4);
    for (std::size_t i = 0; i < args.size(); ++i) bytes += (i > 0 ? std::string(1, '\0') : "") + args[i];
    return bytes;
  };
  const Case cases[] = {
      {"an earlier launch's message", message({"/opt/Q", "--x"}), {"/opt/Q", "--x"}, std::nullopt},
      {"a token", message({"/opt/Q", arg + "sway/123-abc_TIME42"}), {"/opt/Q"}, "sway/123-abc_TIME42"},
      {"no token", message({"/opt/Q", arg}), {"/opt/Q"}, ""},
      {"no arguments besides", message({arg + "t"}), {}, "t"},
      {"the longest token", message({arg + longest}), {}, longest},
      {"the launch's own argument of that form, then the token",
       message({arg + "mine", arg + "t"}),
       {arg + "mine"},
       "t"},
      {"not the last argument", message({arg + "t", "--x"}), {arg + "t", "--x"}, std::nullopt},
      {"a space", message({arg + "a b"}), {arg + "a b"}, std::nullopt},
      {"a control character", message({arg + "a\x1B]0;x\x07"}), {arg + "a\x1B]0;x\x07"}, std::nullopt},
      {"a line break", message({arg + "a\nb"}), {arg + "a\nb"}, std::nullopt},
      {"not ASCII", message({arg + "caf\xC3\xA9"}), {arg + "caf\xC3\xA9"}, std::nullopt},
      {"too long", message({arg + longest + "a"}), {arg + longest + "a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = si::parse_message(c.bytes);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->cwd, "/w") << c.name;
    EXPECT_EQ(r->args, c.args) << c.name;
    EXPECT_EQ(r->activation_token, c.token) << c.name;
    EXPECT_EQ(si::encode_message(r->cwd, r->args, r->activation_token), c.bytes) << c.name;
  }

  // What an earlier instance reads: the token is one argument more.
  EXPECT_EQ(si::encode_message("/w", {"/opt/Q", "--x"}, "tok"),
            si::encode_message("/w", {"/opt/Q", "--x", arg + "tok"}));
  EXPECT_EQ(si::encode_message("/w", {}, ""), si::encode_message("/w", {arg}));
}

// The second launch hands over the desktop's token with its arguments: the
// Wayland one before the X11 one, neither when it is not of a token's form.
TEST(SingleInstance, SecondLaunchHandsOverAndExitsZero) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string token;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"Wayland", {{"XDG_ACTIVATION_TOKEN", "wl-1"}}, "wl-1"},
      {"X11", {{"DESKTOP_STARTUP_ID", "x11-2_TIME5"}}, "x11-2_TIME5"},
      {"both", {{"XDG_ACTIVATION_TOKEN", "wl-1"}, {"DESKTOP_STARTUP_ID", "x11-2_TIME5"}}, "wl-1"},
      {"an empty Wayland one", {{"XDG_ACTIVATION_TOKEN", ""}, {"DESKTOP_STARTUP_ID", "x11-2"}}, "x11-2"},
      {"an invalid one", {{"XDG_ACTIVATION_TOKEN", "a\tb"}}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = (dir / "si.sock").string();
    RunningInstance running(path);
    auto env = c.env;
    env["QUILLET_SI_PATH"] = path;
    auto r = run_command({CLIENT, "one", "two"}, env, dir.path());
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "handed-over\n") << c.name;
    ASSERT_TRUE(quillet_test::wait_until([&] { return running.requests().size() == 1; })) << c.name;
    const auto req = running.requests()[0];
    EXPECT_EQ(req.cwd, dir.path().string()) << c.name;
    EXPECT_EQ(req.args, (std::vector<std::string>{CLIENT, "one", "two"})) << c.name;
    EXPECT_EQ(req.activation_token, c.token) << c.name;
  }
}

TEST(SingleInstance, UnreadableWorkingDirectoryStartsWithTheNulPair) {
  TempDir dir;
  const std::string path = (dir / "si.sock").string();
  RunningInstance running(path);
  auto r = run_command({CLIENT}, {{"QUILLET_SI_PATH", path}, {"QUILLET_SI_ORPHAN_CWD", (dir / "gone").string()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(quillet_test::wait_until([&] { return running.requests().size() == 1; }));
  EXPECT_EQ(running.requests()[0].cwd, "");
  EXPECT_EQ(running.requests()[0].args, (std::vector<std::string>{CLIENT}));
}

TEST(SingleInstance, StaleSocketFileIsRemovedAndTakenOver) {
  TempDir dir;
  const std::string path = (dir / "si.sock").string();
  {
    // A socket that was bound and never listened on: connections are refused.
    auto l = si::Listener::bind(path);
    ASSERT_TRUE(l.ok());
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(si::hand_over(path, "x"), si::Outcome::Listen);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(si::hand_over(path, "x"), si::Outcome::Listen) << "a missing socket is taken over too";
  auto again = si::Listener::bind(path);
  EXPECT_TRUE(again.ok()) << "the path is free for the new listener";
}

TEST(SingleInstance, OtherConnectionFailuresRunIndependently) {
  TempDir dir;
  quillet_test::write_file(dir / "file", "x");
  // A path below a regular file fails with "Not a directory".
  EXPECT_EQ(si::hand_over((dir / "file" / "si.sock").string(), "x"), si::Outcome::Independent);
  EXPECT_EQ(si::hand_over("/tmp/" + std::string(200, 'x'), "x"), si::Outcome::Independent);
}

TEST(SingleInstance, SocketOwnedByAnotherUserIsNeitherUsedNorDeleted) {
  TempDir dir;
  const std::string path = (dir / "si.sock").string();
  RunningInstance running(path);
  ASSERT_EQ(::lchown(path.c_str(), ::getuid() + 4242, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(si::hand_over(path, std::string("/\0\0x", 4)), si::Outcome::Independent);
  EXPECT_TRUE(std::filesystem::exists(path));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(running.requests().empty());
}

// Connects to the socket at `path`, writes `message` and waits until the
// listener has closed the connection; false when no connection was made.
bool send_until_closed(const std::string& path, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  quillet_lib::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  // The listener may drop the connection before the message is written.
  (void)::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  char byte;
  while (::recv(fd.get(), &byte, 1, 0) > 0) {
  }
  return true;
}

TEST(SingleInstance, ListenerIgnoresOtherUsersAndInvalidMessages) {
  TempDir dir;
  const std::string path = (dir / "si.sock").string();
  {
    // This process's connections count as another user's. The listener
    // closes such a connection without reading it, which may come before or
    // after the message is written, so the sender's outcome is not looked at.
    RunningInstance strict(path, ::getuid() + 4242);
    ASSERT_TRUE(send_until_closed(path, std::string("/a\0\0p", 5)));
    strict.stop();
    EXPECT_TRUE(strict.requests().empty());
  }
  si::remove_socket(path);
  RunningInstance running(path);
  EXPECT_EQ(si::hand_over(path, std::string("/a\0\0\xC3", 5)), si::Outcome::HandedOver);
  EXPECT_EQ(si::hand_over(path, std::string("/b\0\0p", 5)), si::Outcome::HandedOver);
  ASSERT_TRUE(quillet_test::wait_until([&] { return running.requests().size() == 1; }));
  EXPECT_EQ(running.requests()[0].cwd, "/b") << "the invalid message was skipped, the next one read";
}

// A process that is ending takes no more hand-overs, even before its socket
// file is gone: a later launch finds nobody listening and listens itself.
TEST(SingleInstance, StoppedListenerRefusesLaterLaunches) {
  TempDir dir;
  const std::string path = (dir / "si.sock").string();
  auto listener = si::Listener::bind(path);
  ASSERT_TRUE(listener.ok()) << listener.error();
  std::atomic<int> served{0};
  std::thread serving([&] { (*listener)->serve([&](const si::Request&) { ++served; }); });
  (*listener)->stop_listening();
  serving.join();
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(si::hand_over(path, std::string("/a\0\0p", 5)), si::Outcome::Listen);
  EXPECT_EQ(served.load(), 0);
}

// A restart while the old process is slow to end: the new process must become
// the listening instance instead of handing itself over to the old one.
TEST(SingleInstance, ARestartedProgramFindsNobodyListening) {
  TempDir dir;
  const std::string identifier = "com.quillet.restart-test-" + std::to_string(::getpid());
  const std::string path = si::socket_path(identifier);
  si::remove_socket(path);
  auto r = run_command({RESTART, "first", identifier, dir.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(quillet_test::wait_until([&] { return std::filesystem::exists(dir / "second-listening"); }))
      << "the new process did not become the listening instance";
  EXPECT_FALSE(std::filesystem::exists(dir / "handed-over")) << "the new process handed itself over to the old one";
  // The new process removes its socket file as it ends.
  EXPECT_TRUE(quillet_test::wait_until([&] { return !std::filesystem::exists(path); }));
  si::remove_socket(path);
}

TEST(SingleInstance, RemoveSocketAtExit) {
  TempDir dir;
  const std::string path = (dir / "si.sock").string();
  { RunningInstance running(path); }
  ASSERT_TRUE(std::filesystem::exists(path));
  si::remove_socket(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  si::remove_socket(path);  // a second removal is harmless
}

}  // namespace
