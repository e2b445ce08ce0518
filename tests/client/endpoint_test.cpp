// The product entry points, which talk to the compiled-in bundle server (a
// fixed loopback port in the test configuration).
#include <gtest/gtest.h>

#include "bundle_manager/client.hpp"
#include "bundle_manager/store.hpp"
#include "client_test_util.hpp"
#include "raw_server.hpp"

namespace {

namespace bm = quillet_lib::bundle_manager;
using quillet_test::Connection;
using quillet_test::RawServer;

// The server binds the fixed test port because fetch_manifest takes no URL and reaches the
// compiled-in bundle server; the body fills every manifest field so parsing can succeed.
TEST(Endpoints, FetchManifestAsksTheManifestUrl) {
  RawServer server(
      [](Connection& conn) {
        conn.respond(200, "OK", R"({"version":"3.1.0","url":"http://x/b.zip","sha256":"a","signature":"b","size":9})");
      },
      QUILLET_TEST_BUNDLE_SERVER_PORT);
  auto r = bm::fetch_manifest();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, "3.1.0");
  EXPECT_EQ(r->size, 9u);
  ASSERT_EQ(server.requests().size(), 1u);
  // rfind with position 0 is a prefix test: it returns 0 only when the recorded head starts with
  // this request line.
  EXPECT_EQ(server.requests()[0].rfind("GET /manifest.json HTTP/1.1\r\n", 0), 0u);
}

TEST(Endpoints, UpdateAvailableAsksTheUpdateCheckUrl) {
  quillet_test::TempDir dir;
  // An active 1.0.0 is stored first; the expected query shows the bundle version comes from the
  // store (1.0.0), while the argument 1.0.3 becomes the app parameter.
  ASSERT_TRUE(bm::write_active("1.0.0", quillet_test::make_bundle_dir(dir.path(), "1.0.0")).ok());
  RawServer server([](Connection& conn) { conn.respond(200, "OK", R"({"update":true,"version":"1.1.0"})"); },
                   QUILLET_TEST_BUNDLE_SERVER_PORT);
  auto r = bm::update_available("1.0.3");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].rfind("GET /update-check?version=1.0.0&platform=linux&app=1.0.3 HTTP/1.1\r\n", 0), 0u);
}

TEST(Endpoints, DownloadBytesUsesProductTimeouts) {
  RawServer server([](Connection& conn) { conn.respond(200, "OK", "archive"); });
  // download_bytes is given the URL directly, so this server may use any free port.
  auto r = bm::download_bytes(server.url("/b.zip"), std::nullopt, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "archive");
}

}  // namespace
