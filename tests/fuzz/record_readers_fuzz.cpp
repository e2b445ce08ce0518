// The strict record reader and every record read through it (pointer file,
// manifest, update check, health answer, window geometry), and the launcher
// release document. Whatever the text, a reader answers with a record or an
// error, and a record it answers with keeps the reader's promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api_bridge/health.hpp"
#include "app_updater/release.hpp"
#include "bundle_manager/client.hpp"
#include "bundle_manager/store.hpp"
#include "fuzz_support.hpp"
#include "support/json_record.hpp"
#include "windows/geometry.hpp"

namespace json = quillet_lib::json;
using quillet_fuzz::check;

namespace {

const json::Schema INNER{
    "struct Inner",
    {{"name", json::Type::String, true}, {"count", json::Type::U64, false}},
    1,
    2,
};

// One field of every type, required and optional ones.
const json::Schema EVERY_TYPE{
    "struct EveryType",
    {{"s", json::Type::String, true},
     {"b", json::Type::Bool, false},
     {"u", json::Type::U64, false},
     {"f", json::Type::F64, true},
     {"r", json::Type::Record, false, &INNER}},
    2,
    5,
};

// Each value has its field's type (callers read them with std::get), and a
// required field is never absent.
void check_record(const json::Record& rec, const json::Schema& schema) {
  check(rec.values.size() == schema.fields.size(), "a record with the wrong number of values");
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const json::Field& field = schema.fields[i];
    if (!rec.has(i)) {
      check(!field.required, "a required field is absent");
      continue;
    }
    const json::Value& v = rec.values[i];
    switch (field.type) {
      case json::Type::String:
        check(std::holds_alternative<std::string>(v), "a string field holds another type");
        break;
      case json::Type::Bool:
        check(std::holds_alternative<bool>(v), "a boolean field holds another type");
        break;
      case json::Type::U64:
        check(std::holds_alternative<std::uint64_t>(v), "a u64 field holds another type");
        break;
      case json::Type::F64:
        check(std::holds_alternative<double>(v), "an f64 field holds another type");
        break;
      case json::Type::Record:
        check(std::holds_alternative<std::shared_ptr<json::Record>>(v) &&
                  std::get<std::shared_ptr<json::Record>>(v) != nullptr,
              "a record field holds another type");
        check_record(rec.record(i), *field.record);
        break;
    }
  }
}

// Only white space may follow the value (a NUL byte is none), and the text is JSON.
void check_accepted_text(std::string_view text, std::string_view reader) {
  check(text.find('\0') == std::string_view::npos,
        std::string(reader) + " read a record from a text holding a NUL byte");
  check(nlohmann::json::accept(text), std::string(reader) + " read a record from a text that is not JSON");
}

void read_pointer_file(std::string_view text) {
  static const auto POINTER_FILE = quillet_fuzz::process_folder() / "active.json";
  std::ofstream(POINTER_FILE, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
  (void)quillet_lib::bundle_manager::pointer_bundle(POINTER_FILE, "cached");
}

// As the updater reads the endpoint's answer.
void read_release(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  (void)value.dump();
  const auto doc = quillet_lib::app_updater::parse_release(value);
  if (doc) (void)quillet_lib::app_updater::describe(*doc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quillet_fuzz::silence_stdout();  // the store logs a pointer to a folder without server.js
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto rec = json::read_record(text, EVERY_TYPE)) {
    check_accepted_text(text, "read_record");
    check_record(*rec, EVERY_TYPE);
  }

  namespace client = quillet_lib::bundle_manager::client_detail;
  if (client::parse_manifest(text)) check_accepted_text(text, "parse_manifest");
  if (client::parse_update_check(text)) check_accepted_text(text, "parse_update_check");
  if (quillet_lib::api_bridge::read_health(text)) check_accepted_text(text, "read_health");
  if (const auto g = quillet_lib::windows::parse_geometry(text)) {
    check_accepted_text(text, "parse_geometry");
    check(std::isfinite(g->width) && std::isfinite(g->height) && std::isfinite(g->x) && std::isfinite(g->y),
          "a geometry with a number that is not finite");
  }
  read_pointer_file(text);
  read_release(text);
  return 0;
}
