// gmock matchers on errors: what a caller that acts on the cause sees.
#pragma once

#include <gmock/gmock.h>

#include "support/result.hpp"

namespace quillet_test {

inline const char* error_kind_name(quillet_lib::ErrorKind kind) {
  switch (kind) {
    case quillet_lib::ErrorKind::Other:
      return "Other";
    case quillet_lib::ErrorKind::NotFound:
      return "NotFound";
    case quillet_lib::ErrorKind::TimedOut:
      return "TimedOut";
  }
  return "unknown";
}

namespace detail {

inline const quillet_lib::Error* error_of(const quillet_lib::Error& e) {
  return &e;
}

template <class T>
const quillet_lib::Error* error_of(const quillet_lib::Result<T>& r) {
  return r.ok() ? nullptr : &r.error();
}

}  // namespace detail

// A failed Result or Status, or an Error, whose kind is `kind`:
//   EXPECT_THAT(start(bundle), FailsWithKind(ErrorKind::NotFound));
MATCHER_P(FailsWithKind, kind,
          std::string(negation ? "does not fail" : "fails") + " with an error of kind " + error_kind_name(kind)) {
  const quillet_lib::Error* e = detail::error_of(arg);
  if (e == nullptr) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "whose error is of kind " << error_kind_name(e->kind) << ": " << e->text;
  return e->kind == kind;
}

}  // namespace quillet_test
