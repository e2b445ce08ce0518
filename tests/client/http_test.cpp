// The HTTP client's request headers and its bound on a whole request, against
// loopback servers that answer late or never finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "raw_server.hpp"
#include "support/http.hpp"
#include "support/silent_dns.hpp"
#include "support/stop.hpp"
#include "support/test_util.hpp"

namespace {

namespace http = quillet_lib::http;
using namespace std::chrono_literals;
using quillet_lib::ErrorKind;
using quillet_test::Connection;
using quillet_test::header_lines;
using quillet_test::RawServer;
using Clock = std::chrono::steady_clock;

// The caller's list supplies Accept and User-Agent; the expected set shows the client adds only
// Host, with no second Accept or User-Agent of its own.
TEST(HttpClient, CallersHeadersTakeThePlaceOfTheClientsOwn) {
  RawServer server([](Connection& c) { c.respond(200, "OK", "x"); });
  auto client = http::Client::create({.connect = std::nullopt,
                                      .head = 5s,
                                      .body = 5s,
                                      .headers = {"Accept: application/json", "User-Agent: probe/1.2"},
                                      .ca_roots_pem = {}});
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(client->send(server.url("/doc")).ok());
  auto body = client->read_all();
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "x");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /doc HTTP/1.1\r\n")) << requests[0];
  // header_lines sorts, so the expected vector is written in sorted order; Host carries the port
  // the any-free-port server got.
  EXPECT_EQ(header_lines(requests[0]),
            (std::vector<std::string>{"Accept: application/json", "Host: 127.0.0.1:" + std::to_string(server.port()),
                                      "User-Agent: probe/1.2"}));
}

// However the server spends the time, the request ends when its whole bound
// runs out, not when the head and body bounds together would allow.
struct LateCase {
  // Printed by PrintTo in failure messages and used by the instantiation's name generator as the
  // test name.
  const char* name;
  // Run by the server for the one connection; it decides how the server spends the time.
  RawServer::Handler behave;
  // Passed to the client; the trickle case uses EachWait, where each wait is short, so only the
  // total bound can end it.
  http::BodyLimit body_limit;
  // True when the total runs out before a head arrives, so the failure comes from send rather than
  // read_all.
  bool fails_before_head;
  friend void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
};

class TotalBound : public ::testing::TestWithParam<LateCase> {};

