/*
 * Builds a gzip-compressed, pax-restricted tar archive in a string. The libarchive writer's write
 * callback appends each output chunk to out. The writer then takes one header per entry, with data
 * only for non-empty files. An inner scope frees the writer before out is returned.
 */
#include "support/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "support/c_handle.hpp"

namespace quillet_test {

namespace {

void set_kind(archive_entry* entry, const TarEntry& e) {
  switch (e.kind) {
    case TarEntry::File:
      archive_entry_set_filetype(entry, AE_IFREG);
      // The size goes into the header, so it must be set before archive_write_header; it tells
      // readers how many data bytes follow.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
      break;
    case TarEntry::Dir:
      archive_entry_set_filetype(entry, AE_IFDIR);
      break;
    case TarEntry::Symlink:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      break;
    case TarEntry::Hardlink:
      // A hard link is a regular-type entry that carries its target; no data is written for it.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.content.c_str());
      break;
  }
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  {
    const quillet_lib::CHandle<archive, archive_write_free> a(archive_write_new());
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    archive_write_open(
        a.get(), &out, nullptr,
        [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
          static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
          return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
      const quillet_lib::CHandle<archive_entry, archive_entry_free> entry(archive_entry_new());
      archive_entry_set_pathname(entry.get(), e.path.c_str());
      archive_entry_set_perm(entry.get(), e.mode);
      set_kind(entry.get(), e);
      archive_write_header(a.get(), entry.get());
      if (e.kind == TarEntry::File && !e.content.empty())
        archive_write_data(a.get(), e.content.data(), e.content.size());
    }
    // Closing writes the tar end blocks and the gzip trailer into out before the scope frees the
    // writer.
    archive_write_close(a.get());
  }
  return out;
}

}  // namespace quillet_test
