// The launcher status: its JSON forms, seq counting, and the rule that the
// status lock is never held while an event leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording_app.hpp"
#include "startup/status.hpp"

namespace {

using quillet_lib::json::Json;
using quillet_lib::json::to_compact;
namespace startup = quillet_lib::startup;

// Whether the status lock is free right now, asked from another thread (a
// thread may not try a mutex it holds itself).
bool status_lock_free() {
  // The probe thread unlocks at once after a successful try, so the check never keeps the status
  // lock past the moment it is taken.
  bool free = false;
  std::thread probe([&] {
    free = startup::STATUS.mutex.try_lock();
    if (free) startup::STATUS.mutex.unlock();
  });
  probe.join();
  return free;
}

// Records each event with whether the status lock was free while it left.
struct App : quillet_test::RecordingApp {
  App() {
    // on_emit runs inside each emit, so lock_free[i] belongs to events[i], and the lock check
    // happens while the event is leaving.
    on_emit = [this] { lock_free.push_back(status_lock_free()); };
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(to_compact(e.payload));
    return out;
  }
  std::vector<bool> lock_free;
};

// Expects seq 0 and the checking phase, so it holds only when nothing has published in this
// process yet; the later tests count from 1 on the same assumption.
TEST(LauncherStatus, InitialStatusBeforeAnyPublish) {
  EXPECT_EQ(to_compact(startup::to_json(startup::launcher_status())),
            R"({"seq":0,"phase":"checking","message":"","progress":null,"detail":null})");
}

TEST(LauncherStatus, JsonForms) {
  struct Case {
    startup::LauncherStatus status;
    std::string json;
  };
  // NaN and infinity have no JSON number form; the cases show that to_json writes them as null,
  // the same as an absent progress.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {{7, startup::Phase::Downloading, "Downloading Quillet… 3 / 6 MB", 0.5, std::nullopt},
       R"({"seq":7,"phase":"downloading","message":"Downloading Quillet… 3 / 6 MB","progress":0.5,"detail":null})"},
      {{8, startup::Phase::Downloading, "x", 1.0, std::nullopt},
       R"({"seq":8,"phase":"downloading","message":"x","progress":1.0,"detail":null})"},
      {{9, startup::Phase::Downloading, "x", 0.0, std::nullopt},
       R"({"seq":9,"phase":"downloading","message":"x","progress":0.0,"detail":null})"},
      {{1, startup::Phase::Installing, "x", 0.1, std::nullopt},
       R"({"seq":1,"phase":"installing","message":"x","progress":0.1,"detail":null})"},
      {{2, startup::Phase::Starting, "Starting Quillet 1.2.0…", nan, std::nullopt},
       R"({"seq":2,"phase":"starting","message":"Starting Quillet 1.2.0…","progress":null,"detail":null})"},
      {{3, startup::Phase::Ready, "Opening Quillet…", inf, std::nullopt},
       R"({"seq":3,"phase":"ready","message":"Opening Quillet…","progress":null,"detail":null})"},
      {{18446744073709551615ull, startup::Phase::Error, "Quillet couldn't start", std::nullopt,
        "Quillet server exited during startup (exit status: 1).\n\n\"quoted\" \\ \x01"},
       R"({"seq":18446744073709551615,"phase":"error","message":"Quillet couldn't start","progress":null,)"
       R"("detail":"Quillet server exited during startup (exit status: 1).\n\n\"quoted\" \\ \u0001"})"},
      {{4, startup::Phase::Checking, "Checking for updates…", std::nullopt, std::nullopt},
       R"({"seq":4,"phase":"checking","message":"Checking for updates…","progress":null,"detail":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(startup::to_json(c.status)), c.json);
  }
}

// An update notice carries only the version, with its prerelease and build parts passed through
// unchanged.
TEST(LauncherStatus, UpdateReadyJson) {
  EXPECT_EQ(to_compact(startup::to_json(startup::UpdateReady{"1.4.0-beta+7"})), R"({"version":"1.4.0-beta+7"})");
}

