/*
 * Runs the updater end to end against servers on the loopback address. A FakeShell plays the
 * application with launcher 1.0.3 installed in a package folder, a ReleaseServer or RawServer
 * serves the release document and a signed archive, and check_and_install_with fetches, compares,
 * downloads, verifies and swaps in the release. Further tests cover run_check with its shared
 * state (CHECKING, and READY through ready_version) and the event it emits, the schedule's STARTED
 * flag, request headers, the time-out over each whole request, a quit during a check, and
 * restart_to_update. Errors are matched by prefixes naming the step, and the failure tests check
 * that the old package is still in place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "app_updater/app_updater.hpp"
#include "app_updater/release.hpp"
#include "app_updater/updater.hpp"
#include "context/app_context.hpp"
#include "context/build_config.hpp"
#include "raw_server.hpp"
#include "shell/async_runtime.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/tar_gz.hpp"
#include "support/test_util.hpp"
#include "updater_test_util.hpp"

using namespace quillet_lib;
using namespace quillet_lib::app_updater;
namespace fs = std::filesystem;
using quillet_lib::logging::Level;

namespace {

// ASSERT_* cannot be used in a function that returns a value, so a failed build is only recorded
// with EXPECT before value() is taken.
AppContext context() {
  auto ctx = run_inner(build_embedded_assets());
  EXPECT_TRUE(ctx.ok());
  return std::move(ctx).value();
}

// A running launcher 1.0.3 installed in a package folder, and the bundle
// server's release document and archive on a local port.
class Updater : public ::testing::Test {
 protected:
  // The fake shell's resource folder is the installed package; updater_settings takes the package
  // path from it, as SettingsComeFromTheApplication checks.
  void SetUp() override {
    package_ = updater_test::make_installed_package(apps_.path());
    shell::fake::FakeOptions options;
    options.resource_dir = package_;
    app_ = std::make_unique<shell::fake::FakeShell>(shell::Builder{}, context(), options);
    auto made = updater_settings(*app_);
    ASSERT_TRUE(made.ok()) << made.error();
    settings_ = std::move(*made);
    // Replaces the build's endpoint so checks ask server_ unless a test sets its own endpoints.
    settings_.endpoints = {server_.document_url()};
  }

  // Publishes `version` signed for this machine, with its archive.
  void publish(std::string_view version, std::optional<std::string> trusted_comment = std::nullopt) {
    // The document lists the signed archive under the first target key only, so choose_target
    // matches on its first try. A trusted_comment naming another version makes the install refuse
    // the signature.
    const auto archive = updater_test::release_archive("new");
    server_.set_archive(200, archive);
    server_.set_document(200, updater_test::document(version, {updater_test_key()}, server_.archive_url(),
                                                     updater_test::sign(archive, std::move(trusted_comment))));
  }
  static std::string updater_test_key() { return target_keys()[0]; }

  // The fixture's package holds launcher "old" and resources/old.txt; failed checks must leave
  // both.
  void expect_old_package() {
    EXPECT_EQ(quillet_test::read_file(package_ / "Quillet"), "old");
    EXPECT_TRUE(fs::exists(package_ / "resources/old.txt"));
  }

  // Members are destroyed in reverse order, so this folder outlives the shell and server that use
  // paths inside it.
  quillet_test::TempDir apps_;
  fs::path package_;
  updater_test::ReleaseServer server_;
  std::unique_ptr<shell::fake::FakeShell> app_;
  UpdaterSettings settings_;
};

// Without overrides, the settings come from the build config and the fake shell: running version
// 1.0.3, a 60 s timeout, the package folder and its launcher name.
TEST_F(Updater, SettingsComeFromTheApplication) {
  const auto made = updater_settings(*app_).value();
  EXPECT_EQ(made.endpoints, std::vector<std::string>{std::string(build_config::UPDATER_ENDPOINT)});
  EXPECT_EQ(made.public_key, build_config::UPDATER_PUBLIC_KEY);
  EXPECT_EQ(made.current_version.to_string(), "1.0.3");
  EXPECT_EQ(made.timeout, std::chrono::seconds(60));
  EXPECT_EQ(made.package, package_);
  EXPECT_EQ(made.executable, "Quillet");
  EXPECT_EQ(user_agent(made), "quillet-updater/1.0.3");
}

// The trusted comment names the same version the document announces, which the install accepts.
TEST_F(Updater, InstallsANewerSignedReleaseAndLogsEachStep) {
  publish("1.0.4", "timestamp:1\tversion:1.0.4");
  quillet_test::LogCapture log(quillet_lib::app_updater::TARGET);
  // The outcome holds the installed version, or nullopt when nothing newer is found.
  auto outcome = check_and_install_with(settings_);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, std::optional<std::string>("1.0.4"));
  EXPECT_EQ(quillet_test::read_file(package_ / "Quillet"), "new");
  EXPECT_FALSE(fs::exists(package_ / "resources/old.txt"));

  // Keeps each message's matching prefix in log order, so the vector shows the order of the steps;
  // a missing, repeated or reordered step changes it.
  std::vector<std::string> steps;
  for (const auto& m : log.messages()) {
    for (const char* prefix : {"checking for updates ", "update response: ", "parsed release response ",
                               "Searching for updater target", "launcher update v", "the update download URL"}) {
      if (m.starts_with(prefix)) steps.push_back(prefix);
    }
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"checking for updates ", "update response: ", "parsed release response ",
                                      "Searching for updater target", "launcher update v", "the update download URL"}));
  EXPECT_TRUE(log.has("launcher update v1.0.4 available (running v1.0.3); downloading"));
  // The local server speaks plain HTTP: one warning, then the download goes on.
  EXPECT_TRUE(log.has("the update download URL " + server_.archive_url() + " does not use the `https` protocol"));
}

// A document that is not newer stops the check before a target is chosen. The rc of the running
// version ranks below it, and {"version":"0.9.0"} has no url or platforms yet yields no error.
TEST_F(Updater, NothingNewerMeansNoUpdate) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {204, ""},
      {200, R"({"version":"1.0.3","platforms":{}})"},
      {200, R"({"version":"1.0.3-rc.9","url":"https://h/a","signature":"s"})"},
      {200, R"({"version":"0.9.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.set_document(c.status, c.body);
    auto outcome = check_and_install_with(settings_);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, std::nullopt);
  }
  expect_old_package();
}

// The "v" prefix is dropped, so v1.0.4 is reported as 1.0.4. 1.0.3+build.7 counts as newer than
// 1.0.3 because build metadata breaks the tie.
TEST_F(Updater, VersionFormsThatCountAsNewer) {
  for (const char* version : {"v1.0.4", "1.0.3+build.7"}) {
    SCOPED_TRACE(version);
    updater_test::make_installed_package(apps_.path());
    const auto archive = updater_test::release_archive("new");
    server_.set_archive(200, archive);
    server_.set_document(
        200, updater_test::document(version, {updater_test_key()}, server_.archive_url(), updater_test::sign(archive)));
    auto outcome = check_and_install_with(settings_);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, std::optional<std::string>(std::string_view(version).starts_with("v") ? "1.0.4" : version));
    EXPECT_EQ(quillet_test::read_file(package_ / "Quillet"), "new");
    // Puts the launcher back to "old" so the next case has something to replace.
    quillet_test::write_file(package_ / "Quillet", "old");
  }
}

// Each error starts with "update check: " and then the detail of the step that failed.
TEST_F(Updater, CheckFailuresNameTheirStep) {
  const std::string archive = updater_test::release_archive("new");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"server error", 500, "oops", "update check: Could not fetch a valid release JSON from the remote"},
      {"not json", 200, "<html>", "update check: the release document is not JSON: "},
      {"bad date", 200, R"({"version":"1.0.4","pub_date":"yesterday","url":"https://h/a","signature":"s"})",
       "update check: invalid value for `pub_date`: "},
      {"no signature", 200, R"({"version":"1.0.4","url":"https://h/a"})",
       "update check: the `signature` field was not set on the updater response"},
      {"other target", 200,
       R"({"version":"1.0.4","platforms":{"darwin-aarch64":{"url":"https://h/a","signature":"s"}}})",
       "update check: None of the fallback platforms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillet_test::LogCapture log(quillet_lib::app_updater::TARGET);
    server_.set_document(c.status, c.body);
    auto outcome = check_and_install_with(settings_);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().text.starts_with(c.error)) << outcome.error();
    // A 500 also logs that the endpoint gave no successful status.
    if (c.status == 500) {
      EXPECT_TRUE(log.has("update endpoint did not respond with a successful status code"));
    }
    // A bad pub_date is logged at Error level as a failed deserialization, besides being returned.
    if (c.name == "bad date") {
      bool logged = false;
      for (const auto& r : log.records()) {
        logged |= r.level == Level::Error && r.message.starts_with("failed to deserialize update response: ");
      }
      EXPECT_TRUE(logged);
    }
  }
  expect_old_package();
}

// The test counts on nothing listening on port 1 of the loopback address, so the connection fails
// and the client's own error comes back after "update check: ".
TEST_F(Updater, UnreachableEndpointFailsWithTheClientError) {
  settings_.endpoints = {"http://127.0.0.1:1/updater/latest.json"};
  quillet_test::LogCapture log(quillet_lib::app_updater::TARGET);
  auto outcome = check_and_install_with(settings_);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().text.starts_with("update check: error sending request for url")) << outcome.error();
  bool logged = false;
  for (const auto& r : log.records()) {
    logged |= r.level == Level::Error && r.message.starts_with("failed to check for");
  }
  EXPECT_TRUE(logged);
}

TEST_F(Updater, InstallFailuresLeaveThePackageAlone) {
  const std::string archive = updater_test::release_archive("new");
  // Signed like any release, but its package folder has no launcher.
  const std::string no_launcher =
      quillet_test::make_tar_gz({{quillet_test::TarEntry::Dir, "Quillet-1.0.4/", "", 0755},
                                 {quillet_test::TarEntry::File, "Quillet-1.0.4/README", "new", 0644}});
  // A key pair other than the trusted one, used to sign with the wrong secret.
  const auto [other_secret, other_public] = updater_test::other_key();
  struct Case {
    std::string name;
    int archive_status;
    std::string signature;
    std::string error;
    // Archive bytes the server sends when this is not empty. The last case serves no_launcher
    // under its own signature, so verification passes and the install gets as far as checking for
    // the launcher.
    std::string served = {};  // default: the release archive
  } cases[] = {
      {"download status", 404, updater_test::sign(archive),
       "install v1.0.4: `Download request failed with status: 404 Not Found`"},
      {"signed for another version", 200, updater_test::sign(archive, "timestamp:1\tversion:1.0.9"),
       "install v1.0.4: The update was signed for version 1.0.9 but the update endpoint announced version 1.0.4."},
      {"another key", 200, updater_test::sign(archive, std::nullopt, false, other_secret),
       "install v1.0.4: the signature was made with key"},
      {"signature of other bytes", 200, updater_test::sign("other bytes"),
       "install v1.0.4: signature verification failed"},
      {"no launcher in the release", 200, updater_test::sign(no_launcher),
       "install v1.0.4: the update holds no launcher executable `Quillet`", no_launcher},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_archive(c.archive_status, c.served.empty() ? archive : c.served);
    server_.set_document(200,
                         updater_test::document("1.0.4", {updater_test_key()}, server_.archive_url(), c.signature));
    auto outcome = check_and_install_with(settings_);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().text.starts_with(c.error)) << outcome.error();
    expect_old_package();
  }
}

// What the bundle server sees: each request says what it accepts and who asks.
TEST_F(Updater, RequestsNameTheirContentAndTheUpdater) {
  const std::string archive = updater_test::release_archive("new");
  std::string document;
  // Answers the document path with the document and any other path with the archive, recording
  // each raw request.
  quillet_test::RawServer recorder([&](quillet_test::Connection& c) {
    if (c.target() == "/updater/latest.json") {
      c.respond(200, "OK", document, "Content-Type: application/json\r\n");
    } else {
      c.respond(200, "OK", archive, "Content-Type: application/gzip\r\n");
    }
  });
  // The document needs the recorder's URL, so it is built after the recorder; the handler captures
  // document by reference and so sees this value.
  document = updater_test::document("1.0.4", {updater_test_key()}, recorder.url("/Quillet.tar.gz"),
                                    updater_test::sign(archive));
  settings_.endpoints = {recorder.url("/updater/latest.json")};
  auto outcome = check_and_install_with(settings_);
  ASSERT_TRUE(outcome.ok()) << outcome.error();

  const auto requests = recorder.requests();
  // Exactly two requests: the document, then the archive.
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(recorder.port());
  const char* user_agent = "User-Agent: quillet-updater/1.0.3";
  EXPECT_TRUE(requests[0].starts_with("GET /updater/latest.json HTTP/1.1\r\n")) << requests[0];
  // The expected headers are Accept, Host and User-Agent: JSON for the document, octet-stream for
  // the archive, and the same Host and updater User-Agent on both.
  EXPECT_EQ(quillet_test::header_lines(requests[0]),
            (std::vector<std::string>{"Accept: application/json", host, user_agent}));
  EXPECT_TRUE(requests[1].starts_with("GET /Quillet.tar.gz HTTP/1.1\r\n")) << requests[1];
  EXPECT_EQ(quillet_test::header_lines(requests[1]),
            (std::vector<std::string>{"Accept: application/octet-stream", host, user_agent}));
}

// A server that sends the head late and then stalls the body, or sends no
// head at all: the request ends when its own time-out runs out, counted from
// its start, for the release document and for the archive alike, and the
// updater's caller can tell the time-out from other failures.
TEST_F(Updater, TheTimeOutBoundsEachWholeRequest) {
  const std::string archive = updater_test::release_archive("new");
  // With a 2 s budget, a head sent after 1.5 s leaves 0.5 s for the body, so the request ends near
  // the 2 s mark. The 3.3 s limit below leaves margin while still catching separate head and body
  // bounds.
  settings_.timeout = std::chrono::seconds(2);
  std::string document;
  std::string late_target;
  // Atomic because the server's handler reads it while the test loop writes it.
  std::atomic<bool> send_head = true;
  quillet_test::RawServer server([&](quillet_test::Connection& c) {
    // The late target either gets a head promising 100000 bytes followed by one byte of body and
    // then stalls, or stalls with no head at all.
    if (c.target() == late_target) {
      if (send_head) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{");
      }
      c.stall();
    } else if (c.target() == "/updater/latest.json") {
      c.respond(200, "OK", document);
    } else {
      c.respond(200, "OK", archive);
    }
  });
  document =
      updater_test::document("1.0.4", {updater_test_key()}, server.url("/Quillet.tar.gz"), updater_test::sign(archive));
  settings_.endpoints = {server.url("/updater/latest.json")};
  // The error text when no head arrives: the client reports sending the request as timed out.
  const auto unanswered = [&](const std::string& target) {
    return "error sending request for url (" + server.url(target) + "): operation timed out";
  };
  struct Case {
    std::string target;
    bool head;
    std::string error;
  } cases[] = {
      {"/updater/latest.json", true, "update check: error decoding response body: operation timed out"},
      {"/updater/latest.json", false, "update check: " + unanswered("/updater/latest.json")},
      {"/Quillet.tar.gz", true, "install v1.0.4: error decoding response body: operation timed out"},
      {"/Quillet.tar.gz", false, "install v1.0.4: " + unanswered("/Quillet.tar.gz")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.head ? " (head sent)" : " (no head)"));
    late_target = c.target;
    send_head = c.head;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = check_and_install_with(settings_);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, c.error);
    EXPECT_EQ(outcome.error().kind, ErrorKind::TimedOut);
    // Head and body bounds counted one after the other would allow 3.5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3300));
  }
  server.stop();
  expect_old_package();
}

// An install that was killed left its staging folders; the next check
// removes them, and only them.
TEST_F(Updater, ACheckRemovesTheLeftoversOfAnInstallCutShort) {
  // The leftover's name has the staging prefix. foreign shares the prefix but not a form the
  // remover treats as its own, so it stays.
  const fs::path leftover = apps_ / "quillet-updated-app-k1lLed";
  quillet_test::write_file(leftover / "Quillet", "half unpacked");
  const fs::path foreign = apps_ / "quillet-updated-app-notours";
  fs::create_directories(foreign);
  // A 204 means no update, yet the leftover is still removed, so the cleanup does not depend on an
  // update being found.
  server_.set_document(204, "");
  auto outcome = check_and_install_with(settings_);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(foreign));
  expect_old_package();
}

// run_check wraps the check: an installed version is kept as the ready version, logged, and
// announced once by the app-update-ready event carrying it. CHECKING is cleared when the check
// ends.
TEST_F(Updater, AnInstalledUpdateWaitsAndIsAnnouncedOnce) {
  publish("1.0.4");
  int checks = 0;
  auto check = [&] {
    ++checks;
    return check_and_install_with(settings_);
  };
  quillet_test::LogCapture log(quillet_lib::app_updater::TARGET);
  EXPECT_EQ(ready_version(), std::nullopt);
  run_check(*app_, check);
  EXPECT_EQ(ready_version(), std::optional<std::string>("1.0.4"));
  EXPECT_TRUE(log.has("launcher v1.0.4 installed; waiting for restart"));
  const auto emitted = app_->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "quillet://app-update-ready");
  EXPECT_EQ(json::to_compact(emitted[0].second), R"({"version":"1.0.4"})");
  EXPECT_FALSE(CHECKING.load());

  // Once a version waits, later checks do nothing.
  publish("1.0.5");
  // checks staying at 1 shows that the check function is not even called while a version waits.
  run_check(*app_, check);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(ready_version(), std::optional<std::string>("1.0.4"));
  EXPECT_EQ(app_->emitted().size(), 1u);
}

// No update and a failed check are both only logged: nothing is emitted and no version becomes
// ready.
TEST_F(Updater, OutcomesWithoutAnUpdateOnlyLog) {
  quillet_test::LogCapture log(quillet_lib::app_updater::TARGET);
  server_.set_document(204, "");
  run_check(*app_, [&] { return check_and_install_with(settings_); });
  server_.set_document(500, "");
  run_check(*app_, [&] { return check_and_install_with(settings_); });
  EXPECT_TRUE(log.has("launcher is up to date"));
  EXPECT_TRUE(log.has("launcher update failed: update check: Could not fetch a valid release JSON from the remote"));
  EXPECT_EQ(ready_version(), std::nullopt);
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_FALSE(CHECKING.load());
}

TEST_F(Updater, ASecondCheckWhileOneRunsReturnsAtOnce) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> checks{0};
  // Blocks on the shared future so the first check is still running when the second starts.
  auto slow = [&]() -> Result<std::optional<std::string>> {
    ++checks;
    released.wait();
    return std::optional<std::string>();
  };
  std::thread first([&] { run_check(*app_, slow); });
  // Waits until the first check has begun, so the second call meets it running.
  ASSERT_TRUE(quillet_test::wait_until([&] { return checks.load() == 1; }));
  run_check(*app_, slow);  // returns without waiting
  EXPECT_EQ(checks.load(), 1);
  release.set_value();
  first.join();
  // The flag is cleared once the first check returns.
  EXPECT_FALSE(CHECKING.load());
}

TEST_F(Updater, TheScheduleStartsOnce) {
  std::atomic<int> checks{0};
  // Each call asks for a check after 1 ms followed by an hour's wait; only the first call starts a
  // schedule.
  spawn_schedule_with(app_->async_runtime(), std::chrono::milliseconds(1), std::chrono::hours(1), [&] { ++checks; });
  spawn_schedule_with(app_->async_runtime(), std::chrono::milliseconds(1), std::chrono::hours(1), [&] { ++checks; });
  spawn_schedule(*app_);  // STARTED is set: no third thread
  EXPECT_TRUE(STARTED.load());
  ASSERT_TRUE(quillet_test::wait_until([&] { return checks.load() >= 1; }));
  // A further 200 ms shows that no check from a second schedule arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(checks.load(), 1);
  // The hour-long wait ends when the application ends: nothing is left.
  EXPECT_EQ(app_->async_runtime().stop_workers(), 0u);
  // checks stays at 1 after the stop, so ending the wait did not set off another check.
  EXPECT_EQ(checks.load(), 1);
}

// The schedule's check on a worker of the application, cut short by the quit
// while the release document or the archive is awaited: the check ends at
// once and quietly, as the quit is no failure of the endpoint, and goes on to
// no other endpoint.
TEST_F(Updater, AQuitEndsACheckQuietly) {
  const std::string archive = updater_test::release_archive("new");
  std::string document;
  std::string held;
  std::atomic<bool> asked = false;
  // The held target sets asked and stalls, so the check is waiting on it when the quit comes; the
  // second endpoint would answer 204.
  quillet_test::RawServer server([&](quillet_test::Connection& c) {
    if (c.target() == held) {
      asked = true;
      c.stall();
    } else if (c.target() == "/updater/latest.json") {
      c.respond(200, "OK", document);
    } else if (c.target() == "/second/latest.json") {
      c.respond(204, "No Content", "");
    } else {
      c.respond(200, "OK", archive);
    }
  });
  document =
      updater_test::document("1.0.4", {updater_test_key()}, server.url("/Quillet.tar.gz"), updater_test::sign(archive));
  // A second endpoint lets the test see whether the quit moves on to it; its requests are counted
  // after the loop.
  settings_.endpoints = {server.url("/updater/latest.json"), server.url("/second/latest.json")};
  for (const std::string target : {"/updater/latest.json", "/Quillet.tar.gz"}) {
    SCOPED_TRACE(target);
    held = target;
    asked = false;
    quillet_test::LogCapture log(quillet_lib::app_updater::TARGET);
    // A fresh runtime for each case; stop_workers on it is the quit.
    shell::AsyncRuntime runtime;
    ASSERT_TRUE(runtime.spawn([&] { run_check(*app_, [&] { return check_and_install_with(settings_); }); }).ok());
    ASSERT_TRUE(quillet_test::wait_until([&] { return asked.load(); }));

    log.clear();  // what the check logged before the quit is not in question
    EXPECT_EQ(runtime.stop_workers(), 0u);
    std::vector<std::string> failures;
    // A warning or error would mean the quit was reported as a failure; none may appear.
    for (const auto& r : log.records()) {
      if (r.level == Level::Warn || r.level == Level::Error) failures.push_back(r.message);
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_FALSE(CHECKING.load());
    EXPECT_EQ(ready_version(), std::nullopt);
  }
  server.stop();
  const auto requests = server.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.find("/second/") != std::string::npos; }),
            0)
      << "the quit went on to the next endpoint";
  expect_old_package();
}

// With no ready version, restart is refused with a message instead of restarting.
TEST_F(Updater, RestartNeedsAWaitingUpdate) {
  auto refused = restart_to_update(*app_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "No app update is waiting.");
}

TEST_F(Updater, RestartWithAWaitingUpdateRestartsTheProgram) {
  // Threadsafe death tests re-run the test binary for the child, which suits a process that
  // already has other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child marks 1.0.4 ready under READY's mutex, and the test expects the fake shell's restart
  // to print "fake shell: restart" and exit with 0. std::_Exit(3) is reached only if
  // restart_to_update returns.
  EXPECT_EXIT(
      {
        {
          std::lock_guard lock(READY.mutex);
          READY.version = "1.0.4";
        }
        (void)restart_to_update(*app_);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "fake shell: restart");
}

}  // namespace
