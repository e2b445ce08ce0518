// Safe extraction of a bundle archive held in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "bundle_manager/install.hpp"
#include "bundle_manager/zip_entry.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace quillet_lib::bundle_manager {
namespace {

namespace fs = std::filesystem;

struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// Read buffer for streaming an entry into its file; entries are never held whole.
constexpr std::size_t CHUNK = 256 * 1024;

struct ErrorHolder {
  zip_error_t error;
  ErrorHolder() { zip_error_init(&error); }
  ~ErrorHolder() { zip_error_fini(&error); }
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
};

Result<ZipArchive> open_archive(ArchiveBytes archive) {
  ErrorHolder holder;
  ZipSource source(zip_source_buffer_create(archive.data(), archive.size(), 0, &holder.error));
  if (!source) return err(zip_error_strerror(&holder.error));
  ZipArchive za(zip_open_from_source(source.get(), ZIP_RDONLY, &holder.error));
  if (!za) return err(zip_error_strerror(&holder.error));
  source.release();  // the archive owns it now
  return za;
}

// Path elements as the system sees them: "/" separates, "." and empty
// elements drop out, a backslash is an ordinary character.
std::vector<std::string_view> path_elements(std::string_view name) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    const std::string_view element = name.substr(start, end - start);
    if (!element.empty() && element != ".") elements.push_back(element);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return elements;
}

// The entry's place under `base`, or nothing when the name could escape it:
// any ".." element, or an absolute name (which would replace the base).
std::optional<fs::path> join_inside(const fs::path& base, std::string_view name) {
  const auto elements = path_elements(name);
  for (const auto element : elements) {
    if (element == "..") return std::nullopt;
  }
  if (!name.empty() && name.front() == '/') return std::nullopt;
  fs::path joined = base;
  for (const auto element : elements) joined /= fs::path(std::string(element));
  return joined;
}

Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status extract_file(zip_t* za, zip_file_t* entry, zip_uint64_t index, const fs::path& target,
                    std::vector<char>& buffer) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err("mkdir parent: " + os_error_text(ec.value()));

  // Truncating what is there lets a later entry of the same name win.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return err("create file: " + last_os_error_text());

  while (true) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return err(std::string("extract file: ") + zip_file_strerror(entry));
    if (n == 0) break;
    if (auto written = write_all(fd.get(), buffer.data(), static_cast<std::size_t>(n)); !written) {
      return err("extract file: " + written.error());
    }
  }

  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0) {
    system = 0;
    attributes = 0;
  }
  if (::fchmod(fd.get(), entry_file_mode(system, attributes)) != 0) {
    return err("chmod " + path_display(target) + ": " + last_os_error_text());
  }
  return {};
}

}  // namespace

Status extract_zip_secure(ArchiveBytes archive, const fs::path& dest) {
  std::error_code ec;
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(dest, ec);
    if (ec) return err("clear dest: " + os_error_text(ec.value()));
  }
  fs::create_directories(dest, ec);
  if (ec) return err("create dest: " + os_error_text(ec.value()));

  auto za = open_archive(archive);
  if (!za) return err("zip open: " + za.error());

  fs::path base = fs::canonical(dest, ec);
  if (ec) base = dest;

  std::vector<char> buffer(CHUNK);
  const zip_int64_t count = zip_get_num_entries(za->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    ZipFile entry(zip_fopen_index(za->get(), index, 0));
    if (!entry) return err(std::string("zip entry: ") + zip_strerror(za->get()));

    const char* raw_name = zip_get_name(za->get(), index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return err(std::string("zip entry: ") + zip_strerror(za->get()));
    const std::string_view raw(raw_name);
    const std::string name = decode_entry_name(raw);

    const auto target = join_inside(base, name);
    if (!target) return err("zip slip rejected: " + name);

    if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) {
      fs::create_directories(*target, ec);
      if (ec) return err("mkdir: " + os_error_text(ec.value()));
      continue;
    }
    if (auto s = extract_file(za->get(), entry.get(), index, *target, buffer); !s) return s;
  }
  return {};
}

}  // namespace quillet_lib::bundle_manager
