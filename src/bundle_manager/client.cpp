#include "bundle_manager/client.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "bundle_manager/store.hpp"
#include "context/build_config.hpp"
#include "crypto/verify.hpp"
#include "support/json_record.hpp"

namespace quillet_lib::bundle_manager {

const std::string MANIFEST_URL = std::string(build_config::BUNDLE_SERVER_BASE) + "/manifest.json";
const std::string UPDATE_CHECK_URL = std::string(build_config::BUNDLE_SERVER_BASE) + "/update-check";

namespace client_detail {
namespace {

using namespace std::chrono_literals;
using json::Type;

// The update check names the platform the launcher runs on.
constexpr std::string_view PLATFORM = "linux";

constexpr const char* DECODE_ERROR = "error decoding response body";

const json::Schema MANIFEST_SCHEMA{"struct OtaManifest",
                                   {{"version", Type::String, true},
                                    {"minAppVersion", Type::String, false},
                                    {"url", Type::String, true},
                                    {"sha256", Type::String, true},
                                    {"signature", Type::String, true},
                                    {"size", Type::U64, false}},
                                   5,
                                   6};

const json::Schema UPDATE_CHECK_SCHEMA{
    "struct UpdateCheck", {{"update", Type::Bool, true}, {"version", Type::String, false}}, 2, 2};

// Backs the reserved buffer with memory ahead of the data, a few megabytes
// per call, rather than with one page fault per page while the body is copied
// in; never more than the data is about to fill, so a length the body does not
// reach costs nothing. Plain pages: asking for huge ones makes the kernel
// compact memory on the spot when the page cache is full, as it is right after
// an install, and that costs more than it saves. Only advice (kernels before
// 5.14 ignore it); nothing depends on it.
class Populator {
 public:
  void ahead_of(const std::string& buffer, std::size_t filled) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    constexpr std::size_t STEP = 8 * 1024 * 1024;
    if (filled <= done_ || buffer.capacity() < 4 * STEP) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
    const auto first = (base + done_ + page - 1) & ~(page - 1);
    const std::size_t until = std::min(buffer.capacity(), filled + STEP);
    const auto end = (base + until) & ~(page - 1);
    // madvise takes the page-aligned address made from the buffer's own.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
    done_ = until;
  }

