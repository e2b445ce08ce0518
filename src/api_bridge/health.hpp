// The local server's health answer and one try of the health endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib::api_bridge {

struct Health {
  std::string app;
  std::optional<std::string> bundle_version;
};

struct HealthEnvelope {
  Health data;
};

// Reads a health answer; the error names the record that did not read
// ("struct HealthEnvelope" or "struct Health").
Result<HealthEnvelope> read_health(std::string_view body);

// One GET of `url` on a fresh connection through no proxy: true only for a
// 2xx answer whose body reads as a health answer naming this application and
// exactly `bundle_version`. Waits at most 800 ms for the answer and again
// 800 ms for its body. Every failure is just "not healthy".
bool health_try(const std::string& url, std::string_view bundle_version);

}  // namespace quillet_lib::api_bridge
