/*
 * Unpacks a gzip-compressed tar held in memory into the canonical path of `dest` using
 * libarchive's reader and disk writer. Each entry's path, and a hard link's target, is rewritten
 * by below_package to an absolute path under that root, and an entry that would lead outside is
 * refused. Each entry then goes through the same steps: write its header, copy its data blocks,
 * finish it. After the last entry the writer is closed. The thread's stop token is checked before
 * every header and every data block, so a quitting application waits at most for one block.
 */
#include "app_updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <optional>
#include <stop_token>
#include <string>

#include <fmt/format.h>

#include "support/c_handle.hpp"
#include "support/stop.hpp"
#include "support/text.hpp"

namespace quillet_lib::app_updater {
namespace fs = std::filesystem;
namespace {

// A release holds the Node.js runtime among others: unpacking it takes long
// enough that an application that is ending must not wait for it.
constexpr const char* CUT_SHORT = "unpack cut short: Quillet is quitting";

std::string archive_error(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string(fallback);
}

// The entry's path below the package folder: empty for the package folder
// itself, nothing when it would lead outside `dest`.
std::optional<fs::path> below_package(std::string_view name) {
  // Examples: "pkg/bin/node" gives "bin/node", "pkg" or "pkg/" gives an empty path, "/etc/x" and
  // "pkg/../x" give nothing.
  const fs::path path{std::string(name)};
  if (path.has_root_directory()) return std::nullopt;
  fs::path rest;
  bool first = true;
  for (const auto& part : path) {
    if (first) {
      first = false;
      continue;
    }
    // A trailing separator shows up as an empty element, so "pkg/dir/" yields "dir".
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    rest /= part;
  }
  return rest;
}

}  // namespace

Status unpack_release(std::string_view archive_bytes, const fs::path& dest) {
  std::error_code ec;
  // The symbolic-link check below looks at every folder of the target path.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return err(fmt::format("unpack into {}: {}", path_display(dest), ec.message()));

  // Each handle is paired with the libarchive free function for its kind.
  const CHandle<archive, archive_read_free> in(archive_read_new());
  const CHandle<archive, archive_write_free> out(archive_write_disk_new());
  if (!in || !out) return err("unpack: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // libarchive reads straight from this buffer, which stays valid for the whole call because it is
  // the caller's argument.
  if (archive_read_open_memory(in.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return err("unpack: " + archive_error(in.get(), "not a gzip-compressed tar archive"));
  }
  // TIME and PERM keep the archived times and mode bits, so the launcher's executable bit
  // survives. The two SECURE flags make the writer itself refuse symbolic-link traversal and ".."
  // paths.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  const std::stop_token stop = thread_stop_token();
  for (;;) {
    if (stop.stop_requested()) return err(CUT_SHORT);
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Only ARCHIVE_FAILED and ARCHIVE_FATAL rank below ARCHIVE_WARN, so entries with warnings are
    // still unpacked.
    if (rc < ARCHIVE_WARN) return err("unpack: " + archive_error(in.get(), "unreadable archive entry"));

    const char* raw_name = archive_entry_pathname(entry);
    // A missing name becomes "", which below_package maps to an empty path, so such an entry is
    // skipped.
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto rest = below_package(name);
    if (!rest) return err(fmt::format("unpack: the entry {} leads outside the package folder", utf8_lossy(name)));
    // The package folder's own entry: `dest` already exists.
    if (rest->empty()) continue;
    const fs::path target = root / *rest;
    archive_entry_set_pathname(entry, target.c_str());

    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      const auto link_rest = below_package(link);
      // A hard link to the package folder itself, an empty rest, is refused like one leading
      // outside.
      if (!link_rest || link_rest->empty()) {
        return err(fmt::format("unpack: the link {} leads outside the package folder", utf8_lossy(link)));
      }
      archive_entry_set_hardlink(entry, (root / *link_rest).c_str());
    }

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return err(fmt::format("unpack {}: {}", utf8_lossy(name), archive_error(out.get(), "cannot create the entry")));
    }
    // Folders, links and empty files carry no data blocks.
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        if (stop.stop_requested()) return err(CUT_SHORT);
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
          return err(fmt::format("unpack {}: {}", utf8_lossy(name), archive_error(in.get(), "read")));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return err(fmt::format("unpack {}: {}", utf8_lossy(name), archive_error(out.get(), "write")));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return err(fmt::format("unpack {}: {}", utf8_lossy(name), archive_error(out.get(), "cannot finish the entry")));
    }
  }
  // Closing the disk writer finishes the work it deferred, so its failure still fails the unpack.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return err("unpack: " + archive_error(out.get(), "cannot finish the archive"));
  }
  return {};
}

}  // namespace quillet_lib::app_updater
