// The launcher's own requests through the proxy of the desktop's setting:
// GNOME's, read from GSettings' keyfile back end in the test's own
// configuration folder; and where the environment names a proxy, the
// environment alone. GLib chooses its resolver and reads the setting once
// per process, so this program holds one test with every case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "proxy_env.hpp"
#include "raw_server.hpp"
#include "support/http.hpp"
#include "support/proxy.hpp"
#include "support/test_util.hpp"

namespace http = quillet_lib::http;
using proxy_test::ProxyEnv;

namespace {

// GNOME's manual proxy setting for http and https, with its own ignore list.
void set_desktop_proxy(int port, const std::string& ignore_hosts) {
  const std::filesystem::path keyfile =
      std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0/settings/keyfile";
  const std::string p = std::to_string(port);
  quillet_test::write_file(keyfile, "[system/proxy]\nmode='manual'\nignore-hosts=" + ignore_hosts +
                                        "\n\n[system/proxy/http]\nhost='127.0.0.1'\nport=" + p +
                                        "\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=" + p + "\n");
}

TEST(DesktopProxy, RequestsTakeTheDesktopsProxyUnlessTheEnvironmentNamesOne) {
  // Before anything in this process asks GIO for its settings or resolver.
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  quillet_test::RawServer proxy([](quillet_test::Connection& c) {
    if (c.request().rfind("CONNECT ", 0) == 0) {
      c.respond(502, "Bad Gateway", "");
    } else {
      c.respond(200, "OK", "through the desktop's proxy");
    }
  });
  set_desktop_proxy(proxy.port(), "['*.intranet.test', '10.0.0.0/8']");
  const std::string desktop = "http://127.0.0.1:" + std::to_string(proxy.port());
  ProxyEnv no_env;

  struct Case {
    const char* url;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"http://updates.example.test/manifest.json", desktop},
      {"https://updates.example.test/manifest.json", desktop},
      {"http://wiki.intranet.test/", std::nullopt},
      {"http://10.1.2.3/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_test::only_route(c.url), c.proxy) << c.url;

  // The bundle server request reaches the desktop's proxy.
  auto client = http::Client::create(proxy_test::client_config());
  ASSERT_TRUE(client.ok());
  auto head = client->send("http://updates.example.test/manifest.json");
  ASSERT_TRUE(head.ok()) << head.error();
  auto body = client->read_all();
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "through the desktop's proxy");
  // A refused tunnel names the proxy.
  auto refused = http::Client::create(proxy_test::client_config());
  ASSERT_TRUE(refused.ok());
  auto failed = refused->send("https://updates.example.test/manifest.json");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.error().text,
      "error sending request for url (https://updates.example.test/manifest.json) (through proxy " + desktop + ")");
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET http://updates.example.test/manifest.json HTTP/1.1");
  EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "CONNECT updates.example.test:443 HTTP/1.1");

  // Where the environment names any proxy, it alone decides, and the
  // desktop's proxy is never taken.
  proxy_test::expect_the_environment_decides();
}

}  // namespace
