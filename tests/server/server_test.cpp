// The local server on port 47291 with real Node.js children. Every test here
// holds the ctest resource lock of the port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "api_bridge/api_bridge.hpp"
#include "api_bridge/port.hpp"
#include "context/launcher_config.hpp"
#include "server_test_util.hpp"
#include "support/app_dirs.hpp"
#include "support/stop.hpp"
#include "support/test_util.hpp"
#include "support/unique_fd.hpp"

namespace {

namespace api = quillet_lib::api_bridge;
namespace fs = std::filesystem;
using quillet_lib::bundle_manager::Bundle;
using quillet_lib::logging::Level;
using quillet_test::LogCapture;
using quillet_test::server_fixture;
using Clock = std::chrono::steady_clock;

const char* const NOT_FOUND = "bundled Node.js runtime not found; falling back to `node` on PATH";

fs::path data_dir() {
  auto dir = quillet_lib::app_data_dir(quillet_lib::IDENTIFIER);
  EXPECT_TRUE(dir);
  return *dir;
}
fs::path log_path() {
  return data_dir() / "logs/server.log";
}

Bundle fixture_bundle(std::string_view name, std::string version = "1.0.0") {
  return Bundle{std::move(version), server_fixture(name)};
}

// What the fixture server recorded about how it was started.
nlohmann::json started_report() {
  return nlohmann::json::parse(quillet_test::read_file(data_dir() / "started.json"));
}

std::optional<std::string> exit_record() {
  const fs::path file = data_dir() / "exited";
  if (!fs::exists(file)) return std::nullopt;
  return quillet_test::read_file(file);
}

pid_t server_pid() {
  std::lock_guard lock(api::SERVER.mutex);
  return api::SERVER.process ? api::SERVER.process->pid() : -1;
}

bool slot_empty() {
  std::lock_guard lock(api::SERVER.mutex);
  return !api::SERVER.process.has_value();
}

// True when no process with this id exists any more (ended and reaped).
bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class LocalServer : public ::testing::Test {
 protected:
  void TearDown() override { api::stop(); }
};

TEST_F(LocalServer, HealthyStartThenStopByEndOfInput) {
  LogCapture log(quillet_lib::api_bridge::TARGET);
  const Bundle bundle = fixture_bundle("healthy", "1.2.3");
  auto started = api::start(bundle);
  ASSERT_TRUE(started) << started.error();

  const auto info = log.messages(Level::Info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "starting Quillet server v1.2.3: node " + (bundle.path / "server.js").string() + " (log " +
                         log_path().string() + ")");
  EXPECT_EQ(info[1], "Quillet server listening on http://127.0.0.1:47291");
  EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{NOT_FOUND}) << "nothing held the port";
  EXPECT_TRUE(api::health_try("http://127.0.0.1:47291/api/health", "1.2.3"));

  const pid_t pid = server_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(started_report()["pid"], pid);
  api::stop();
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(gone(pid));
  // The wrapper ended it with exit code 0 when its input closed: no signal.
  EXPECT_EQ(exit_record(), "0");
  EXPECT_EQ(quillet_test::read_file(log_path()), "listening pid " + std::to_string(pid) + "\n");

  // Nothing runs now: a second stop has nothing to do.
  api::stop();
  EXPECT_TRUE(slot_empty());
}

