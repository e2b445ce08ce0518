// Verification of a downloaded bundle archive: its SHA-256 against the
// manifest's value and its Ed25519 signature against the bundle key.
#pragma once

#include <string_view>

#include "support/result.hpp"

namespace quillet_lib::crypto {

// Succeeds when the archive's SHA-256 equals `expected_sha256` (trimmed,
// compared without regard to case) and `signature_hex` (128 hexadecimal
// characters, trimmed) is a valid Ed25519 signature of the archive bytes by
// the key `public_key_hex` (64 hexadecimal characters: the configured bundle
// key). Trimming removes Unicode white space in well-formed UTF-8 only. Pure:
// no I/O, no logging, no lock.
Status verify_bundle(std::string_view public_key_hex, std::string_view archive, std::string_view expected_sha256,
                     std::string_view signature_hex);

}  // namespace quillet_lib::crypto