TEST_P(TotalBound, EndsTheWholeRequest) {
  const LateCase& c = GetParam();
  RawServer server(c.behave);
  // 2 s is below either 10 s bound, so an end within the 9 s checked below can only come from the
  // total.
  constexpr auto total = 2s;
  // Each bound alone is far longer than the whole: only the whole can end it.
  auto client = http::Client::create({.connect = std::nullopt,
                                      .head = 10s,
                                      .body = 10s,
                                      .body_limit = c.body_limit,
                                      .total = total,
                                      .ca_roots_pem = {}});
  ASSERT_TRUE(client.ok()) << client.error();
  const auto start = Clock::now();
  auto head = client->send(server.url("/slow"));
  if (c.fails_before_head) {
    ASSERT_FALSE(head.ok());
    // A failure while waiting for the head names the URL in its text, yet its kind still says it
    // timed out.
    EXPECT_EQ(head.error().text, "error sending request for url (" + server.url("/slow") + ")");
    EXPECT_EQ(head.error().kind, ErrorKind::TimedOut);
  } else {
    ASSERT_TRUE(head.ok()) << head.error();
    auto body = client->read_all();
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().text, "error decoding response body");
    EXPECT_EQ(body.error().kind, ErrorKind::TimedOut);
  }
  // 9 s lies between the 2 s total and the 10 s per-phase bounds, so passing shows the
  // whole-request bound fired.
  EXPECT_LT(Clock::now() - start, 9s) << "ended by another bound than the whole request's";
  // Wakes the stalled handler so its thread can be joined before the next case.
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, TotalBound,
                         ::testing::Values(LateCase{"HeadNeverComes", [](Connection& c) { c.stall(); },
                                                    http::BodyLimit::Whole, true},
                                           LateCase{"HeadLateThenBodyStalls",
                                                    [](Connection& c) {
                                                      // Spends 1.5 s of the 2 s total before the head,
                                                      // then sends 2 of 10 promised body bytes and stalls,
                                                      // so the remaining 0.5 s ends the body wait.
                                                      std::this_thread::sleep_for(1500ms);
                                                      c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
                                                      c.stall();
                                                    },
                                                    http::BodyLimit::Whole, false},
                                           LateCase{"BodyTricklesForever",
                                                    [](Connection& c) {
                                                      // At one byte every 200 ms, 1000 bytes would take
                                                      // about 200 s; the loop ends only when send fails
                                                      // because the client has gone.
                                                      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
                                                      while (c.send("a")) std::this_thread::sleep_for(200ms);
                                                    },
                                                    http::BodyLimit::EachWait, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request made on a thread that is asked to stop ends at once, in whichever
// wait it is: for the head, or for more of the body.
TEST(HttpClient, AStopRequestEndsTheRequestAtOnce) {
  // First pass stalls before any head; second sends a head and 2 of 10 body bytes, then stalls, so
  // the stop lands in the body wait.
  for (const bool head_arrives : {false, true}) {
    SCOPED_TRACE(head_arrives ? "body stalls" : "head never comes");
    std::atomic<bool> stalling{false};
    RawServer server([&](Connection& c) {
      if (head_arrives) c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
      // Set just before blocking, so the main thread knows the request is waiting when no head is
      // sent.
      stalling = true;
      c.stall();
    });
    std::stop_source stop;
    std::atomic<bool> got_head{false};
    std::optional<quillet_lib::Error> failure;
    Clock::time_point ended;
    std::thread requester([&] {
      // The scope ties the stop token to this thread; the test expects requests made here to end
      // when it is stopped.
      const quillet_lib::StopScope scope(stop.get_token());
      auto client = http::Client::create({.connect = std::nullopt, .head = 60s, .body = 60s, .ca_roots_pem = {}});
      ASSERT_TRUE(client.ok()) << client.error();
      auto head = client->send(server.url("/slow"));
      if (!head) {
        failure = head.error();
      } else {
        got_head = true;
        auto body = client->read_all();
        if (!body) failure = body.error();
      }
      ended = Clock::now();
    });
    // Waits until the request is inside the wait under test before asking it to stop.
    EXPECT_TRUE(quillet_test::wait_until([&] { return head_arrives ? got_head.load() : stalling.load(); }));
    const auto asked = Clock::now();
    stop.request_stop();
    requester.join();
    // 5 s is far below the 60 s head and body bounds, so only the stop could have ended it this
    // soon.
    EXPECT_LT(ended - asked, 5s) << "the request waited on";
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, head_arrives ? "error decoding response body"
                                          : "error sending request for url (" + server.url("/slow") + ")");
    // A stop is reported as Other, unlike the TimedOut of a bound running out, though the text
    // matches a timeout in the same phase.
    EXPECT_EQ(failure->kind, ErrorKind::Other);
    server.stop();
  }
}

// A request that ends while the host's name is being looked up, and the name
// server never answers: the request ends when it is asked to stop or when its
// bound runs out, and the thread that made it is free at once, without waiting
// for the lookup to give up (about 10 s).
TEST(HttpClient, ARequestEndedDuringANameLookupFreesItsThreadAtOnce) {
  // One pass ends by a stop with a 60 s head bound, the other by a 1 s head bound with no stop.
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "asked to stop" : "its bound runs out");
    constexpr auto head_bound = 1s;
    std::stop_source stop;
    // Hands the requester's SilentDns to the main thread, or nullptr when it could not be set up,
    // and makes the main thread wait until it exists.
    std::promise<const quillet_test::SilentDns*> entered;
    std::optional<quillet_lib::Error> failure;
    std::thread requester([&] {
      // Lives on the requester thread, so it stays in place through the lookup; the main thread
      // uses the pointer only before joining.
      const quillet_test::SilentDns dns;
      if (!dns.error().empty()) {
        ADD_FAILURE() << dns.error();
        entered.set_value(nullptr);
        return;
      }
      entered.set_value(&dns);
      const quillet_lib::StopScope scope(stop.get_token());
      auto client = http::Client::create(
          {.connect = std::nullopt, .head = stopped ? 60s : head_bound, .body = 60s, .ca_roots_pem = {}});
      ASSERT_TRUE(client.ok()) << client.error();
      auto head = client->send("http://bundles.quit.test/manifest.json");
      if (!head) failure = head.error();
    });
    const quillet_test::SilentDns* dns = entered.get_future().get();
    // Setup failed and the requester already returned; returning skips any remaining pass.
    if (dns == nullptr) {
      requester.join();
      return;
    }
    // The clock starts only once the lookup is known to be under way.
    EXPECT_EQ(dns->wait_for_query(), "bundles.quit.test") << "the lookup never reached the name server";
    const auto asked = Clock::now();
    if (stopped) stop.request_stop();
    requester.join();
    const auto took = Clock::now() - asked;
    // Allows 500 ms after a stop, or the 1 s bound plus 500 ms, both far short of the lookup's own
    // give-up.
    EXPECT_LT(took, stopped ? 500ms : head_bound + 500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms until the thread was free";
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "error sending request for url (http://bundles.quit.test/manifest.json)");
    // The text is the same in both passes; only the kind tells a stop (Other) from the bound
    // (TimedOut).
    EXPECT_EQ(failure->kind, stopped ? ErrorKind::Other : ErrorKind::TimedOut);
  }
}

// A thread that was asked to stop before it makes a request does not wait.
TEST(HttpClient, ARequestAfterAStopRequestFailsAtOnce) {
  RawServer server([](Connection& c) { c.stall(); });
  std::stop_source stop;
  // The stop is requested before the scope and the client exist, so the token is already stopped
  // when send begins.
  stop.request_stop();
  const quillet_lib::StopScope scope(stop.get_token());
  auto client = http::Client::create({.connect = std::nullopt, .head = 60s, .body = 60s, .ca_roots_pem = {}});
  ASSERT_TRUE(client.ok()) << client.error();
  const auto before = Clock::now();
  EXPECT_FALSE(client->send(server.url("/any")).ok());
  // 5 s is well below the 60 s head bound against a server that never answers.
  EXPECT_LT(Clock::now() - before, 5s);
  server.stop();
}

}  // namespace
