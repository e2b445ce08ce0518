// extract_zip_secure on hostile and unusual archives written with libzip's writer.
#include <gtest/gtest.h>
#include <zip.h>

#include "bundle_manager/install.hpp"
#include "store_test_util.hpp"
#include "support/test_util.hpp"

namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;
using quillet_test::read_file;
using quillet_test::TempDir;
using quillet_test::write_file;
using store_test::bytes;
using store_test::make_zip;
using store_test::mode_of;
using store_test::ZipEntry;

namespace {

// Returns every path under dir, files and directories alike, relative to dir and sorted, so
// comparisons don't depend on iteration order. For example, listing tmp/outer gives "stage" and
// "stage/first.txt".
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Puts a Unix mode in the high 16 bits of the external attributes and marks the archive as made on
// Unix. For example, 0100755 becomes 0100755 << 16.
std::pair<std::uint8_t, std::uint32_t> unix_attrs(std::uint32_t mode) {
  return {ZIP_OPSYS_UNIX, mode << 16};
}

}  // namespace

TEST(Extract, RefusesNamesThatLeaveTheDestination) {
  TempDir tmp;
  const fs::path dest = tmp / "outer" / "stage";
  const std::string absolute = (tmp / "abs" / "x").string();
  // Each bad name sits between two good entries. Extraction stops at the bad one: first.txt stays,
  // after.txt is never written, and the error quotes the name as stored.
  for (const std::string name : {"../x", "a/../../x", "a/..", "..", "a/b/../../../x", "./../x", absolute.c_str()}) {
    const std::string archive = make_zip({{"first.txt", "1"}, {name, "evil"}, {"after.txt", "2"}});
    auto result = bm::extract_zip_secure(bytes(archive), dest);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().text, "zip slip rejected: " + name);
    EXPECT_EQ(listing(dest), std::vector<std::string>{"first.txt"}) << name;
    EXPECT_EQ(listing(tmp / "outer"), (std::vector<std::string>{"stage", "stage/first.txt"})) << name;
    EXPECT_FALSE(fs::exists(tmp / "abs")) << name;
  }
}

// The name is refused before the parent directories of the entry are made, so even "a" is absent
// from dest.
TEST(Extract, RefusesBeforeCreatingAnythingForTheEntry) {
  TempDir tmp;
  const fs::path dest = tmp / "stage";
  const std::string archive = make_zip({{"a/../../x", "evil"}});
  auto result = bm::extract_zip_secure(bytes(archive), dest);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(fs::is_empty(dest)) << "not even the directory a/";
}

// Leading "./", doubled slashes and inner "/./" are taken as plain separators. A backslash is an
// ordinary character, so "..\x" stays a file inside dest. tmp/x is checked to show that nothing
// landed outside.
TEST(Extract, AcceptsHarmlessSpellings) {
  TempDir tmp;
  const fs::path dest = tmp / "stage";
  const std::string archive = make_zip({
      {"./a/b", "dot"},
      {"c//d", "double"},
      {"..\\x", "backslash is a character"},
      {"e/./f", "inner dot"},
      {"..x", "dots in a name"},
  });
  auto result = bm::extract_zip_secure(bytes(archive), dest);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(dest / "a" / "b"), "dot");
  EXPECT_EQ(read_file(dest / "c" / "d"), "double");
  EXPECT_EQ(read_file(dest / "..\\x"), "backslash is a character");
  EXPECT_EQ(read_file(dest / "e" / "f"), "inner dot");
  EXPECT_EQ(read_file(dest / "..x"), "dots in a name");
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

TEST(Extract, DirectoryEntries) {
  TempDir tmp;
  const fs::path dest = tmp / "stage";
  const std::string archive = make_zip({
      {"dir/", ""},
      {"dir\\", ""},
      {"deep/er/", ""},
      {"in/dir/file.txt", "parents are made"},
  });
  auto result = bm::extract_zip_secure(bytes(archive), dest);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(fs::is_directory(dest / "dir"));
  // An entry named with a trailing backslash ends up as a directory whose own name keeps the
  // backslash.
  EXPECT_TRUE(fs::is_directory(dest / "dir\\"));
  EXPECT_TRUE(fs::is_directory(dest / "deep" / "er"));
  EXPECT_EQ(read_file(dest / "in" / "dir" / "file.txt"), "parents are made");
}

TEST(Extract, SymbolicLinkEntryBecomesARegularFile) {
  TempDir tmp;
  const fs::path dest = tmp / "stage";
  // 0120777 carries the symbolic-link type with permissions 0777. The link target text is written
  // as the file's data, and the permission bits are kept.
  const std::string archive = make_zip({{"link", "../../../etc/passwd", unix_attrs(0120777)}});
  auto result = bm::extract_zip_secure(bytes(archive), dest);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(fs::is_symlink(dest / "link"));
  EXPECT_TRUE(fs::is_regular_file(dest / "link"));
  EXPECT_EQ(read_file(dest / "link"), "../../../etc/passwd");
  EXPECT_EQ(mode_of(dest / "link"), 0777u);
}

