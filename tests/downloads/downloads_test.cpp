// Downloads of the main window's pages: every one allowed, its destination
// remembered by address, and its end reported by a desktop notification that
// reaches a notification service on a private session bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "downloads/downloads.hpp"
#include "shell/fake/fake_shell.hpp"
#include "shell/user_folders.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace quillet_test {
namespace {

namespace shell = quillet_lib::shell;
namespace downloads = quillet_lib::downloads;
using Lines = std::vector<std::string>;

const std::string NOTIFY_SERVICE = std::string(QUILLET_BINARY_DIR) + "/tests/plugins/fake_notifyd";
constexpr const char* URL = "https://cdn.example.test/files/report.pdf?sig=a%2Bb";

// What the notification service received, as "title|body".
std::string notified(std::string_view title, std::string_view body) {
  return std::string(title) + "|" + std::string(body);
}

// A fake shell with a window "main" whose download callback is `handle`, a
// private session bus with a notification service, and the module's records.
class Downloads : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(NOTIFY_SERVICE)) GTEST_SKIP() << "fake_notifyd is not built";
    ASSERT_TRUE(bus_.started());
    auto address = bus_.read_line();
    ASSERT_TRUE(address.has_value());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    service_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{NOTIFY_SERVICE});
    ASSERT_EQ(service_->read_line(), "ready");

    log_ = std::make_unique<LogCapture>(downloads::TARGET);

    auto ctx = quillet_lib::run_inner(quillet_lib::build_embedded_assets());
    ASSERT_TRUE(ctx.ok());
    fake_ = std::make_unique<shell::fake::FakeShell>(shell::Builder{}, std::move(ctx).value());
    ASSERT_TRUE(fake_->build().ok());
    shell::WindowConfig c;
    c.label = "main";
    c.url = "http://127.0.0.1:47291/";
    c.on_download = downloads::handle;
    ASSERT_TRUE(fake_->build_window(std::move(c)).ok());
  }

  void TearDown() override {
    if (fake_) {
      // Notification posts run on the shell's runtime; let them end first.
      EXPECT_TRUE(wait_until([this] { return fake_->async_runtime().running() == 0; }));
      fake_.reset();
    }
    log_.reset();
  }

  // The next `n` notifications, in the order the service received them.
  Lines notifications(std::size_t n) {
    Lines out;
    while (out.size() < n) {
      auto line = service_->read_line();
      if (!line) break;
      // notify, app, replaces id, icon, title, body, desktop entry, actions, expiry
      std::vector<std::string> f;
      std::size_t start = 0;
      for (std::size_t tab; (tab = line->find('\t', start)) != std::string::npos; start = tab + 1) {
        f.push_back(line->substr(start, tab - start));
      }
      f.push_back(line->substr(start));
      EXPECT_EQ(f.size(), 9u) << *line;
      if (f.size() == 9) out.push_back(notified(f[4], f[5]));
    }
    return out;
  }

  // A finish event delivered straight to the handler, as the shell does.
  bool finish(std::string url, bool success, std::optional<std::filesystem::path> path = std::nullopt) {
    shell::DownloadEvent e;
    e.kind = shell::DownloadEventKind::Finished;
    e.url = std::move(url);
    e.success = success;
    e.path = std::move(path);
    return downloads::handle(*fake_, e);
  }

  bool request(std::string url, const std::filesystem::path& destination) {
    shell::DownloadEvent e;
    e.kind = shell::DownloadEventKind::Requested;
    e.url = std::move(url);
    e.destination = destination;
    const bool allowed = downloads::handle(*fake_, e);
    EXPECT_EQ(e.destination, destination) << "the destination stays as the web view chose it";
    return allowed;
  }

  Lines records() { return log_->lines(); }

  std::size_t remembered() {
    std::lock_guard lock(downloads::DESTINATIONS.mutex);
    return downloads::DESTINATIONS.value ? downloads::DESTINATIONS.value->size() : 0;
  }

  BackgroundProcess bus_{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
  std::unique_ptr<BackgroundProcess> service_;
  std::unique_ptr<shell::fake::FakeShell> fake_;
  std::unique_ptr<LogCapture> log_;
};

