// The manifest and the update check against loopback servers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bundle_manager/client.hpp"
#include "bundle_manager/store.hpp"
#include "client_test_util.hpp"
#include "raw_server.hpp"

namespace {

namespace bm = quillet_lib::bundle_manager;
namespace cd = quillet_lib::bundle_manager::client_detail;
using namespace std::chrono_literals;
using quillet_test::Connection;
using quillet_test::RawServer;

constexpr const char* DECODE = "manifest parse failed: error decoding response body";

// Short bounds for the cases that wait on a silent server.
cd::Timing short_timing() {
  cd::Timing t = cd::product_timing();
  t.server.head = 400ms;
  t.server.body = 400ms;
  return t;
}

TEST(StatusText, ReasonPhraseOfTheRegistry) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {418, "418 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(quillet_lib::http::status_text(code), text);
}

TEST(FormEncode, HtmlFormRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3+7", "1.2.3%2B7"},         {"aZ09*-._", "aZ09*-._"}, {"1.0 beta", "1.0+beta"},
      {"~/?&=%", "%7E%2F%3F%26%3D%25"}, {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cd::form_encode(in), out);
}

TEST(Endpoints, BuiltFromTheServerBase) {
  EXPECT_EQ(bm::MANIFEST_URL, "http://127.0.0.1:" + std::to_string(QUILLET_TEST_BUNDLE_SERVER_PORT) + "/manifest.json");
  EXPECT_EQ(bm::UPDATE_CHECK_URL,
            "http://127.0.0.1:" + std::to_string(QUILLET_TEST_BUNDLE_SERVER_PORT) + "/update-check");
}

// ---- manifest bodies ---------------------------------------------------------

struct ManifestCase {
  const char* name;
  std::string body;
  std::optional<bm::OtaManifest> expected;  // nullopt: a parse failure
};

void PrintTo(const ManifestCase& c, std::ostream* os) {
  *os << c.name;
}

class ManifestBody : public testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestBody, ParsedOrRejected) {
  const ManifestCase& c = GetParam();
  RawServer server([&](Connection& conn) { conn.respond(200, "OK", c.body); });
  auto r = cd::fetch_manifest_from(server.url("/manifest.json"), cd::product_timing());
  if (c.expected) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, *c.expected);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, DECODE);
  }
}

