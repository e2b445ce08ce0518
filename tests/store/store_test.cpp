// Pointer files, the store's queries, promotion of the pending bundle, and the
// version rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "bundle_manager/store.hpp"
#include "context/launcher_config.hpp"
#include "store_test_util.hpp"
#include "support/app_dirs.hpp"
#include "support/test_util.hpp"
#include "support/user_dirs.hpp"

namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;
using quillet_lib::logging::Level;
using quillet_test::LogCapture;
using quillet_test::read_file;
using quillet_test::write_file;
using store_test::StoreTest;

namespace {

// Sets an environment variable for the scope of a test and restores it after.
class ScopedEnv {
 public:
  // The old value is copied before setenv or unsetenv, since either may invalidate the pointer
  // getenv returned. A nullopt value unsets the variable.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is unset again rather than left set to an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is stored, so the name must outlive the object; each use here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// XDG_CONFIG_HOME is used only when it is an absolute path. Relative, empty and unset values all
// fall back to home/.config.
TEST(AppDataDir, FollowsXdgConfigHomeOnlyWhenAbsolute) {
  const fs::path home = quillet_test::home();
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const Case cases[] = {
      {(home / "elsewhere").string(), home / "elsewhere" / "com.quillet.tanager"},
      {"relative/config", home / ".config" / "com.quillet.tanager"},
      {"", home / ".config" / "com.quillet.tanager"},
      {std::nullopt, home / ".config" / "com.quillet.tanager"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XDG_CONFIG_HOME", c.xdg);
    auto dir = quillet_lib::app_data_dir(quillet_lib::IDENTIFIER);
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, c.expected) << c.xdg.value_or("(unset)");
    EXPECT_FALSE(fs::exists(*dir)) << "the query must not create the directory";
  }
}

TEST(AppDataDir, EmptyHomeFallsBackToUserDatabase) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "");
  // home_dir is read after HOME is emptied, so it gives the user-database entry that app_data_dir
  // must fall back to.
  const auto user_home = quillet_lib::home_dir();  // the user database's entry now
  ASSERT_TRUE(user_home.has_value());
  auto dir = quillet_lib::app_data_dir(quillet_lib::IDENTIFIER);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, *user_home / ".config" / "com.quillet.tanager");
}

// Reading pointers on a fresh account creates nothing; the first pointer write creates the data
// directory.
TEST_F(StoreTest, FreshAccountHasNothingAndFirstWriteCreatesDataDir) {
  EXPECT_FALSE(bm::installed_bundle().has_value());
  EXPECT_FALSE(bm::pending_update().has_value());
  EXPECT_FALSE(fs::exists(data_dir()));

  const auto dir = make_bundle_dir("v1.0.0");
  ASSERT_TRUE(bm::write_active("1.0.0", dir).ok());
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "active.json"));
}

// bundles_root both returns the bundles directory and creates it.
TEST_F(StoreTest, BundlesRootCreatesBundlesDir) {
  auto root = bm::bundles_root();
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, bundles());
  EXPECT_TRUE(fs::is_directory(bundles()));
}

// A regular file at ~/.config blocks directory creation. Each error carries its own prefix
// followed by the OS message and error number.
TEST_F(StoreTest, UncreatableDirectoriesGiveTheirPrefixedOsError) {
  // A file where the configuration directory should be.
  fs::remove_all(quillet_test::home() / ".config");
  write_file(quillet_test::home() / ".config", "not a directory");

  // The bundle path need not exist, because the failure happens while creating the data directory.
  auto written = bm::write_active("1.0.0", "/somewhere/v1.0.0");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text, "create data dir: Not a directory (os error 20)");

  auto root = bm::bundles_root();
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().text, "create bundles dir: Not a directory (os error 20)");
  fs::remove(quillet_test::home() / ".config");
}

