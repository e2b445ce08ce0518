// Verification of a launcher release archive against its minisign signature:
// the key file and the signature file both travel as standard Base64 of their
// complete text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib::app_updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature and trusted comment
};

// Standard Base64 (canonical padding) of a UTF-8 text.
Result<std::string> decode_base64_text(std::string_view base64);

Result<MinisignPublicKey> parse_public_key(std::string_view file_text);
Result<MinisignSignature> parse_signature(std::string_view file_text);

// The minisign rules: matching key identifier, the signature over the data
// (or its hash) and the global signature over the trusted comment.
Status verify_minisign(std::string_view data, const MinisignPublicKey& key, const MinisignSignature& signature);

// A "version:" field in the trusted comment, when there is one, must name
// `announced` (see the tampering message).
Status check_signed_version(std::string_view trusted_comment, std::string_view announced);

// Decodes both Base64 texts, verifies `archive` and its signed version.
Status verify_release(std::string_view archive, std::string_view public_key_base64, std::string_view signature_base64,
                      std::string_view announced_version);

}  // namespace quillet_lib::app_updater
