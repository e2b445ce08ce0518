// extract_zip_secure on archives large enough to be written by several
// threads: the outcome must be the one that writing the entries one after
// another in archive order gives (contents, the entry that wins, the failure
// that is reported and what lies on disk before it).
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>

#include "../store/store_test_util.hpp"
#include "bundle_manager/install.hpp"
#include "support/test_util.hpp"

namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;
using quillet_test::read_file;
using quillet_test::TempDir;
using store_test::bytes;
using store_test::make_zip;
using store_test::ZipEntry;

namespace {

// Entry `i` of a many-file archive: 64 KiB marked with its number, so that
// 40 of them pass the size from which the files are written side by side.
std::string content(int i) {
  std::string c = "file " + std::to_string(i) + " ";
  c.resize(64 * 1024, static_cast<char>('a' + i % 26));
  return c;
}

std::vector<ZipEntry> many_files(int count) {
  std::vector<ZipEntry> entries{{"assets/"}};
  for (int i = 0; i < count; ++i)
    entries.push_back({"assets/d" + std::to_string(i % 5) + "/f" + std::to_string(i), content(i)});
  return entries;
}

}  // namespace

TEST(ExtractParallel, WritesEveryFileWithItsContentAndMode) {
  TempDir tmp;
  auto entries = many_files(40);
  entries.push_back({"run.sh", "#!/bin/sh\n", std::make_pair(std::uint8_t{ZIP_OPSYS_UNIX}, 0100755u << 16)});
  const std::string archive = make_zip(entries);
  ASSERT_TRUE(bm::extract_zip_secure(bytes(archive), tmp / "stage").ok());
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(read_file(tmp / "stage" / "assets" / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i))),
              content(i))
        << i;
  }
  EXPECT_EQ(fs::status(tmp / "stage" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(ExtractParallel, LaterEntryOfTheSameNameWins) {
  TempDir tmp;
  auto entries = many_files(40);
  // libzip writes no two entries of one name; the names are made equal after.
  entries.insert(entries.begin() + 3, ZipEntry{"assets/d0/fA", "first"});
  entries.push_back({"assets/d0/fB", "last"});
  std::string archive = make_zip(entries);
  store_test::patch(archive, "assets/d0/fA", "assets/d0/f0");
  store_test::patch(archive, "assets/d0/fB", "assets/d0/f0");
  ASSERT_TRUE(bm::extract_zip_secure(bytes(archive), tmp / "stage").ok());
  EXPECT_EQ(read_file(tmp / "stage" / "assets" / "d0" / "f0"), "last");
}

// The first failing entry in archive order decides the error, and every entry
// before it is on disk, whichever thread reached which entry first.
TEST(ExtractParallel, ReportsTheEarliestFailure) {
  struct Case {
    const char* name;
    int damaged;  // entry whose stored data no longer matches its checksum, or -1
    int slip_at;  // position of an entry named "../x", or -1
    std::string error;
  };
  const Case cases[] = {
      {"damaged entry only", 25, -1, "extract file: CRC error"},
      {"damaged entry before an escaping name", 10, 30, "extract file: CRC error"},
      {"escaping name before a damaged entry", 30, 10, "zip slip rejected: ../x"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 40; ++i) {
      if (i == c.slip_at) entries.push_back({"../x", "evil"});
      std::string text = content(i);
      if (i == c.damaged) text.replace(0, 12, "DAMAGE-ME-42");
      entries.push_back({"f" + std::to_string(i), text, std::nullopt, i == c.damaged});
    }
    std::string archive = make_zip(entries);
    if (c.damaged >= 0) store_test::patch(archive, "DAMAGE-ME-42", "DAMAGE-ME-43");
    auto result = bm::extract_zip_secure(bytes(archive), tmp / "stage");
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().text, c.error) << c.name;
    const int first_fault = std::min(c.damaged < 0 ? 99 : c.damaged, c.slip_at < 0 ? 99 : c.slip_at);
    for (int i = 0; i < first_fault; ++i) {
      EXPECT_EQ(read_file(tmp / "stage" / ("f" + std::to_string(i))), content(i)) << c.name << ": " << i;
    }
    EXPECT_FALSE(fs::exists(tmp / "x")) << c.name;
  }
}

TEST(ExtractParallel, FileWhereALaterEntryNeedsADirectory) {
  TempDir tmp;
  auto entries = many_files(40);
  entries.push_back({"assets/d1/f1/inner", "x"});
  auto result = bm::extract_zip_secure(bytes(make_zip(entries)), tmp / "stage");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "mkdir parent: Not a directory (os error 20)");
  EXPECT_EQ(read_file(tmp / "stage" / "assets" / "d1" / "f1"), content(1));
}
