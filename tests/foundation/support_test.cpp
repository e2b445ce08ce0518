#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/os_error.hpp"
#include "support/stack_thread.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "support/user_dirs.hpp"

using namespace quillet_lib;

TEST(OsError, SystemMessageAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(20), "Not a directory (os error 20)");
}

TEST(Utf8Lossy, ReplacesMaximalInvalidSubsequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\x81", R},
      {"\xE2\x82", R},  // truncated three-byte sequence: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},          // overlong form: each byte invalid
      {"\xED\xA0\x80", R + R + R},  // surrogate: invalid lead continuation
      {"\xF4\x90\x80\x80", R + R + R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
  EXPECT_EQ(path_display(std::filesystem::path("/tmp/x\xFFy")), "/tmp/x" + R + "y");
}

TEST(DecodeUtf8At, WellFormedOnly) {
  struct Case {
    std::string bytes;
    std::optional<CodePoint> expected;
  };
  const Case cases[] = {
      {"A", CodePoint{U'A', 1}},
      {std::string(1, '\0'), CodePoint{0, 1}},
      {"\xC3\xA9", CodePoint{0xE9, 2}},
      {"\xE3\x80\x80", CodePoint{0x3000, 3}},
      {"\xEF\xBF\xBD", CodePoint{0xFFFD, 3}},
      {"\xF0\x9F\x98\x80", CodePoint{0x1F600, 4}},
      {"\xF4\x8F\xBF\xBF", CodePoint{0x10FFFF, 4}},
      {"\xC0\xA0", std::nullopt},          // overlong blank
      {"\xC1\xBF", std::nullopt},          // overlong "\x7F"
      {"\xE0\x80\xA0", std::nullopt},      // overlong blank in three bytes
      {"\xF0\x80\x80\xA0", std::nullopt},  // overlong blank in four bytes
      {"\xED\xA0\x80", std::nullopt},      // surrogate U+D800
      {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt},
      {"\x80", std::nullopt},      // continuation byte without a lead
      {"\xE3\x80", std::nullopt},  // cut off
      {"\xC3"
       "A",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_utf8_at(c.bytes, 0);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << testing::PrintToString(c.bytes);
    if (got) {
      EXPECT_EQ(got->value, c.expected->value) << testing::PrintToString(c.bytes);
      EXPECT_EQ(got->length, c.expected->length) << testing::PrintToString(c.bytes);
    }
  }
  // Decoding starts at the given byte; past the end there is nothing.
  const std::string text = "a\xC3\xA9";
  EXPECT_EQ(decode_utf8_at(text, 1)->value, 0xE9u);
  EXPECT_FALSE(decode_utf8_at(text, 2).has_value());
  EXPECT_FALSE(decode_utf8_at(text, 3).has_value());
}

TEST(TrimUnicodeSpace, WellFormedWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {" \t\r\nabc\n", "abc"},
      {"\xE3\x80\x80"
       "abc\xC2\xA0",
       "abc"},  // U+3000, U+00A0
      {"\xE2\x80\x83"
       "a b\xE2\x80\xA8",
       "a b"},                                     // U+2003, U+2028; inner blank kept
      {"\xC2\x85x\xE1\x9A\x80", "x"},              // U+0085, U+1680
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // U+200B is not white space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong blanks stay
      {" \xE0\x80\xA0 x", "\xE0\x80\xA0 x"},       // trimming stops at the first bad sequence
      {"x \xFF ", "x \xFF"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("Velko://LocalHost/A-Z_09"), "velko://localhost/a-z_09");
  // Bytes outside ASCII stay as they are, so UTF-8 stays valid: "ÉÀ" is unchanged.
  EXPECT_EQ(ascii_lower("\xC3\x89\xC3\x80X"), "\xC3\x89\xC3\x80x");
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(ParseUrl, Parts) {
  auto u = parse_url("http://user:pw@127.0.0.1:47291/a/b?q=1#frag");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, 47291u);
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "frag");

  auto d = parse_url("https://example.org");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->port.has_value());
  EXPECT_EQ(d->port_or_default(), 443u);
  EXPECT_EQ(d->path, "/");

  auto custom = parse_url("velko://localhost/index.html");
  ASSERT_TRUE(custom.ok()) << custom.error();
  EXPECT_EQ(custom->scheme, "velko");
  EXPECT_EQ(custom->host, "localhost");

  EXPECT_FALSE(parse_url("not a url").ok());
  EXPECT_FALSE(parse_url("").ok());
}

// curl reads a C string; text after a NUL byte must not vanish unseen.
TEST(ParseUrl, TextWithANulByteIsRefused) {
  using namespace std::string_view_literals;
  for (const auto text : {"http://127.0.0.1:47291\0.evil.example/"sv, "http://127.0.0.1:47291/\0"sv,
                          "https://example.org/a\0b?q"sv, "\0http://example.org/"sv}) {
    auto u = parse_url(text);
    ASSERT_FALSE(u.ok()) << testing::PrintToString(std::string(text)) << " gave " << u->text;
    EXPECT_EQ(u.error().text, "URL contains a NUL byte");
  }
}

TEST(UserDirs, HomeAndXdgRules) {
  const std::string saved_home = std::getenv("HOME");
  const std::string saved_cfg = std::getenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(xdg_dir("XDG_CONFIG_HOME", ".config"), std::filesystem::path("/cfg"));
  ::setenv("XDG_CONFIG_HOME", "cfg", 1);
  EXPECT_EQ(xdg_dir("XDG_CONFIG_HOME", ".config"), std::filesystem::path(saved_home) / ".config");
  // An empty HOME falls back to the user database, which always names some folder.
  ::setenv("HOME", "", 1);
  auto home = home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
  ::setenv("HOME", saved_home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", saved_cfg.c_str(), 1);
}

TEST(StackThread, RunsWithTheRequestedStack) {
  // 12 MiB of locals overflow a default 8 MiB thread stack, so this only
  // passes when the requested size took effect.
  auto r = run_on_thread<int>("stack-test", 16 * 1024 * 1024, [] {
    volatile char big[12 * 1024 * 1024];
    for (std::size_t i = 0; i < sizeof big; i += 4096) big[i] = 1;
    return static_cast<int>(big[4096]);
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 1);
  auto bad = run_on_thread<int>("stack-test", 1, [] { return 0; });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "Invalid argument (os error 22)");
}