// Both pointer files use the same exact layout: a two-space indent, version before path, and a
// final newline.
TEST_F(StoreTest, PointerFileBytes) {
  struct Case {
    std::string version;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"1.4.2", "/Users/someone/Library/Application Support/com.quillet.tanager/bundles/v1.4.2",
       "{\n  \"version\": \"1.4.2\",\n"
       "  \"path\": \"/Users/someone/Library/Application Support/com.quillet.tanager/bundles/v1.4.2\"\n}\n"},
      // Quotation mark, backslash, tab, another control character, non-ASCII
      // and an invalid byte (shown as U+FFFD); "/" is never escaped.
      {"2.0.0-rc+1", "/b/q\"s\\t\t\x01\x1f\xc3\xa9\xff",
       "{\n  \"version\": \"2.0.0-rc+1\",\n"
       "  \"path\": \"/b/q\\\"s\\\\t\\t\\u0001\\u001f\xc3\xa9\xef\xbf\xbd\"\n}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(bm::write_active(c.version, fs::path(c.path)).ok());
    EXPECT_EQ(read_file(data_dir() / "active.json"), c.expected);
    ASSERT_TRUE(bm::write_pending(c.version, fs::path(c.path)).ok());
    EXPECT_EQ(read_file(data_dir() / "pending.json"), c.expected);
  }
  // Replaced through a temporary file that does not stay behind.
  std::size_t entries = 0;
  // After four writes the data directory holds only active.json and pending.json, so no temporary
  // file is left behind.
  for (const auto& e : fs::directory_iterator(data_dir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

// set_active and set_pending take a Bundle. pending_other_than returns the pending version unless
// it equals the given one, and clear_pending is harmless when there is no pointer.
TEST_F(StoreTest, PointerRoundTrip) {
  const auto active = make_bundle_dir("v1.4.2");
  const auto pending = make_bundle_dir("v1.5.0");
  ASSERT_TRUE(bm::set_active({"1.4.2", active}).ok());
  ASSERT_TRUE(bm::set_pending({"1.5.0", pending}).ok());
  EXPECT_EQ(bm::installed_bundle(), (bm::Bundle{"1.4.2", active}));
  EXPECT_EQ(bm::pending_bundle(), (bm::Bundle{"1.5.0", pending}));
  EXPECT_EQ(bm::pending_other_than("1.4.2"), "1.5.0");
  EXPECT_EQ(bm::pending_other_than("1.5.0"), std::nullopt);

  bm::clear_pending();
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
  EXPECT_FALSE(bm::pending_bundle().has_value());
  bm::clear_pending();  // nothing there: still fine
}

TEST_F(StoreTest, PointerReaderAcceptsAndRejects) {
  const auto dir = make_bundle_dir("v1.0.0");
  const std::string p = "\"" + dir.string() + "\"";
  struct Case {
    std::string text;
    bool accepted;
  };
  // Accepted forms are an object with string version and path in any key order, surrounding
  // spaces, tabs or newlines, extra keys with nested values, and keys differing only in case, plus
  // a two-element array of strings. Rejected are trailing commas, duplicate keys, non-string or
  // missing fields, trailing content, comments, form feeds, leading or invalid bytes, wrong array
  // shapes and empty text.
  const Case cases[] = {
      {"{\"version\": \"1.0.0\", \"path\": " + p + "}", true},
      {"{\"path\": " + p + ", \"version\": \"1.0.0\"}", true},
      {"\n\n \t{\"version\":\"1.0.0\",\"path\":" + p + ",\"extra\":{\"deep\":[1,{\"x\":null}]}}\r\n\n", true},
      {"{\"Version\": 5, \"version\": \"1.0.0\", \"path\": " + p + ", \"other\": null}", true},
      {"[\"1.0.0\", " + p + "]", true},
      {"{\"version\": \"1.0.0\", \"path\": " + p + ",}", false},
      {"{\"version\": \"1.0.0\", \"version\": \"1.0.0\", \"path\": " + p + "}", false},
      {"{\"version\": 1, \"path\": " + p + "}", false},
      {"{\"version\": null, \"path\": " + p + "}", false},
      {"{\"version\": \"1.0.0\"}", false},
      {"{\"version\": \"1.0.0\", \"path\": " + p + "} x", false},
      {"{\"version\": \"1.0.0\", \"path\": " + p + "}{}", false},
      {"\f{\"version\": \"1.0.0\", \"path\": " + p + "}", false},
      {"\xEF\xBB\xBF{\"version\": \"1.0.0\", \"path\": " + p + "}", false},
      {"// note\n{\"version\": \"1.0.0\", \"path\": " + p + "}", false},
      {"{\"version\": \"1.0.0\", \"path\": " + p + ", \"x\": \"\xff\"}", false},
      {"[\"1.0.0\"]", false},
      {"[\"1.0.0\", " + p + ", \"x\"]", false},
      {"[1, " + p + "]", false},
      {"\"1.0.0\"", false},
      {"", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    write_file(data_dir() / "active.json", c.text);
    write_file(data_dir() / "pending.json", c.text);
    const auto active = bm::installed_bundle();
    const auto pending = bm::pending_bundle();
    EXPECT_EQ(active.has_value(), c.accepted) << c.text;
    EXPECT_EQ(pending.has_value(), c.accepted) << c.text;
    if (active) {
      EXPECT_EQ(*active, (bm::Bundle{"1.0.0", dir}));
    }
    // A malformed pointer is simply absent, with no log record, unlike a well-formed pointer to a
    // directory without server.js.
    EXPECT_TRUE(log.records().empty()) << "readers never log about a malformed file: " << c.text;
  }
}

TEST_F(StoreTest, PointerToDirectoryWithoutServerJsIsAbsentWithWarning) {
  const auto dir = bundles() / "v1.0.0";
  fs::create_directories(dir);
  ASSERT_TRUE(bm::write_active("1.0.0", dir).ok());
  ASSERT_TRUE(bm::write_pending("1.0.0", dir).ok());
  const std::string before = read_file(data_dir() / "active.json");

  struct Case {
    const char* what;
    void (*prepare)(const fs::path&);
    bool present;
  };
  // The cases build on one another in order. The second adds a directory named server.js, and the
  // third replaces it with a relative link to a regular file, which counts as present.
  const Case cases[] = {
      {"no server.js", [](const fs::path&) {}, false},
      {"server.js is a directory", [](const fs::path& d) { fs::create_directories(d / "server.js"); }, false},
      {"server.js links to a regular file",
       [](const fs::path& d) {
         // The directory left by the previous case must go before the link can take its name.
         fs::remove_all(d / "server.js");
         write_file(d / "real.js", "x");
         fs::create_symlink("real.js", d / "server.js");
       },
       true},
  };
  for (const auto& c : cases) {
    c.prepare(dir);
    LogCapture log;
    EXPECT_EQ(bm::installed_bundle().has_value(), c.present) << c.what;
    EXPECT_EQ(bm::pending_bundle().has_value(), c.present) << c.what;
    if (!c.present) {
      const std::vector<std::string> expected = {
          "cached bundle has no server.js (" + dir.string() + "); ignoring pointer",
          "pending bundle has no server.js (" + dir.string() + "); ignoring pointer",
      };
      EXPECT_EQ(log.messages(Level::Warn), expected) << c.what;
      // Both warnings come from the "quillet_lib::bundle_manager" target, and each pointer gets
      // its own "cached" or "pending" wording.
      for (const auto& r : log.records()) EXPECT_EQ(r.target, "quillet_lib::bundle_manager");
    }
    EXPECT_EQ(read_file(data_dir() / "active.json"), before) << "the pointer file stays as it was";
  }
}

TEST_F(StoreTest, PendingUpdate) {
  struct Case {
    std::optional<std::string> active;
    std::optional<std::string> pending;
    std::optional<std::string> expected;
    std::optional<std::string> logged;  // the debug record, none without an active bundle
  };
  // A version is reported only when an active bundle exists and the pending version differs from
  // it; a lower pending version counts too. A debug line records the answer, and nothing is logged
  // when no bundle is active.
  const Case cases[] = {
      {std::nullopt, "1.1.0", std::nullopt, std::nullopt},
      {"1.0.0", "1.0.0", std::nullopt, "pending_update requested: None"},
      {"1.0.0", std::nullopt, std::nullopt, "pending_update requested: None"},
      {"1.0.0", "1.1.0", "1.1.0", "pending_update requested: Some(\"1.1.0\")"},
      {"2.0.0", "1.0.0", "1.0.0", "pending_update requested: Some(\"1.0.0\")"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data_dir());
    if (c.active) {
      ASSERT_TRUE(bm::write_active(*c.active, make_bundle_dir("v" + *c.active)).ok());
    }
    if (c.pending) {
      ASSERT_TRUE(bm::write_pending(*c.pending, make_bundle_dir("v" + *c.pending)).ok());
    }
    LogCapture log;
    EXPECT_EQ(bm::pending_update(), c.expected);
    const auto debug = log.messages(Level::Debug);
    if (c.logged) {
      EXPECT_EQ(debug, std::vector<std::string>{*c.logged});
    } else {
      EXPECT_TRUE(debug.empty());
    }
  }
}

// Activation fails when there is no pending pointer, or when it names the active version. In the
// second case the pending pointer stays, and the active pointer keeps v1.0.0 rather than switching
// to "other".
TEST_F(StoreTest, ActivatePendingRefusesWhenNothingNewIsPending) {
  auto none = bm::activate_pending();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "No update is ready to refresh.");

  ASSERT_TRUE(bm::write_active("1.0.0", make_bundle_dir("v1.0.0")).ok());
  ASSERT_TRUE(bm::write_pending("1.0.0", make_bundle_dir("other")).ok());
  auto same = bm::activate_pending();
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().text, "No update is ready to refresh.");
  EXPECT_TRUE(fs::exists(data_dir() / "pending.json")) << "left in place";
  EXPECT_EQ(bm::installed_bundle().value_or(bm::Bundle{}).path, bundles() / "v1.0.0");
}

// A lower pending version is still activated. The active pointer moves to it, the pending pointer
// goes and the old directory is kept.
TEST_F(StoreTest, ActivatePendingTakesALowerVersionToo) {
  const auto old_dir = make_bundle_dir("v2.0.0");
  const auto new_dir = make_bundle_dir("v1.9.0");
  ASSERT_TRUE(bm::write_active("2.0.0", old_dir).ok());
  ASSERT_TRUE(bm::write_pending("1.9.0", new_dir).ok());
  LogCapture log;
  auto activated = bm::activate_pending();
  ASSERT_TRUE(activated.ok()) << activated.error();
  EXPECT_EQ(*activated, (bm::Bundle{"1.9.0", new_dir}));
  EXPECT_EQ(bm::installed_bundle(), (bm::Bundle{"1.9.0", new_dir}));
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
  EXPECT_TRUE(fs::exists(old_dir / "server.js")) << "nothing is deleted here";
  EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{"activating downloaded bundle v1.9.0"});
}

TEST_F(StoreTest, ActivatePendingWithoutActive) {
  const auto dir = make_bundle_dir("v1.0.0");
  ASSERT_TRUE(bm::write_pending("1.0.0", dir).ok());
  auto activated = bm::activate_pending();
  ASSERT_TRUE(activated.ok()) << activated.error();
  EXPECT_EQ(bm::installed_bundle(), (bm::Bundle{"1.0.0", dir}));
}

TEST_F(StoreTest, ActivatePendingWriteFailureKeepsPending) {
  ASSERT_TRUE(bm::write_pending("1.1.0", make_bundle_dir("v1.1.0")).ok());
  // A directory at active.json makes the active write fail.
  fs::create_directories(data_dir() / "active.json");  // cannot be replaced by a file
  auto activated = bm::activate_pending();
  ASSERT_FALSE(activated.ok());
  EXPECT_EQ(activated.error().text, "Is a directory (os error 21)");
  // The pending pointer survives the failed write, so the active pointer is written before pending
  // is cleared and a later activation can try again.
  EXPECT_TRUE(bm::pending_bundle().has_value());
}

// A valid version is 1 to 64 characters from letters, digits, '.', '_', '-' and '+'. allowed64
// leaves out '-' and '+' so that it is exactly 64 characters long and tests the upper bound.
TEST(ValidateVersion, AcceptsOnlyShortTextsOfAllowedCharacters) {
  const std::string allowed64 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._";
  ASSERT_EQ(allowed64.size(), 64u);
  for (const std::string& v :
       {std::string("1.2.3-beta+build_7"), std::string("a"), std::string("v2"), allowed64, std::string(64, '9')}) {
    EXPECT_TRUE(bm::validate_version(v).ok()) << v;
  }
  struct Case {
    std::string version;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid bundle version \"\""},
      {std::string(65, '1'), "invalid bundle version \"" + std::string(65, '1') + "\""},
      {"1.2/3", "invalid bundle version \"1.2/3\""},
      {"../x", "invalid bundle version \"../x\""},
      {"1.2 3", "invalid bundle version \"1.2 3\""},
      {"1.2.3\xc3\xa9", "invalid bundle version \"1.2.3\xc3\xa9\""},
      {std::string("a\"b\\c\td\ne\r\0", 11), "invalid bundle version \"a\\\"b\\\\c\\td\\ne\\r\\0\""},
      {"\x01\x7f", "invalid bundle version \"\\u{1}\\u{7f}\""},
      {"x\xc2\x85", "invalid bundle version \"x\\u{85}\""},
  };
  for (const auto& c : cases) {
    auto result = bm::validate_version(c.version);
    ASSERT_FALSE(result.ok()) << c.version;
    EXPECT_EQ(result.error().text, c.error);
  }
}

