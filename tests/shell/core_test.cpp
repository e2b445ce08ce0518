// The shell's platform-neutral parts: command names, page addresses, carrying
// work to the main thread, download destinations and the path commands.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "shell/async_runtime.hpp"
#include "shell/call_pipeline.hpp"
#include "shell/fake/fake_shell.hpp"
#include "shell/main_thread.hpp"
#include "shell/restart.hpp"
#include "shell/user_folders.hpp"
#include "support/stop.hpp"
#include "support/test_util.hpp"

namespace quillet_lib::shell {
namespace {

// The "plugin:" prefix must match exactly, capitals included. The group runs up to the first "|",
// the command up to the next one, and the rest is dropped. Text without the prefix is a bare
// command with an empty group.
TEST(SplitCommand, TakesGroupAndBareCommandApart) {
  struct Case {
    const char* full;
    const char* group;
    const char* command;
  };
  const Case cases[] = {
      {"launcher_status", "", "launcher_status"},
      {"plugin:event|listen", "event", "listen"},
      {"plugin:window|start_dragging|extra", "window", "start_dragging"},
      {"plugin:window", "window", ""},
      {"Plugin:event|listen", "", "Plugin:event|listen"},
  };
  for (const auto& c : cases) {
    const CommandName n = split_command(c.full);
    EXPECT_EQ(n.group, c.group) << c.full;
    EXPECT_EQ(n.command, c.command) << c.full;
  }
}

TEST(ResolvePageUrl, RelativeTextsNameTheApplicationsOwnPages) {
  EXPECT_EQ(resolve_page_url("index.html"), "velko://localhost/index.html");
  EXPECT_EQ(resolve_page_url("/index.html"), "velko://localhost/index.html");
  EXPECT_EQ(resolve_page_url("a/b:c"), "velko://localhost/a/b:c");
  EXPECT_EQ(resolve_page_url("http://127.0.0.1:47291/"), "http://127.0.0.1:47291/");
  EXPECT_EQ(resolve_page_url("velko://localhost/icon.png"), "velko://localhost/icon.png");
}

// A main thread of our own, to watch the queueing rules without any shell.
class TestLoop final : public MainThread {
 public:
  // thread_ is declared last, so mu_, cv_ and the queue already exist when run() starts on the new
  // thread.
  TestLoop() : thread_([this] { run(); }) {}
  // stop() must come before join(), or run() would wait on the condition forever.
  ~TestLoop() override {
    stop();
    thread_.join();
  }
  bool is_current() const override { return std::this_thread::get_id() == thread_.get_id(); }
  // Once stopped, post refuses with LOOP_GONE, so work can never queue behind a loop that will not
  // run it.
  Status post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    if (stopped_) return err(LOOP_GONE);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
    return {};
  }
  // hold() lets tasks queue without running them and without stopping the loop, so a test can see
  // whether a caller waited for its task.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }
  std::size_t queued() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // A stop wins even while held; otherwise tasks run only when not held and the queue is not
      // empty.
      cv_.wait(lock, [&] { return stopped_ || (!held_ && !tasks_.empty()); });
      if (stopped_) {
        // The unrun tasks are moved out under the lock and destroyed only after unlocking, so
        // nothing their destruction triggers runs while mu_ is held.
        auto dropped = std::move(tasks_);
        tasks_.clear();
        lock.unlock();
        return;  // `dropped` destroys the unrun tasks
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs unlocked, so it can call post or queued() on this loop without deadlocking
      // on mu_.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool held_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

TEST(MainThread, QueryOffTheMainThreadRunsThereAndWaitsForTheAnswer) {
  TestLoop loop;
  // The returned thread id proves the lambda ran on the loop's thread while the calling thread
  // blocked for the answer.
  auto r = query_on_main<std::thread::id>(loop, [] { return Result<std::thread::id>(std::this_thread::get_id()); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, loop.id());
}

TEST(MainThread, ChangeOffTheMainThreadIsQueuedNotAwaited) {
  TestLoop loop;
  loop.hold();
  std::atomic<bool> applied{false};
  // The change returns ok at once, and the error it later returns is never seen by the caller.
  Status s = change_on_main(loop, [&]() -> Status {
    applied = true;
    return err("ignored: a queued change reports nothing back");
  });
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE(applied.load());  // the loop is held: the caller did not wait
  loop.release();
  EXPECT_TRUE(quillet_test::wait_until([&] { return applied.load(); }));
}

TEST(MainThread, OnTheMainThreadBothRunAtOnce) {
  TestLoop loop;
  std::promise<std::pair<int, bool>> out;
  // Inside a task the caller is the main thread, so both run inline. Queueing the query and then
  // waiting for it would hang, because the loop runs one task at a time.
  ASSERT_TRUE(loop.post([&] {
                    auto q = query_on_main<int>(loop, [] { return Result<int>(7); });
                    bool changed = false;
                    (void)change_on_main(loop, [&]() -> Status {
                      changed = true;
                      return {};
                    });
                    out.set_value({q.ok() ? *q : -1, changed});
                  })
                  .ok());
  auto [value, changed] = out.get_future().get();
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(changed);
}

TEST(MainThread, AQueryQueuedWhenTheLoopEndsFailsInsteadOfHanging) {
  TestLoop loop;
  loop.hold();
  std::thread asker;
  // Starts as an error, so the check below fails unless the query itself returns.
  Result<int> answer = err("not yet");
  std::atomic<bool> done{false};
  asker = std::thread([&] {
    answer = query_on_main<int>(loop, [] { return Result<int>(1); });
    done = true;
  });
  // The query waits in the held loop's queue when the loop ends.
  const bool queued = quillet_test::wait_until([&] { return loop.queued() == 1; });
  // Stopping drops the held query; join() would hang if the asker were not released with
  // LOOP_GONE.
  loop.stop();
  asker.join();
  ASSERT_TRUE(queued);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, LOOP_GONE);
  // After the stop, post refuses, so a new query fails at once instead of waiting.
  EXPECT_FALSE(query_on_main<int>(loop, [] { return Result<int>(1); }).ok());
}

// The name is split at its first dot, so "data.tar.gz" becomes "data (1).tar.gz" and ".env" with
// an empty stem becomes " (1).env". Numbers count up from 1 until a name is free.
TEST(DownloadDestination, FirstFreeNameSplitsAtTheFirstDot) {
  quillet_test::TempDir dir;
  struct Case {
    std::vector<std::string> existing;
    const char* suggested;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"data.tar.gz"}, "data.tar.gz", "data (1).tar.gz"},
      {{"README"}, "README", "README (1)"},
      {{".env"}, ".env", " (1).env"},
      // A "/" is replaced, never followed: nothing leads out of the folder.
      {{}, "../../etc/passwd", ".._.._etc_passwd"},
      {{}, "/etc/passwd", "_etc_passwd"},
      {{}, "..", "download"},
      {{}, ".", "download"},
      {{}, "", "download"},
  };
  // Each case gets a fresh folder, so files from one case cannot take names in another.
  for (const auto& c : cases) {
    quillet_test::TempDir d;
    for (const auto& e : c.existing) quillet_test::write_file(d / e, "x");
    EXPECT_EQ(download_destination(d.path(), c.suggested), d / c.expected) << c.suggested;
  }
}

// std::filesystem::exists follows links and reports false here, so the check must look at the link
// itself.
TEST(DownloadDestination, ADanglingLinkCountsAsTaken) {
  quillet_test::TempDir d;
  std::filesystem::create_symlink(d / "nowhere", d / "a.txt");
  EXPECT_EQ(download_destination(d.path(), "a.txt"), d / "a (1).txt");
}

// Without a folder, the name is joined to the process's current directory.
TEST(DownloadDestination, WithoutAFolderTheCurrentFolderIsUsed) {
  EXPECT_EQ(download_destination(std::nullopt, "zzz-not-here.bin"),
            std::filesystem::current_path() / "zzz-not-here.bin");
}

// With no user-dirs.dirs file, home/Downloads is used. When the file is present, its
// XDG_DOWNLOAD_DIR wins: $HOME is expanded, and an absolute path is taken as it is.
TEST(DownloadsDir, XdgUserDirsFirstThenHomeDownloads) {
  EXPECT_EQ(downloads_dir(), quillet_test::home() / "Downloads");
  const auto config = quillet_test::home() / ".config";
  std::filesystem::create_directories(config);
  quillet_test::write_file(config / "user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(downloads_dir(), quillet_test::home() / "Fetched");
  quillet_test::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(downloads_dir(), std::filesystem::path("/srv/dl"));
}

TEST(CurrentProgram, IsTheRunningExecutableWithItsArguments) {
  auto p = current_program();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->executable, std::filesystem::read_symlink("/proc/self/exe"));
  ASSERT_FALSE(p->args.empty());
  // The name of this test binary, shell_tests, is expected as argv[0].
  EXPECT_EQ(std::filesystem::path(p->args[0]).filename(), "shell_tests");
}

TEST(SpawnDetached, StartsTheProgramWithItsArgumentsAndFailsWithTheSystemsText) {
  quillet_test::TempDir dir;
  const auto marker = dir / "ran";
  // Under sh -c, "hello" becomes $0 and the marker path $1, so the child writes "hello\n" into the
  // marker; wait_until allows for the detached child running late.
  ASSERT_TRUE(spawn_detached({"/bin/sh", {"sh", "-c", "echo \"$0\" > \"$1\"", "hello", marker.string()}}).ok());
  ASSERT_TRUE(quillet_test::wait_until(
      [&] { return std::filesystem::exists(marker) && quillet_test::read_file(marker) == "hello\n"; }));
  Status missing = spawn_detached({dir / "no-such-program", {"x"}});
  ASSERT_FALSE(missing.ok());
  // The error text is the system's message followed by the errno value, 2 here for a missing file.
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(AsyncRuntime, SpawnRunsTheTaskOnAWorker) {
  AsyncRuntime rt;
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(rt.spawn([&] { ran.set_value(std::this_thread::get_id()); }).ok());
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  // running() is polled because the count can drop a little after the task body ends.
  EXPECT_TRUE(quillet_test::wait_until([&] { return rt.running() == 0; }));
}

// The threads of this process, as the kernel lists them.
std::size_t live_threads() {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Two workers can be ended only by a stop: a 24-hour pause, and a wait whose predicate is never
// true. stop_workers returns how many it left running, 0 here.
TEST(AsyncRuntime, StoppingWakesWaitingWorkersAndJoinsThemBeforeItReturns) {
  const std::size_t before = live_threads();
  AsyncRuntime rt;
  std::atomic<int> woken{0};
  // A day-long sleeper, as the self-update schedule is between checks.
  ASSERT_TRUE(rt.spawn([&] {
                  // pause_unless_stopped returns false when a stop cuts the wait short, so only a
                  // stopped pause counts.
                  if (!pause_unless_stopped(std::chrono::hours(24))) ++woken;
                }).ok());
  // A worker blocked on nothing but its thread's stop request.
  ASSERT_TRUE(rt.spawn([&] {
                  std::mutex mu;
                  std::condition_variable_any cv;
                  std::unique_lock lock(mu);
                  cv.wait(lock, thread_stop_token(), [] { return false; });
                  ++woken;
                }).ok());
  EXPECT_EQ(rt.running(), 2u);

  EXPECT_EQ(rt.stop_workers(), 0u);
  EXPECT_EQ(woken.load(), 2) << "both ended before the stop returned";
  EXPECT_EQ(rt.running(), 0u);
  // An unchanged thread count shows that both workers were joined, not just signalled.
  EXPECT_EQ(live_threads(), before) << "their threads are joined, none is left behind";

  // Nothing starts once the workers are stopped; a launcher thread asked for
  // now does not end the process either.
  auto late = rt.spawn([&] { ++woken; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text, "the runtime has stopped");
  rt.spawn_required([&] { ++woken; });
  EXPECT_EQ(rt.running(), 0u);
  EXPECT_EQ(woken.load(), 2);
}

TEST(AsyncRuntime, AWorkerThatIgnoresTheStopIsLoggedAndLeftAfterTheBound) {
  std::mutex log_mu;
  std::vector<std::string> warnings;
  logging::set_observer([&](logging::Level level, std::string_view, std::string_view message) {
    std::lock_guard lock(log_mu);
    if (level == logging::Level::Warn) warnings.emplace_back(message);
  });
  AsyncRuntime rt;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The worker is captured by value because it outlives the stop call; copies keep its state valid
  // whatever happens to the test's own locals.
  auto done = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(rt.spawn([released, done] {
                  released.wait();
                  *done = true;
                }).ok());

  // The worker waits on a future, not on a stop token, so it ignores the stop. After the 50 ms
  // bound, stop_workers returns 1 and logs one warning with that count.
  EXPECT_EQ(rt.stop_workers(std::chrono::milliseconds(50)), 1u);
  EXPECT_FALSE(done->load()) << "the stop did not wait for the worker to end";
  EXPECT_EQ(rt.running(), 1u);
  {
    std::lock_guard lock(log_mu);
    EXPECT_EQ(warnings, std::vector<std::string>{"1 worker thread(s) still running at exit; leaving them"});
  }
  // The observer is cleared before warnings and log_mu go out of scope, so later log records
  // cannot reach destroyed locals.
  logging::set_observer({});

  // Releasing the future lets the leftover worker finish, and running() then falls to 0.
  release.set_value();
  EXPECT_TRUE(quillet_test::wait_until([&] { return rt.running() == 0; }));
  EXPECT_TRUE(done->load());
}

TEST(AsyncRuntime, PauseUnlessStoppedTellsAFullWaitFromAStop) {
  std::stop_source source;
  // StopScope makes this token the current thread's stop token. The 1 ms pause runs to its end and
  // returns true; once a stop is requested, the hour-long pause returns false at once.
  const StopScope scope(source.get_token());
  EXPECT_TRUE(pause_unless_stopped(std::chrono::milliseconds(1)));
  source.request_stop();
  EXPECT_FALSE(pause_unless_stopped(std::chrono::hours(1)));
}

}  // namespace
}  // namespace quillet_lib::shell
