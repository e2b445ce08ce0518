// The launcher's JSON output: compact for events and command answers, pretty
// (two-space indentation, trailing newline) for the files it writes. Strings
// use standard escaping with lower-case \u00XX for other control characters;
// "/" and non-ASCII characters are written as they are. Members keep the order
// in which they were added.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quillet_lib::json {

using Json = nlohmann::ordered_json;

std::string to_compact(const Json& value);
std::string to_pretty(const Json& value);

}  // namespace quillet_lib::json
