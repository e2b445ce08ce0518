/*
 * Both writers call nlohmann's dump with ensure_ascii off and the replace handler, so invalid
 * UTF-8 becomes U+FFFD instead of throwing.
 */
#include "support/json_write.hpp"

namespace quillet_lib::json {

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  std::string out = value.dump(2, ' ', false, Json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

}  // namespace quillet_lib::json
