// The launcher's own requests through the proxy the environment names: which
// proxy a URL takes, that the request reaches it, and what a failure says.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proxy_env.hpp"
#include "raw_server.hpp"
#include "support/http.hpp"
#include "support/proxy.hpp"

namespace http = quillet_lib::http;
using proxy_test::ProxyEnv;

namespace {

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* url;
  std::optional<std::string> proxy;
};

TEST(ProxyChoice, TheEnvironmentNamesTheProxyForEachSchemeAndItsExceptions) {
  const std::string p = "http://proxy.example.test:3128";
  const EnvCase cases[] = {
      {"http_proxy for http", {{"http_proxy", p}}, "http://a.example.test/x", p},
      {"https_proxy for https", {{"https_proxy", p}}, "https://a.example.test/x", p},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", p}}, "https://a.example.test/x", p},
      {"https_proxy before HTTPS_PROXY",
       {{"https_proxy", p}, {"HTTPS_PROXY", "http://other:1"}},
       "https://a.example.test/",
       p},
      {"all_proxy for any scheme", {{"all_proxy", p}}, "https://a.example.test/", p},
      {"ALL_PROXY for any scheme", {{"ALL_PROXY", p}}, "http://a.example.test/", p},
      {"the scheme's own first", {{"http_proxy", p}, {"all_proxy", "http://other:1"}}, "http://a.example.test/", p},
      {"a proxy without a scheme",
       {{"http_proxy", "proxy.example.test:3128"}},
       "http://a.example.test/",
       "proxy.example.test:3128"},
      {"no_proxy names the host",
       {{"http_proxy", p}, {"no_proxy", "a.example.test"}},
       "http://a.example.test/",
       std::nullopt},
      {"no_proxy names a parent domain",
       {{"http_proxy", p}, {"no_proxy", "other.test, .example.test"}},
       "http://a.example.test/",
       std::nullopt},
      {"NO_PROXY counts as well",
       {{"http_proxy", p}, {"NO_PROXY", "example.test"}},
       "http://a.example.test/",
       std::nullopt},
      {"no_proxy names an address range",
       {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}},
       "http://10.1.2.3:8080/",
       std::nullopt},
      {"no_proxy of every host", {{"http_proxy", p}, {"no_proxy", "*"}}, "http://a.example.test/", std::nullopt},
      {"no_proxy names other hosts",
       {{"http_proxy", p}, {"no_proxy", "b.example.test,10.0.0.0/8"}},
       "http://a.example.test/",
       p},
  };
  for (const auto& c : cases) {
    ProxyEnv env(c.env);
    EXPECT_EQ(http::proxy_for(c.url), c.proxy) << c.name;
  }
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
