// Safe extraction of a bundle archive held in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bundle_manager/install.hpp"
#include "bundle_manager/zip_entry.hpp"
#include "support/c_handle.hpp"
#include "support/durable_tree.hpp"
#include "support/os_error.hpp"
#include "support/stop.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace quillet_lib::bundle_manager {
namespace {

namespace fs = std::filesystem;

using ZipSource = CHandle<zip_source_t, zip_source_free>;
using ZipArchive = CHandle<zip_t, zip_discard>;
using ZipFile = CHandle<zip_file_t, zip_fclose>;

// Read buffer for streaming an entry into its file; entries are never held whole.
constexpr std::size_t CHUNK = 256 * 1024;

// An extraction whose thread is asked to stop ends before its next file: a
// large bundle takes seconds, and an application that is ending waits for it.
// What it wrote stays in `dest`, which is no bundle until the extraction
// has been completed.
constexpr const char* CUT_SHORT = "extraction cut short: Quillet is quitting";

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
  (void)source.release();  // the archive owns it now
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
      return written.error().context("extract file: ");
    }
  }
  // The bundle is flushed to disk as a whole once extracted; its files'
  // writeback starts now, beside the extraction of the others.
  start_writeback(fd.get());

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

// One entry as the first pass found it: a directory to make or a file to
// write at `target`.
struct Planned {
  zip_uint64_t index;
  fs::path target;
  bool directory;
};

// The first failure of a pass, with the position of its entry in the archive.
struct Failure {
  zip_uint64_t index;
  Status status;
};

// Whether two entries of the plan could touch the same place: a file written
// twice, or a file where another entry needs a directory. Then only the
// archive's own order decides the outcome, and the entries are handled one
// after another.
bool entries_overlap(const std::vector<Planned>& plan) {
  std::unordered_set<std::string> files, dirs;
  for (const auto& p : plan) {
    if (p.directory) {
      dirs.insert(p.target.native());
    } else if (!files.insert(p.target.native()).second) {
      return true;
    }
  }
  for (const auto& p : plan) {
    if (!p.directory && dirs.count(p.target.native())) return true;
    for (fs::path up = p.target.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path()) {
      if (files.count(up.native())) return true;
    }
  }
  return false;
}

// Writes the planned files with `workers` archives read side by side, each
// entry once. Every entry before the first failing one (in archive order) is
// written, so the failure reported is the one the archive order gives. A stop
// request ends every reader before its next file.
std::optional<Failure> write_files(ArchiveBytes archive, zip_t* main, const std::vector<const Planned*>& files,
                                   unsigned workers, const std::stop_token& stop) {
  std::vector<ZipArchive> readers;
  for (unsigned i = 1; i < workers; ++i) {
    auto za = open_archive(archive);
    if (!za) break;  // fewer readers then; the first one always exists
    readers.push_back(std::move(za).value());
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{files.size()};
  std::mutex failure_mutex;
  std::optional<Failure> failure;
  std::exception_ptr thrown;

  const auto work = [&](zip_t* za) {
    try {
      std::vector<char> buffer(CHUNK);
      while (true) {
        const std::size_t pos = next.fetch_add(1);
        if (pos >= files.size() || pos > first_failed.load() || stop.stop_requested()) return;
        const Planned& f = *files[pos];
        Status written;
        ZipFile entry(zip_fopen_index(za, f.index, 0));
        if (!entry) {
          written = err(std::string("zip entry: ") + zip_strerror(za));
        } else {
          written = extract_file(za, entry.get(), f.index, f.target, buffer);
        }
        if (!written) {
          std::lock_guard lock(failure_mutex);
          if (!failure || f.index < failure->index) failure = Failure{f.index, written};
          std::size_t seen = first_failed.load();
          while (pos < seen && !first_failed.compare_exchange_weak(seen, pos)) {
          }
        }
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!thrown) thrown = std::current_exception();
      first_failed.store(0);
    }
  };

  std::vector<std::thread> threads;
  for (auto& reader : readers) {
    try {
      threads.emplace_back(work, reader.get());
    } catch (const std::system_error&) {
      break;  // the threads started so far and this one share the work
    }
  }
  work(main);
  for (auto& t : threads) t.join();
  if (thrown) std::rethrow_exception(thrown);
  return failure;
}

// Below these sizes one thread writes the files faster than several start.
constexpr std::size_t PARALLEL_MIN_FILES = 16;
constexpr std::size_t PARALLEL_MIN_BYTES = 1024 * 1024;
constexpr unsigned MAX_WORKERS = 4;

// Empties `dest` (or makes it) for a fresh extraction.
Status prepare_dest(const fs::path& dest) {
  std::error_code ec;
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(dest, ec);
    if (ec) return err("clear dest: " + os_error_text(ec.value()));
  }
  fs::create_directories(dest, ec);
  if (ec) return err("create dest: " + os_error_text(ec.value()));
  return {};
}

