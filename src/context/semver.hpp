// Semantic versions (major.minor.patch, optional pre-release and build
// metadata), compared by precedence. The launcher's own version uses this
// type; the bundle store has its own, looser version order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quillet_lib {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // build metadata, ignored by comparisons

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence: build metadata is ignored; a pre-release is lower than its release.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace quillet_lib
