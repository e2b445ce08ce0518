/*
 * Checks version parsing, printing and precedence, and checks the context that run_inner builds
 * from empty assets. That context is checked for its package metadata and names, its plugin
 * settings, the default window icon it decodes, and the icon files it lists. Each test builds its
 * own context through the helper below.
 */
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/build_config.hpp"
#include "support/test_util.hpp"

using namespace quillet_lib;

namespace {

// Builds the context with an empty asset set and attaches the error text to the expectation when
// the build fails.
AppContext context() {
  auto ctx = run_inner({});
  EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error().text);
  return std::move(ctx).value();
}

}  // namespace

TEST(SemVer, ParsePrintAndOrder) {
  auto v = SemVer::parse("1.0.3");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->to_string(), "1.0.3");
  EXPECT_EQ(SemVer::parse("1.2.3-beta.1+build.5")->to_string(), "1.2.3-beta.1+build.5");

  // Each version is lower than the next, by precedence.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.2",
                           "1.0.3",       "1.0.4",         "1.0.10",
                           "1.1.0",       "2.0.0"};
  // Compares neighbouring pairs only (13 pairs from 14 versions). For example, "1.0.0-beta.2" <
  // "1.0.0-beta.11" because numeric identifiers compare as numbers, and "1.0.0-rc.1" < "1.0.0"
  // because a pre-release ranks below its release.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(*SemVer::parse(ordered[i]), *SemVer::parse(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
  }
  // Build metadata does not take part in equality, so "+a" and "+b" compare equal.
  EXPECT_EQ(*SemVer::parse("1.0.3+a"), *SemVer::parse("1.0.3+b"));
}

TEST(SemVer, RejectsMalformed) {
  // Covers missing or extra parts, a leading "v", leading zeros in numbers and in numeric
  // pre-release identifiers, empty identifiers, an underscore, surrounding space, and a major of
  // 2^64, one past the 64-bit range.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.3", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1..0",
                          "1.0.x", "1.0.0-a..b", "1.0.0-a_b", "18446744073709551616.0.0", " 1.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
  }
}

TEST(Config, PackageVersionAndNames) {
  const AppContext ctx = context();
  const SemVer& v = ctx.package_info.version;
  EXPECT_EQ(v.to_string(), "1.0.3");
  EXPECT_TRUE(v.pre.empty());
  EXPECT_TRUE(v.build.empty());
  EXPECT_GT(v, *SemVer::parse("1.0.2"));
  EXPECT_LT(v, *SemVer::parse("1.0.4"));
  EXPECT_LT(v, *SemVer::parse("1.1.0"));
  EXPECT_EQ(ctx.package_info.name, ctx.config.product_name);
  EXPECT_EQ(ctx.package_info.name, "Quillet");
  EXPECT_EQ(ctx.package_info.package_name, "quillet");
  EXPECT_EQ(ctx.config.version, "1.0.3");
  EXPECT_EQ(ctx.config.identifier, "com.quillet.tanager");
  EXPECT_EQ(ctx.config.dev_url.host, "localhost");
  EXPECT_EQ(ctx.config.dev_url.port, 5291u);
  EXPECT_TRUE(ctx.config.windows.empty());
  EXPECT_FALSE(ctx.config.status_bar_icon.has_value());
  EXPECT_TRUE(ctx.config.global_api);
  EXPECT_FALSE(ctx.config.csp.has_value());
  EXPECT_EQ(ctx.config.icons.size(), 5u);
  EXPECT_EQ(ctx.config.icons.front(), "icons/32x32.png");
}

TEST(Config, OnlyTheUpdaterHasPluginSettings) {
  const AppContext ctx = context();
  EXPECT_EQ(ctx.config.plugins.size(), 1u);
  EXPECT_EQ(ctx.config.plugin("log"), nullptr);
  EXPECT_EQ(ctx.config.plugin("single-instance"), nullptr);
  const auto* updater = ctx.config.plugin("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_EQ(updater->size(), 2u);
  const auto& endpoints = updater->at("endpoints");
  ASSERT_EQ(endpoints.size(), 1u);
  auto url = parse_url(endpoints[0].get<std::string>());
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->path, "/updater/latest.json");
  EXPECT_EQ(endpoints[0].get<std::string>(), std::string(build_config::BUNDLE_SERVER_BASE) + "/updater/latest.json");
  EXPECT_EQ(updater->at("pubkey").get<std::string>().size(), 152u);
  // The key must match the one compiled into build_config exactly.
  EXPECT_EQ(updater->at("pubkey").get<std::string>(), build_config::UPDATER_PUBLIC_KEY);
}

TEST(Config, DefaultWindowIconIsTheDecodedPackageIcon) {
  const AppContext ctx = context();
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 4096 bytes is 32 × 32 pixels × 4 bytes of RGBA.
  ASSERT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  // Decode the PNG independently with ImageMagick and compare byte for byte.
  quillet_test::TempDir dir;
  // ImageMagick writes raw RGBA with no header, so its output can be compared directly with the
  // decoded pixels.
  auto r = quillet_test::run_command(
      {"convert", std::string(QUILLET_SOURCE_DIR) + "/icons/32x32.png", "rgba:" + (dir / "icon.rgba").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string expected = quillet_test::read_file(dir / "icon.rgba");
  ASSERT_EQ(expected.size(), 4096u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx.default_window_icon.rgba.data()), 4096), expected);
  // Neither an app icon nor a status-bar icon is set, matching the absent status_bar_icon in the
  // config.
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.status_bar_icon.has_value());
}

TEST(Config, PackageIconsExist) {
  const AppContext ctx = context();
  // Each listed icon path is resolved against the source tree and must name a regular file.
  for (const auto& icon : ctx.config.icons) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(QUILLET_SOURCE_DIR) / icon)) << icon;
  }
}