TEST_F(Downloads, EachSavedFileIsReportedUnderItsOwnFreeName) {
  const auto downloads_dir = home() / "Downloads";
  Lines expected_records;
  for (const char* name : {"report.pdf", "report (1).pdf", "report (2).pdf"}) {
    const auto dest = fake_->download("main", URL, "report.pdf", true, name);
    EXPECT_EQ(dest, downloads_dir / name);
    EXPECT_EQ(read_file(dest), name) << "each download was allowed and kept its own file";
    // One at a time, so that the notifications arrive in order.
    EXPECT_EQ(notifications(1), Lines{notified("Saved to Downloads", name)});
    expected_records.push_back("INFO download → " + dest.string());
    expected_records.push_back(std::string("INFO download finished: ") + name);
  }
  EXPECT_EQ(records(), expected_records);
  EXPECT_EQ(remembered(), 0u) << "every finished download is forgotten";
}

// What the page and the response ask for, as the GTK shell hands it over: the
// web view's own suggestion (trimmed by it: leading dots dropped, cut at "/",
// some characters made "_"), the attachment's file name and the address's
// last segment. The file is saved and announced under the chosen name.
TEST_F(Downloads, TheNameThePageOrResponseAsksForIsKeptWhole) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string suggestion;
    std::string attachment;
    std::string segment;
    std::string saved_as;
  };
  const Case cases[] = {
      {"download attribute over the address", "notes.txt", "", "notes", "notes.txt"},
      {"attribute on an address that names nothing", "notes.txt", "", "", "notes.txt"},
      {"markup in an attachment name: '/' replaced, not cut", "b_.txt", "R&D <b>plan</b>.txt", "plan",
       "R&D <b>plan<_b>.txt"},
      {"leading dot of an attachment name", "bashrc", ".bashrc", "dotfile", ".bashrc"},
      {"leading dot of the address", "bashrc", "", ".bashrc", ".bashrc"},
      {"the web view's '_' for a character of the address", "a_b.txt", "", "a\\b.txt", "a\\b.txt"},
      {"the web view's extension for a bare address", "report.pdf", "", "report", "report.pdf"},
      {"no suggestion: the address", "", "", "data.tar.gz", "data.tar.gz"},
      {"a '/' in the address's decoded segment", "", "", "x/y.txt", "x_y.txt"},
      {"NUL inside an attachment name", "a", "a\0b.txt"s, "f", "a_b.txt"},
      {"nothing at all", "", "", "", "download"},
      {"only dots", "", "", "..", "download"},
  };
  const auto dir = home() / "Downloads";
  for (const auto& c : cases) {
    const std::string name = shell::download_file_name(c.suggestion, c.attachment, c.segment);
    const auto dest = fake_->download("main", std::string("https://example.test/") + c.what, name, true, c.what);
    EXPECT_EQ(dest, dir / c.saved_as) << c.what;
    EXPECT_EQ(read_file(dir / c.saved_as), c.what) << c.what;
    EXPECT_EQ(notifications(1), Lines{notified("Saved to Downloads", c.saved_as)}) << c.what;
    std::filesystem::remove(dest);  // each case finds its name free
  }
}

TEST_F(Downloads, AFailedDownloadNamesTheFileItWasGoingToWriteAndLogsTheAddress) {
  const auto dest = fake_->download("main", URL, "summary.pdf", false);
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_EQ(notifications(1), Lines{notified("Download failed", "summary.pdf")});
  EXPECT_EQ(records(), (Lines{"INFO download → " + dest.string(), std::string("WARN download failed: ") + URL}));
}

// The address's password stays out of the log; its user name does not.
TEST_F(Downloads, AFailedDownloadLogsTheAddressWithoutItsPassword) {
  const auto dest = fake_->download("main", "https://me:DlPw@cdn.example.test/files/report.pdf", "report.pdf", false);
  EXPECT_EQ(records(), (Lines{"INFO download → " + dest.string(),
                              "WARN download failed: https://me@cdn.example.test/files/report.pdf"}));
}

