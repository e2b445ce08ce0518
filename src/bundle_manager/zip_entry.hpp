// How a zip entry's raw name and stored attributes become a path and a mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet_lib::bundle_manager {

// A raw entry name as text: valid UTF-8 as it is, anything else byte by byte
// from IBM code page 437. The archive's UTF-8 flag is not consulted.
std::string decode_entry_name(std::string_view raw);

// The permission bits an extracted file gets, from the made-by system and the
// 32-bit external attributes. Set-user-ID, set-group-ID and sticky never survive.
std::uint32_t entry_file_mode(std::uint8_t made_by_system, std::uint32_t external_attributes);

}  // namespace quillet_lib::bundle_manager
