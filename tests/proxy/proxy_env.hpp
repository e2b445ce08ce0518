// The proxy settings of a test: the proxy environment variables, cleared
// first so that the machine's own never leak in, and put back afterwards; and
// a client configuration with generous bounds.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "support/http.hpp"

namespace proxy_test {

inline quillet_lib::http::ClientConfig client_config(bool use_proxy = true) {
  return quillet_lib::http::ClientConfig{.connect = std::chrono::seconds(10),
                                         .head = std::chrono::seconds(10),
                                         .body = std::chrono::seconds(10),
                                         .use_proxy = use_proxy,
                                         .total = std::nullopt,
                                         .headers = {},
                                         .ca_roots_pem = {}};
}

inline constexpr const char* PROXY_VARIABLES[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                                  "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

class ProxyEnv {
 public:
  explicit ProxyEnv(const std::map<std::string, std::string>& set = {}) {
    for (const char* name : PROXY_VARIABLES) {
      const char* value = std::getenv(name);
      if (value != nullptr) saved_[name] = value;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
  }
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
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace proxy_test