const bm::OtaManifest FULL{"1.4.2", "1.0.0", "https://cdn.example/b.zip", "ab12", "cd34", 123};
const bm::OtaManifest BARE{"1.4.2", std::nullopt, "https://cdn.example/b.zip", "ab12", "cd34", std::nullopt};
const std::string BARE_JSON =
    R"({"version":"1.4.2","url":"https://cdn.example/b.zip","sha256":"ab12","signature":"cd34")";

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestBody,
    testing::Values(
        ManifestCase{"AllKeys",
                     R"({"size":123,"version":"1.4.2","minAppVersion":"1.0.0","url":"https://cdn.example/b.zip",)"
                     R"("sha256":"ab12","signature":"cd34"})",
                     FULL},
        ManifestCase{"ExtraKeysSkipped", BARE_JSON + R"(,"notes":{"a":[1,{"b":null}]},"Version":7})", BARE},
        ManifestCase{"NullSizeAndMinAppVersion", BARE_JSON + R"(,"size":null,"minAppVersion":null})", BARE},
        ManifestCase{
            "EscapesDecoded",
            R"({"version":"1.4\u002e2","url":"https:\/\/cdn.example\/b.zip","sha256":"ab12","signature":"cd34"})",
            BARE},
        ManifestCase{"BlankLinesAfter", BARE_JSON + "}\n\r\n\t \n", BARE},
        ManifestCase{"ArrayOfFive", R"(["1.4.2",null,"https://cdn.example/b.zip","ab12","cd34"])", BARE},
        ManifestCase{"ArrayOfSix", R"(["1.4.2","1.0.0","https://cdn.example/b.zip","ab12","cd34",123])", FULL},
        ManifestCase{"ArrayOfSeven", R"(["1.4.2","1.0.0","https://cdn.example/b.zip","ab12","cd34",123,1])",
                     std::nullopt},
        ManifestCase{"ArrayOfFour", R"(["1.4.2",null,"https://cdn.example/b.zip","ab12"])", std::nullopt},
        ManifestCase{"NegativeSize", BARE_JSON + R"(,"size":-1})", std::nullopt},
        ManifestCase{"FractionalSize", BARE_JSON + R"(,"size":1.5})", std::nullopt},
        ManifestCase{"SizeTooLarge", BARE_JSON + R"(,"size":18446744073709551616})", std::nullopt},
        ManifestCase{"SecondUrl", BARE_JSON + R"(,"url":"https://other.example/b.zip"})", std::nullopt},
        ManifestCase{"NumericVersion", R"({"version":1,"url":"u","sha256":"s","signature":"g"})", std::nullopt},
        ManifestCase{"NullVersion", R"({"version":null,"url":"u","sha256":"s","signature":"g"})", std::nullopt},
        ManifestCase{"NoSignature", R"({"version":"1.4.2","url":"u","sha256":"s"})", std::nullopt},
        ManifestCase{"TrailingText", BARE_JSON + "}\nx", std::nullopt},
        ManifestCase{"TwoValues", BARE_JSON + "} {}", std::nullopt},
        ManifestCase{"NotAnObject", R"("1.4.2")", std::nullopt}, ManifestCase{"EmptyBody", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- manifest: status and transport ----------------------------------------

TEST(FetchManifest, RequestCarriesNoHeadersOfOurOwn) {
  RawServer server([&](Connection& conn) { conn.respond(200, "OK", BARE_JSON + "}"); });
  auto r = cd::fetch_manifest_from(server.url("/manifest.json"), cd::product_timing());
  ASSERT_TRUE(r.ok()) << r.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "GET /manifest.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nAccept: */*\r\n\r\n");
}

TEST(FetchManifest, FailedStatusIsReportedWithoutReadingTheBody) {
  // The body never comes: reading it would run into the body time-out.
  RawServer server([&](Connection& conn) {
    conn.send("HTTP/1.1 404 Nothing Here\r\nContent-Length: 1000\r\n\r\n{");
    conn.stall();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = cd::fetch_manifest_from(server.url("/manifest.json"), cd::product_timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "manifest HTTP 404 Not Found");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST(FetchManifest, StatusOutsideSuccessRange) {
  const std::pair<std::string, std::string> cases[] = {
      {"500 Oops", "manifest HTTP 500 Internal Server Error"},
      {"503 Busy", "manifest HTTP 503 Service Unavailable"},
      {"599 Whatever", "manifest HTTP 599 <unknown status code>"},
      {"304 Not Modified", "manifest HTTP 304 Not Modified"},
  };
  for (const auto& [status_line, text] : cases) {
    const std::string& line = status_line;  // clang-tidy's clang cannot capture a binding
    RawServer server([&](Connection& conn) {
      conn.send("HTTP/1.1 " + line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    auto r = cd::fetch_manifest_from(server.url("/manifest.json"), cd::product_timing());
    ASSERT_FALSE(r.ok()) << line;
    EXPECT_EQ(r.error().text, text);
  }
}

TEST(FetchManifest, NoContentIsAParseFailure) {
  RawServer server([&](Connection& conn) { conn.send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"); });
  auto r = cd::fetch_manifest_from(server.url("/manifest.json"), cd::product_timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, DECODE);
}

struct TransportCase {
  const char* name;
  std::function<void(Connection&)> behave;
  bool fails_before_head;  // else: after the head, while the body is read
};

void PrintTo(const TransportCase& c, std::ostream* os) {
  *os << c.name;
}

class ManifestTransport : public testing::TestWithParam<TransportCase> {};

TEST_P(ManifestTransport, FailsWithTheClientDescription) {
  const TransportCase& c = GetParam();
  RawServer server(c.behave);
  const std::string url = server.url("/manifest.json");
  auto r = cd::fetch_manifest_from(url, short_timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, c.fails_before_head ? "manifest fetch failed: error sending request for url (" + url + ")"
                                                : std::string(DECODE));
}

const std::string HEAD = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(Cases, ManifestTransport,
                         testing::Values(TransportCase{"StallBeforeHead", [](Connection& c) { c.stall(); }, true},
                                         TransportCase{"StallInsideHead",
                                                       [](Connection& c) {
                                                         c.send("HTTP/1.1 200 OK\r\nContent-Le");
                                                         c.stall();
                                                       },
                                                       true},
                                         TransportCase{"ResetBeforeHead", [](Connection& c) { c.reset(); }, true},
                                         TransportCase{"ClosedBeforeHead", [](Connection&) {}, true},
                                         TransportCase{"NotHttp",
                                                       [](Connection& c) {
                                                         c.send("SSH-2.0-OpenSSH_9.2\r\n");
                                                         c.stall();
                                                       },
                                                       true},
                                         TransportCase{"StallInsideBody",
                                                       [](Connection& c) {
                                                         c.send(HEAD + "{\"version\":");
                                                         c.stall();
                                                       },
                                                       false},
                                         TransportCase{"ResetInsideBody",
                                                       [](Connection& c) {
                                                         c.send(HEAD + "{\"version\":");
                                                         std::this_thread::sleep_for(50ms);
                                                         c.reset();
                                                       },
                                                       false},
                                         TransportCase{"BodyShorterThanLength",
                                                       [](Connection& c) { c.send(HEAD + BARE_JSON + "}"); }, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A body that keeps trickling in must still be complete within the bound.
TEST(FetchManifest, BodyBoundCoversTheWholeBody) {
  RawServer server([&](Connection& conn) {
    const std::string body = BARE_JSON + "}";
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    for (char ch : body) {
      if (!conn.send(std::string(1, ch))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto r = cd::fetch_manifest_from(server.url("/manifest.json"), short_timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, DECODE);
}

TEST(FetchManifest, ConnectionRefused) {
  std::string url;
  {
    RawServer gone([](Connection&) {});
    url = gone.url("/manifest.json");
  }
  auto r = cd::fetch_manifest_from(url, short_timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "manifest fetch failed: error sending request for url (" + url + ")");
}

// Serves /manifest.json through a chain of `hops` redirects.
std::function<void(Connection&)> redirect_chain(int hops) {
  return [hops](Connection& conn) {
    const std::string target = conn.target();
    const int at = target == "/manifest.json" ? 0 : std::stoi(target.substr(2));
    if (at < hops) {
      conn.respond(302, "Found", "", "Location: /r" + std::to_string(at + 1) + "\r\n");
    } else {
      conn.respond(200, "OK", BARE_JSON + "}");
    }
  };
}

TEST(FetchManifest, FollowsTenRedirects) {
  RawServer server(redirect_chain(10));
  auto r = cd::fetch_manifest_from(server.url("/manifest.json"), cd::product_timing());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, BARE);
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(FetchManifest, ElevenRedirectsFail) {
  RawServer server(redirect_chain(11));
  auto r = cd::fetch_manifest_from(server.url("/manifest.json"), cd::product_timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "manifest fetch failed: error following redirect for url (" + server.url("/r10") + ")");
}

// However a redirect's body comes (late, chunked, large, never whole), the
// redirect is followed as soon as its head is in, and its body counts against
// no bound.
TEST(FetchManifest, FollowsARedirectWhateverItsBodyDoes) {
  const std::string head = "HTTP/1.1 302 Found\r\nLocation: /final\r\n";
  struct Case {
    const char* name;
    std::function<void(Connection&)> redirect;
  };
  const Case cases[] = {
      {"the body is written after the head",
       [&](Connection& c) {
         c.send(head + "Content-Length: 5\r\n\r\n");
         std::this_thread::sleep_for(150ms);
         c.send("moved");
       }},
      {"a chunked body comes late",
       [&](Connection& c) {
         c.send(head + "Transfer-Encoding: chunked\r\n\r\n");
         std::this_thread::sleep_for(20ms);
         c.send("5\r\nmoved\r\n0\r\n\r\n");
       }},
      {"a body of 1 MB, as a network delivers it",
       [&](Connection& c) {
         c.send(head + "Content-Length: 1048576\r\n\r\n");
         const std::string piece(65536, 'm');
         for (int i = 0; i < 16 && c.send(piece); ++i) std::this_thread::sleep_for(5ms);
       }},
      // Waiting for it would run into the manifest's time-out.
      {"the body never ends",
       [&](Connection& c) {
         c.send(head + "Content-Length: 1000\r\n\r\nmoved");
         c.stall();
       }},
  };
  for (const auto& c : cases) {
    RawServer server([&](Connection& conn) {
      if (conn.target() == "/final") {
        conn.respond(200, "OK", BARE_JSON + "}");
      } else {
        c.redirect(conn);
      }
    });
    auto r = cd::fetch_manifest_from(server.url("/manifest.json"), cd::product_timing());
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    if (r.ok()) {
      EXPECT_EQ(*r, BARE) << c.name;
    }
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 2u) << c.name;
    if (requests.size() == 2) {
      EXPECT_TRUE(requests[1].starts_with("GET /final HTTP/1.1\r\n")) << c.name;
    }
    server.stop();
  }
}

// A URL's password never reaches an error text; its user name does.
TEST(FetchManifest, AFailureNeverShowsAUrlsPassword) {
  std::string closed;
  {
    RawServer gone([](Connection&) {});
    closed = "127.0.0.1:" + std::to_string(gone.port());
  }
  RawServer server([&](Connection& conn) {
    const std::string to = conn.target() == "/to-ftp" ? "ftp://x:SrvPw@127.0.0.1/p" : "http://x:SrvPw@" + closed + "/p";
    conn.respond(302, "Found", "", "Location: " + to + "\r\n");
  });
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {server.url("/to-closed"), "error sending request for url (http://x@" + closed + "/p)"},
      {server.url("/to-ftp"), "error sending request for url (ftp://x@127.0.0.1/p)"},
      {"http://me:MyPw@" + closed + "/manifest.json",
       "error sending request for url (http://me@" + closed + "/manifest.json)"},
  };
  for (const auto& c : cases) {
    auto r = cd::fetch_manifest_from(c.url, cd::product_timing());
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().text, "manifest fetch failed: " + c.error);
  }
}

TEST(FetchManifest, UnusableUrl) {
  auto r = cd::fetch_manifest_from("not a url", cd::product_timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "manifest fetch failed: builder error");
}

// ---- update check ------------------------------------------------------------

struct CheckCase {
  const char* name;
  std::optional<std::string> pending;  // version of a pending bundle
  std::string response;                // raw response
  std::optional<bool> expected;        // nullopt: `error`
  std::string error;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

std::string ok_json(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

class UpdateAnswer : public testing::TestWithParam<CheckCase> {};

TEST_P(UpdateAnswer, DecidesFromAnswerAndPending) {
  const CheckCase& c = GetParam();
  quillet_test::TempDir dir;
  ASSERT_TRUE(bm::write_active("2.0.0", quillet_test::make_bundle_dir(dir.path(), "2.0.0")).ok());
  if (c.pending) {
    ASSERT_TRUE(bm::write_pending(*c.pending, quillet_test::make_bundle_dir(dir.path(), *c.pending)).ok());
  }
  RawServer server([&](Connection& conn) { conn.send(c.response); });
  auto r = cd::update_available_at(server.url("/update-check"), "1.0.3", cd::product_timing());
  if (c.expected) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, *c.expected);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")),
            "GET /update-check?version=2.0.0&platform=linux&app=1.0.3 HTTP/1.1");
}

const std::string PARSE = "update check parse failed: error decoding response body";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateAnswer,
    testing::Values(
        // The offered version is not compared with the active one.
        CheckCase{"OfferEqualToActive", std::nullopt, ok_json(R"({"update":true,"version":"2.0.0"})"), true, ""},
        CheckCase{"OfferIsPending", "2.0.0", ok_json(R"({"update":true,"version":"2.0.0"})"), false, ""},
        CheckCase{"OfferDiffersFromPending", "1.9.0", ok_json(R"({"update":true,"version":"2.0.0"})"), true, ""},
        CheckCase{"OfferComparedByteForByte", "2.0.0", ok_json(R"({"update":true,"version":"2.0.0+1"})"), true, ""},
        CheckCase{"UpdateWithoutVersion", std::nullopt, ok_json(R"({"update":true})"), false, ""},
        CheckCase{"UpdateWithNullVersion", std::nullopt, ok_json(R"({"update":true,"version":null})"), false, ""},
        CheckCase{"NoUpdate", std::nullopt, ok_json(R"({"update":false,"version":"3.0.0"})"), false, ""},
        CheckCase{"ArrayForm", std::nullopt, ok_json(R"([true,"3.0.0"])"), true, ""},
        CheckCase{"ArrayOfOne", std::nullopt, ok_json(R"([true])"), std::nullopt, PARSE},
        CheckCase{"MissingUpdate", std::nullopt, ok_json(R"({"version":"3.0.0"})"), std::nullopt, PARSE},
        CheckCase{"UpdateAsText", std::nullopt, ok_json(R"({"update":"true"})"), std::nullopt, PARSE},
        CheckCase{"ServerError", std::nullopt, "HTTP/1.1 503 Later\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                  std::nullopt, "update check HTTP 503 Service Unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateAvailable, QueryIsFormEncoded) {
  quillet_test::TempDir dir;
  ASSERT_TRUE(bm::write_active("1.2.3+build.7", quillet_test::make_bundle_dir(dir.path(), "1.2.3+build.7")).ok());
  RawServer server([&](Connection& conn) { conn.send(ok_json(R"({"update":false})")); });
  auto r = cd::update_available_at(server.url("/update-check"), "1.0.3 rc~1", cd::product_timing());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].substr(0, server.requests()[0].find("\r\n")),
            "GET /update-check?version=1.2.3%2Bbuild.7&platform=linux&app=1.0.3+rc%7E1 HTTP/1.1");
}

TEST(UpdateAvailable, NoActiveBundleAsksNobody) {
  RawServer server([&](Connection& conn) { conn.send(ok_json(R"({"update":true,"version":"9.9.9"})")); });
  auto none = cd::update_available_at(server.url("/update-check"), "1.0.3", cd::product_timing());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);

  // An active pointer whose directory lacks server.js counts as no active bundle.
  quillet_test::TempDir dir;
  const auto bundle = quillet_test::make_bundle_dir(dir.path(), "2.0.0");
  ASSERT_TRUE(bm::write_active("2.0.0", bundle).ok());
  std::filesystem::remove(bundle / "server.js");
  auto broken = cd::update_available_at(server.url("/update-check"), "1.0.3", cd::product_timing());
  ASSERT_TRUE(broken.ok()) << broken.error();
  EXPECT_FALSE(*broken);
  EXPECT_EQ(server.connections(), 0);
}

TEST(UpdateAvailable, TransportFailures) {
  quillet_test::TempDir dir;
  ASSERT_TRUE(bm::write_active("2.0.0", quillet_test::make_bundle_dir(dir.path(), "2.0.0")).ok());
  {
    RawServer server([](Connection& c) { c.stall(); });
    auto r = cd::update_available_at(server.url("/update-check"), "1.0.3", short_timing());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "update check failed: error sending request for url (" +
                                  server.url("/update-check?version=2.0.0&platform=linux&app=1.0.3") + ")");
  }
  {
    RawServer server([](Connection& c) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
      c.stall();
    });
    auto r = cd::update_available_at(server.url("/update-check"), "1.0.3", short_timing());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, PARSE);
  }
}

}  // namespace
