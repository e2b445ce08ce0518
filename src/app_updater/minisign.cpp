/*
 * Parses minisign key and signature files and verifies a release archive with libsodium's Ed25519.
 * verify_release sets the order. Each Base64 argument is decoded to UTF-8 text and split into
 * lines, and the key and signature lines are decoded again into fixed-size arrays. verify_minisign
 * then checks the key identifier, the data signature and the global signature. Last,
 * check_signed_version compares the signed version with the announced one.
 */
#include "app_updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "context/semver.hpp"
#include "support/text.hpp"

namespace quillet_lib::app_updater {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// sodium_init returns 1 when already initialised, so only a negative result is a failure and the
// call can repeat before every verification.
Status sodium_ready() {
  if (sodium_init() < 0) return err("the signature library could not be initialised");
  return {};
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Three bytes per four characters plus three spare; e.g. 56 characters give a 45-byte buffer for
  // the 42 decoded bytes of a key line.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // The end pointer must reach the end of the text, so a character the decoder stops at is an
  // error rather than ignored.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return err("invalid Base64 encoding");
  }
  bytes.resize(len);
  return bytes;
}

// The lines of a key or signature file, without line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A text ending in a line end gives no empty last line, but an empty line in the middle is
    // kept and shifts the fixed line positions the parsers read.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign shows key identifiers as the little-endian 64-bit number in hex.
  std::string text;
  // Bytes go from last to first; e.g. 01 02 03 04 05 06 07 08 shows as 0807060504030201.
  for (std::size_t i = id.size(); i-- > 0;) text += fmt::format("{:02X}", id[i]);
  return text;
}

std::string strip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

Result<std::string> decode_base64_text(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return bytes.error();
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return err("the decoded Base64 text is not valid UTF-8");
  return text;
}

Result<MinisignPublicKey> parse_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED_PREFIX)) {
    return err("invalid minisign public key: expected an untrusted comment and a key line");
  }
  auto raw = decode_base64(lines[1]);
  // A key line decodes to 42 bytes: the algorithm bytes "Ed", an 8-byte key identifier at offset 2
  // and the 32-byte key at offset 10.
  if (!raw || raw->size() != 2 + 8 + 32) return err("invalid minisign public key: malformed key line");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return err("invalid minisign public key: unsupported algorithm");
  MinisignPublicKey key;
  copy_into(key.key_id, raw->data() + 2);
  copy_into(key.key, raw->data() + 10);
  return key;
}

Result<MinisignSignature> parse_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  // The comment lines are checked by prefix, the signature lines below by their decoded length;
  // lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX)) {
    return err(
        "invalid minisign signature: expected an untrusted comment, a signature, a trusted comment and a "
        "global signature");
  }
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 64) return err("invalid minisign signature: malformed signature line");
  MinisignSignature sig;
  // "ED" marks a signature over the hash of the data, "Ed" one over the data itself; the 74 bytes
  // hold algorithm, key identifier and signature.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return err("invalid minisign signature: unsupported algorithm");
  }
  copy_into(sig.key_id, raw->data() + 2);
  copy_into(sig.signature, raw->data() + 10);
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return err("invalid minisign signature: malformed global signature");
  copy_into(sig.global_signature, global->data());
  return sig;
}

Status verify_minisign(std::string_view data, const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (auto ready = sodium_ready(); !ready) return ready;
  // Checked before any cryptography, so a key mismatch gets its own message naming both
  // identifiers.
  if (key.key_id != signature.key_id) {
    return err(fmt::format("the signature was made with key {}, not with the launcher's key {}",
                           key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc = 0;
  if (signature.prehashed) {
    // Unkeyed crypto_generichash is BLAKE2b, and its 64-byte maximum output is the hash an "ED"
    // signature covers.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0) return err("signature verification failed: the archive does not match its signature");

  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, so altering either fails here.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0) {
    return err("signature verification failed: the trusted comment does not match its signature");
  }
  return {};
}

Status check_signed_version(std::string_view trusted_comment, std::string_view announced) {
  std::optional<std::string_view> signed_version;
  std::string_view rest = trusted_comment;
  while (true) {
    // Takes the first tab-separated field starting with "version:"; e.g.
    // "timestamp:1\tversion:1.4.0" gives "1.4.0".
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // A comment with no version field passes unchecked.
  if (!signed_version) return {};

  bool same = false;
  // Both sides lose leading 'v's, so "v1.4.0" matches "1.4.0"; when either fails to parse, the raw
  // texts must be equal.
  auto a = SemVer::parse(strip_v(*signed_version));
  auto b = SemVer::parse(strip_v(announced));
  if (a && b) {
    // Every part counts here, build metadata included.
    same = *a == *b && a->build == b->build;
  } else {
    same = *signed_version == announced;
  }
  if (same) return {};
  return err(fmt::format(
      "The update was signed for version {} but the update endpoint announced version {}. The endpoint response may "
      "have been tampered with to force installing a different release.",
      *signed_version, announced));
}

Status verify_release(std::string_view archive, std::string_view public_key_base64, std::string_view signature_base64,
                      std::string_view announced_version) {
  auto key_text = decode_base64_text(public_key_base64);
  if (!key_text) return key_text.error().context("public key: ");
  auto key = parse_public_key(*key_text);
  if (!key) return key.error();
  auto sig_text = decode_base64_text(signature_base64);
  if (!sig_text) return sig_text.error().context("signature: ");
  auto sig = parse_signature(*sig_text);
  if (!sig) return sig.error();
  // The version is read only after both signatures hold, so the trusted comment it comes from is
  // authenticated.
  if (auto ok = verify_minisign(archive, *key, *sig); !ok) return ok;
  return check_signed_version(sig->trusted_comment, announced_version);
}

}  // namespace quillet_lib::app_updater
