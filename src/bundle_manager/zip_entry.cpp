/*
 * Turns a zip entry's raw name bytes into UTF-8 text, and its made-by system and external
 * attributes into permission bits. Names that are already valid UTF-8 pass through unchanged.
 * Other names are mapped byte by byte through the table for the upper half of code page 437 and
 * encoded with append_utf8. The mode comes from unix_mode, falls back to 0644 when that yields
 * nothing, and is then masked to the 0777 permission bits.
 */
#include "bundle_manager/zip_entry.hpp"

#include <array>
#include <optional>

#include "support/text.hpp"

namespace quillet_lib::bundle_manager {
namespace {

// Code page 437, bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Encodes one code point of at most 16 bits as one, two or three UTF-8 bytes; for example, 0xE9
// gives 0xC3 0xA9.
void append_utf8(std::string& out, char16_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::uint8_t SYSTEM_MSDOS = 0;
constexpr std::uint8_t SYSTEM_UNIX = 3;
constexpr std::uint32_t DOS_READ_ONLY = 0x01;
constexpr std::uint32_t DOS_DIRECTORY = 0x10;
constexpr std::uint32_t SPECIAL_BITS = 07000;  // set-user-ID, set-group-ID, sticky
constexpr std::uint32_t DEFAULT_FILE_MODE = 0644;

// Yields nothing when the attributes are all zero, or for a Unix entry whose upper 16 bits are
// zero; the caller then uses the default mode.
std::optional<std::uint32_t> unix_mode(std::uint8_t system, std::uint32_t attributes) {
  if (attributes == 0) return std::nullopt;
  const std::uint32_t upper = attributes >> 16;
  switch (system) {
    case SYSTEM_UNIX:
      if (upper == 0) return std::nullopt;
      return upper & ~SPECIAL_BITS;
    case SYSTEM_MSDOS: {
      // MS-DOS entries carry no Unix mode, so the directory flag picks 040775 or 0100664, and
      // read-only clears the write bits: 0100664 & 0140555 = 0100444.
      std::uint32_t mode = (attributes & DOS_DIRECTORY) != 0 ? 040775 : 0100664;
      if ((attributes & DOS_READ_ONLY) != 0) mode &= 0140555;
      return mode;
    }
    default:
      // Any other system is read like Unix, from the upper 16 bits, but without the zero check.
      return upper & ~SPECIAL_BITS;
  }
}

}  // namespace

std::string decode_entry_name(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x80 stay ASCII; higher bytes index the table at byte - 0x80.
    append_utf8(out, byte < 0x80 ? char16_t{byte} : CP437_HIGH[byte - 0x80]);
  }
  return out;
}

std::uint32_t entry_file_mode(std::uint8_t made_by_system, std::uint32_t external_attributes) {
  // The & 0777 drops the file-type bits, so 0100444 becomes 0444.
  return unix_mode(made_by_system, external_attributes).value_or(DEFAULT_FILE_MODE) & 0777;
}

}  // namespace quillet_lib::bundle_manager
