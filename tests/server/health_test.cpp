// One try of the health endpoint against a local server that answers as told.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "api_bridge/health.hpp"
#include "support/httplib_server.hpp"

namespace {

namespace api = quillet_lib::api_bridge;
using namespace std::chrono_literals;

// A record reads from an object whose data is an object with a string app and an optional
// bundleVersion, where missing and null both give no version. It also reads from a two-element
// array. Duplicate keys, wrong types, wrong array lengths, trailing text and empty input fail,
// while unknown keys and trailing whitespace do not.
TEST(ReadHealth, RecordRules) {
  struct Case {
    const char* body;
    bool ok;
    // Rows that list only body and ok keep these defaults; the defaults are checked only when ok
    // is true.
    const char* app = "";
    std::optional<std::string> version = std::nullopt;
  };
  const Case cases[] = {
      {R"({"data":{"app":"quillet","bundleVersion":"1.2.0"}})", true, "quillet", "1.2.0"},
      {R"({"data":{"app":"quillet"}})", true, "quillet"},
      {R"({"data":{"app":"quillet","bundleVersion":null}})", true, "quillet"},
      {R"([["quillet","1.2.0"]])", true, "quillet", "1.2.0"},
      {R"({"data":["quillet",null]})", true, "quillet"},
      {R"({"x":1,"data":{"extra":[1,{}],"app":"a","bundleVersion":"v"},"y":null} )", true, "a", "v"},
      {R"({"data":["quillet"]})", false},
      {R"({"data":["quillet","1","2"]})", false},
      {R"([])", false},
      {R"({"data":{"app":"quillet","app":"quillet"}})", false},
      {R"({"data":{"app":"q"},"data":{"app":"q"}})", false},
      {R"({"data":{"bundleVersion":"1"}})", false},
      {R"({"data":{"app":null}})", false},
      {R"({"data":{"app":1}})", false},
      {R"({})", false},
      {R"({"data":{"app":"quillet"}} x)", false},
      {"ok", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto health = api::read_health(c.body);
    // ASSERT stops the test before `health` is dereferenced below if a read fails that should have
    // succeeded.
    ASSERT_EQ(health.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(health->data.app, c.app) << c.body;
    EXPECT_EQ(health->data.bundle_version, c.version) << c.body;
  }
  // The failure names the record that did not read.
  EXPECT_NE(api::read_health("[]").error().text.find("struct HealthEnvelope"), std::string::npos);
  // The error text names the record that failed: "struct HealthEnvelope" for the outer shape and
  // "struct Health" for data.
  EXPECT_NE(api::read_health(R"({"data":[]})").error().text.find("struct Health"), std::string::npos);
}

// A local HTTP server on a free port whose /api/health answers what the
// test sets, optionally after a pause before the head or before the body.
class HealthServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds head_delay{0};
    std::chrono::milliseconds body_delay{0};
  };

  HealthServer() {
    // The answer is copied and the client's port recorded under the lock. The pauses come after
    // the lock is released, so answer() and connections() are never held up by a sleeping handler.
    server_.Get("/api/health", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lock(mutex_);
        a = answer_;
        // Each distinct client port stands for one TCP connection, since a reused connection keeps
        // its port. connections() is therefore the size of this set.
        ports_.insert(req.remote_port);
      }
      std::this_thread::sleep_for(a.head_delay);
      res.status = a.status;
      // Without a body delay the body goes out whole with the head. Otherwise the chunked provider
      // sleeps before it writes, so the head is sent first and only the body is late.
      if (a.body_delay.count() == 0) {
        res.set_content(a.body, "application/json");
        return;
      }
      // `a` is captured by value because the provider runs after the handler has returned.
      res.set_chunked_content_provider("application/json", [a](std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(a.body_delay);
        sink.write(a.body.data(), a.body.size());
        sink.done();
        return true;
      });
    });
    // port_ is set before the listening thread starts, so url() is valid as soon as the
    // constructor returns.
    port_ = quillet_test::bind_to_any_port(server_);
    thread_ = quillet_test::listen_in_background(server_);
  }
  ~HealthServer() {
    // stop() must come before join(); otherwise the listening thread never returns.
    server_.stop();
    thread_.join();
  }

  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/health"; }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Answer answer_;
  std::set<int> ports_;
};

const std::string GOOD = R"({"data":{"app":"quillet","bundleVersion":"1.2.0"}})";

// Healthy only for a 2xx status (201 and 299 pass, 300 fails) with app exactly "quillet" and
// bundleVersion exactly the version asked for. Case, a trailing blank, a shorter version and
// trailing text all fail, while a final newline passes.
TEST(HealthTry, HealthyOnlyForThisAppAndVersion) {
  HealthServer server;
  struct Case {
    int status;
    std::string body;
    bool healthy;
  };
  const Case cases[] = {
      {200, GOOD, true},
      {201, GOOD, true},
      {299, GOOD, true},
      {200, GOOD + "\n", true},
      {200, R"([["quillet","1.2.0"]])", true},
      {500, GOOD, false},
      {404, GOOD, false},
      {300, GOOD, false},
      {200, R"({"data":{"app":"Quillet","bundleVersion":"1.2.0"}})", false},
      {200, R"({"data":{"app":"quillet"}})", false},
      {200, R"({"data":{"app":"quillet","bundleVersion":null}})", false},
      {200, R"({"data":{"app":"quillet","bundleVersion":"1.2.0 "}})", false},
      {200, R"({"data":{"app":"quillet","bundleVersion":"1.2"}})", false},
      {200, GOOD + "x", false},
      {200, "", false},
      // Far larger than any health answer: not read whole.
      {200, std::string(2 * 1024 * 1024, ' ') + GOOD, false},
  };
  for (const auto& c : cases) {
    // One server serves every row; each try reads whatever answer was set last.
    server.answer({c.status, c.body});
    EXPECT_EQ(api::health_try(server.url(), "1.2.0"), c.healthy) << c.status << " " << c.body.substr(0, 80);
  }
  EXPECT_FALSE(api::health_try("http://127.0.0.1:1/api/health", "1.2.0")) << "nothing listens";
}

TEST(HealthTry, EachTryOnAFreshConnectionAndNoProxy) {
  HealthServer server;
  server.answer({200, GOOD});
  // A proxy that does not exist: a try that went through it would fail.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(var, "http://127.0.0.1:9", 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(api::health_try(server.url(), "1.2.0"));
  // Three distinct client ports mean no connection was reused. The server answered all three
  // directly even with every proxy variable set.
  EXPECT_EQ(server.connections(), 3u);
}

TEST(HealthTry, AnswerAndBodyEachHaveTheirOwnWait) {
  HealthServer server;
  // Neither the head nor the body comes in time.
  server.answer({200, GOOD, 3000ms, 0ms});
  EXPECT_FALSE(api::health_try(server.url(), "1.2.0")) << "stalled head";
  server.answer({200, GOOD, 0ms, 3000ms});
  EXPECT_FALSE(api::health_try(server.url(), "1.2.0")) << "stalled body";
  // Head and body each come well within their own wait, though the whole
  // answer takes longer than one wait.
  server.answer({200, GOOD, 450ms, 450ms});
  EXPECT_TRUE(api::health_try(server.url(), "1.2.0")) << "slow head, then slow body";
}

}  // namespace
