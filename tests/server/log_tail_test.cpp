// The tail of the server log that goes into a failed start's text.
#include <gtest/gtest.h>

#include "api_bridge/api_bridge.hpp"
#include "support/test_util.hpp"

namespace {

namespace api = quillet_lib::api_bridge;

std::string numbered(int from, int to, const char* eol) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + eol;
  return out;
}

TEST(LogTail, Forms) {
  quillet_test::TempDir dir;
  const auto log = dir / "server.log";
  // Follows any non-empty tail, after a blank line, so the reader can find the whole log.
  const std::string full = "\n\n(full log: " + log.string() + ")";
  // Stands alone in place of a tail when nothing readable is left.
  const std::string none = "(no server output; see " + log.string() + ")";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    std::string tail;
  };
  std::string last12 = numbered(19, 30, "\n");
  // The expected tail has no final newline, so the last "\n" is dropped. The CRLF case expects
  // this same text, so log_tail must also drop the "\r" of each line.
  last12.pop_back();
  // The blank-line cases show that the tail is the last twelve lines. "error" followed by twelve
  // newlines leaves only blank lines, which gives `none`. With eleven newlines, "error" falls
  // inside the twelve, and its blank lines are kept.
  const Case cases[] = {
      {"30 lines", numbered(1, 30, "\n"), last12 + full},
      {"CRLF lines", numbered(1, 30, "\r\n"), last12 + full},
      {"few lines, no final newline", "a\nb", "a\nb" + full},
      {"indentation kept", "  at main (server.js:1)\n", "  at main (server.js:1)" + full},
      {"empty", "", none},
      {"white space only", " \n\t\n\r\n", none},
      {"only blank lines in the tail", "error\n" + std::string(12, '\n'), none},
      {"one line past the blank ones", "error\n" + std::string(11, '\n'), "error" + std::string(11, '\n') + full},
      {"invalid UTF-8", "line\n\xff\xfe\n", none},
      {"no file", std::nullopt, none},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts with no log, so the "no file" case really has none. The error_code keeps an
    // absent file from throwing.
    std::filesystem::remove(log, ec);
    if (c.content) quillet_test::write_file(log, *c.content);
    EXPECT_EQ(api::log_tail(log), c.tail) << c.name;
  }
}

}  // namespace