TEST(Extract, FileModes) {
  // In the Unix cases, only the low nine permission bits of the high word survive, so 0104755
  // gives 0755. With no mode in the high word, the result is 0644. In the DOS cases, the read-only
  // bit 0x01 drops the write bits (0664 → 0444), and the directory bit 0x10 gives 0775, or 0555
  // when read-only. NTFS uses a Unix mode in the high word when one is there.
  constexpr std::uint8_t MSDOS = ZIP_OPSYS_DOS;
  constexpr std::uint8_t NTFS = ZIP_OPSYS_WINDOWS_NTFS;
  struct Case {
    const char* name;
    std::pair<std::uint8_t, std::uint32_t> attributes;
    unsigned mode;
  };
  const Case cases[] = {
      {"no-attributes-unix", {ZIP_OPSYS_UNIX, 0}, 0644},
      {"no-attributes-dos", {MSDOS, 0}, 0644},
      {"no-attributes-ntfs", {NTFS, 0}, 0644},
      {"unix-0755", unix_attrs(0100755), 0755},
      {"unix-0600", unix_attrs(0100600), 0600},
      {"unix-setuid", unix_attrs(0104755), 0755},
      {"unix-setgid", unix_attrs(0102750), 0750},
      {"unix-sticky", unix_attrs(0101777), 0777},
      {"unix-low-bits-only", {ZIP_OPSYS_UNIX, 0x20}, 0644},
      {"unix-with-dos-bits", {ZIP_OPSYS_UNIX, (0100640u << 16) | 0x01}, 0640},
      {"dos-archive", {MSDOS, 0x20}, 0664},
      {"dos-read-only", {MSDOS, 0x01}, 0444},
      {"dos-read-only-archive", {MSDOS, 0x21}, 0444},
      {"dos-directory-bit", {MSDOS, 0x10}, 0775},
      {"dos-directory-read-only", {MSDOS, 0x11}, 0555},
      {"ntfs-unix-mode", {NTFS, 0100640u << 16}, 0640},
      {"ntfs-setuid", {NTFS, 0104711u << 16}, 0711},
      {"ntfs-low-bits-only", {NTFS, 0x20}, 0},
  };
  // All cases go into one archive, one entry each, named after the case.
  std::vector<ZipEntry> entries;
  for (const auto& c : cases) entries.push_back({c.name, "content", c.attributes});
  TempDir tmp;
  const fs::path dest = tmp / "stage";
  const std::string archive = make_zip(entries);
  auto result = bm::extract_zip_secure(bytes(archive), dest);
  ASSERT_TRUE(result.ok()) << result.error();
  for (const auto& c : cases) {
    // The mode is printed in octal, so a mismatch reads like the expected values.
    EXPECT_EQ(mode_of(dest / c.name), c.mode) << c.name << " got 0" << std::oct << mode_of(dest / c.name);
    EXPECT_EQ(read_file(dest / c.name), "content") << c.name;
  }
}

TEST(Extract, NamesAreUtf8ElseCodePage437) {
  // Every byte from 0x80 to 0xFF in one name, checked against iconv's table;
  // split into folders so no element grows past the system's name limit.
  std::string high;
  // This gives the 128 bytes 0x80–0xFF, with a "/" after each group of 32 except the last, so the
  // name is four nested elements of 32 bytes.
  for (int b = 0x80; b <= 0xFF; ++b) {
    high.push_back(static_cast<char>(b));
    if (b % 32 == 31 && b != 0xFF) high.push_back('/');
  }
  // The name is passed as $1 and not inside the script, so no byte needs quoting. The slashes are
  // ASCII and pass through iconv unchanged.
  const auto converted =
      quillet_test::run_command({"sh", "-c", "printf '%s' \"$1\" | iconv -f CP437 -t UTF-8", "sh", high});
  ASSERT_EQ(converted.exit_code, 0) << converted.err;

  TempDir tmp;
  const fs::path dest = tmp / "stage";
  const std::string archive = make_zip({
      {"caf\x81.txt", "cp437"},          // byte 0x81 is ü in code page 437
      {"caf\xc3\xa9.txt", "utf-8"},      // valid UTF-8 is taken as it is
      {"d\x81r/in.txt", "in a folder"},  // the directory name is decoded too
      {high, "all"},
  });
  auto result = bm::extract_zip_secure(bytes(archive), dest);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(dest / "caf\xc3\xbc.txt"), "cp437");
  EXPECT_EQ(read_file(dest / "caf\xc3\xa9.txt"), "utf-8");
  EXPECT_EQ(read_file(dest / "d\xc3\xbcr" / "in.txt"), "in a folder");
  EXPECT_EQ(read_file(dest / converted.out), "all");
}

