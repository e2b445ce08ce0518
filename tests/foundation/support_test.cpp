#include <gtest/gtest.h>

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
  EXPECT_EQ(bad.error(), "Invalid argument (os error 22)");
}
