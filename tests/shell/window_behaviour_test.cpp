// Windows and events on both shells, the fake and GTK: the registry of
// windows by label, their handles before and after the window is gone, the
// desktop's monitors, and events reaching listeners and pages. A difference
// between the shells fails here.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "backends.hpp"

namespace quillet_lib::shell {
namespace {

using namespace testing_backends;

// A query's answer, or `fallback` when it failed.
template <class T>
T got(const Result<T>& r, T fallback) {
  // Each caller picks a fallback that differs from the expected value. For example, is_resizable
  // is given true and expected false, so a failed query fails the expectation instead of passing
  // by chance.
  return r.ok() ? *r : fallback;
}

// resizable is set to false so that the registry test can see the setting carried into the window.
// visible is left unset, and the tests expect a new window to start hidden.
WindowConfig window(std::string label) {
  WindowConfig c;
  c.label = std::move(label);
  c.url = "index.html";
  c.title = "Quillet";
  c.inner_size = {640, 480};
  c.resizable = false;
  return c;
}

// A typed fixture that runs on each backend. Its builder registers a window-event handler that
// records, in order, the labels of windows reported as Destroyed.
template <class B>
class Windows : public OnBackend<B> {
 protected:
  Builder builder() override {
    Builder b;
    b.on_window_event([this](AppHandle&, Window& w, WindowEvent& e) {
      if (e.kind == WindowEventKind::Destroyed) destroyed.push_back(w.label());
    });
    return b;
  }
  AppHandle& app() { return this->backend.app(); }

  std::vector<std::string> destroyed;
};

// Each TYPED_TEST below runs once for every type in Backends, with test names taken from
// BackendName.
TYPED_TEST_SUITE(Windows, Backends, BackendName);

// Lookup by label is exact, so "Main" does not find "main". windows() lists windows in the order
// they were built.
TYPED_TEST(Windows, TheRegistryFindsWindowsByLabelAndRefusesASecondWithTheSameLabel) {
  auto main = this->app().build_window(window("main"));
  ASSERT_TRUE(main.ok()) << main.error();
  EXPECT_EQ((*main)->label(), "main");
  EXPECT_NE(this->app().get_window("main"), nullptr);
  EXPECT_EQ(this->app().get_window("Main"), nullptr);
  auto again = this->app().build_window(window("main"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "a window with label `main` already exists");
  ASSERT_TRUE(this->app().build_window(window("other")).ok());
  std::vector<std::string> labels;
  for (const auto& w : this->app().windows()) labels.push_back(w->label());
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "other"}));

  EXPECT_EQ(got((*main)->title(), std::string()), "Quillet");
  EXPECT_EQ(got((*main)->is_resizable(), true), false);
  EXPECT_EQ(got((*main)->is_decorated(), false), true);
  EXPECT_EQ(got((*main)->is_visible(), true), false);
}

// pump() runs after each change so the shell has processed it before visibility is queried.
// show_app is expected to leave "other" hidden, since it was never shown.
TYPED_TEST(Windows, ShowAndHideChangeVisibilityAndShowAppLeavesHiddenWindowsHidden) {
  auto main = this->app().build_window(window("main"));
  auto other = this->app().build_window(window("other"));
  ASSERT_TRUE(main.ok() && other.ok());
  ASSERT_TRUE((*main)->show().ok());
  this->backend.pump();
  EXPECT_EQ(got((*main)->is_visible(), false), true);
  ASSERT_TRUE(this->app().show_app().ok());
  this->backend.pump();
  EXPECT_EQ(got((*other)->is_visible(), true), false);
  ASSERT_TRUE((*main)->hide().ok());
  this->backend.pump();
  EXPECT_EQ(got((*main)->is_visible(), true), false);
}

TYPED_TEST(Windows, AClosedWindowLeavesTheRegistryAndItsHandleFails) {
  auto main = this->app().build_window(window("main"));
  ASSERT_TRUE(main.ok());
  ASSERT_TRUE(this->app().build_window(window("other")).ok());
  // The backend closes "other" as the desktop would. The pump then lets the Destroyed event reach
  // the handler registered in builder().
  this->backend.close("other");
  this->backend.pump();
  EXPECT_EQ(this->destroyed, (std::vector<std::string>{"other"}));
  EXPECT_EQ(this->app().get_window("other"), nullptr);
  auto gone = std::make_shared<std::string>("other");
  std::shared_ptr<Window> kept;
  for (const auto& w : this->app().windows()) {
    if (w->label() == "main") kept = w;
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->is_visible().ok());
  // A handle built before the close now fails every query and change.
  this->backend.on_main([&] {
    Result<bool> visible = err("");
    this->backend.core().on_window_destroyed("main");
    visible = (*main)->is_visible();
    ASSERT_FALSE(visible.ok());
    EXPECT_EQ(visible.error().text, "window not found");
    const Status shown = (*main)->show();
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error().text, "window not found");
  });
}