TEST(LauncherStatus, PublishCountsAndEmitsAfterUnlock) {
  App app;
  // Each publish raises seq by one, giving 1, 2 and 3 here; an omitted progress or detail comes
  // out as null.
  startup::publish(app, startup::Phase::Starting, "Starting Quillet…");
  startup::publish(app, startup::Phase::Downloading, "Downloading Quillet… 1 / 2 MB", 0.5);
  startup::publish(app, startup::Phase::Error, "Quillet couldn't start", std::nullopt, "boom");

  ASSERT_EQ(app.events.size(), 3u);
  for (const auto& e : app.events) {
    EXPECT_EQ(e.name, "launcher://status");
  }
  // Expects one true entry per event: the status lock was released before every emit.
  EXPECT_EQ(app.lock_free, std::vector<bool>(3, true)) << "the status lock was held while emitting";
  EXPECT_EQ(app.payloads()[0],
            R"({"seq":1,"phase":"starting","message":"Starting Quillet…","progress":null,"detail":null})");
  EXPECT_EQ(
      app.payloads()[1],
      R"({"seq":2,"phase":"downloading","message":"Downloading Quillet… 1 / 2 MB","progress":0.5,"detail":null})");
  EXPECT_EQ(app.payloads()[2],
            R"({"seq":3,"phase":"error","message":"Quillet couldn't start","progress":null,"detail":"boom"})");

  // A retried boot goes on counting, and the old progress and detail go away.
  startup::publish(app, startup::Phase::Starting, "Starting Quillet…");
  // Progress and detail read as empty after the fourth publish, so omitted arguments replace the
  // old values rather than keep them.
  const auto now = startup::launcher_status();
  EXPECT_EQ(now.seq, 4u);
  EXPECT_EQ(now.phase, startup::Phase::Starting);
  EXPECT_FALSE(now.progress);
  EXPECT_FALSE(now.detail);
}

TEST(LauncherStatus, FailedEmitStillChangesTheStatus) {
  App app;
  // With fail set, the app's emit fails, yet the event is still recorded and the status change
  // stays: publish does not undo its update when the emit fails.
  app.fail = true;
  startup::publish(app, startup::Phase::Ready, "Opening Quillet…");
  EXPECT_EQ(app.events.size(), 1u);
  const auto now = startup::launcher_status();
  EXPECT_EQ(now.seq, 1u);
  EXPECT_EQ(now.phase, startup::Phase::Ready);
  EXPECT_EQ(now.message, "Opening Quillet…");
}

// Four threads each publish 50 times, 200 in all; seq must end at 200 with no value sent twice.
// seen has 201 slots so that index 200 is valid, and slot 0 stays unused.
TEST(LauncherStatus, ConcurrentPublishesGiveDistinctSeqs) {
  App apps[4];
  std::vector<std::thread> threads;
  for (auto& app : apps) {
    threads.emplace_back([&app] {
      for (int i = 0; i < 50; ++i) startup::publish(app, startup::Phase::Starting, "s");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(startup::launcher_status().seq, 200u);
  std::vector<bool> seen(201, false);
  for (const auto& app : apps) {
    for (const auto& e : app.events) {
      const auto seq = e.payload["seq"].get<std::size_t>();
      ASSERT_LE(seq, 200u);
      EXPECT_FALSE(seen[seq]) << "seq " << seq << " emitted twice";
      seen[seq] = true;
    }
  }
}

// The update notice goes out under its own event name and leaves seq untouched; the second call,
// with a failing emit, is still recorded.
TEST(LauncherStatus, NotifyUpdateReady) {
  App app;
  startup::notify_update_ready(app, "1.3.0");
  app.fail = true;
  startup::notify_update_ready(app, "1.3.0");
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0].name, "quillet://update-ready");
  EXPECT_EQ(app.payloads()[0], R"({"version":"1.3.0"})");
  EXPECT_EQ(startup::launcher_status().seq, 0u) << "an announcement is no status change";
}

}  // namespace
