// Every fallible operation returns its value or an Error: a human-readable text
// that travels unchanged into the log, the launcher status or a page's failed
// call, and a kind for the caller that has to act on the cause rather than
// report it. An error keeps its kind however many layers it goes up.
//
// Which form to use:
//   return err("text");                   a new error, made here
//   return err(ErrorKind::NotFound, ...); a new error a caller may decide on
//   return r.error();                     a callee's error, passed on unchanged
//   return r.error().context("open: ");   the same, with what this layer was doing
//                                         put before its text; the kind stays
//   return r.error().wrap("a (", ") b");  the same, with words on both sides
//   r.error().text, r.error().kind        to log, show or compare it; to decide
//
// Never build a new error from another one's text (`err(e.text)`,
// `Error{e.text + "..."}`): that compiles, but the new error is of kind Other
// whatever the old one was, and the caller that decides on the kind decides
// wrong. scripts/check-errors finds every such construction in src/ and
// tests/ and fails CI on it.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quillet_lib {

enum class ErrorKind {
  Other,     // nothing a caller decides on
  NotFound,  // a file or program does not exist
  TimedOut,  // a time limit ran out
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;

  // This error, of the same kind, with `prefix` before its text.
  [[nodiscard]] Error context(std::string_view prefix) const { return wrap(prefix, {}); }

  // This error, of the same kind, with `before` and `after` around its text.
  [[nodiscard]] Error wrap(std::string_view before, std::string_view after) const {
    std::string wrapped;
    wrapped.reserve(before.size() + text.size() + after.size());
    wrapped.append(before).append(text).append(after);
    return Error{std::move(wrapped), kind};
  }
};

// The text alone, as the log and the tests' messages show it.
inline std::ostream& operator<<(std::ostream& out, const Error& e) {
  return out << e.text;
}

inline Error err(std::string text) {
  return Error{std::move(text)};
}

inline Error err(ErrorKind kind, std::string text) {
  return Error{std::move(text), kind};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace quillet_lib
