// Bundle archive downloads against loopback servers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bundle_manager/client.hpp"
#include "raw_server.hpp"
#include "support/httplib_server.hpp"
#include "support/test_util.hpp"

namespace {

namespace bm = quillet_lib::bundle_manager;
namespace cd = quillet_lib::bundle_manager::client_detail;
using namespace std::chrono_literals;
using quillet_test::Connection;
using quillet_test::RawServer;

constexpr const char* INTERRUPTED = "bundle download interrupted: error decoding response body";

// Records every progress report.
struct Reports {
  std::vector<bm::Downloading> seen;
  bm::ProgressFn fn() {
    return [this](const bm::Progress& p) {
      ASSERT_TRUE(std::holds_alternative<bm::Downloading>(p));
      seen.push_back(std::get<bm::Downloading>(p));
    };
  }
};

// A short wait for body data. The head's bound stays generous unless a test
// is about it: a busy machine may be slow to answer, and that must not pass
// for the failure a test is about.
cd::Timing short_timing(std::chrono::milliseconds head = 10s) {
  cd::Timing t = cd::product_timing();
  t.download.connect = 5000ms;
  t.download.head = head;
  t.download.body = 400ms;
  return t;
}

std::string head_with_length(std::uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}
const std::string HEAD_WITHOUT_LENGTH = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

struct TotalCase {
  const char* name;
  std::optional<std::uint64_t> content_length;
  std::optional<std::uint64_t> hint;
  std::uint64_t body_size;
  std::optional<std::uint64_t> total;
};

void PrintTo(const TotalCase& c, std::ostream* os) {
  *os << c.name;
}

class DownloadTotal : public testing::TestWithParam<TotalCase> {};

TEST_P(DownloadTotal, FromContentLengthElseHint) {
  const TotalCase& c = GetParam();
  RawServer server([&](Connection& conn) {
    conn.send(c.content_length ? head_with_length(*c.content_length) : HEAD_WITHOUT_LENGTH);
    conn.stream_pattern(c.body_size);
  });
  Reports reports;
  auto r = cd::download_bytes_with(server.url("/bundle.zip"), c.hint, reports.fn(), cd::product_timing());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), c.body_size);
  ASSERT_GE(reports.seen.size(), 2u);
  EXPECT_EQ(reports.seen.front(), (bm::Downloading{0, c.total}));
  EXPECT_EQ(reports.seen.back(), (bm::Downloading{c.body_size, c.total}));
  for (const auto& d : reports.seen) EXPECT_EQ(d.total, c.total);
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadTotal,
                         testing::Values(TotalCase{"LengthWinsOverHint", 4000000, 5000000, 4000000, 4000000},
                                         TotalCase{"LengthWithoutHint", 4000000, std::nullopt, 4000000, 4000000},
                                         TotalCase{"HintWithoutLength", std::nullopt, 5000000, 4000000, 5000000},
                                         TotalCase{"NeitherLengthNorHint", std::nullopt, std::nullopt, 4000000,
                                                   std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadBytes, SmallBodyGivesExactlyTwoReports) {
  const std::string body = "PK\x03\x04 small archive";
  RawServer server([&](Connection& conn) { conn.send(head_with_length(body.size()) + body); });
  Reports reports;
  auto r = cd::download_bytes_with(server.url("/bundle.zip"), 99, reports.fn(), cd::product_timing());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, body);
  ASSERT_EQ(reports.seen.size(), 2u);
  EXPECT_EQ(reports.seen[0], (bm::Downloading{0, body.size()}));
  EXPECT_EQ(reports.seen[1], (bm::Downloading{body.size(), body.size()}));
}

TEST(DownloadBytes, EmptyBodyIsZeroBytes) {
  RawServer server([&](Connection& conn) { conn.send(head_with_length(0)); });
  Reports reports;
  auto r = cd::download_bytes_with(server.url("/bundle.zip"), std::nullopt, reports.fn(), cd::product_timing());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
  ASSERT_EQ(reports.seen.size(), 2u);
  EXPECT_EQ(reports.seen[0], (bm::Downloading{0, 0}));
  EXPECT_EQ(reports.seen[1], (bm::Downloading{0, 0}));
}

TEST(DownloadBytes, ReportsGrowWhileDataArrives) {
  RawServer server([&](Connection& conn) {
    conn.send(head_with_length(5000));
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(250ms);
      if (!conn.send(std::string(1000, 'z'))) return;
    }
  });
  Reports reports;
  auto r = cd::download_bytes_with(server.url("/bundle.zip"), std::nullopt, reports.fn(), cd::product_timing());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_GE(reports.seen.size(), 4u);
  EXPECT_EQ(reports.seen.front().downloaded, 0u);
  EXPECT_EQ(reports.seen.back().downloaded, 5000u);
  for (std::size_t i = 1; i < reports.seen.size(); ++i) {
    EXPECT_GE(reports.seen[i].downloaded, reports.seen[i - 1].downloaded);
  }
}

