#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>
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

TEST(SingleInstance, SecondLaunchHandsOverAndExitsZero) {
  TempDir dir;
  const std::string path = (dir / "si.sock").string();
  RunningInstance running(path);
  auto r = run_command({CLIENT, "one", "two"}, {{"QUILLET_SI_PATH", path}}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "handed-over\n");
  ASSERT_TRUE(quillet_test::wait_until([&] { return running.requests().size() == 1; }));
  const auto req = running.requests()[0];
  EXPECT_EQ(req.cwd, dir.path().string());
  EXPECT_EQ(req.args, (std::vector<std::string>{CLIENT, "one", "two"}));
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
