// Text helpers for bytes that may not be UTF-8 (paths, messages from peers).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet_lib {

bool is_valid_utf8(std::string_view bytes);

// One decoded character and the number of bytes it takes.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// The character whose encoding starts at byte `pos` (below bytes.size()), or
// nothing when the bytes there are not well-formed UTF-8: overlong forms,
// surrogates, values above U+10FFFF and cut-off sequences are refused.
std::optional<CodePoint> decode_utf8_at(std::string_view bytes, std::size_t pos);

// The text without white space (the Unicode White_Space property) at either
// end. Trimming stops at a byte sequence that is not well-formed UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// The text with A-Z turned into a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);

// UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// How a path is shown in messages and pointer files: its bytes as UTF-8 with
// invalid sequences replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace quillet_lib