TEST_F(Downloads, TheNameComesFromTheEventThenTheRememberedDestinationThenFile) {
  struct Case {
    const char* what;
    std::optional<std::filesystem::path> requested;  // remembered destination
    std::optional<std::filesystem::path> event_path;
    bool success;
    std::string body;
  };
  const Case cases[] = {
      {"remembered, outside Downloads", "/srv/work/out.bin", std::nullopt, true, "out.bin"},
      {"the event's own path wins", "/srv/work/out.bin", "/srv/work/out (3).bin", true, "out (3).bin"},
      {"nothing remembered", std::nullopt, std::nullopt, true, "file"},
      {"nothing remembered, failed", std::nullopt, std::nullopt, false, "file"},
      {"a path without a file name", "/", std::nullopt, true, "file"},
      {"invalid UTF-8 in the name", std::filesystem::path("/srv/caf\xe9.txt"), std::nullopt, true,
       "caf\xef\xbf\xbd.txt"},
  };
  for (const auto& c : cases) {
    const std::string url = std::string("https://example.test/") + c.what;
    if (c.requested) {
      EXPECT_TRUE(request(url, *c.requested)) << c.what;
    }
    EXPECT_TRUE(finish(url, c.success, c.event_path)) << c.what;
    EXPECT_EQ(notifications(1), Lines{notified(c.success ? "Saved to Downloads" : "Download failed", c.body)})
        << c.what;
  }
  EXPECT_EQ(remembered(), 0u);
}

TEST_F(Downloads, TwoDownloadsOfOneAddressShareOneEntry) {
  const auto first = home() / "Downloads" / "a.zip";
  const auto second = home() / "Downloads" / "a (1).zip";
  EXPECT_TRUE(request(URL, first));
  EXPECT_TRUE(request(URL, second));
  EXPECT_EQ(remembered(), 1u) << "the second request replaced the first one's entry";
  EXPECT_TRUE(finish(URL, true));
  EXPECT_EQ(notifications(1), Lines{notified("Saved to Downloads", "a (1).zip")});
  EXPECT_TRUE(finish(URL, true));
  EXPECT_EQ(notifications(1), Lines{notified("Saved to Downloads", "file")});
}

TEST_F(Downloads, AnUnfinishedDownloadStaysRemembered) {
  EXPECT_TRUE(request("https://example.test/a", "/tmp/a"));
  EXPECT_TRUE(request("https://example.test/b", "/tmp/b"));
  EXPECT_TRUE(finish("https://example.test/b", false));
  EXPECT_EQ(notifications(1), Lines{notified("Download failed", "b")});
  std::lock_guard lock(downloads::DESTINATIONS.mutex);
  ASSERT_TRUE(downloads::DESTINATIONS.value);
  EXPECT_EQ(*downloads::DESTINATIONS.value,
            (std::map<std::string, std::filesystem::path>{{"https://example.test/a", "/tmp/a"}}));
}

}  // namespace
}  // namespace quillet_test

// Without a notification service the download is still allowed and logged.
TEST(DownloadsWithoutService, ANotificationThatCannotBeShownIsIgnored) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto ctx = quillet_lib::run_inner(quillet_lib::build_embedded_assets());
  ASSERT_TRUE(ctx.ok());
  quillet_lib::shell::fake::FakeShell fake({}, std::move(ctx).value());
  ASSERT_TRUE(fake.build().ok());
  quillet_lib::shell::WindowConfig c;
  c.label = "main";
  c.on_download = quillet_lib::downloads::handle;
  ASSERT_TRUE(fake.build_window(std::move(c)).ok());
  const auto dest = fake.download("main", "https://example.test/x.txt", "x.txt", true, "x");
  EXPECT_EQ(quillet_test::read_file(dest), "x");
  EXPECT_TRUE(quillet_test::wait_until([&] { return fake.async_runtime().running() == 0; }));
}
