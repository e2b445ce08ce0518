/*
 * Checks the reading of release documents and the helpers built on it: parse_release turns parsed
 * JSON into a document with a SemVer version, check_rfc3339 judges pub_date strings,
 * compare_release_versions orders two versions, endpoint_url fills an endpoint template, and
 * target_keys feeds choose_target, which picks the url and signature for this machine. Most tests
 * are tables of literal inputs matched against exact values or error prefixes, so a reworded error
 * text must be changed here too.
 */
#include <gtest/gtest.h>

#include "app_updater/release.hpp"
#include "updater_test_util.hpp"

using namespace quillet_lib;
using namespace quillet_lib::app_updater;

namespace {

// Takes value() without checking ok(), so only literals known to parse belong here.
SemVer v(std::string_view text) {
  return SemVer::parse(text).value();
}

TEST(ReleaseDocument, ReadsTheDocumentsForms) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
    const char* version;
  } cases[] = {
      {R"({"version":"1.0.4","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}}})", "", "1.0.4"},
      {R"({"version":"vv1.2.0-beta.1+b7"})", "", "1.2.0-beta.1+b7"},
      {R"({"name":"2.0.0","url":"https://h/a","signature":"s"})", "", "2.0.0"},
      {R"({"version":"1.0.4","pub_date":"2026-12-01T10:00:00.123+02:00"})", "", "1.0.4"},
      {R"({"version":"1.0.4","pub_date":null,"notes":null})", "", "1.0.4"},
      {R"({"notes":"x"})", "missing field `version`", ""},
      {R"({"version":"V1.0.4"})", "invalid value for `version`", ""},
      {R"({"version":1})", "invalid type for `version`", ""},
      {R"([1,2])", "invalid type", ""},
      {R"({"version":"1.0.4","pub_date":"2026-12-01"})", "invalid value for `pub_date`: ", ""},
      {R"({"version":"1.0.4","pub_date":"2026-02-30T10:00:00Z"})", "invalid value for `pub_date`: ", ""},
      {R"({"version":"1.0.4","pub_date":"2026-12-01T25:00:00Z"})", "invalid value for `pub_date`: ", ""},
      {R"({"version":"1.0.4","platforms":{"linux-x86_64":{"url":"https://h/a"}}})", "missing field `signature`", ""},
      {R"({"version":"1.0.4","platforms":{"linux-x86_64":{"url":"not a url","signature":"s"}}})",
       "invalid value for `url`", ""},
      {R"({"version":"1.0.4","url":"relative/path","signature":"s"})", "invalid value for `url`", ""},
  };
  // The table shows a leading "vv" dropped but an uppercase "V" refused, a top-level "name" read
  // as the version when url and signature sit at the top level, and null accepted for pub_date and
  // notes. It also shows pub_date needing a full date-time with a real day and hour, each platform
  // entry needing a signature, and url needing to be absolute.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = parse_release(nlohmann::json::parse(c.json));
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(doc.ok()) << doc.error();
      EXPECT_EQ(doc->version.to_string(), c.version);
    } else {
      ASSERT_FALSE(doc.ok());
      // Only a prefix is compared, so the detail the date checker appends after "invalid value for
      // `pub_date`: " is free to change.
      EXPECT_TRUE(doc.error().text.starts_with(c.error)) << doc.error();
    }
  }
}

// The first string is a leap day in a leap year and the second the same day in a common year;
// after those, a time with no offset and one with text after the Z are both refused.
TEST(ReleaseDocument, LeapDayIsADate) {
  EXPECT_TRUE(check_rfc3339("2028-02-29T00:00:00Z").ok());
  EXPECT_FALSE(check_rfc3339("2027-02-29T00:00:00Z").ok());
  EXPECT_FALSE(check_rfc3339("2026-12-01T10:00:00").ok());
  EXPECT_FALSE(check_rfc3339("2026-12-01T10:00:00Zjunk").ok());
}