// What the first pass found: the entries to extract, in archive order, and
// the failure of the entry it stopped at, if any.
struct Plan {
  std::vector<Planned> entries;
  std::optional<Failure> stop;
};

// First pass, in archive order: every entry is opened and its name checked,
// up to the first entry that fails; nothing is written yet.
Plan plan_entries(zip_t* za, const fs::path& base) {
  Plan plan;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    ZipFile entry(zip_fopen_index(za, index, 0));
    if (!entry) {
      plan.stop = Failure{index, err(std::string("zip entry: ") + zip_strerror(za))};
      break;
    }
    const char* raw_name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) {
      plan.stop = Failure{index, err(std::string("zip entry: ") + zip_strerror(za))};
      break;
    }
    const std::string_view raw(raw_name);
    const std::string name = decode_entry_name(raw);
    const auto target = join_inside(base, name);
    if (!target) {
      plan.stop = Failure{index, err("zip slip rejected: " + name)};
      break;
    }
    plan.entries.push_back({index, *target, !raw.empty() && (raw.back() == '/' || raw.back() == '\\')});
  }
  return plan;
}

// Sum of the sizes the archive states for `files`.
std::uint64_t stated_bytes(zip_t* za, const std::vector<const Planned*>& files) {
  std::uint64_t bytes = 0;
  for (const Planned* f : files) {
    zip_stat_t st;
    if (zip_stat_index(za, f->index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) bytes += st.size;
  }
  return bytes;
}

// One entry after another, in archive order; the first failure ends it, and
// the first pass's stop is reported when everything before it went well.
Status extract_serial(zip_t* za, const Plan& plan, const std::stop_token& stop) {
  std::error_code ec;
  std::vector<char> buffer(CHUNK);
  for (const auto& p : plan.entries) {
    if (stop.stop_requested()) return err(CUT_SHORT);
    if (p.directory) {
      fs::create_directories(p.target, ec);
      if (ec) return err("mkdir: " + os_error_text(ec.value()));
      continue;
    }
    ZipFile entry(zip_fopen_index(za, p.index, 0));
    if (!entry) return err(std::string("zip entry: ") + zip_strerror(za));
    if (auto s = extract_file(za, entry.get(), p.index, p.target, buffer); !s) return s;
  }
  return plan.stop ? plan.stop->status : Status{};
}

// Directories first, in archive order: the directory entries and every
// file's parent (no file lies where one of them goes). Then the files side
// by side. Whatever fails, the failure reported is the one of the earliest
// entry in archive order, as one after another would give.
Status extract_parallel(ArchiveBytes archive, zip_t* za, const Plan& plan, std::vector<const Planned*> files,
                        unsigned workers, const std::stop_token& stop) {
  std::error_code ec;
  std::optional<Failure> failure;
  for (const auto& p : plan.entries) {
    fs::create_directories(p.directory ? p.target : p.target.parent_path(), ec);
    if (ec) {
      failure = Failure{p.index, err((p.directory ? "mkdir: " : "mkdir parent: ") + os_error_text(ec.value()))};
      break;
    }
  }
  if (failure) std::erase_if(files, [&](const Planned* f) { return f->index >= failure->index; });
  if (auto written = write_files(archive, za, files, workers, stop);
      written && (!failure || written->index < failure->index)) {
    failure = std::move(written);
  }
  if (!failure && plan.stop) failure = plan.stop;
  return failure ? failure->status : Status{};
}

}  // namespace

Status extract_zip_secure(ArchiveBytes archive, const fs::path& dest) {
  const std::stop_token stop = thread_stop_token();
  if (auto prepared = prepare_dest(dest); !prepared) return prepared;

  auto za = open_archive(archive);
  if (!za) return za.error().context("zip open: ");

  std::error_code ec;
  fs::path base = fs::canonical(dest, ec);
  if (ec) base = dest;

  const Plan plan = plan_entries(za->get(), base);
  std::vector<const Planned*> files;
  for (const auto& p : plan.entries) {
    if (!p.directory) files.push_back(&p);
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const bool parallel = files.size() >= PARALLEL_MIN_FILES && cores > 1 &&
                        stated_bytes(za->get(), files) >= PARALLEL_MIN_BYTES && !entries_overlap(plan.entries);
  Status extracted =
      parallel ? extract_parallel(archive, za->get(), plan, std::move(files), std::min(MAX_WORKERS, cores), stop)
               : extract_serial(za->get(), plan, stop);
  // Whatever was left out for the stop, the extraction is not complete.
  if (stop.stop_requested()) return err(CUT_SHORT);
  return extracted;
}

}  // namespace quillet_lib::bundle_manager
