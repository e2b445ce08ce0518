// The HTTP client's request headers and its bound on a whole request, against
// loopback servers that answer late or never finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_server.hpp"
#include "support/http.hpp"

namespace {

namespace http = quillet_lib::http;
using namespace std::chrono_literals;
using quillet_lib::ErrorKind;
using quillet_test::Connection;
using quillet_test::header_lines;
using quillet_test::RawServer;
using Clock = std::chrono::steady_clock;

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
  EXPECT_EQ(header_lines(requests[0]),
            (std::vector<std::string>{"Accept: application/json", "Host: 127.0.0.1:" + std::to_string(server.port()),
                                      "User-Agent: probe/1.2"}));
}

// However the server spends the time, the request ends when its whole bound
// runs out, not when the head and body bounds together would allow.
struct LateCase {
  const char* name;
  RawServer::Handler behave;
  http::BodyLimit body_limit;
  bool fails_before_head;
  friend void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
};

class TotalBound : public ::testing::TestWithParam<LateCase> {};

TEST_P(TotalBound, EndsTheWholeRequest) {
  const LateCase& c = GetParam();
  RawServer server(c.behave);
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
    EXPECT_EQ(head.error().text, "error sending request for url (" + server.url("/slow") + ")");
    EXPECT_EQ(head.error().kind, ErrorKind::TimedOut);
  } else {
    ASSERT_TRUE(head.ok()) << head.error();
    auto body = client->read_all();
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().text, "error decoding response body");
    EXPECT_EQ(body.error().kind, ErrorKind::TimedOut);
  }
  EXPECT_LT(Clock::now() - start, 9s) << "ended by another bound than the whole request's";
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, TotalBound,
                         ::testing::Values(LateCase{"HeadNeverComes", [](Connection& c) { c.stall(); },
                                                    http::BodyLimit::Whole, true},
                                           LateCase{"HeadLateThenBodyStalls",
                                                    [](Connection& c) {
                                                      std::this_thread::sleep_for(1500ms);
                                                      c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
                                                      c.stall();
                                                    },
                                                    http::BodyLimit::Whole, false},
                                           LateCase{"BodyTricklesForever",
                                                    [](Connection& c) {
                                                      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
                                                      while (c.send("a")) std::this_thread::sleep_for(200ms);
                                                    },
                                                    http::BodyLimit::EachWait, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