TEST(VersionLt, OrdersNumericSegments) {
  struct Case {
    std::string a;
    std::string b;
    bool lt;
  };
  // The cases fit this rule: text from the first '-' or '+' on is dropped, the rest is split at
  // '.', and missing, empty or non-numeric segments count as 0. So "2.0" equals "2" and "007"
  // equals 7. "1-2.9" becomes 1 against 1.1, which is lower, and "v2" becomes 0, which is below
  // "1".
  const Case cases[] = {
      {"1.9", "1.10", true},
      {"1.10", "1.9", false},
      {"1.2", "1.10", true},
      {"2.0", "2", false},
      {"2", "2.0", false},
      {"1.0.0-rc1", "1.0.0", false},
      {"1.0.0", "1.0.0-rc1", false},
      {"1.2.3-beta", "1.2.3+7", false},
      {"1.2.3+7", "1.2.4-beta", true},
      {"100000000000000000000", "1", true},  // 21 digits overflow to 0
      {"18446744073709551616", "1", true},   // 2^64 overflows to 0
      {"18446744073709551614", "18446744073709551615", true},
      {"18446744073709551615", "18446744073709551614", false},
      {"1.x", "1.0", false},
      {"1.0", "1.x", false},
      {"", "0", false},
      {"", "0.0.1", true},
      {"v2", "1", true},
      {"007", "7", false},
      {"1..2", "1.0.2", false},
      {"1.2.3", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3", false},
      {" 1", "1", true},
      {"1-2.9", "1.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bm::version_lt(c.a, c.b), c.lt) << c.a << " < " << c.b;
}
