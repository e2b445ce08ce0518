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
namespace {

// Writes "x" to `folder`/active.json in a child process running as `uid`, and
// returns what the child was told of the folder's sync (or "none"), or why
// the write failed. Root opens any folder, so the child gives its rights up.
std::string write_as(uid_t uid, const std::filesystem::path& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string told = "none";
    if (::geteuid() != uid && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      told = "could not become the test user";
    } else {
      const auto written = quillet_lib::write_file_atomic(folder / "active.json", "x",
                                                          [&](const quillet_lib::Error& e) { told = e.text; });
      if (!written) told = "write failed: " + written.error().text;
    }
    (void)!::write(fds[1], told.data(), told.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string told;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return told;
}

}  // namespace

TEST(AtomicFile, AFolderThatCannotBeFlushedIsToldAndTheWriteStands) {
  // A folder its owner may write into and pass through but not open: the
  // file is written and renamed, and only the folder's sync fails.
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  std::filesystem::path folder = "/tmp/quillet-write-only-XXXXXX";
  std::string name = folder.string();
  ASSERT_NE(::mkdtemp(name.data()), nullptr);
  folder = name;
  ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
  ::chmod(folder.c_str(), 0300);
  const std::string told = write_as(user, folder);
  ::chmod(folder.c_str(), 0700);
  const std::string content = read_file(folder / "active.json");
  std::filesystem::remove_all(folder);
  EXPECT_EQ(content, "x");
  EXPECT_EQ(told, "sync " + folder.string() + ": Permission denied (os error 13)");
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
