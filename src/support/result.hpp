// Every fallible operation returns its value or a human-readable error text that
// travels unchanged into the log, the launcher status or a page's failed call.
// Where a caller has to act on the cause rather than report it, the error also
// carries a kind; the text stays the whole message.
#pragma once

#include <optional>
#include <string>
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
};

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

  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorKind error_kind() const { return std::get<1>(v_).kind; }
  // The whole error, to pass on with its kind.
  const Error& failure() const { return std::get<1>(v_); }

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
  const std::string& error() const { return error_->text; }
  ErrorKind error_kind() const { return error_->kind; }
  const Error& failure() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace quillet_lib
