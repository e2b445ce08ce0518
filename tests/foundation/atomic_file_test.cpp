#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/atomic_file.hpp"
#include "support/test_util.hpp"

using quillet_test::read_file;
using quillet_test::TempDir;

namespace {

// Every folder here can be flushed: a reported failure of that is a fault.
quillet_lib::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return quillet_lib::write_file_atomic(
      path, bytes, [](const quillet_lib::Error& e) { ADD_FAILURE() << "unexpected folder sync failure: " << e.text; });
}

}  // namespace

TEST(AtomicFile, ReaderNeverSeesAPartialFile) {
  TempDir dir;
  const auto path = dir / "active.json";
  // Two contents of different lengths: a torn or truncated write would show
  // up as something that is neither.
  const std::string a = "{\n  \"version\": \"1.0.0\",\n  \"path\": \"/a\"\n}\n";
  const std::string b = "{\n  \"version\": \"2.0.0-beta.1\",\n  \"path\": \"" + std::string(3000, 'b') + "\"\n}\n";
  ASSERT_TRUE(write_file_atomic(path, a).ok());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string got = ss.str();
      if (got != a && got != b) ++bad;
      ++reads;
    }
  });
  // The writes go on until the reader has had its share, however the two
  // threads are scheduled on a busy machine.
  for (int i = 0; i < 3000 || reads.load() < 200; ++i) {
    const bool written = write_file_atomic(path, i % 2 ? a : b).ok();
    EXPECT_TRUE(written);
    if (!written) break;
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, ModesOfNewAndExistingFiles) {
  TempDir dir;
  const mode_t old = ::umask(027);
  ASSERT_TRUE(write_file_atomic(dir / "new.json", "x").ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ::chmod((dir / "new.json").c_str(), 0600);
  ASSERT_TRUE(write_file_atomic(dir / "new.json", "yy").ok());
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir / "new.json"), "yy");
}

TEST(AtomicFile, FailureLeavesOldContentAndGivesOsError) {
  TempDir dir;
  auto missing = write_file_atomic(dir / "no-such-dir" / "f.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  // A directory in the file's place cannot be replaced by a file.
  std::filesystem::create_directory(dir / "taken");
  auto taken = write_file_atomic(dir / "taken", "x");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text, "Is a directory (os error 21)");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "temporary file left behind";
}

// A folder that takes new entries but cannot be opened for reading cannot be
// flushed either: the file is written, and the failed flush is told, not
// swallowed.
TEST(AtomicFile, AFolderThatCannotBeFlushedIsToldAndTheWriteStands) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a folder without read permission";
  TempDir dir;
  const auto folder = dir / "write-only";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0300);
  std::vector<std::string> told;
  const auto written = quillet_lib::write_file_atomic(folder / "active.json", "x",
                                                      [&](const quillet_lib::Error& e) { told.push_back(e.text); });
  ::chmod(folder.c_str(), 0700);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(folder / "active.json"), "x");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "sync " + folder.string() + ": Permission denied (os error 13)");
}

TEST(AtomicFile, TemporaryNamesAreRecognisedExactly) {
  using quillet_lib::atomic_temp_name;
  using quillet_lib::atomic_temp_writer;
  // The writer's own names round-trip, so the cleaner cannot drift from it.
  EXPECT_EQ(atomic_temp_name("active.json", 4242, 7), ".active.json.tmp-4242-7");
  EXPECT_EQ(atomic_temp_writer(atomic_temp_name("window.json", 31, 0), "window.json"), 31);
  struct Case {
    const char* entry;
    bool matches;
  };
  for (const Case& c :
       {Case{".active.json.tmp-12-0", true}, Case{".active.json.tmp-12-", false}, Case{".active.json.tmp--3", false},
        Case{".active.json.tmp-0-3", false}, Case{".active.json.tmp-12-3 ", false},
        Case{".active.json.tmp-99999999999-3", false}, Case{".active.json.tmp-1a-3", false},
        Case{"active.json.tmp-12-3", false}, Case{".pending.json.tmp-12-3", false}, Case{".active.json", false}}) {
    EXPECT_EQ(atomic_temp_writer(c.entry, "active.json").has_value(), c.matches) << c.entry;
  }
}

TEST(AtomicFile, KilledWriteLeavesANameTheCleanerRemoves) {
  TempDir dir;
  // What a writer killed between creating and renaming its file leaves.
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string name = quillet_lib::atomic_temp_name("active.json", ::getpid(), 0);
    std::ofstream(dir / name) << "{";
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  std::ofstream(dir / "active.json") << "{}";
  quillet_lib::remove_atomic_leftovers(dir.path(), {"active.json"});
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"active.json"});
}