TEST_F(LocalServer, ChildGetsCommandLineDirectoryEnvironmentAndStreams) {
  ::setenv("__CFBundleIdentifier", "com.quillet.tanager", 1);
  ::setenv("XPC_SERVICE_NAME", "application.com.quillet.tanager", 1);
  ::setenv("__CF_USER_TEXT_ENCODING", "0x0:0:0", 1);
  ::setenv("HOSTNAME", "workstation", 1);
  ::setenv("PORT", "8080", 1);
  ::setenv("QUILLET_TEST_INHERITED", "kept as it is", 1);
  const std::string launcher_path = std::getenv("PATH");

  const Bundle bundle = fixture_bundle("healthy", "2.0.0-beta.1");
  auto started = api::start(bundle);
  ASSERT_TRUE(started) << started.error();
  const auto report = started_report();

  EXPECT_EQ(api::WRAPPER_SCRIPT.size(), 138u);
  EXPECT_EQ(report["execArgv"], nlohmann::json::array({"--eval", std::string(api::WRAPPER_SCRIPT)}));
  ASSERT_EQ(report["argv"].size(), 2u);
  EXPECT_EQ(report["argv"][1], (bundle.path / "server.js").string());
  EXPECT_EQ(report["cwd"], bundle.path.string());

  const auto& env = report["env"];
  EXPECT_FALSE(env.contains("__CFBundleIdentifier"));
  EXPECT_FALSE(env.contains("XPC_SERVICE_NAME"));
  EXPECT_FALSE(env.contains("__CF_USER_TEXT_ENCODING"));
  EXPECT_EQ(env["PATH"], launcher_path) << "the bare `node` leaves PATH as it is";
  EXPECT_EQ(env["HOSTNAME"], "127.0.0.1");
  EXPECT_EQ(env["PORT"], "47291");
  EXPECT_EQ(env["NODE_ENV"], "production");
  EXPECT_EQ(env["QUILLET_HOME"], data_dir().string());
  EXPECT_EQ(env["QUILLET_BUNDLE_VERSION"], "2.0.0-beta.1");
  EXPECT_EQ(env["QUILLET_TEST_INHERITED"], "kept as it is");
  EXPECT_EQ(env["HOME"], quillet_test::home().string());

  // Standard input is a pipe whose other end only the launcher holds; both
  // output streams go to the one log file, and no other launcher file leaks.
  EXPECT_TRUE(report["stdinIsPipe"]);
  const auto& fds = report["fds"];
  const std::string stdin_pipe = fds["0"];
  EXPECT_EQ(fds["1"], log_path().string());
  EXPECT_EQ(fds["2"], log_path().string());
  for (const auto& [fd, target] : fds.items()) {
    if (fd != "0") {
      EXPECT_NE(target, stdin_pipe) << "fd " << fd;
    }
    if (fd != "1" && fd != "2") {
      EXPECT_NE(target, log_path().string()) << "fd " << fd;
    }
  }
}

TEST_F(LocalServer, NewStartStopsThePreviousServerAndTruncatesTheLog) {
  ASSERT_TRUE(api::start(fixture_bundle("healthy", "1.0.0")));
  const pid_t first = server_pid();
  auto second = api::start(fixture_bundle("healthy", "1.0.1"));
  ASSERT_TRUE(second) << second.error();
  const pid_t now = server_pid();
  EXPECT_NE(first, now);
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(quillet_test::read_file(log_path()), "listening pid " + std::to_string(now) + "\n");
}

TEST_F(LocalServer, ServerThatExitsDuringStartup) {
  struct Case {
    const char* fixture;
    std::string status;
    std::string tail;
  };
  const std::string full = "\n\n(full log: " + log_path().string() + ")";
  const Case cases[] = {
      {"exits_at_once", "exit status: 1", "line 1 on stdout\nline 2 on stderr\nline 3 on stdout" + full},
      {"killed", "signal: 9 (SIGKILL)", "about to be killed" + full},
      {"silent_exit", "exit status: 0", "(no server output; see " + log_path().string() + ")"},
  };
  for (const auto& c : cases) {
    LogCapture log(quillet_lib::api_bridge::TARGET);
    auto started = api::start(fixture_bundle(c.fixture));
    ASSERT_FALSE(started) << c.fixture;
    EXPECT_EQ(started.error().text, "Quillet server exited during startup (" + c.status + ").\n\n" + c.tail);
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(log.messages(Level::Info).size() == 1) << "no listening record";
  }
}

// The health wait runs to its deadline (a short one here; the product's is
// 30 s) and stops the server it started.
TEST_F(LocalServer, ServerAnsweringForAnotherVersionTimesOut) {
  const auto before = Clock::now();
  auto started = api::server_detail::start_within(fixture_bundle("other_version", "3.1.0"), std::chrono::seconds(2));
  const auto waited = Clock::now() - before;
  ASSERT_FALSE(started);
  const pid_t pid = started_report()["pid"];
  EXPECT_EQ(started.error().text, "Quillet server did not respond within 2s.\n\nlistening pid " + std::to_string(pid) +
                                      "\n\n(full log: " + log_path().string() + ")");
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(exit_record(), "0");
}

