/*
 * Exercises the logging module: its line format, the single log file with its 40000-byte cap,
 * writes from many threads, write errors, the observer hook and the log folder. The open file and
 * the observer are process-wide, so the fixture closes the file after each test and observer tests
 * clear theirs. Sizes come from format_line, whose date and time fields have fixed width, so a
 * line's length depends only on level, target and message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "support/test_util.hpp"

namespace logging = quillet_lib::logging;
using quillet_test::read_file;
using quillet_test::TempDir;
using quillet_test::write_file;

namespace {

constexpr const char* TARGET = "quillet_lib::test";

// Length of the line that a message of `n` bytes makes.
std::size_t line_len(std::size_t n) {
  return logging::format_line(logging::Level::Info, TARGET, std::string(n, 'm'), std::chrono::system_clock::now())
      .size();
}

// A message whose whole line is exactly `bytes` long.
std::string message_for_line(std::size_t bytes) {
  // With this target and INFO the overhead is 49 bytes: [date] 12, [time] 10, [quillet_lib::test]
  // 19, [INFO] 6, a space and the newline. `bytes` must be at least that.
  const std::size_t overhead = line_len(0);
  return std::string(bytes - overhead, 'm');
}

class LogFile : public testing::Test {
 protected:
  // Leaving the global log file open would carry into the next test.
  void TearDown() override { logging::close_log_file(); }
  std::filesystem::path open() {
    auto s = logging::open_log_file(dir_.path() / "logs", "Quillet.log");
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text);
    return dir_.path() / "logs" / "Quillet.log";
  }
  TempDir dir_;
};

TEST(LogLine, Format) {
  using namespace std::chrono;
  const auto when = sys_days{year{2026} / 3 / 7} + hours{4} + minutes{5} + seconds{9};
  EXPECT_EQ(logging::format_line(logging::Level::Warn, "quillet_lib::bundle_manager", "hello", when),
            "[2026-03-07][04:05:09][quillet_lib::bundle_manager][WARN] hello\n");
  const std::pair<logging::Level, const char*> levels[] = {{logging::Level::Error, "ERROR"},
                                                           {logging::Level::Warn, "WARN"},
                                                           {logging::Level::Info, "INFO"},
                                                           {logging::Level::Debug, "DEBUG"},
                                                           {logging::Level::Trace, "TRACE"}};
  for (auto [level, name] : levels) EXPECT_EQ(logging::level_name(level), name);
}

TEST_F(LogFile, FolderAndFileCreatedWithModesBeforeTheMask) {
  // The umask is 022 only while open creates the folder and file, then restored.
  const mode_t old = ::umask(022);
  const auto path = open();
  ::umask(old);
  logging::info(TARGET, "first");
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(read_file(path).find("[quillet_lib::test][INFO] first\n"), std::string::npos);
}

TEST_F(LogFile, AppendsToAnExistingSmallFile) {
  write_file(dir_.path() / "logs" / "Quillet.log", "earlier\n");
  const auto path = open();
  logging::info(TARGET, "later");
  const std::string content = read_file(path);
  // rfind from position 0 matches only at the start, so the earlier text must still lead the file.
  EXPECT_EQ(content.rfind("earlier\n", 0), 0u);
  EXPECT_NE(content.find("later\n"), std::string::npos);
}

TEST_F(LogFile, SizeAtStart) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  // On open, a file under 40000 bytes is kept and one at or over it is emptied. Closing each round
  // makes the next open check again.
  for (const Case c : {Case{39999, true}, Case{40000, false}, Case{50000, false}}) {
    write_file(dir_.path() / "logs" / "Quillet.log", std::string(c.size, 'x'));
    const auto path = open();
    EXPECT_EQ(std::filesystem::file_size(path), c.kept ? c.size : 0u) << c.size;
    logging::close_log_file();
  }
}

TEST_F(LogFile, FileMayHoldExactlyTheLimit) {
  const auto path = open();
  // 30000 + 10000 fills the file to exactly 40000, which is still allowed.
  logging::info(TARGET, "{}", message_for_line(30000));
  logging::info(TARGET, "{}", message_for_line(10000));
  EXPECT_EQ(std::filesystem::file_size(path), 40000u);
  // One more byte of record starts the file afresh with only that record.
  logging::info(TARGET, "{}", message_for_line(100));
  EXPECT_EQ(std::filesystem::file_size(path), 100u);
}

TEST_F(LogFile, RecordThatWouldCrossStartsAfresh) {
  const auto path = open();
  // The "crossing" line is 49 + 8 = 57 bytes, and 39990 + 57 exceeds 40000. So the file restarts
  // holding only that line.
  logging::info(TARGET, "{}", message_for_line(39990));
  logging::info(TARGET, "{}", "crossing");
  const std::string content = read_file(path);
  EXPECT_EQ(content.size(), line_len(8));
  EXPECT_NE(content.find("] crossing\n"), std::string::npos);
}

TEST_F(LogFile, OversizedRecordWrittenWholeIntoEmptyFile) {
  const auto path = open();
  // In an empty file, a line over the cap goes in whole. The next record finds the file over the
  // cap and restarts it.
  logging::info(TARGET, "{}", message_for_line(50000));
  EXPECT_EQ(std::filesystem::file_size(path), 50000u);
  logging::info(TARGET, "next");
  EXPECT_EQ(std::filesystem::file_size(path), line_len(4));
}

TEST_F(LogFile, ConcurrentRecordsAreNeverSplitOrInterleaved) {
  const auto path = open();
  constexpr int THREADS = 8;
  std::vector<std::thread> threads;
  threads.reserve(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 400; ++i)
        logging::info(TARGET, "thread {} record {} {}", t, i, std::string(40 + i % 50, 'z'));
    });
  }
  for (auto& th : threads) th.join();
  const std::string content = read_file(path);
  ASSERT_FALSE(content.empty());
  ASSERT_LE(content.size(), 40000u);
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[quillet_lib::test\]\[INFO\] thread \d record \d+ z+)");
  std::istringstream in(content);
  std::string l;
  int lines = 0;
  while (std::getline(in, l)) {
    // A torn or mixed line would fail this whole-line pattern.
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++lines;
  }
  EXPECT_EQ(content.back(), '\n');
  // Lines run roughly 110 to 160 bytes, so the last 40000 bytes hold well over 100 of them.
  EXPECT_GT(lines, 100);
}

TEST_F(LogFile, WriteErrorIsReportedAndLoggingGoesOn) {
  // /dev/full accepts the open and fails every write with "No space left on device".
  ASSERT_TRUE(logging::open_log_file("/dev", "full").ok());
  // Both records fail on /dev/full, and each is reported on stderr with its text and the OS error;
  // 28 is ENOSPC.
  testing::internal::CaptureStderr();
  logging::error(TARGET, "first failure");
  logging::info(TARGET, "second");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error performing logging."), std::string::npos);
  EXPECT_NE(err.find("first failure"), std::string::npos);
  EXPECT_NE(err.find("No space left on device (os error 28)"), std::string::npos);
  EXPECT_NE(err.find("second"), std::string::npos);
}

TEST_F(LogFile, ObserverSeesEveryRecord) {
  std::vector<std::string> seen;
  logging::set_observer([&](logging::Level level, std::string_view target, std::string_view message) {
    seen.push_back(std::string(logging::level_name(level)) + " " + std::string(target) + " " + std::string(message));
  });
  // The observer gets the formatted message, so "a {}" with 1 arrives as "a 1". Passing nullptr
  // removes it.
  logging::trace(TARGET, "a {}", 1);
  logging::debug("quillet_lib", "b");
  logging::set_observer(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"TRACE quillet_lib::test a 1", "DEBUG quillet_lib b"}));
}

// An observer runs after the log lock is released: one that waits for another
// thread's record (a capture forwarding to a worker, say) must not deadlock.
TEST_F(LogFile, ObserverMayWaitForAnotherThreadsRecord) {
  std::vector<std::string> seen;
  logging::set_observer([&](logging::Level, std::string_view target, std::string_view message) {
    seen.push_back(std::string(message));
    // The inner record's target differs, so the observer does not start another thread. join holds
    // this callback until that record has been handled.
    if (target == TARGET) std::thread([] { logging::info("quillet_lib::other", "inner"); }).join();
  });
  logging::info(TARGET, "outer");
  logging::set_observer(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST(LogFolder, FollowsXdgStateHome) {
  const std::string saved = std::getenv("XDG_STATE_HOME");
  ::setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
  // An absolute value is the base, with the app id appended.
  EXPECT_EQ(logging::log_folder("com.quillet.tanager"), std::filesystem::path("/var/tmp/state/com.quillet.tanager"));
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  // A relative value is ignored like an unset one, falling back to ~/.local/state.
  EXPECT_EQ(logging::log_folder("id"), quillet_test::home() / ".local/state/id");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(logging::log_folder("id"), quillet_test::home() / ".local/state/id");
  ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

}  // namespace
