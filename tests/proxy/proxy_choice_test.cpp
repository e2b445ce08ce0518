// The launcher's own requests through the proxy the environment names: which
// proxy a URL takes, that the request reaches it, that each hop of a redirect
// takes its own, and what a failure says.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proxy_env.hpp"
#include "raw_server.hpp"
#include "support/http.hpp"
#include "support/proxy.hpp"

namespace http = quillet_lib::http;
using proxy_test::ProxyEnv;

namespace {

TEST(ProxyChoice, WithoutADesktopSettingTheEnvironmentAloneDecides) {
  // Off GNOME, GLib's resolver reads the same variables by rules of its own.
  ::unsetenv("XDG_CURRENT_DESKTOP");
  proxy_test::expect_the_environment_decides();
}

TEST(ProxyChoice, TheLoggedProxyLeavesOutItsCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@proxy.example.test:3128", "http://proxy.example.test:3128"},
      {"http://proxy.example.test:3128", "http://proxy.example.test:3128"},
      {"user:secret@proxy.example.test:3128", "http://proxy.example.test:3128"},
      {"socks5h://user:secret@127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"http://user@proxy.example.test:3128/", "http://proxy.example.test:3128/"},
  };
  for (const auto& [proxy, logged] : cases) EXPECT_EQ(http::proxy_for_log(proxy), logged) << proxy;
}

TEST(ProxyChoice, ARequestGoesThroughTheProxyWithItsCredentials) {
  quillet_test::RawServer proxy([](quillet_test::Connection& c) { c.respond(200, "OK", "{\"via\":\"proxy\"}"); });
  ProxyEnv env({{"http_proxy", "http://user:secret@127.0.0.1:" + std::to_string(proxy.port())}});
  auto client = http::Client::create(proxy_test::client_config());
  ASSERT_TRUE(client.ok());
  auto head = client->send("http://bundles.example.test/manifest.json");
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->status, 200);
  auto body = client->read_all();
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "{\"via\":\"proxy\"}");
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET http://bundles.example.test/manifest.json HTTP/1.1");
  // user:secret, as Basic credentials for the proxy.
  EXPECT_NE(requests[0].find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ="), std::string::npos) << requests[0];
}

TEST(ProxyChoice, AFailedRequestNamesTheProxyWithoutItsCredentials) {
  struct Case {
    const char* name;
    const char* url;
    std::function<void(quillet_test::Connection&)> proxy_does;
    const char* error_start;
  };
  const Case cases[] = {
      {"the proxy resets the request", "http://bundles.example.test/manifest.json",
       [](quillet_test::Connection& c) { c.reset(); },
       "error sending request for url (http://bundles.example.test/manifest.json)"},
      {"the proxy refuses the tunnel", "https://bundles.example.test/manifest.json",
       [](quillet_test::Connection& c) { c.respond(403, "Forbidden", ""); },
       "error sending request for url (https://bundles.example.test/manifest.json)"},
  };
  for (const auto& c : cases) {
    quillet_test::RawServer proxy(c.proxy_does);
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    ProxyEnv env({{"http_proxy", "http://user:secret@" + at}, {"https_proxy", "http://user:secret@" + at}});
    auto client = http::Client::create(proxy_test::client_config());
    ASSERT_TRUE(client.ok());
    auto head = client->send(c.url);
    ASSERT_FALSE(head.ok()) << c.name;
    EXPECT_EQ(head.error().text, std::string(c.error_start) + " (through proxy http://" + at + ")") << c.name;
    EXPECT_EQ(proxy.requests().size(), 1u) << c.name;
  }
}