// Monitors are compared by position and size, because primary_monitor returns a value and not an
// element of the list.
TYPED_TEST(Windows, ThePrimaryMonitorIsOneOfTheMonitors) {
  auto monitors = this->app().available_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_FALSE(monitors->empty());
  auto primary = this->app().primary_monitor();
  ASSERT_TRUE(primary.ok()) << primary.error();
  ASSERT_TRUE(*primary);
  bool listed = false;
  for (const auto& m : *monitors) {
    listed = listed || (m.position == (*primary)->position && m.size == (*primary)->size);
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(this->app().cursor_position().ok());
}

// The listener records the event name with its compact payload and the thread it ran on. It takes
// the mutex because the worker's emit_to also calls it. The checks show two things. First, emit on
// the main thread delivers before it returns. Second, emit_to from the worker calls the listener
// on the worker itself, before the join.
TYPED_TEST(Windows, EmitReachesListenersOnTheCallingThreadBeforeItReturns) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> heard;
  this->app().listen("launcher://status", [&](std::string_view event, const json::Json& payload) {
    std::lock_guard lock(mu);
    heard.emplace_back(std::string(event) + " " + json::to_compact(payload), std::this_thread::get_id());
  });
  // main_id is filled inside on_main, so the check that the first event ran on the main thread
  // compares against the id seen there.
  std::thread::id main_id;
  this->backend.on_main([&] {
    main_id = std::this_thread::get_id();
    ASSERT_TRUE(this->app().emit("launcher://status", json::Json{{"seq", 1}}).ok());
    std::lock_guard lock(mu);
    EXPECT_EQ(heard.size(), 1u);  // inline on the main thread
  });
  std::thread worker([&] {
    EXPECT_TRUE(this->app().emit_to("main", "launcher://status", json::Json{{"seq", 2}}).ok());
  });
  const auto worker_id = worker.get_id();
  worker.join();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].first, "launcher://status {\"seq\":1}");
  EXPECT_EQ(heard[0].second, main_id);
  EXPECT_EQ(heard[1].first, "launcher://status {\"seq\":2}");
  EXPECT_EQ(heard[1].second, worker_id);
}

// One timer is armed for 150 ms on the main thread, and another for 10 ms from a second thread.
// Both must run on the main thread, the shorter one first.
TYPED_TEST(Windows, TimersRunOnTheMainThreadInTheOrderTheyFallDue) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  auto note = [&](const std::string& name) {
    return [&, name] {
      std::lock_guard lock(mu);
      ran.emplace_back(name, std::this_thread::get_id());
    };
  };
  using Clock = std::chrono::steady_clock;
  // The order is defined only when the second timer really falls due first;
  // on a busy machine the thread that arms it may start too late for that,
  // and such a round says nothing, so it is tried again.
  for (int round = 0; round < 20; ++round) {
    {
      std::lock_guard lock(mu);
      ran.clear();
    }
    std::thread::id main_id;
    Clock::time_point late_due;  // at the earliest
    this->backend.on_main([&] {
      main_id = std::this_thread::get_id();
      // late_due is taken before arming, so it is the earliest the late timer can fall due.
      late_due = Clock::now() + std::chrono::milliseconds(150);
      ASSERT_TRUE(this->app().run_on_main_thread_after(std::chrono::milliseconds(150), note("late")).ok());
    });
    // Armed from another thread, due first.
    Clock::time_point early_due;  // at the latest
    std::thread([&] {
      EXPECT_TRUE(this->app().run_on_main_thread_after(std::chrono::milliseconds(10), note("early")).ok());
      // early_due is taken after arming, so it is the latest the early timer can fall due. If
      // early_due ≥ late_due, the round cannot show the order.
      early_due = Clock::now() + std::chrono::milliseconds(10);
    }).join();
    // The pump in the loop lets due timers run, until both names are recorded.
    ASSERT_TRUE(quillet_test::wait_until([&] {
      this->backend.pump();
      std::lock_guard lock(mu);
      return ran.size() == 2;
    }));
    if (early_due >= late_due) continue;
    EXPECT_EQ(ran[0].first, "early");
    EXPECT_EQ(ran[1].first, "late");
    EXPECT_EQ(ran[0].second, main_id);
    EXPECT_EQ(ran[1].second, main_id);
    return;
  }
  FAIL() << "the second timer never fell due before the first";
}

// Pages get an event emitted on the main thread before emit returns, as the
// GTK shell hands it to the web view at once.
TEST(FakeEvents, AnEventEmittedOnTheMainThreadReachesThePageBeforeEmitReturns) {
  // An empty string from start() means the backend started.
  FakeBackend backend;
  ASSERT_TRUE(backend.start().empty());
  ASSERT_TRUE(backend.app().build_window(window("main")).ok());
  backend.on_main([&] {
    ShellCore& core = backend.core();
    NativeWindow* w = core.native_window("main");
    ASSERT_NE(w, nullptr);
    auto* fake = static_cast<fake::FakeShell*>(&backend.app());
    // The page token from the fake window's state ties the listener to the page loaded in "main".
    // The handler id 7 is checked when the event comes back.
    const std::string token = fake->window_state("main")->page_token;
    core.events().add_page_listener("launcher://status", "main", token, 7);
    ASSERT_TRUE(backend.app().emit("launcher://status", json::Json{{"seq", 1}}).ok());
    const auto state = fake->window_state("main");
    ASSERT_EQ(state->page_events.size(), 1u);
    EXPECT_EQ(state->page_events[0].handler, 7u);
  });
  backend.stop();
}

}  // namespace
}  // namespace quillet_lib::shell