// The cases show numeric parts compared as numbers (1.0.10 above 1.0.9, alpha.2 below alpha.10)
// and a pre-release below its release. When precedence ties, build metadata decides: any metadata
// ranks above none, and "+b" above "+a".
TEST(ReleaseVersion, NewerByPrecedenceThenBuildMetadata) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of a compared with b
  } cases[] = {
      {"1.0.4", "1.0.3", 1},     {"1.0.3", "1.0.3", 0},        {"1.0.3-rc.1", "1.0.3", -1},
      {"1.0.10", "1.0.9", 1},    {"1.0.3+build5", "1.0.3", 1}, {"1.0.3", "1.0.3+build5", -1},
      {"1.0.3+b", "1.0.3+a", 1}, {"2.0.0-alpha", "1.9.9", 1},  {"1.0.3-alpha.2", "1.0.3-alpha.10", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto order = compare_release_versions(v(c.a), v(c.b));
    EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.expected);
  }
}

// {{target}} becomes linux, {{arch}} becomes target_arch(), and {{current_version}} becomes the
// percent-encoded version ("+" to %2B, the 0x7f byte to %7F). The percent-encoded {{bundle_type}}
// in the query becomes app.
TEST(ReleaseEndpoint, FillsPlaceholdersWithTheEncodedVersion) {
  const std::string arch(target_arch());
  auto url =
      endpoint_url("https://u.test/{{target}}/{{arch}}/{{current_version}}?t=%7B%7Bbundle_type%7D%7D", "1.0.3+b\x7f");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "https://u.test/linux/" + arch + "/1.0.3%2Bb%7F?t=app");
  EXPECT_EQ(*endpoint_url("http://127.0.0.1:1/updater/latest.json", "1.0.3"), "http://127.0.0.1:1/updater/latest.json");
  EXPECT_FALSE(endpoint_url("not a url {{arch}}", "1.0.3").ok());
}

TEST(ReleaseTarget, TriesThePackageKeyThenTheBareKey) {
  const std::string arch(target_arch());
  const std::string app_key = "linux-" + arch + "-app";
  const std::string bare_key = "linux-" + arch;
  // The package key comes first and the bare key second; choose_target tries them in this order.
  EXPECT_EQ(target_keys(), (std::vector<std::string>{app_key, bare_key}));

  auto read = [](const std::string& json) { return parse_release(nlohmann::json::parse(json)).value(); };
  {
    // Collects what is logged under TARGET, here one search message for each key tried.
    quillet_test::LogCapture log(quillet_lib::app_updater::TARGET);
    auto doc =
        read(R"({"version":"1.0.4","platforms":{")" + bare_key + R"(":{"url":"https://h/bare","signature":"sb"}}})");
    auto target = choose_target(doc, target_keys());
    ASSERT_TRUE(target.ok()) << target.error();
    EXPECT_EQ(target->key, bare_key);
    EXPECT_EQ(target->url, "https://h/bare");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Searching for updater target '" + app_key + "' in release data",
                                  "Searching for updater target '" + bare_key + "' in release data",
                              }));
  }
  {
    // With "platforms", the top-level archive is ignored.
    auto doc = read(
        R"({"version":"1.0.4","url":"https://h/top","signature":"st","platforms":{"darwin-aarch64":{"url":"https://h/m","signature":"s"}}})");
    // A platforms object holding neither key fails, even though a top-level url and signature are
    // present.
    auto target = choose_target(doc, target_keys());
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.error().text, "None of the fallback platforms `[\"" + app_key + "\", \"" + bare_key +
                                       "\"]` were found in the response `platforms` object");
  }
  {
    quillet_test::LogCapture log(quillet_lib::app_updater::TARGET);
    // Without platforms, the top-level url and signature are used and reported under the first
    // key, after a single search message.
    auto target = choose_target(read(R"({"version":"1.0.4","url":"https://h/top","signature":"st"})"), target_keys());
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target->key, app_key);
    EXPECT_EQ(target->url, "https://h/top");
    EXPECT_EQ(log.messages().size(), 1u);
  }
  // parse_release accepts both documents; the missing signature or url is reported only when
  // choose_target needs it.
  EXPECT_EQ(choose_target(read(R"({"version":"1.0.4","url":"https://h/top"})"), target_keys()).error().text,
            "the `signature` field was not set on the updater response");
  EXPECT_EQ(choose_target(read(R"({"version":"1.0.4","signature":"s"})"), target_keys()).error().text,
            "the `url` field was not set on the updater response");
}

}  // namespace
