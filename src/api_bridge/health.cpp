#include "api_bridge/health.hpp"

#include <chrono>
#include <memory>

#include "api_bridge/api_bridge.hpp"
#include "context/build_config.hpp"
#include "support/http.hpp"
#include "support/json_record.hpp"

namespace quillet_lib::api_bridge {
namespace {

const json::Schema HEALTH_SCHEMA{
    "struct Health",
    {{"app", json::Type::String, true}, {"bundleVersion", json::Type::String, false}},
    2,
    2,
};

const json::Schema ENVELOPE_SCHEMA{
    "struct HealthEnvelope",
    {{"data", json::Type::Record, true, &HEALTH_SCHEMA}},
    1,
    1,
};

// A health answer is a few dozen bytes; a body past this cannot be one, and
// reading it whole would let a misbehaving local server exhaust memory.
constexpr std::size_t BODY_LIMIT = 1024 * 1024;

}  // namespace

Result<HealthEnvelope> read_health(std::string_view body) {
  auto rec = json::read_record(body, ENVELOPE_SCHEMA);
  if (!rec) return rec.error();
  const json::Record& data = rec->record(0);
  return HealthEnvelope{Health{data.str(0), data.opt_str(1)}};
}

bool health_try(const std::string& url, std::string_view bundle_version) {
  // A fresh client per try, so every try opens a fresh connection; never
  // through a proxy, since the server is on this machine.
  auto client = http::Client::create(http::ClientConfig{.connect = HEALTH_TIMEOUT,
                                                        .head = HEALTH_TIMEOUT,
                                                        .body = HEALTH_TIMEOUT,
                                                        .body_limit = http::BodyLimit::Whole,
                                                        .use_proxy = false,
                                                        .ca_roots_pem = build_config::CA_ROOTS_PEM});
  if (!client) return false;
  auto head = client->send(url);
  if (!head || head->status < 200 || head->status > 299) return false;
  std::string body;
  auto end = client->read_body([&body](std::string_view piece) {
    if (body.size() + piece.size() > BODY_LIMIT) return false;
    body.append(piece);
    return true;
  });
  if (!end || *end != http::BodyEnd::Complete) return false;

  auto health = read_health(body);
  return health && health->data.app == "quillet" && health->data.bundle_version &&
         *health->data.bundle_version == bundle_version;
}

}  // namespace quillet_lib::api_bridge
