// The geometry file's format, the saved geometry's limits, the window's
// current geometry and the placement of a saved rectangle on the monitors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "windows_fixture.hpp"

namespace quillet_test {
namespace {

using windows::WindowGeometry;
using GeometryFile = FreshDataDir;
using SavedGeometry = FreshDataDir;
using CurrentGeometry = FreshDataDir;
using Placement = FreshDataDir;

// Every value is written with at least one fractional digit, so whole numbers get ".0". Keys come
// in width, height, x, y order with a two-space indent, and the text ends with a newline.
TEST_F(GeometryFile, WrittenAsPrettyJsonWithFractionalZeroes) {
  EXPECT_EQ(windows::geometry_json({1280, 840, 320, 180}),
            "{\n  \"width\": 1280.0,\n  \"height\": 840.0,\n  \"x\": 320.0,\n  \"y\": 180.0\n}\n");
  EXPECT_EQ(windows::geometry_json({960.5, 640, -8, 320.5}),
            "{\n  \"width\": 960.5,\n  \"height\": 640.0,\n  \"x\": -8.0,\n  \"y\": 320.5\n}\n");
}

TEST_F(GeometryFile, EveryValueReadsBackExactly) {
  // 0.1 + 0.2 and 1919.0 / 3.0 are not exact decimals, so the writer must emit enough digits for
  // the reader to recover the same doubles; == compares them exactly.
  const WindowGeometry odd{0.1 + 0.2, 1919.0 / 3.0, -1e-7, 123456789.125};
  EXPECT_EQ(windows::parse_geometry(windows::geometry_json(odd)), odd);
}

// Accepted: an object with exactly one each of width, height, x and y, in any order, ignoring
// extra members of any shape; or an array of exactly four numbers; white space around either is
// allowed. Rejected: a missing, repeated, null or string member; three or five elements; trailing
// text or a second value; a number too large for a double; empty text; null; and bytes that are
// not valid UTF-8.
TEST_F(GeometryFile, ReaderAcceptsOnlyTheRecordForms) {
  struct Case {
    const char* text;
    std::optional<WindowGeometry> expected;
  };
  const std::optional<WindowGeometry> none;
  const Case cases[] = {
      {R"({"width": 1400, "height": 900, "x": 100, "y": 50})", WindowGeometry{1400, 900, 100, 50}},
      {R"({"y": 50, "x": 100, "height": 9e2, "width": 1.4E3})", WindowGeometry{1400, 900, 100, 50}},
      {"[1400, 900, 100, 50]", WindowGeometry{1400, 900, 100, 50}},
      {" \r\n\t[1400,900,-100,-50.5]\n\n", WindowGeometry{1400, 900, -100, -50.5}},
      {R"({"width": 1, "height": 2, "x": 3, "y": 4, "maximized": {"a": [true]}})", WindowGeometry{1, 2, 3, 4}},
      {R"({"width": 1, "height": 2, "y": 4})", none},
      {R"({"width": 1, "height": 2, "x": 3, "x": 3, "y": 4})", none},
      {R"({"width": 1, "height": 2, "x": null, "y": 4})", none},
      {R"({"width": "1", "height": 2, "x": 3, "y": 4})", none},
      {"[1400, 900, 100]", none},
      {"[1400, 900, 100, 50, 0]", none},
      {"[1400, 900, 100, 50] x", none},
      {R"({"width": 1, "height": 2, "x": 3, "y": 4}{})", none},
      {R"({"width": 1e999, "height": 2, "x": 3, "y": 4})", none},
      {"", none},
      {"null", none},
      {"{\"width\": 1, \"height\": 2, \"x\": 3, \"y\": 4, \"n\": \"\xff\"}", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::parse_geometry(c.text), c.expected) << c.text;
  }
}

// Width and height below 960 x 640 are raised to it, larger values are kept however big, and x and
// y pass through unchanged; e.g. [20000, 639.5, -3000, 7] loads as 20000 x 640 at (-3000, 7). Text
// that does not parse loads as nothing.
TEST_F(SavedGeometry, RaisedToTheMinimumSizeWithoutAnUpperBound) {
  EXPECT_EQ(windows::load_window_geometry(), std::nullopt) << "no file";
  save_geometry_text(R"({"width": 500, "height": 300, "x": 10, "y": 10})");
  EXPECT_EQ(windows::load_window_geometry(), (WindowGeometry{960, 640, 10, 10}));
  save_geometry_text("[20000, 639.5, -3000, 7]");
  EXPECT_EQ(windows::load_window_geometry(), (WindowGeometry{20000, 640, -3000, 7}));
  save_geometry_text("[1280, 840");
  EXPECT_EQ(windows::load_window_geometry(), std::nullopt);
}

TEST_F(SavedGeometry, AFolderInPlaceOfTheFileCountsAsNoFile) {
  // Reading a directory fails, and load_window_geometry gives nullopt for that just as for an
  // absent file.
  std::filesystem::create_directories(geometry_file());
  EXPECT_EQ(windows::load_window_geometry(), std::nullopt);
}

// The window's current geometry, through the fake's window queries.
TEST_F(CurrentGeometry, UsableFromOneBelowTheMinimumAndInLogicalPixels) {
  WindowShell s;
  s.open();
  struct Case {
    shell::PhysicalSize size;
    double scale;
    std::optional<windows::CurrentGeometry> expected;
  };
  const shell::PhysicalPosition at{300, -40};
  using P = shell::LogicalPosition;
  // Size and position are divided by the scale: 2560 x 1680 at 2.0 gives 1280 x 840, and (300,
  // -40) gives (150, -20). A logical 959 x 639, one below the 960 x 640 minimum, still counts.
  // 958.9, 958 or 638 does not, nor does a scale of zero or less.
  const Case cases[] = {
      {{1280, 840}, 1.0, windows::CurrentGeometry{1280, 840, P{300, -40}}},
      {{2560, 1680}, 2.0, windows::CurrentGeometry{1280, 840, P{150, -20}}},
      {{959, 639}, 1.0, windows::CurrentGeometry{959, 639, P{300, -40}}},
      {{1919, 1279}, 2.0, windows::CurrentGeometry{959.5, 639.5, P{150, -20}}},
      {{9589, 6400}, 10.0, std::nullopt},  // 958.9 wide
      {{958, 900}, 1.0, std::nullopt},
      {{1280, 638}, 1.0, std::nullopt},
      {{1280, 840}, 0.0, std::nullopt},
      {{1280, 840}, -1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    s.set_window(c.size, at, c.scale);
    auto window = s.fake->get_window("main");
    ASSERT_TRUE(window);
    EXPECT_EQ(windows::read_geometry(*window), c.expected) << c.size.width << "x" << c.size.height << " @" << c.scale;
  }
}

TEST_F(CurrentGeometry, AWindowThatIsGoneGivesNothing) {
  WindowShell s;
  s.open();
  // The handle is fetched before the close, so it outlives the window. Its queries then fail, and
  // read_geometry turns that into nullopt.
  auto window = s.fake->get_window("main");
  s.fake->close_requested("main");  // no handler refuses it: the window is destroyed
  ASSERT_FALSE(s.main());
  EXPECT_EQ(windows::read_geometry(*window), std::nullopt);
}

// Placement of a saved rectangle (logical pixels) on the monitors' work areas.
TEST_F(Placement, MovesTheRectangleIntoTheWorkAreaItOverlapsMost) {
  struct Case {
    const char* what;
    WindowGeometry saved;
    std::vector<shell::Monitor> monitors;
    shell::LogicalPosition expected;
  };
  // A 1440 x 875 work area at (0, 25), as a 2x monitor reports it.
  shell::Monitor laptop = monitor(0, 0, 2880, 1800, 2.0);
  laptop.work_area_position = {0, 50};
  laptop.work_area_size = {2880, 1750};
  const shell::Monitor left = monitor(-1920, 0, 1920, 1080);
  const shell::Monitor primary = monitor(0, 0, 1920, 1080);
  const shell::Monitor right = monitor(1920, 0, 1920, 1080);
  // A scale of 0.0 makes this monitor unusable for placement.
  shell::Monitor unscaled = monitor(0, 0, 1920, 1080, 0.0);
  // The chosen area belongs to the usable monitor the rectangle overlaps most; ties and no overlap
  // go to the first usable one listed. The rectangle then moves just enough to fit inside, or to
  // the left or top edge when too large. E.g. "most overlap wins": x 1000..2280 overlaps primary
  // by 920 and right by 360, so x becomes 1920 - 1280 = 640. "gone monitor": x becomes 1440 - 1280
  // = 160 and y becomes 900 - 840 = 60. With no usable monitor, the saved position is kept.
  const Case cases[] = {
      {"inside stays", {1280, 840, 100, 60}, {laptop}, {100, 60}},
      {"gone monitor lands on the first", {1280, 840, 3000, 100}, {laptop}, {160, 60}},
      {"above and left of the area", {1280, 840, -50, 0}, {laptop}, {0, 25}},
      {"wider than the area keeps the left edge", {2000, 700, 300, 100}, {laptop}, {0, 100}},
      {"taller than the area keeps the top edge", {1000, 1200, 100, 300}, {laptop}, {100, 25}},
      {"larger both ways", {3000, 3000, 500, 500}, {laptop}, {0, 25}},
      {"most overlap wins", {1280, 840, 1000, 100}, {right, primary}, {640, 100}},
      {"negative coordinates", {1280, 840, -1000, 500}, {primary, left}, {-1280, 240}},
      {"equal overlap: first listed", {1280, 840, 1280, 100}, {right, primary}, {1920, 100}},
      {"no overlap anywhere: first listed", {1280, 840, 9000, 100}, {right, left}, {2560, 100}},
      {"scale 0 never chosen", {1280, 840, 100, 100}, {unscaled, right}, {1920, 100}},
      {"only unusable monitors", {1280, 840, 5000, 5000}, {unscaled}, {5000, 5000}},
      {"no monitors", {1280, 840, 5000, -5000}, {}, {5000, -5000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::place_on_monitors(c.saved, c.monitors), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quillet_test
