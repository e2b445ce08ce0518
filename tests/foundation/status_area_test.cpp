// The built executable on desktops with and without a status area: the
// driver plays the status area (on a session bus of the run's own) and the
// close button, and reports what it saw.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace {

const std::string EXE = std::string(QUILLET_BINARY_DIR) + "/Quillet/Quillet";

std::vector<std::string> drive(const std::string& scenario) {
  auto r = quillet_test::run_command({"xvfb-run", "-a", "dbus-run-session", "--", STATUS_AREA_DRIVER, scenario, EXE});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("> ")) lines.push_back(line.substr(2));
  }
  return lines;
}

std::string log_text() {
  const auto log = quillet_test::home() / ".local/state/com.quillet.tanager/Quillet.log";
  return std::filesystem::exists(log) ? quillet_test::read_file(log) : "";
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::filesystem::path geometry() {
  return quillet_test::home() / ".config/com.quillet.tanager/window.json";
}

constexpr const char* NO_AREA = "no status area on this desktop: closing the main window quits Quillet";
constexpr const char* GONE = "the status area is gone: closing the main window quits Quillet";

TEST(StatusArea, TheIconIsOfferedAndItsMenuQuits) {
  std::filesystem::remove(geometry());
  const auto lines = drive("quit");
  EXPECT_EQ(lines, (std::vector<std::string>{"registered", "id quillet-tray", "tooltip Quillet", "pixmap 32x32 4096",
                                             "menu Open Quillet; Quit;", "hidden", "shown", "exit 0"}));
  EXPECT_TRUE(std::filesystem::exists(geometry())) << "the exit request saved the geometry";
  EXPECT_TRUE(!quillet_test::port_accepts()) << "the local server was stopped";
  EXPECT_EQ(count(log_text(), NO_AREA), 0u);
}

TEST(StatusArea, AStatusAreaThatStartsLaterGetsTheIconAndCloseHidesAgain) {
  const auto lines = drive("late");
  EXPECT_EQ(lines, (std::vector<std::string>{"registered", "id quillet-tray", "tooltip Quillet", "pixmap 32x32 4096",
                                             "menu Open Quillet; Quit;", "hidden", "exit 0"}));
}

TEST(StatusArea, WithoutAStatusAreaCloseQuits) {
  std::filesystem::remove(geometry());
  const std::size_t before = count(log_text(), NO_AREA);
  const auto lines = drive("no-area");
  EXPECT_EQ(lines, (std::vector<std::string>{"exit 0"}));
  EXPECT_TRUE(std::filesystem::exists(geometry()));
  EXPECT_TRUE(!quillet_test::port_accepts());
  EXPECT_EQ(count(log_text(), NO_AREA), before + 1) << log_text();
}

// The watcher answers the registration with an error: no icon is shown
// anywhere, so the close button must be the way out, as with no status area.
TEST(StatusArea, AWatcherThatRefusesTheIconIsNoStatusArea) {
  const std::size_t before = count(log_text(), GONE);
  const auto lines = drive("refused");
  EXPECT_EQ(lines, (std::vector<std::string>{"refused", "exit 0"}));
  EXPECT_TRUE(!quillet_test::port_accepts());
  EXPECT_EQ(count(log_text(), GONE), before + 1) << log_text();
}

// The status area goes while the window is hidden: nothing would lead back to
// the window, so it is shown again, and close then quits.
TEST(StatusArea, TheWindowComesBackWhenTheStatusAreaGoesWhileItIsHidden) {
  const auto lines = drive("leaves");
  EXPECT_EQ(lines, (std::vector<std::string>{"registered", "hidden", "shown", "exit 0"}));
  EXPECT_TRUE(!quillet_test::port_accepts());
}

}  // namespace
