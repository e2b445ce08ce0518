/*
 * Builds zip archives in memory with libzip for the store tests, and gives helpers that alter
 * their bytes, view them as byte spans, create bundle folders and read permission bits. make_zip
 * opens a growable buffer source, adds each entry in order with its compression and external
 * attributes, closes the archive so libzip writes it, then reads the buffer back into a string.
 * bundle_zip and patch work on that string. StoreTest's SetUp deletes the data directory before
 * each test, so make_bundle_dir and the tests begin from an empty store.
 */
#include "store_test_util.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

#include "bundle_manager/store.hpp"
#include "support/test_util.hpp"

namespace store_test {

std::string make_zip(const std::vector<ZipEntry>& entries) {
  // libzip's writer writes nothing at all for an archive without entries; a
  // valid empty archive is the end-of-central-directory record alone.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (out == nullptr) throw std::runtime_error("zip_source_buffer_create");
  // The extra reference keeps the buffer alive after zip_close, which would otherwise free it with
  // the archive; zip_source_free below drops that reference.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (za == nullptr) throw std::runtime_error(zip_error_strerror(&error));
  for (const auto& e : entries) {
    const bool directory = !e.name.empty() && e.name.back() == '/';
    zip_int64_t index;
    if (directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_GUESS);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      if (src == nullptr) throw std::runtime_error(zip_strerror(za));
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
      // A source that zip_file_add rejected still belongs to the caller, so it is freed here
      // before the throw.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) throw std::runtime_error(std::string("add ") + e.name + ": " + zip_strerror(za));
    const auto i = static_cast<zip_uint64_t>(index);
    if (e.store && zip_set_file_compression(za, i, ZIP_CM_STORE, 0) != 0) throw std::runtime_error(zip_strerror(za));
    // Files always get attributes; a directory gets them only when the entry sets them, otherwise
    // libzip's defaults stay.
    if (e.attributes || !directory) {
      const auto [system, attributes] = e.attributes.value_or(
          std::pair<std::uint8_t, std::uint32_t>{ZIP_OPSYS_UNIX, static_cast<std::uint32_t>(0100644) << 16});
      if (zip_file_set_external_attributes(za, i, 0, system, attributes) != 0) {
        throw std::runtime_error(zip_strerror(za));
      }
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));

  std::string bytes;
  // After zip_close the buffer source holds the finished archive; it is read back in 64 KiB chunks
  // until no more bytes come.
  if (zip_source_open(out) != 0) throw std::runtime_error("zip_source_open");
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_source_read(out, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

std::string bundle_zip(const std::string& marker) {
  return make_zip({{"server.js", "// server " + marker + "\n"}, {"public/index.html", "<p>" + marker + "</p>\n"}});
}

// A view of the string's own storage, valid only while `archive` lives unchanged.
std::span<const std::uint8_t> bytes(const std::string& archive) {
  return {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()};
}

void patch(std::string& archive, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::logic_error("patch needs equal lengths");
  std::size_t found = 0;
  // Equal lengths keep every offset stable, so the search resumes one byte after the last match.
  for (auto pos = archive.find(from); pos != std::string::npos; pos = archive.find(from, pos + 1)) {
    archive.replace(pos, from.size(), to);
    ++found;
  }
  // A pattern that never occurs throws, so a test cannot silently patch nothing.
  if (found == 0) throw std::logic_error("patch: nothing to replace");
}

void StoreTest::SetUp() {
  std::filesystem::remove_all(data_dir());
}

std::filesystem::path StoreTest::data_dir() const {
  return quillet_test::home() / ".config" / "com.quillet.tanager";
}

std::filesystem::path StoreTest::make_bundle_dir(const std::string& name, const std::string& marker) {
  auto dir = bundles() / name;
  quillet_test::write_file(dir / "server.js", "// server " + marker + "\n");
  return dir;
}

quillet_lib::bundle_manager::ProgressFn no_progress() {
  return [](const quillet_lib::bundle_manager::Progress&) {};
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type.
  return st.st_mode & 07777;
}

}  // namespace store_test