// The health wait also ends, with the deadline's text, as soon as the server
// is stopped from another thread (the user quits during the start) or the
// starting thread is asked to stop (the program is ending); no server is left.
TEST_F(LocalServer, HealthWaitEndsWhenTheStartIsCalledOff) {
  struct Case {
    const char* name;
    std::function<void(std::stop_source&)> call_off;
    std::string failure;  // how the start's error text begins
  };
  const Case cases[] = {
      {"server stopped by another thread", [](std::stop_source&) { api::stop(); },
       "Quillet server did not respond within 30s.\n\n"},
      // A program that is ending: the start says so rather than blame the server.
      {"starting thread asked to stop", [](std::stop_source& source) { source.request_stop(); }, api::START_CUT_SHORT},
  };
  for (const auto& c : cases) {
    std::stop_source source;
    std::optional<quillet_lib::Status> started;
    Clock::time_point ended;
    std::thread starter([&] {
      const quillet_lib::StopScope scope(source.get_token());
      started = api::start(fixture_bundle("other_version", "3.1.0"));
      ended = Clock::now();
    });
    // In the health wait: the server has answered (for another version).
    EXPECT_TRUE(quillet_test::wait_until([] { return fs::exists(data_dir() / "started.json"); })) << c.name;
    const pid_t pid = server_pid();
    const auto asked = Clock::now();
    c.call_off(source);
    starter.join();
    EXPECT_LT(ended - asked, std::chrono::seconds(2)) << c.name << ": the wait ran on";
    ASSERT_TRUE(started && !started->ok()) << c.name;
    EXPECT_EQ(started->error().text.rfind(c.failure, 0), 0u) << c.name << ": " << started->error();
    EXPECT_TRUE(slot_empty()) << c.name;
    EXPECT_TRUE(quillet_test::wait_until([pid] { return gone(pid); })) << c.name;
    fs::remove(data_dir() / "started.json");
  }
}

// On a thread that is asked to stop, the program is ending: a server that
// ignores the end of its input is killed at once, without its grace period.
TEST_F(LocalServer, StopOnAThreadAskedToStopKillsAtOnce) {
  ASSERT_TRUE(api::start(fixture_bundle("ignores_stdin")));
  const pid_t pid = server_pid();
  std::stop_source source;
  source.request_stop();
  const auto before = Clock::now();
  std::thread stopper([&] {
    const quillet_lib::StopScope scope(source.get_token());
    api::stop();
  });
  stopper.join();
  EXPECT_LT(Clock::now() - before, api::STOP_GRACE);
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(gone(pid));
}

TEST_F(LocalServer, StopKillsAServerThatIgnoresEndOfInput) {
  ASSERT_TRUE(api::start(fixture_bundle("ignores_stdin")));
  const pid_t pid = server_pid();
  const auto before = Clock::now();
  api::stop();
  EXPECT_GE(Clock::now() - before, api::STOP_GRACE);
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(exit_record()) << "it was killed, so it never ran its exit handler";
}

// A process holding the port, left behind by something else. It prints
// "holding" once it listens (its SIGTERM handling is in place before the port
// is opened); that line is waited for, however long a loaded machine takes to
// start it.
api::ChildProcess hold_port(api::SpawnOptions options) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  quillet_lib::UniqueFd reader(fds[0]);
  quillet_lib::UniqueFd writer(fds[1]);
  options.stdout_fd = writer.get();
  auto holder = api::spawn(options);
  writer.reset();
  EXPECT_TRUE(holder) << holder.error();
  std::string line;
  char c = 0;
  while (::read(reader.get(), &c, 1) == 1 && c != '\n') line += c;
  EXPECT_EQ(line, "holding");
  EXPECT_TRUE(api::port_accepts());
  return std::move(holder).value();
}

api::ChildProcess hold_port(bool ignore_term) {
  api::SpawnOptions options;
  options.program = "node";
  options.args = {server_fixture("holder.js").string(), ignore_term ? "ignore-term" : "plain"};
  return hold_port(std::move(options));
}

TEST_F(LocalServer, FreesThePortFromALeftoverProcess) {
  for (const bool ignore_term : {false, true}) {
    auto holder = hold_port(ignore_term);
    const std::string pids = "[" + std::to_string(holder.pid()) + "]";
    LogCapture log(quillet_lib::api_bridge::TARGET);
    auto started = api::start(fixture_bundle("healthy"));
    ASSERT_TRUE(started) << started.error();

    std::vector<std::string> expected = {"port 47291 is held by pid " + pids + "; stopping it (force: false)"};
    if (ignore_term) expected.push_back("port 47291 is held by pid " + pids + "; stopping it (force: true)");
    expected.push_back(NOT_FOUND);
    EXPECT_EQ(log.messages(Level::Warn), expected);
    const auto status = holder.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(api::exit_status_text(*status), ignore_term ? "signal: 9 (SIGKILL)" : "signal: 15 (SIGTERM)");
    api::stop();
  }
}

