// The minisign key and signature files of a launcher release, and the
// verification built on them. An input is a key file, a signature file, the
// signed data and an announced version, separated by NUL bytes (missing parts
// reuse the first), so seeds made by the minisign tool verify.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_updater/minisign.hpp"
#include "fuzz_support.hpp"

namespace mu = quillet_lib::app_updater;

namespace {

std::vector<std::string_view> parts_of(std::string_view bytes) {
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(bytes.substr(0, nul));
    bytes.remove_prefix(nul + 1);
  }
  parts.push_back(bytes);
  while (parts.size() < 4) parts.push_back(parts.front());
  return parts;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = parts_of(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view key_text = parts[0];
  const std::string_view sig_text = parts[1];
  const std::string_view signed_data = parts[2];
  const std::string_view announced = parts[3];

  (void)mu::decode_base64_text(key_text);
  const auto key = mu::parse_public_key(key_text);
  const auto sig = mu::parse_signature(sig_text);
  if (sig) (void)mu::check_signed_version(sig->trusted_comment, announced);

  // The road a release takes: both files as Base64 of their text.
  const auto released = mu::verify_release(signed_data, base64(key_text), base64(sig_text), announced);
  if (key && sig) {
    const auto verified = mu::verify_minisign(signed_data, *key, *sig);
    quillet_fuzz::check(!released || verified, "a release verified whose signature does not");
  }
  return 0;
}
