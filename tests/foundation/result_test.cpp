/*
 * Checks that an Error's kind survives two layers adding to its text, by prefix (context) or by
 * prefix and suffix (wrap). Also checks that FailsWithKind matches only failures of the given
 * kind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/error_matchers.hpp"
#include "support/result.hpp"

namespace {

using quillet_lib::err;
using quillet_lib::Error;
using quillet_lib::ErrorKind;
using quillet_lib::Result;
using quillet_lib::Status;
using quillet_test::FailsWithKind;
using ::testing::Not;

// How a layer passes a callee's error on with what it was doing.
using PassOn = Error (*)(const Error&, std::string_view doing);

// For example, "no answer" becomes "read: no answer", then "start: read: no answer".
Error pass_with_context(const Error& e, std::string_view doing) {
  return e.context(std::string(doing) + ": ");
}

// For example, "no answer" becomes "read (no answer)", then "start (read (no answer))".
Error pass_wrapped(const Error& e, std::string_view doing) {
  return e.wrap(std::string(doing) + " (", ")");
}

// The cause, two layers down, made with its kind.
Result<int> read_config(ErrorKind kind) {
  return err(kind, "no answer");
}

Result<int> load(ErrorKind kind, PassOn pass_on) {
  auto value = read_config(kind);
  // The kind is carried along while pass_on adds what load was doing.
  if (!value) return pass_on(value.error(), "read");
  return *value;
}

Status start(ErrorKind kind, PassOn pass_on) {
  auto loaded = load(kind, pass_on);
  if (!loaded) return pass_on(loaded.error(), "start");
  return {};
}

TEST(ErrorKinds, SurvivesTwoLayersThatAddToTheText) {
  struct Case {
    ErrorKind kind;
    PassOn pass_on;
    const char* text;
  };
  const Case cases[] = {
      {ErrorKind::NotFound, pass_with_context, "start: read: no answer"},
      {ErrorKind::TimedOut, pass_with_context, "start: read: no answer"},
      {ErrorKind::NotFound, pass_wrapped, "start (read (no answer))"},
      {ErrorKind::TimedOut, pass_wrapped, "start (read (no answer))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Status started = start(c.kind, c.pass_on);
    EXPECT_THAT(started, FailsWithKind(c.kind));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text, c.text);
  }
}

TEST(ErrorKinds, MatcherTellsKindsAndSuccessApart) {
  // err without a kind gives ErrorKind::Other. A successful Result or empty Status never matches
  // any kind.
  EXPECT_THAT(Status(err("plain")), FailsWithKind(ErrorKind::Other));
  EXPECT_THAT(Status(err("plain")), Not(FailsWithKind(ErrorKind::NotFound)));
  EXPECT_THAT(Result<int>(err(ErrorKind::TimedOut, "late")), Not(FailsWithKind(ErrorKind::NotFound)));
  EXPECT_THAT(Result<int>(7), Not(FailsWithKind(ErrorKind::Other)));
  EXPECT_THAT(Status(), Not(FailsWithKind(ErrorKind::Other)));
  EXPECT_THAT(err(ErrorKind::NotFound, "gone"), FailsWithKind(ErrorKind::NotFound));
}

}  // namespace
