/*
 * Parses the text with nlohmann's SAX interface into a tree of Node values that keeps every object
 * member in order, then matches that tree against a Schema to fill a Record. read_record first
 * rejects invalid UTF-8, a leading byte-order mark and anything from the first NUL on. TreeBuilder
 * builds the tree on an explicit stack capped at MAX_DEPTH. match_record then chooses object or
 * array matching by the node's kind, and convert turns each member into a Value, recursing for
 * nested records; the first failure ends the read with its text.
 */
#include "support/json_record.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/text.hpp"

namespace quillet_lib::json {
namespace {

// A parsed JSON value that, unlike nlohmann::json, keeps every member of an
// object, so a key given twice can be noticed.
struct Node {
  // Only the member that fits `kind` holds the value; the others keep their defaults.
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<std::string> keys;  // for objects, one per item
};

// SAX handler for sax_parse: any callback returning false stops the parse. Open containers wait on
// stack_ until their end event, then join their parent or become root.
class TreeBuilder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return value(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.b = v;
    return value(std::move(n));
  }
  bool number_integer(std::int64_t v) {
    Node n;
    n.kind = Node::Kind::Int;
    n.i = v;
    return value(std::move(n));
  }
  bool number_unsigned(std::uint64_t v) {
    Node n;
    n.kind = Node::Kind::UInt;
    n.u = v;
    return value(std::move(n));
  }
  // The number's source text is ignored; only its double value is kept.
  bool number_float(double v, const std::string&) {
    Node n;
    n.kind = Node::Kind::Float;
    n.d = v;
    return value(std::move(n));
  }
  bool string(std::string& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.s = std::move(v);
    return value(std::move(n));
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  // Pushes onto the open object's keys; the value event that follows appends the item, so keys[k]
  // always pairs with items[k].
  bool key(std::string& k) {
    stack_.back().keys.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  // Keeps a reason already set by fail rather than replacing it with the parser's.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  Node root;
  std::string error_;

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool open(Node::Kind kind) {
    // With 128 containers open, the 129th opening bracket fails.
    if (stack_.size() >= MAX_DEPTH) return fail("recursion limit exceeded");
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    return true;
  }
  // The finished container goes to value, so it becomes an item of its parent, or root at the top.
  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return value(std::move(n));
  }
  bool value(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else {
      stack_.back().items.push_back(std::move(n));
    }
    return true;
  }

  std::vector<Node> stack_;
};

// Int and UInt both read "integer", so an error text does not show how the parser stored the
// number.
std::string_view kind_name(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "boolean";
    case Node::Kind::Int:
    case Node::Kind::UInt:
      return "integer";
    case Node::Kind::Float:
      return "floating point";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

std::string_view type_name(const Field& f) {
  switch (f.type) {
    case Type::String:
      return "a string";
    case Type::Bool:
      return "a boolean";
    case Type::U64:
      return "u64";
    case Type::F64:
      return "f64";
    case Type::Record:
      return f.record->name;
  }
  return "a value";
}

Result<Record> match_record(const Node& node, const Schema& schema);

// Null is absent for an optional field and a type error for a required one. A negative integer for
// U64 gives "invalid value: integer `-1`, expected u64"; 1.5 for U64 gives "invalid type: floating
// point, expected u64 for `key`". F64 takes integers too, which round when above 2^53.
Result<Value> convert(const Node& n, const Field& f) {
  const auto wrong = [&]() -> Error {
    return err(fmt::format("invalid type: {}, expected {} for `{}`", kind_name(n.kind), type_name(f), f.key));
  };
  if (n.kind == Node::Kind::Null) {
    if (f.required) return wrong();
    return Value{};
  }
  switch (f.type) {
    case Type::String:
      if (n.kind != Node::Kind::String) return wrong();
      return Value{n.s};
    case Type::Bool:
      if (n.kind != Node::Kind::Bool) return wrong();
      return Value{n.b};
    case Type::U64:
      if (n.kind == Node::Kind::UInt) return Value{n.u};
      if (n.kind == Node::Kind::Int && n.i >= 0) return Value{static_cast<std::uint64_t>(n.i)};
      if (n.kind == Node::Kind::Int) return err(fmt::format("invalid value: integer `{}`, expected u64", n.i));
      return wrong();
    case Type::F64:
      if (n.kind == Node::Kind::Float) return Value{n.d};
      if (n.kind == Node::Kind::UInt) return Value{static_cast<double>(n.u)};
      if (n.kind == Node::Kind::Int) return Value{static_cast<double>(n.i)};
      return wrong();
    case Type::Record: {
      auto inner = match_record(n, *f.record);
      if (!inner) return inner.error();
      return Value{std::make_shared<Record>(std::move(inner).value())};
    }
  }
  return wrong();
}

// Values land at their field's index in the schema, found by a linear search over the fields.
Result<Record> match_object(const Node& node, const Schema& schema) {
  Record rec;
  rec.values.resize(schema.fields.size());
  std::set<std::string_view> seen;
  for (std::size_t k = 0; k < node.keys.size(); ++k) {
    const std::string& key = node.keys[k];
    // The duplicate check comes before the lookup, so a repeated unknown key fails too.
    if (!seen.insert(key).second) return err(fmt::format("duplicate field `{}`", key));
    const auto it =
        std::find_if(schema.fields.begin(), schema.fields.end(), [&](const Field& f) { return f.key == key; });
    if (it == schema.fields.end()) continue;
    auto v = convert(node.items[k], *it);
    if (!v) return v.error();
    rec.values[static_cast<std::size_t>(it - schema.fields.begin())] = std::move(v).value();
  }
  // A required key that was null already failed in convert, so only keys never given reach this
  // check.
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    if (schema.fields[i].required && !rec.has(i)) {
      return err(fmt::format("missing field `{}`", schema.fields[i].key));
    }
  }
  return rec;
}

// With array_min 2 and array_max 3, four elements fail as "invalid length 4, expected <name> with
// 2 to 3 elements" before any element is converted.
Result<Record> match_array(const Node& node, const Schema& schema) {
  const std::size_t n = node.items.size();
  if (n < schema.array_min || n > schema.array_max) {
    return err(fmt::format("invalid length {}, expected {} with {} to {} elements", n, schema.name, schema.array_min,
                           schema.array_max));
  }
  Record rec;
  rec.values.resize(schema.fields.size());
  // Elements beyond the schema's fields are neither converted nor checked.
  for (std::size_t i = 0; i < n && i < schema.fields.size(); ++i) {
    auto v = convert(node.items[i], schema.fields[i]);
    if (!v) return v.error();
    rec.values[i] = std::move(v).value();
  }
  // Reached when array_min allows fewer elements than there are required fields.
  for (std::size_t i = n; i < schema.fields.size(); ++i) {
    if (schema.fields[i].required) return err(fmt::format("invalid length {}, expected {}", n, schema.name));
  }
  return rec;
}

Result<Record> match_record(const Node& node, const Schema& schema) {
  if (node.kind == Node::Kind::Object) return match_object(node, schema);
  if (node.kind == Node::Kind::Array) return match_array(node, schema);
  return err(fmt::format("invalid type: {}, expected {}", kind_name(node.kind), schema.name));
}

// serde_json's words for a value followed by more than white space.
std::string trailing_characters(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return fmt::format("trailing characters at line {} column {}", line, column);
}

}  // namespace

Result<Record> read_record(std::string_view text, const Schema& schema) {
  if (!is_valid_utf8(text)) return err("invalid UTF-8");
  // The JSON parser below would skip a byte-order mark; a record never starts with one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return err("expected value at line 1 column 1");
  // The JSON parser takes a NUL byte for the end of the input and would not
  // look past it; a file cut short by a power cut is often padded with NULs.
  // So parse what comes before the first NUL, and refuse the NUL itself as a
  // trailing character.
  const std::size_t nul = text.find('\0');
  // With no NUL, find gives npos and the whole text is parsed.
  const std::string_view value = text.substr(0, nul);
  TreeBuilder builder;
  // Strict mode makes anything but white space after the value fail, and comments are not allowed.
  const bool parsed = nlohmann::json::sax_parse(value.begin(), value.end(), &builder,
                                                nlohmann::json::input_format_t::json, true, false);
  if (!parsed) return err(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
  // The NUL counts as trailing only once the text before it has parsed, so a broken prefix reports
  // its own error.
  if (nul != std::string_view::npos) return err(trailing_characters(text, nul));
  return match_record(builder.root, schema);
}

}  // namespace quillet_lib::json
