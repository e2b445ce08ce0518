// The proxy settings of a test: the proxy environment variables, cleared
// first so that the machine's own never leak in, and put back afterwards; a
// client configuration with generous bounds; and the table of environments
// with the proxy each URL gets, whatever the desktop's setting says.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http.hpp"
#include "support/proxy.hpp"

namespace proxy_test {

// Every bound of the client is ten seconds: connecting, the head and the body each get their own.
// `total` stays unset and no headers or CA roots are added. `use_proxy` defaults to true, so
// callers get the proxy lookup unless they pass false.
inline quillet_lib::http::ClientConfig client_config(bool use_proxy = true) {
  return quillet_lib::http::ClientConfig{.connect = std::chrono::seconds(10),
                                         .head = std::chrono::seconds(10),
                                         .body = std::chrono::seconds(10),
                                         .use_proxy = use_proxy,
                                         .total = std::nullopt,
                                         .headers = {},
                                         .ca_roots_pem = {}};
}

// Each proxy variable appears in both spellings, the no_proxy pair included. ProxyEnv saves,
// clears and restores exactly these eight names, so a name left out here would carry the machine's
// value into a test and keep the test's value after it.
inline constexpr const char* PROXY_VARIABLES[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                                  "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// Scope guard over the process environment. Construct it before the code under test reads the
// proxy variables, and keep it alive until that code is done. setenv and unsetenv act on the whole
// process, so tests running side by side in one process would see each other's values.
class ProxyEnv {
 public:
  // Only names from PROXY_VARIABLES belong in `set`, because the destructor restores only those.
  // Any other name would keep the test's value after the guard ends.
  explicit ProxyEnv(const std::map<std::string, std::string>& set = {}) {
    for (const char* name : PROXY_VARIABLES) {
      const char* value = std::getenv(name);
      // A variable set to the empty string is saved and later restored as set-but-empty. One that
      // was unset has no entry in saved_.
      if (value != nullptr) saved_[name] = value;
      ::unsetenv(name);
    }
    // Every listed name is already removed when this loop runs, so each entry in `set` is the only
    // proxy value the test sees. Overwrite is 1, and a map holds no duplicate names.
    for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Names that were unset at construction are unset again, even if the test set them in between.
  // Each other name gets its saved value back.
  ~ProxyEnv() {
    for (const char* name : PROXY_VARIABLES) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  // A copy would hold the same saved_ and restore a second time. That second restore could undo
  // changes made after the first guard ended.
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  // Holds the value of each listed variable that was set at construction; a missing key means the
  // variable was unset.
  std::map<std::string, std::string> saved_;
};

// The one route `url` gets, or a text that says what came instead.
inline std::optional<std::string> only_route(const std::string& url) {
  // The lookup gets a deadline thirty seconds from now and returns either a list of routes or an
  // error that carries a text.
  auto routes = quillet_lib::http::routes_for(url, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Any outcome other than exactly one route becomes a text in parentheses, such as "(2 routes)".
  // Comparing it with an expected proxy, or with std::nullopt for direct, then fails and prints
  // what came instead.
  if (!routes) return "(lookup failed: " + routes.error().text + ")";
  if (routes->size() != 1) return "(" + std::to_string(routes->size()) + " routes)";
  // A single route is returned as it stands, so EXPECT_EQ compares it directly with the row's
  // expected proxy.
  return routes->front();
}

// One table row. `env` is applied after all eight variables have been cleared, `url` is looked up,
// and `proxy` is the route that lookup must give.
struct EnvCase {
  // Streamed with a failing expectation so the failing row can be found.
  const char* name;
  std::map<std::string, std::string> env;
  const char* url;
  std::optional<std::string> proxy;  // none: direct
};

// P and Q are two distinct proxies, so a row that sets both can tell which one won. For example,
// "https_proxy before HTTPS_PROXY" expects P.
inline const std::string P = "http://proxy.example.test:3128";
inline const std::string Q = "http://other-proxy.example.test:8080";

// Which variable names the proxy for a scheme.
inline std::vector<EnvCase> scheme_cases() {
  // These aliases only keep the rows short.
  const std::string& p = P;
  const std::string& q = Q;
  // Gives std::nullopt a name, so the rows read as going direct.
  const std::nullopt_t direct = std::nullopt;
  // For http only the lower-case http_proxy counts, so HTTP_PROXY alone goes direct. For https
  // either spelling works, with the lower-case one first. all_proxy is used only when the scheme
  // has no variable of its own, and a value without a scheme comes back unchanged.
  return {
      {"http_proxy for http", {{"http_proxy", p}}, "http://a.example.test/x", p},
      {"http_proxy only: https goes direct", {{"http_proxy", p}}, "https://updates.example.test/manifest.json", direct},
      {"https_proxy only: http goes direct", {{"https_proxy", p}}, "http://a.example.test/", direct},
      {"HTTP_PROXY is never used", {{"HTTP_PROXY", p}}, "http://a.example.test/", direct},
      {"https_proxy for https", {{"https_proxy", p}}, "https://a.example.test/x", p},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", p}}, "https://a.example.test/x", p},
      {"https_proxy before HTTPS_PROXY", {{"https_proxy", p}, {"HTTPS_PROXY", q}}, "https://a.example.test/", p},
      {"all_proxy for any scheme", {{"all_proxy", p}}, "https://a.example.test/", p},
      {"ALL_PROXY for any scheme", {{"ALL_PROXY", p}}, "http://a.example.test/", p},
      {"the scheme's own first", {{"http_proxy", p}, {"all_proxy", q}}, "http://a.example.test/", p},
      {"all_proxy where the scheme has none", {{"http_proxy", p}, {"all_proxy", q}}, "https://a.example.test/", q},
      {"SOCKS from all_proxy",
       {{"all_proxy", "socks5h://127.0.0.1:1080"}},
       "https://a.example.test/",
       "socks5h://127.0.0.1:1080"},
      {"a proxy without a scheme",
       {{"http_proxy", "proxy.example.test:3128"}},
       "http://a.example.test/",
       "proxy.example.test:3128"},
  };
}

// Which hosts no_proxy exempts.
inline std::vector<EnvCase> no_proxy_cases() {
  const std::string& p = P;
  const std::nullopt_t direct = std::nullopt;
  // "*" exempts every host. Entries are split by commas or blanks and matched as whole labels from
  // the right, so example.test covers a.example.test but not notexample.test. A final dot on the
  // URL's host is ignored. A host:port entry matches only that port, and a URL without a port
  // counts as its scheme's default, 443 for https.
  return {
      {"no_proxy='*' with http_proxy", {{"http_proxy", p}, {"no_proxy", "*"}}, "https://a.example.test/", direct},
      {"no_proxy='*' with all_proxy", {{"all_proxy", p}, {"no_proxy", "*"}}, "https://a.example.test/", direct},
      {"no_proxy names the bundle server",
       {{"https_proxy", p}, {"http_proxy", p}, {"no_proxy", "updates.example.test"}},
       "https://updates.example.test/manifest.json",
       direct},
      {"no_proxy names a parent domain",
       {{"http_proxy", p}, {"no_proxy", "other.test, example.test"}},
       "http://a.example.test/",
       direct},
      {"no_proxy with a leading dot",
       {{"http_proxy", p}, {"no_proxy", ".example.test"}},
       "http://a.example.test/",
       direct},
      {"a leading dot covers the domain itself",
       {{"http_proxy", p}, {"no_proxy", ".example.test"}},
       "http://example.test/",
       direct},
      {"a name is no suffix of another",
       {{"http_proxy", p}, {"no_proxy", "example.test"}},
       "http://notexample.test/",
       p},
      {"a final dot does not count",
       {{"http_proxy", p}, {"no_proxy", "example.test"}},
       "http://a.example.test./",
       direct},
      {"NO_PROXY counts as well", {{"http_proxy", p}, {"NO_PROXY", "example.test"}}, "http://a.example.test/", direct},
      {"entries separated by blanks",
       {{"http_proxy", p}, {"no_proxy", "b.test a.example.test"}},
       "http://a.example.test/",
       direct},
      {"no_proxy names an address", {{"http_proxy", p}, {"no_proxy", "192.168.1.5"}}, "http://192.168.1.5/", direct},
      {"an address is not its neighbour", {{"http_proxy", p}, {"no_proxy", "192.168.1.5"}}, "http://192.168.1.50/", p},
      {"an IPv4 range", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3:8080/", direct},
      {"outside the IPv4 range", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http://11.1.2.3/", p},
      {"an uneven IPv4 range", {{"http_proxy", p}, {"no_proxy", "172.16.0.0/12"}}, "http://172.31.255.1/", direct},
      {"outside the uneven range", {{"http_proxy", p}, {"no_proxy", "172.16.0.0/12"}}, "http://172.32.0.1/", p},
      {"an IPv6 range", {{"http_proxy", p}, {"no_proxy", "fd00::/8"}}, "http://[fd12:3456::1]/", direct},
      {"an IPv6 address", {{"http_proxy", p}, {"no_proxy", "::1"}}, "http://[::1]:47291/", direct},
      {"host:port on that port",
       {{"https_proxy", p}, {"no_proxy", "a.example.test:8443"}},
       "https://a.example.test:8443/",
       direct},
      {"host:port on another port",
       {{"https_proxy", p}, {"no_proxy", "a.example.test:8443"}},
       "https://a.example.test/",
       p},
      {"host:port on the scheme's default port",
       {{"https_proxy", p}, {"no_proxy", "a.example.test:443"}},
       "https://a.example.test/",
       direct},
      {"[IPv6]:port", {{"http_proxy", p}, {"no_proxy", "[::1]:8080"}}, "http://[::1]:8080/", direct},
      {"no_proxy names other hosts",
       {{"http_proxy", p}, {"no_proxy", "b.example.test,10.0.0.0/8"}},
       "http://a.example.test/",
       p},
  };
}

// An address is covered by address and range entries only, never as a name
// that ends in the entry; a range whose prefix is longer than its address, or
// cannot be read, covers nothing.
inline std::vector<EnvCase> no_proxy_address_cases() {
  const std::string& p = P;
  const std::nullopt_t direct = std::nullopt;
  return {
      {"an address entry beside digits", {{"http_proxy", p}, {"no_proxy", "10.99.0.2"}}, "http://10.99.0.2/", direct},
      {"a digit is no address's suffix", {{"http_proxy", p}, {"no_proxy", "2"}}, "http://10.99.0.2/", p},
      {"two groups are no address's suffix", {{"http_proxy", p}, {"no_proxy", "0.2"}}, "http://10.99.0.2/", p},
      {"three groups are no address's suffix", {{"http_proxy", p}, {"no_proxy", "99.0.2"}}, "http://10.99.0.2/", p},
      {"the start of a private range is no address's suffix",
       {{"http_proxy", p}, {"no_proxy", "172.16"}},
       "http://10.0.172.16/",
       p},
      {"digits are no suffix of an IPv6 address",
       {{"http_proxy", p}, {"no_proxy", "0.2"}},
       "http://[::ffff:10.99.0.2]/",
       p},
      {"an IPv4 address in brackets is no entry",
       {{"http_proxy", p}, {"no_proxy", "[10.99.0.2]"}},
       "http://10.99.0.2/",
       p},
      {"digits still end a name", {{"http_proxy", p}, {"no_proxy", "0.2"}}, "http://build.10.0.2/", direct},
      {"an IPv4 prefix of 33 bits", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/33"}}, "http://10.0.0.0/", p},
      {"an IPv4 prefix of 32 bits", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/32"}}, "http://10.0.0.0/", direct},
      {"an IPv6 prefix of 129 bits", {{"http_proxy", p}, {"no_proxy", "fd00::5/129"}}, "http://[fd00::5]/", p},
      {"an IPv6 prefix of 128 bits", {{"http_proxy", p}, {"no_proxy", "fd00::5/128"}}, "http://[fd00::5]/", direct},
      {"a prefix of 2^31 + 1 bits", {{"http_proxy", p}, {"no_proxy", "::/2147483649"}}, "http://[fd00::5]/", p},
      {"a prefix of 2^32 - 1 bits", {{"http_proxy", p}, {"no_proxy", "::/4294967295"}}, "http://[fd00::5]/", p},
      {"an IPv4 prefix of 2^32 - 1 bits",
       {{"http_proxy", p}, {"no_proxy", "0.0.0.0/4294967295"}},
       "http://10.0.0.1/",
       p},
      {"a prefix that is negative as an int",
       {{"http_proxy", p}, {"no_proxy", "::/3100858074"}},
       "http://[fd00::5]/",
       p},
      {"a prefix beyond 64 bits", {{"http_proxy", p}, {"no_proxy", "::/18446744073709551617"}}, "http://[fd00::5]/", p},
      {"an empty prefix", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/"}}, "http://10.0.0.0/", p},
      {"a signed prefix", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/+8"}}, "http://10.0.0.0/", p},
      {"a prefix with a tail", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8x"}}, "http://10.0.0.0/", p},
  };
}

// Where the environment names any proxy, it alone decides, as curl reads it.
inline void expect_the_environment_decides() {
  // Each row builds its own ProxyEnv inside the inner loop. That way every row starts from cleared
  // variables and leaves none behind for the next.
  for (const auto& table : {scheme_cases(), no_proxy_cases(), no_proxy_address_cases()}) {
    for (const auto& c : table) {
      ProxyEnv env(c.env);
      EXPECT_EQ(only_route(c.url), c.proxy) << c.name;
    }
  }
}

}  // namespace proxy_test
