/*
 * Gives the fuzz targets a scratch folder made once per process, a reporter that aborts, and
 * Fence, which rebuilds run/d1/d2/d3 with a canary file beside d1 for each input. A target makes a
 * Fence, lets the code under test write into dest(), then calls check_nothing_outside_dest, which
 * walks the fence level by level and rereads the canary. force_remove clears run/ before and after
 * each input, and the whole folder at exit. It goes by lstat, so links are removed, not followed.
 */
#include "fuzz_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace quillet_fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CANARY_TEXT = "canary\n";
// Nesting order of the fence; the checker expects exactly one of these at each level, so the
// array's size sets how deep the destination sits.
const char* const FENCE[] = {"d1", "d2", "d3"};

void force_remove(const fs::path& path);

}  // namespace

const fs::path& process_folder() {
  // Never destroyed: the exit handler that removes the folder runs after the
  // destructors of statics made before it was registered.
  static const fs::path* const ROOT = [] {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp overwrites the XXXXXX in place, so
    // pattern ends up holding the name of the folder it made.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillet-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make the scratch folder " + pattern);
    return new fs::path(pattern);
  }();
  // Registered once, after ROOT exists, so the handler always has a made folder to remove.
  static const bool REMOVED_AT_EXIT = std::atexit([] { force_remove(*ROOT); }) == 0;
  (void)REMOVED_AT_EXIT;
  return *ROOT;
}

namespace {

// Removes `path` whatever the code under test left there: folders without
// search or write permission are opened up first; links are never followed.
void force_remove(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* dir = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(dir);
      // The stream is closed before recursing, so entries are never removed during readdir and a
      // deep tree holds only one stream open at a time.
      for (const auto& name : names) force_remove(path / name);
    }
    if (::rmdir(path.c_str()) != 0) fail("cannot remove " + path.string());
  } else if (::unlink(path.c_str()) != 0) {
    fail("cannot remove " + path.string());
  }
}

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) fail("cannot list " + dir.string());
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(d);
  return names;
}

bool is_plain_dir(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string describe(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += " '" + n + "'";
  return out;
}

}  // namespace

void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void silence_stdout() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) fail("cannot silence standard output");
  ::close(null);
}

Fence::Fence(std::string_view dest_name, bool make_dest) : run_(process_folder() / "run") {
  force_remove(run_);
  fs::path dir = run_;
  fs::create_directory(dir);
  // `dir /=` descends before each create, so this makes run/d1, run/d1/d2 and run/d1/d2/d3 in
  // turn, leaving dir at d3.
  for (const char* f : FENCE) fs::create_directory(dir /= f);
  dest_ = dir / dest_name;
  if (make_dest) fs::create_directory(dest_);
  std::ofstream(run_ / "canary", std::ios::binary) << CANARY_TEXT;
}

Fence::~Fence() {
  force_remove(run_);
}

void Fence::check_nothing_outside_dest() const {
  fs::path dir = run_;
  std::set<std::string> expected{"canary", FENCE[0]};
  // Level 0 is run/, expecting canary and d1; levels 1 and 2 expect the next fence folder; level 3
  // is d3, expecting only the destination's name.
  for (std::size_t level = 0;; ++level) {
    check(is_plain_dir(dir), dir.string() + " is no longer a plain folder");
    const bool last = level == std::size(FENCE);
    const auto found = entries_of(dir);
    // The destination may be missing when the code under test failed early.
    if (last && found.empty()) break;
    if (found != expected) {
      fail("written outside the destination: " + dir.string() + " holds" + describe(found) + ", expected" +
           describe(expected));
    }
    if (last) {
      check(is_plain_dir(dest_), "the destination is no longer a plain folder");
      break;
    }
    dir /= FENCE[level];
    expected = {level + 1 < std::size(FENCE) ? std::string(FENCE[level + 1]) : dest_.filename().string()};
  }

  std::ifstream in(run_ / "canary", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  check(text == CANARY_TEXT, "the canary outside the destination was changed");
  struct stat st {};
  // A hard link made to the canary raises st_nlink above 1, and swapping it for a symlink or
  // folder fails S_ISREG.
  check(::lstat((run_ / "canary").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1,
        "the canary outside the destination was linked or replaced");
}

}  // namespace quillet_fuzz
