/*
 * Checks json::read_record against fixed schemas and reports whether each input is accepted. Each
 * Schema names a record, lists its fields in declared order with a type and a required flag, and
 * ends with two counts that the cases treat as the fewest and most elements the array form may
 * hold. A parameterised table feeds text and schema pairs through read_record and compares only
 * acceptance. The plain tests after it read values back by field index. Rejections cover trailing
 * bytes, NUL padding, duplicate keys, bad UTF-8, nesting past 128 levels and numbers outside a
 * field's type.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/json_record.hpp"

namespace json = quillet_lib::json;
using json::Type;

namespace {

const json::Schema POINTER{
    "struct ActivePointer", {{"version", Type::String, true}, {"path", Type::String, true}}, 2, 2};

// Only version, url, sha256 and signature must be present and non-null. The array form still needs
// at least five elements, because signature sits at index 4 behind minAppVersion. Size at index 5
// may be left off.
const json::Schema MANIFEST{"struct OtaManifest",
                            {{"version", Type::String, true},
                             {"minAppVersion", Type::String, false},
                             {"url", Type::String, true},
                             {"sha256", Type::String, true},
                             {"signature", Type::String, true},
                             {"size", Type::U64, false}},
                            5,
                            6};

const json::Schema INNER{"struct Health", {{"app", Type::String, true}, {"bundleVersion", Type::String, false}}, 2, 2};
// The Record field applies INNER to the nested value, in object or array form, as
// [["quillet",null]] shows below.
const json::Schema OUTER{"struct HealthEnvelope", {{"data", Type::Record, true, &INNER}}, 1, 1};

// The F64 fields take integers, negatives and exponents as well as fractions, but not numbers
// written as strings.
const json::Schema GEOMETRY{
    "struct WindowGeometry",
    {{"width", Type::F64, true}, {"height", Type::F64, true}, {"x", Type::F64, true}, {"y", Type::F64, true}},
    4,
    4};

// For example, nested(3) is "[[[]]]". Placed as a member value, it makes depth+1 levels in all.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct Case {
  const char* name;
  const json::Schema* schema;
  std::string text;
  bool accepted;
};

// gtest finds this overload for the parameter type, so a failing case prints its name instead of
// text that may hold NUL or invalid bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ReadRecord : public testing::TestWithParam<Case> {};

TEST_P(ReadRecord, AcceptsOrRejects) {
  const Case& c = GetParam();
  auto r = json::read_record(c.text, *c.schema);
  // Only acceptance is compared. The reader's error text is added to the failure message when it
  // rejected.
  EXPECT_EQ(r.ok(), c.accepted) << c.text << (r.ok() ? "" : " -> " + r.error().text);
}

const std::string OK_POINTER = R"({"version":"1.4.2","path":"/x/v1.4.2"})";
// Here the unknown value is 121 levels deep counting the object, inside the limit, so it must be
// skipped.
const std::string UNKNOWN_DEEP = R"({"version":"1","path":"/p","extra":)" + nested(120) + "}";

// Each test is named by the lambda at the end, so names must be unique. For depth, the object plus
// 127 arrays makes 128 levels and passes; one more array fails.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRecord,
    testing::Values(
        Case{"object", &POINTER, OK_POINTER, true},
        Case{"members_in_any_order", &POINTER, R"({"path":"/p","version":"1"})", true},
        Case{"surrounding_whitespace", &POINTER, " \t\r\n" + OK_POINTER + "\n\n \r\t", true},
        Case{"trailing_text", &POINTER, OK_POINTER + "x", false},
        Case{"two_values", &POINTER, OK_POINTER + OK_POINTER, false},
        Case{"form_feed_after_value", &POINTER, OK_POINTER + "\f", false},
        // What a power cut can leave: the record, then a run of NUL bytes.
        Case{"nul_after_value", &POINTER, OK_POINTER + std::string(1, '\0'), false},
        Case{"nul_padding_then_junk", &POINTER, OK_POINTER + "\n" + std::string(16, '\0') + "junk", false},
        Case{"nul_before_value", &POINTER, std::string(1, '\0') + OK_POINTER, false},
        Case{"nul_inside_string", &POINTER, std::string(R"({"version":"1)") + '\0' + R"(","path":"/p"})", false},
        Case{"manifest_nul_tail", &MANIFEST,
             R"({"version":"1","url":"u","sha256":"s","signature":"g"})" + std::string(3, '\0') + "}", false},
        Case{"byte_order_mark", &POINTER, "\xEF\xBB\xBF" + OK_POINTER, false},
        Case{"duplicate_known_key", &POINTER, R"({"version":"1","version":"2","path":"/p"})", false},
        Case{"duplicate_unknown_key", &POINTER, R"({"a":1,"a":2,"version":"1","path":"/p"})", false},
        Case{"unknown_keys_any_value", &POINTER,
             R"({"x":{"y":[1,null,{"z":true}]},"version":"1","path":"/p","n":-1.5e3})", true},
        Case{"unknown_value_may_repeat_keys_inside", &POINTER, R"({"x":{"k":1,"k":2},"version":"1","path":"/p"})",
             true},
        Case{"keys_are_case_sensitive", &POINTER, R"({"Version":"1","path":"/p"})", false},
        Case{"missing_key", &POINTER, R"({"version":"1"})", false},
        Case{"wrong_type", &POINTER, R"({"version":1,"path":"/p"})", false},
        Case{"null_required", &POINTER, R"({"version":null,"path":"/p"})", false},
        Case{"array_form", &POINTER, R"(["1.4.2","/x"])", true},
        Case{"array_one_short", &POINTER, R"(["1.4.2"])", false},
        Case{"array_one_long", &POINTER, R"(["1","/x","z"])", false},
        Case{"array_wrong_type", &POINTER, R"(["1",2])", false}, Case{"not_a_record", &POINTER, R"("1.4.2")", false},
        Case{"empty_text", &POINTER, "", false},
        Case{"invalid_utf8_in_string", &POINTER, "{\"version\":\"1\xFF\",\"path\":\"/p\"}", false},
        Case{"invalid_utf8_in_unknown_value", &POINTER, "{\"version\":\"1\",\"path\":\"/p\",\"x\":\"\xC3\"}", false},
        Case{"escapes_decoded", &POINTER, R"({"version":"1","path":"\/p\u00e9"})", true},
        Case{"depth_128_inside_unknown", &POINTER, R"({"version":"1","path":"/p","x":)" + nested(127) + "}", true},
        Case{"depth_129_inside_unknown", &POINTER, R"({"version":"1","path":"/p","x":)" + nested(128) + "}", false},
        Case{"deep_unknown_value_skipped", &POINTER, UNKNOWN_DEEP, true},
        Case{"manifest_array_five", &MANIFEST, R"(["1",null,"u","s","g"])", true},
        Case{"manifest_array_six", &MANIFEST, R"(["1","1.0.0","u","s","g",12])", true},
        Case{"manifest_array_four", &MANIFEST, R"(["1",null,"u","s"])", false},
        Case{"manifest_array_seven", &MANIFEST, R"(["1",null,"u","s","g",1,2])", false},
        Case{"manifest_null_size", &MANIFEST, R"({"version":"1","url":"u","sha256":"s","signature":"g","size":null})",
             true},
        Case{"manifest_negative_size", &MANIFEST, R"({"version":"1","url":"u","sha256":"s","signature":"g","size":-1})",
             false},
        Case{"manifest_fractional_size", &MANIFEST,
             R"({"version":"1","url":"u","sha256":"s","signature":"g","size":1.5})", false},
        Case{"manifest_size_too_large", &MANIFEST,
             R"({"version":"1","url":"u","sha256":"s","signature":"g","size":18446744073709551616})", false},
        Case{"manifest_size_max", &MANIFEST,
             R"({"version":"1","url":"u","sha256":"s","signature":"g","size":18446744073709551615})", true},
        Case{"manifest_no_signature", &MANIFEST, R"({"version":"1","url":"u","sha256":"s"})", false},
        Case{"nested_record", &OUTER, R"({"data":{"app":"quillet","bundleVersion":"1.0.0"}})", true},
        Case{"nested_record_arrays", &OUTER, R"([["quillet",null]])", true},
        Case{"nested_duplicate", &OUTER, R"({"data":{"app":"a","app":"b"}})", false},
        Case{"nested_missing", &OUTER, R"({"data":{"bundleVersion":"1"}})", false},
        Case{"geometry_integers", &GEOMETRY, R"({"width":1400,"height":900,"x":-10,"y":5e1})", true},
        Case{"geometry_array", &GEOMETRY, "[1400, 900, 100, 50]", true},
        Case{"geometry_string_number", &GEOMETRY, R"({"width":"1","height":1,"x":1,"y":1})", false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Members arrive in reverse order yet are read by declared index. Index 0 is version and 1 is the
// absent minAppVersion, so has(1) is false. Index 2 is url and 5 is size.
TEST(ReadRecordValues, FieldsComeBackInDeclaredOrder) {
  auto r = json::read_record(R"({"size":42,"signature":"g","sha256":"s","url":"u","version":"2.0.0"})", MANIFEST);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->str(0), "2.0.0");
  EXPECT_FALSE(r->has(1));
  EXPECT_EQ(r->str(2), "u");
  EXPECT_EQ(r->opt_u64(5), 42u);
}

// record(0) yields the nested Health record, where null reads as absent. In array form 1e2 comes
// back as 100.0.
TEST(ReadRecordValues, NestedRecordAndNumbers) {
  auto h = json::read_record(R"({"data":{"bundleVersion":null,"app":"quillet"}})", OUTER);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->record(0).str(0), "quillet");
  EXPECT_FALSE(h->record(0).has(1));

  auto g = json::read_record("[1280, 720.5, -3, 1e2]", GEOMETRY);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->f64(0), 1280.0);
  EXPECT_EQ(g->f64(1), 720.5);
  EXPECT_EQ(g->f64(2), -3.0);
  EXPECT_EQ(g->f64(3), 100.0);
}

TEST(ReadRecordValues, NulAfterTheValueIsATrailingCharacter) {
  const std::string text = "{\"version\":\"1\",\n\"path\":\"/p\"}" + std::string(4, '\0');
  auto r = json::read_record(text, POINTER);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "trailing characters at line 2 column 13");
}

TEST(ReadRecordValues, EscapedStringIsDecoded) {
  auto r = json::read_record(R"({"version":"a\"b","path":"\/Users\/x \u00e9\n"})", POINTER);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->str(0), "a\"b");
  EXPECT_EQ(r->str(1), "/Users/x \xC3\xA9\n");
}

}  // namespace