// A transfer that keeps delivering is never cut off, however long it takes in
// all; only a wait without data fails.
TEST(DownloadBytes, SlowSteadyBodyIsNotCutOff) {
  RawServer server([&](Connection& conn) {
    conn.send(head_with_length(24));
    for (int i = 0; i < 24; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!conn.send("x")) return;
    }
  });
  cd::Timing t = short_timing();
  t.download.body = 800ms;  // the whole body takes three times as long
  auto r = cd::download_bytes_with(server.url("/bundle.zip"), std::nullopt, nullptr, t);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, std::string(24, 'x'));
}

struct FailureCase {
  const char* name;
  std::function<void(Connection&)> behave;
  std::string error;                     // "{url}" stands for the request URL
  std::chrono::milliseconds head = 10s;  // the bound on the wait for the head
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class DownloadFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DownloadFailure, NamesTheFailure) {
  const FailureCase& c = GetParam();
  RawServer server(c.behave);
  const std::string url = server.url("/bundle.zip");
  Reports reports;
  auto r = cd::download_bytes_with(url, std::nullopt, reports.fn(), short_timing(c.head));
  ASSERT_FALSE(r.ok());
  std::string expected = c.error;
  if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
  EXPECT_EQ(r.error().text, expected);
  // The download that hashes the body on the way fails alike.
  auto hashed = cd::download_archive_with(url, std::nullopt, nullptr, short_timing(c.head));
  ASSERT_FALSE(hashed.ok());
  EXPECT_EQ(hashed.error().text, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailure,
    testing::Values(FailureCase{"StallBeforeHead", [](Connection& c) { c.stall(); },
                                "bundle download failed: error sending request for url ({url})", 400ms},
                    FailureCase{"ResetBeforeHead", [](Connection& c) { c.reset(); },
                                "bundle download failed: error sending request for url ({url})"},
                    FailureCase{"ServiceUnavailable",
                                [](Connection& c) {
                                  c.send("HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\n");
                                  c.stall();
                                },
                                "bundle HTTP 503 Service Unavailable"},
                    FailureCase{"StallInsideBody",
                                [](Connection& c) {
                                  c.send(head_with_length(2000) + std::string(1000, 'a'));
                                  c.stall();
                                },
                                INTERRUPTED},
                    FailureCase{"ResetInsideBody",
                                [](Connection& c) {
                                  c.send(head_with_length(2000) + std::string(1000, 'a'));
                                  std::this_thread::sleep_for(50ms);
                                  c.reset();
                                },
                                INTERRUPTED},
                    FailureCase{"BodyShorterThanLength",
                                [](Connection& c) { c.send(head_with_length(2000) + std::string(1999, 'a')); },
                                INTERRUPTED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadBytes, UnusableUrls) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/bundle.zip", "bundle download failed: builder error for url (ftp://127.0.0.1/bundle.zip)"},
      {"not a url", "bundle download failed: builder error"},
  };
  for (const auto& [url, text] : cases) {
    auto r = cd::download_bytes_with(url, std::nullopt, nullptr, cd::product_timing());
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().text, text);
  }
}

// ---- the size limit ----------------------------------------------------------

// The product's limit is 1 GiB; the tests below stream to a smaller one of
// the same kind (not a multiple of the client's read size, several reads
// long), so that they run quickly on a loaded machine.
constexpr std::uint64_t LIMIT = 48 * 1024 * 1024 + 4099;

cd::Timing limited_timing() {
  cd::Timing t = cd::product_timing();
  t.max_bundle_bytes = LIMIT;
  return t;
}

TEST(DownloadBytes, TheProductsLimitIsOneGibibyte) {
  EXPECT_EQ(cd::product_timing().max_bundle_bytes, 1073741824u);
}

TEST(DownloadBytes, ExactlyTheLimitIsAccepted) {
  RawServer server([&](Connection& conn) {
    conn.send(head_with_length(LIMIT));
    conn.stream_pattern(LIMIT);
  });
  Reports reports;
  auto r = cd::download_bytes_with(server.url("/bundle.zip"), std::nullopt, reports.fn(), limited_timing());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), LIMIT);
  // Reserved once from the total: the buffer never grew by copying.
  EXPECT_EQ(r->capacity(), LIMIT);
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{250}, std::uint64_t{251} * 4096 + 7, LIMIT - 1}) {
    EXPECT_EQ(static_cast<unsigned char>((*r)[at]), at % 251) << at;
  }
  EXPECT_EQ(reports.seen.back(), (bm::Downloading{LIMIT, LIMIT}));
}

