// Verification of a downloaded bundle archive: its SHA-256 against the
// manifest's value and its Ed25519 signature against the bundle key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib::crypto {

// Succeeds when the archive's SHA-256 equals `expected_sha256` (trimmed,
// compared without regard to case) and `signature_hex` (128 hexadecimal
// characters, trimmed) is a valid Ed25519 signature of the archive bytes by
// the key `public_key_hex` (64 hexadecimal characters: the configured bundle
// key). Trimming removes Unicode white space in well-formed UTF-8 only. Pure:
// no I/O, no logging, no lock. A large archive's digest and signature are
// checked on two threads at once; the verdict is the same as checking them one
// after the other.
Status verify_bundle(std::string_view public_key_hex, std::string_view archive, std::string_view expected_sha256,
                     std::string_view signature_hex);

// The same check for an archive whose SHA-256 was computed as its bytes
// arrived: `archive_sha256` is the lower-case hexadecimal digest of exactly
// `archive`, or nothing to have it computed here.
Status verify_hashed_bundle(std::string_view public_key_hex, std::string_view archive,
                            std::optional<std::string_view> archive_sha256, std::string_view expected_sha256,
                            std::string_view signature_hex);

// SHA-256 computed piece by piece, for a body hashed as it arrives.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given, as lower-case hexadecimal text; nothing
  // when the hash could not be computed (then the bytes are hashed again in
  // the verification, which reports the failure). Call once.
  std::optional<std::string> finish();

 private:
  void* ctx_;  // EVP_MD_CTX
  bool ok_ = false;
};

}  // namespace quillet_lib::crypto