TEST(Extract, RejectedNameIsShownDecoded) {
  TempDir tmp;
  const std::string archive = make_zip({{"../\x81", "x"}});
  // The error quotes the name after decoding, so byte 0x81 shows as its UTF-8 form.
  auto result = bm::extract_zip_secure(bytes(archive), tmp / "stage");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "zip slip rejected: ../\xc3\xbc");
}

TEST(Extract, LaterEntryOfTheSameNameWins) {
  // libzip's writer refuses duplicate names, so the second name is patched
  // into place afterwards.
  std::string archive = make_zip({{"dup/one.txt", "first, and longer than the second"}, {"dup/two.txt", "second"}});
  store_test::patch(archive, "dup/two.txt", "dup/one.txt");
  TempDir tmp;
  const fs::path dest = tmp / "stage";
  auto result = bm::extract_zip_secure(bytes(archive), dest);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(dest / "dup" / "one.txt"), "second");
  EXPECT_EQ(listing(dest), (std::vector<std::string>{"dup", "dup/one.txt"}));
}

TEST(Extract, ClearsTheDestinationFirst) {
  TempDir tmp;
  const fs::path dest = tmp / "stage";
  // A file from an earlier run, in its own subfolder, must be gone after extraction.
  write_file(dest / "old" / "left.txt", "from an earlier run");
  const std::string archive = make_zip({{"new.txt", "n"}});
  ASSERT_TRUE(bm::extract_zip_secure(bytes(archive), dest).ok());
  EXPECT_EQ(listing(dest), std::vector<std::string>{"new.txt"});

  // A symbolic link at the destination is replaced, its target left alone.
  write_file(tmp / "target" / "keep.txt", "keep");
  fs::remove_all(dest);
  // dest becomes a symbolic link to tmp/target. Extraction must make a real directory there and
  // leave keep.txt in the target untouched.
  fs::create_directory_symlink(tmp / "target", dest);
  ASSERT_TRUE(bm::extract_zip_secure(bytes(archive), dest).ok());
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ(read_file(tmp / "target" / "keep.txt"), "keep");
  EXPECT_EQ(listing(dest), std::vector<std::string>{"new.txt"});
}

TEST(Extract, DamagedEntries) {
  TempDir tmp;
  const fs::path dest = tmp / "stage";

  // A stored entry whose data no longer matches its checksum.
  std::string crc = make_zip({{"ok.txt", "fine"}, {"bad.txt", "checksummed-content-0123456789", std::nullopt, true}});
  store_test::patch(crc, "checksummed-content-0123456789", "checksummed-content-0123456780");
  auto result = bm::extract_zip_secure(bytes(crc), dest);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "extract file: CRC error");
  // Entries before the failing one stay, and the failing file itself is left partly written.
  EXPECT_EQ(read_file(dest / "ok.txt"), "fine");
  EXPECT_TRUE(fs::exists(dest / "bad.txt")) << "partly written";

  // An entry compressed with a method the reader does not know.
  std::string method = make_zip({{"ok.txt", "fine"}, {"odd.txt", "stored", std::nullopt, true}});
  // Compression method 0 (stored) follows the flags of "odd.txt"'s headers;
  // turn it into the unknown method 0x63ff in the central directory.
  const std::size_t central = method.rfind("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  method[central + 10] = '\xff';
  method[central + 11] = '\x63';
  result = bm::extract_zip_secure(bytes(method), dest);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "zip entry: Compression method not supported");
  // Only ok.txt is listed: dest was cleared of the CRC case's files, and nothing was made for
  // odd.txt.
  EXPECT_EQ(listing(dest), std::vector<std::string>{"ok.txt"});
}

TEST(Extract, EntryClashes) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // The prefix of each error names the step that failed; the OS texts are ENOTDIR (20) and EISDIR
  // (21). An empty name resolves to dest itself, which is already a directory.
  const Case cases[] = {
      {"file below a file", {{"a", "file"}, {"a/b", "x"}}, "mkdir parent: Not a directory (os error 20)"},
      {"directory over a file", {{"a", "file"}, {"a/", ""}}, "mkdir: Not a directory (os error 20)"},
      {"file over a directory", {{"d/", ""}, {"d", "x"}}, "create file: Is a directory (os error 21)"},
      {"empty name", {{"", "x"}}, "create file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // Each case gets its own temporary directory, so one case's files cannot cause another's
    // clash.
    TempDir tmp;
    const std::string archive = make_zip(c.entries);
    auto result = bm::extract_zip_secure(bytes(archive), tmp / "stage");
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().text, c.error) << c.what;
  }
}