TEST(DownloadBytes, OneByteMoreFails) {
  RawServer server([&](Connection& conn) {
    conn.send(head_with_length(LIMIT + 1));
    conn.stream_pattern(LIMIT + 1);
  });
  Reports reports;
  auto r = cd::download_bytes_with(server.url("/bundle.zip"), std::nullopt, reports.fn(), limited_timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "bundle exceeds maximum size");
  EXPECT_LE(reports.seen.back().downloaded, LIMIT);
}

// Without a total the download still stops at the limit instead of reading on.
// A body of many pieces, large enough that its buffer is backed ahead of the
// data: the bytes arrive whole and the digest taken on the way is theirs.
TEST(DownloadArchive, HashesTheBodyAsItArrives) {
  constexpr std::uint64_t kSize = 40 * 1024 * 1024 + 12345;
  for (const bool with_length : {true, false}) {
    RawServer server([&](Connection& conn) {
      conn.send(with_length ? head_with_length(kSize) : HEAD_WITHOUT_LENGTH);
      conn.stream_pattern(kSize);
    });
    Reports reports;
    auto r = cd::download_archive_with(server.url("/bundle.zip"), std::nullopt, reports.fn(), cd::product_timing());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->bytes.size(), kSize);
    bool pattern = true;
    for (std::size_t i = 0; i < r->bytes.size() && pattern; i += 4093) {
      pattern = static_cast<unsigned char>(r->bytes[i]) == i % 251;
    }
    EXPECT_TRUE(pattern);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(r->bytes.data(), r->bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    EXPECT_EQ(r->sha256, std::optional<std::string>(hex));
    ASSERT_FALSE(reports.seen.empty());
    EXPECT_EQ(reports.seen.back().downloaded, kSize);
  }
}

TEST(DownloadBytes, EndlessBodyStopsAtTheLimit) {
  std::atomic<std::uint64_t> sent{0};
  RawServer server([&](Connection& conn) {
    conn.send(HEAD_WITHOUT_LENGTH);
    sent = conn.stream_pattern(4 * LIMIT);
  });
  auto r = cd::download_bytes_with(server.url("/bundle.zip"), std::nullopt, nullptr, limited_timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "bundle exceeds maximum size");
  server.stop();
  // What the connection's buffers hold besides, far short of the endless body.
  EXPECT_LT(sent.load(), LIMIT + 32 * 1024 * 1024);
}

// ---- HTTPS and proxies ---------------------------------------------------------

struct TlsServer {
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;
  TlsServer(const std::string& cert, const std::string& key) : server(cert.c_str(), key.c_str()) {
    server.Get("/bundle.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure archive bytes", "application/zip");
    });
    port = quillet_test::bind_to_any_port(server);
    thread = quillet_test::listen_in_background(server);
  }
  ~TlsServer() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/bundle.zip"; }
};

TEST(DownloadBytes, HttpsAgainstCompiledInRoots) {
  TlsServer tls(QUILLET_TEST_SERVER_CERT, QUILLET_TEST_SERVER_KEY);
  ASSERT_TRUE(tls.server.is_valid());
  auto r = cd::download_bytes_with(tls.url(), std::nullopt, nullptr, cd::product_timing());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "secure archive bytes");
}

TEST(DownloadBytes, HttpsWithUntrustedCertificateFails) {
  quillet_test::TempDir dir;
  const std::string cert = (dir / "self.pem").string();
  const std::string key = (dir / "self.key").string();
  auto made = quillet_test::run_command(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  TlsServer tls(cert, key);
  ASSERT_TRUE(tls.server.is_valid());
  auto r = cd::download_bytes_with(tls.url(), std::nullopt, nullptr, cd::product_timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "bundle download failed: error sending request for url (" + tls.url() + ")");
}

TEST(DownloadBytes, ProxyEnvironmentIsHonoured) {
  RawServer proxy([&](Connection& conn) { conn.respond(200, "OK", "via proxy"); });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto r = cd::download_bytes_with("http://bundles.example.invalid/b.zip", std::nullopt, nullptr, cd::product_timing());
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].substr(0, proxy.requests()[0].find("\r\n")),
            "GET http://bundles.example.invalid/b.zip HTTP/1.1");
}

}  // namespace
