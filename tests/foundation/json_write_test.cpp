/*
 * Pins the exact bytes that json::to_compact and json::to_pretty produce for objects, strings,
 * numbers and nulls.
 */
#include <gtest/gtest.h>

#include "support/json_write.hpp"

namespace json = quillet_lib::json;

// Pretty output indents by two spaces, puts a space after each colon and ends with a newline.
TEST(JsonWrite, PrettyPointerBytes) {
  json::Json v = json::Json::object();
  v["version"] = "1.4.2";
  v["path"] = "/home/someone/.config/com.quillet.tanager/bundles/v1.4.2";
  EXPECT_EQ(
      json::to_pretty(v),
      "{\n  \"version\": \"1.4.2\",\n  \"path\": \"/home/someone/.config/com.quillet.tanager/bundles/v1.4.2\"\n}\n");
}

// Members print in insertion order, not sorted, and a double with no fraction keeps ".0".
TEST(JsonWrite, MembersKeepInsertionOrder) {
  json::Json v = json::Json::object();
  v["width"] = 1280.0;
  v["height"] = 720.0;
  v["x"] = 320.5;
  v["y"] = 0.5;
  EXPECT_EQ(json::to_compact(v), R"({"width":1280.0,"height":720.0,"x":320.5,"y":0.5})");
  EXPECT_EQ(json::to_pretty(v), "{\n  \"width\": 1280.0,\n  \"height\": 720.0,\n  \"x\": 320.5,\n  \"y\": 0.5\n}\n");
}

TEST(JsonWrite, Escaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"/path/x", R"("/path/x")"},
      {"Starting Quillet\xE2\x80\xA6", "\"Starting Quillet\xE2\x80\xA6\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(json::Json(c.in)), c.out) << c.in;
}

TEST(JsonWrite, NumbersAndNulls) {
  struct Case {
    json::Json in;
    std::string out;
  };
  // 0.1 + 0.2 prints with 17 significant digits, so the text reads back as that same double.
  // Unsigned integers get no ".0".
  const Case cases[] = {
      {json::Json(1.0), "1.0"},       {json::Json(0.1 + 0.2), "0.30000000000000004"},
      {json::Json(1280.0), "1280.0"}, {json::Json(std::uint64_t{7}), "7"},
      {json::Json(nullptr), "null"},  {json::Json(-0.5), "-0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(c.in), c.out);
}

TEST(JsonWrite, CompactObjectWithNulls) {
  json::Json v = json::Json::object();
  v["seq"] = 0;
  v["phase"] = "checking";
  v["message"] = "";
  v["progress"] = nullptr;
  v["detail"] = nullptr;
  EXPECT_EQ(json::to_compact(v), R"({"seq":0,"phase":"checking","message":"","progress":null,"detail":null})");
}