// A program that is ending starts nothing: neither the port's holder is
// signalled nor a server spawned, and the start says it was cut short.
TEST_F(LocalServer, AStartOnAThreadAskedToStopFreesNoPortAndSpawnsNothing) {
  auto holder = hold_port(false);
  std::stop_source source;
  source.request_stop();
  LogCapture log(quillet_lib::api_bridge::TARGET);
  std::optional<quillet_lib::Status> started;
  std::thread starter([&] {
    const quillet_lib::StopScope scope(source.get_token());
    started = api::start(fixture_bundle("healthy"));
  });
  starter.join();
  ASSERT_TRUE(started && !started->ok());
  EXPECT_EQ(started->error().text, api::START_CUT_SHORT);
  EXPECT_TRUE(log.records().empty()) << "no signal, no spawn";
  EXPECT_TRUE(slot_empty());
  EXPECT_FALSE(fs::exists(log_path())) << "no server log was begun";
  EXPECT_TRUE(api::port_accepts()) << "the holder was left alone";
  holder.kill();
  holder.wait();
}

TEST_F(LocalServer, WaitsForTheSocketOfAStoppedProcessToClose) {
  // Once the holder's main thread has ended, lsof lists nobody, but the port
  // takes connections for half a second more.
  api::SpawnOptions options;
  options.program = LEADERLESS_HOLDER;
  auto holder = hold_port(std::move(options));
  LogCapture log(quillet_lib::api_bridge::TARGET);
  auto started = api::start(fixture_bundle("healthy"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(
      log.messages(Level::Warn),
      (std::vector<std::string>{
          "port 47291 is held by pid [" + std::to_string(holder.pid()) + "]; stopping it (force: false)", NOT_FOUND}));
  const auto status = holder.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(api::exit_status_text(*status), "exit status: 0");
  api::stop();
}

TEST_F(LocalServer, ListenerThatLsofDoesNotReportIsNotSignalled) {
  // Our own listener: lsof lists it, but the launcher never counts itself.
  quillet_lib::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  const int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(api::SERVER_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  ASSERT_EQ(::listen(sock.get(), 4), 0);

  EXPECT_TRUE(api::port_listeners().empty());
  LogCapture log(quillet_lib::api_bridge::TARGET);
  auto started = api::start(fixture_bundle("healthy"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "Port 47291 is held by another process (pid []) that Quillet couldn't stop.");
  EXPECT_TRUE(log.records().empty()) << "no signal, no spawn";
  EXPECT_TRUE(slot_empty());
}

TEST_F(LocalServer, RuntimeThatCannotRunNamesTheDownloadsPage) {
  quillet_test::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  auto started = api::start(fixture_bundle("healthy"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text,
            "Couldn't run the bundled Node.js runtime (node): No such file or directory (os error 2). "
            "Reinstall Quillet from https://downloads.test.invalid/quillet.");
  EXPECT_TRUE(slot_empty());
}

TEST_F(LocalServer, LogFolderThatCannotBeCreated) {
  fs::create_directories(data_dir());
  quillet_test::write_file(data_dir() / "logs", "a file where the folder belongs");
  auto started = api::start(fixture_bundle("healthy"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "create logs dir: Not a directory (os error 20)");
}

TEST_F(LocalServer, SampleBundleServesItsPage) {
  const Bundle sample{"1.0.0", fs::path(QUILLET_SOURCE_DIR) / "sample-bundle"};
  auto started = api::start(sample);
  ASSERT_TRUE(started) << started.error();
  httplib::Client client("127.0.0.1", api::SERVER_PORT);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Quillet sample bundle"), std::string::npos);
  auto health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"data":{"app":"quillet","bundleVersion":"1.0.0"}})");
  for (const char* outside : {"/../server.js", "/%2e%2e/server.js", "/..%2fversion", "/%00"}) {
    auto res = client.Get(outside);
    ASSERT_TRUE(res) << outside;
    EXPECT_EQ(res->status, 404) << outside;
  }
}

}  // namespace