// A redirect's next hop takes the route its own URL calls for: into a host
// that no_proxy covers it goes direct, out of one it goes through the proxy.
TEST(ProxyChoice, EachHopOfARedirectTakesItsOwnRoute) {
  quillet_test::RawServer direct_server([](quillet_test::Connection& c) {
    if (c.target() == "/away") {
      c.respond(302, "Found", "", "Location: http://elsewhere.example.test/final\r\n");
    } else {
      c.respond(200, "OK", "direct");
    }
  });
  const std::string direct_at = "127.0.0.1:" + std::to_string(direct_server.port());
  quillet_test::RawServer proxy([&](quillet_test::Connection& c) {
    if (c.target() == "http://bundles.example.test/manifest.json") {
      c.respond(302, "Found", "", "Location: http://" + direct_at + "/final\r\n");
    } else {
      c.respond(200, "OK", "proxy");
    }
  });
  struct Case {
    const char* name;
    std::string url;
    const char* body;
    std::vector<std::string> proxy_saw;
  };
  const Case cases[] = {
      {"into no_proxy",
       "http://bundles.example.test/manifest.json",
       "direct",
       {"GET http://bundles.example.test/manifest.json HTTP/1.1"}},
      {"out of no_proxy",
       "http://" + direct_at + "/away",
       "proxy",
       {"GET http://elsewhere.example.test/final HTTP/1.1"}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    ProxyEnv env({{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}, {"no_proxy", direct_at}});
    auto client = http::Client::create(proxy_test::client_config());
    ASSERT_TRUE(client.ok());
    auto head = client->send(c.url);
    ASSERT_TRUE(head.ok()) << c.name << ": " << head.error();
    auto body = client->read_all();
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error();
    EXPECT_EQ(*body, c.body) << c.name;
    const auto requests = proxy.requests();
    std::vector<std::string> lines;
    for (std::size_t i = seen; i < requests.size(); ++i)
      lines.push_back(requests[i].substr(0, requests[i].find("\r\n")));
    seen = requests.size();
    EXPECT_EQ(lines, c.proxy_saw) << c.name;
  }
}

// A 407 is the proxy turning the request away: the failure says so, naming
// the proxy without its password, whether the request tunnels or not.
TEST(ProxyChoice, AProxysRefusalOfTheCredentialsIsNamed) {
  quillet_test::RawServer proxy([](quillet_test::Connection& c) {
    c.respond(407, "Proxy Authentication Required", "", "Proxy-Authenticate: Basic realm=\"corp\"\r\n");
  });
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* url;
    std::string proxy;
    const char* says;
  };
  const Case cases[] = {
      {"https://bundles.example.test/manifest.json", "http://user:secret@" + at, "refused the credentials"},
      {"http://bundles.example.test/manifest.json", "http://user:secret@" + at, "refused the credentials"},
      // A password alone is credentials as well.
      {"https://bundles.example.test/manifest.json", "http://:secret@" + at, "refused the credentials"},
      {"https://bundles.example.test/manifest.json", "http://" + at, "asks for credentials"},
  };
  for (const auto& c : cases) {
    ProxyEnv env({{"http_proxy", c.proxy}, {"https_proxy", c.proxy}});
    auto client = http::Client::create(proxy_test::client_config());
    ASSERT_TRUE(client.ok());
    auto head = client->send(c.url);
    ASSERT_FALSE(head.ok()) << c.url << " " << c.proxy;
    EXPECT_EQ(head.error().text, std::string("error sending request for url (") + c.url + ") (the proxy http://" + at +
                                     " " + c.says + ")");
  }
}

// A variable that names no proxy address is named as such, not as a proxy
// that failed, and a password in it stays out of the text.
TEST(ProxyChoice, AnUnusableProxySettingIsNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {" ", "\" \""},
      {"http://user:secret@[::1", "\"[::1\""},
  };
  for (const auto& [value, named] : cases) {
    ProxyEnv env({{"http_proxy", std::string(value)}});
    auto client = http::Client::create(proxy_test::client_config());
    ASSERT_TRUE(client.ok());
    auto head = client->send("http://bundles.example.test/manifest.json");
    ASSERT_FALSE(head.ok()) << value;
    EXPECT_EQ(head.error().text,
              std::string("error sending request for url (http://bundles.example.test/manifest.json) "
                          "(the proxy setting ") +
                  named + " is unusable)");
  }
}

TEST(ProxyChoice, AFailureOfADirectRequestNamesNoProxy) {
  quillet_test::RawServer server([](quillet_test::Connection& c) { c.reset(); });
  quillet_test::RawServer proxy([](quillet_test::Connection& c) { c.respond(200, "OK", "wrong"); });
  ProxyEnv env({{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}, {"no_proxy", "127.0.0.1"}});
  auto client = http::Client::create(proxy_test::client_config());
  ASSERT_TRUE(client.ok());
  auto head = client->send(server.url("/api/health"));
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().text, "error sending request for url (" + server.url("/api/health") + ")");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ProxyChoice, AClientToldToUseNoProxyIgnoresTheEnvironment) {
  quillet_test::RawServer server([](quillet_test::Connection& c) { c.respond(200, "OK", "direct"); });
  quillet_test::RawServer proxy([](quillet_test::Connection& c) { c.respond(200, "OK", "proxy"); });
  const std::string at = "http://127.0.0.1:" + std::to_string(proxy.port());
  ProxyEnv env({{"http_proxy", at}, {"all_proxy", at}, {"ALL_PROXY", at}});
  auto client = http::Client::create(proxy_test::client_config(false));
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client->send(server.url("/api/health")).ok());
  auto body = client->read_all();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