 private:
  std::size_t done_ = 0;
};

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace

const Timing& product_timing() {
  static const Timing PRODUCT_TIMING{
      // The manifest and the update check: 2.5 s for the answer, again for the body.
      http::ClientConfig{.connect = std::nullopt,
                         .head = 2500ms,
                         .body = 2500ms,
                         .body_limit = http::BodyLimit::Whole,
                         .ca_roots_pem = build_config::CA_ROOTS_PEM},
      // Archives: 15 s to connect, then 1,800 s for the answer and for each wait
      // for body data, with no bound on the whole transfer.
      http::ClientConfig{.connect = 15000ms,
                         .head = 1800000ms,
                         .body = 1800000ms,
                         .body_limit = http::BodyLimit::EachWait,
                         .ca_roots_pem = build_config::CA_ROOTS_PEM},
      100ms,
      MAX_BUNDLE_BYTES,
  };
  return PRODUCT_TIMING;
}

Result<OtaManifest> parse_manifest(std::string_view body) {
  auto rec = json::read_record(body, MANIFEST_SCHEMA);
  if (!rec) return err(DECODE_ERROR);
  OtaManifest m;
  m.version = rec->str(0);
  m.min_app_version = rec->opt_str(1);
  m.url = rec->str(2);
  m.sha256 = rec->str(3);
  m.signature = rec->str(4);
  m.size = rec->opt_u64(5);
  return m;
}

Result<UpdateCheck> parse_update_check(std::string_view body) {
  auto rec = json::read_record(body, UPDATE_CHECK_SCHEMA);
  if (!rec) return err(DECODE_ERROR);
  return UpdateCheck{rec->boolean(0), rec->opt_str(1)};
}

std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

Result<OtaManifest> fetch_manifest_from(std::string_view manifest_url, const Timing& timing) {
  auto client = http::Client::create(timing.server);
  if (!client) return client.error();
  auto head = client->send(manifest_url);
  if (!head) return head.error().context("manifest fetch failed: ");
  // A failed status is reported without reading the body.
  if (!is_success(head->status)) return err("manifest HTTP " + http::status_text(head->status));
  auto body = client->read_all();
  if (!body) return body.error().context("manifest parse failed: ");
  auto manifest = parse_manifest(*body);
  if (!manifest) return manifest.error().context("manifest parse failed: ");
  return manifest;
}

Result<bool> update_available_at(std::string_view update_check_url, std::string_view app_version,
                                 const Timing& timing) {
  const std::optional<Bundle> active = installed_bundle();
  if (!active) return false;

  auto client = http::Client::create(timing.server);
  if (!client) return client.error();
  std::string url(update_check_url);
  url += "?version=" + form_encode(active->version);
  url += "&platform=" + form_encode(PLATFORM);
  url += "&app=" + form_encode(app_version);
  auto head = client->send(url);
  if (!head) return head.error().context("update check failed: ");
  if (!is_success(head->status)) return err("update check HTTP " + http::status_text(head->status));
  auto body = client->read_all();
  if (!body) return body.error().context("update check parse failed: ");
  auto check = parse_update_check(*body);
  if (!check) return check.error().context("update check parse failed: ");

  // The server decides what counts as an update; only a bundle that is
  // already waiting as pending is not offered again.
  const std::optional<Bundle> pending = pending_bundle();
  return check->update && check->version && (!pending || pending->version != *check->version);
}

namespace {

// The archive download; each piece of the body also goes to `hasher` when
// there is one, while it is still in the processor's cache.
Result<std::string> download_into(std::string_view url, std::optional<std::uint64_t> size_hint,
                                  const ProgressFn& progress, const Timing& timing, crypto::Sha256Stream* hasher) {
  auto client = http::Client::create(timing.download);
  if (!client) return client.error();
  auto head = client->send(url);
  if (!head) return head.error().context("bundle download failed: ");
  if (!is_success(head->status)) return err("bundle HTTP " + http::status_text(head->status));

  // Content-Length wins over the manifest's size; the two are never compared.
  const std::optional<std::uint64_t> total = head->content_length ? head->content_length : size_hint;
  std::string bytes;
  if (total) {
    bytes.reserve(static_cast<std::size_t>(std::min(*total, timing.max_bundle_bytes)));
  }
  Populator populator;

  using Clock = std::chrono::steady_clock;
  auto report = [&] {
    if (progress) progress(Downloading{bytes.size(), total});
  };
  report();
  auto last_report = Clock::now();

  bool too_big = false;
  auto end = client->read_body([&](std::string_view piece) {
    if (bytes.size() + piece.size() > timing.max_bundle_bytes) {
      // Refused before it is appended, so the buffer never grows past the limit.
      too_big = true;
      return false;
    }
    populator.ahead_of(bytes, bytes.size() + piece.size());
    bytes.append(piece);
    if (hasher) hasher->update(piece);
    const auto now = Clock::now();
    if (now - last_report >= timing.progress_interval) {
      report();
      last_report = now;
    }
    return true;
  });
  if (!end) return end.error().context("bundle download interrupted: ");
  if (too_big) return err("bundle exceeds maximum size");
  report();
  return bytes;
}

}  // namespace

Result<std::string> download_bytes_with(std::string_view url, std::optional<std::uint64_t> size_hint,
                                        const ProgressFn& progress, const Timing& timing) {
  return download_into(url, size_hint, progress, timing, nullptr);
}

Result<DownloadedArchive> download_archive_with(std::string_view url, std::optional<std::uint64_t> size_hint,
                                                const ProgressFn& progress, const Timing& timing) {
  crypto::Sha256Stream hasher;
  auto bytes = download_into(url, size_hint, progress, timing, &hasher);
  if (!bytes) return bytes.error();
  return DownloadedArchive{std::move(bytes).value(), hasher.finish()};
}

}  // namespace client_detail

Result<OtaManifest> fetch_manifest() {
  return client_detail::fetch_manifest_from(MANIFEST_URL, client_detail::product_timing());
}

Result<bool> update_available(std::string_view app_version) {
  return client_detail::update_available_at(UPDATE_CHECK_URL, app_version, client_detail::product_timing());
}

Result<std::string> download_bytes(std::string_view url, std::optional<std::uint64_t> size_hint,
                                   const ProgressFn& progress) {
  return client_detail::download_bytes_with(url, size_hint, progress, client_detail::product_timing());
}

}  // namespace quillet_lib::bundle_manager
