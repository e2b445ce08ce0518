// Strict reader for the small JSON records the launcher reads (pointer files,
// the bundle server's answers, the local server's health answer, the window
// geometry). The rules are the same everywhere:
//   - the whole text is one JSON value, followed only by space, tab, LF or CR;
//   - nesting deeper than 128 levels fails;
//   - a record is an object whose known keys have declared types; keys it
//     does not know are skipped whatever their values; a key given twice,
//     a missing required key, a wrong type or null for a required key fails;
//     an optional key that is missing or null is absent;
//   - the same record is also accepted as an array of its values in declared
//     order, with between `array_min` and `array_max` elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace quillet_lib::json {

enum class Type {
  String,
  Bool,
  U64,     // a non-negative integer that fits 64 bits; fractions and exponents fail
  F64,     // any JSON number
  Record,  // a nested record with its own schema
};

struct Schema;

struct Field {
  std::string_view key;
  Type type;
  bool required;
  const Schema* record = nullptr;  // for Type::Record
};

struct Schema {
  std::string_view name;  // named in error texts, e.g. "struct ActivePointer"
  std::vector<Field> fields;
  std::size_t array_min;
  std::size_t array_max;
};

struct Record;

// The value of one field; monostate when absent.
using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, double, std::shared_ptr<Record>>;

// The values of a record, one per field of its schema, in declared order.
struct Record {
  std::vector<Value> values;

  bool has(std::size_t i) const { return !std::holds_alternative<std::monostate>(values[i]); }
  const std::string& str(std::size_t i) const { return std::get<std::string>(values[i]); }
  bool boolean(std::size_t i) const { return std::get<bool>(values[i]); }
  std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(values[i]); }
  double f64(std::size_t i) const { return std::get<double>(values[i]); }
  const Record& record(std::size_t i) const { return *std::get<std::shared_ptr<Record>>(values[i]); }

  std::optional<std::string> opt_str(std::size_t i) const {
    return has(i) ? std::optional<std::string>(str(i)) : std::nullopt;
  }
  std::optional<std::uint64_t> opt_u64(std::size_t i) const {
    return has(i) ? std::optional<std::uint64_t>(u64(i)) : std::nullopt;
  }
};

constexpr std::size_t MAX_DEPTH = 128;

// Reads `text` as one record of `schema`. The error text is for diagnostics
// only; callers decide what, if anything, to show.
Result<Record> read_record(std::string_view text, const Schema& schema);

}  // namespace quillet_lib::json
