/*
 * Works on raw bytes with one strict UTF-8 check, sequence_length, underneath. Decoding,
 * validation, lossy repair and trimming all step through text by the lengths it returns, and its
 * negative results tell how many bad bytes to skip or replace.
 */
#include "support/text.hpp"

#include <cstdint>

namespace quillet_lib {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or, when it is
// ill-formed, the negated length of its maximal invalid prefix (at least 1).
int sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong two-byte forms, so they are refused. Stray continuation
  // bytes 80-BF and F5-FF reach the else and count as one bad byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    // E0 needs a second byte of A0 or more, refusing overlong forms. ED allows at most 9F,
    // refusing the surrogates D800-DFFF. F0 and F4 below likewise refuse overlong forms and values
    // above U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < need; ++i) {
    // A sequence cut off by the end, or an out-of-range byte at i, makes the first i bytes the
    // invalid prefix: E2 82 41 returns -2, so lossy repair writes one U+FFFD and keeps the 41.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const std::uint8_t b = byte(static_cast<std::size_t>(i));
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return -i;
  }
  return need;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<CodePoint> decode_utf8_at(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const std::string_view rest = bytes.substr(pos);
  const int n = sequence_length(rest);
  if (n < 0) return std::nullopt;
  const auto byte = [&](int i) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(rest[static_cast<std::size_t>(i)]));
  };
  // The lead byte's payload bits: all 7 for ASCII, then 5, 4 and 3.
  static constexpr char32_t LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // For C3 A9: C3 & 0x1F = 3, then (3 << 6) | (A9 & 0x3F = 0x29) = 0xE9, that is U+00E9 with
  // length 2.
  char32_t value = byte(0) & LEAD_MASK[n];
  for (int i = 1; i < n; ++i) value = (value << 6) | (byte(i) & 0x3F);
  return CodePoint{value, static_cast<std::size_t>(n)};
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const auto c = decode_utf8_at(text, 0);
    if (!c || !is_unicode_space(c->value)) break;
    text.remove_prefix(c->length);
  }
  while (!text.empty()) {
    // Step back to the first byte of the last character (at most 4 bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const auto c = decode_utf8_at(text, start);
    // Bytes from start that do not decode to exactly one character ending at the end, such as a
    // stray continuation byte, stop trimming just as a non-space does.
    if (!c || start + c->length != text.size() || !is_unicode_space(c->value)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = sequence_length(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::string path_display(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace quillet_lib
