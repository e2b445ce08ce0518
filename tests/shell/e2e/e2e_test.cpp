// End to end on the real GTK shell: the e2e program runs under xvfb-run and a
// D-Bus session, and these tests judge what it found out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_util.hpp"

namespace {

// Runs the e2e program on a virtual X server with a 1600x1000 24-bit screen (-a picks a free
// display number) inside a fresh D-Bus session. The exit code is not judged here, so the lifecycle
// tests can expect 7, 101 or 0 and read events.txt themselves, since those scenarios write no
// result.json.
quillet_test::CommandResult run_app(const std::string& scenario, const std::filesystem::path& out) {
  return quillet_test::run_command({"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
                                    SHELL_E2E_APP, scenario, out.string()});
}

// A missing file gives an empty list instead of an error, so a scenario that never wrote
// events.txt fails the comparison of lines rather than the read.
std::vector<std::string> lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::istringstream in(std::filesystem::exists(file) ? quillet_test::read_file(file) : "");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

nlohmann::json run_scenario(const std::string& scenario, const std::filesystem::path& out) {
  auto r = quillet_test::run_command({"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
                                      SHELL_E2E_APP, scenario, out.string()});
  // Only the tail of stderr is shown. With 10000 characters the substring starts at 4000 and keeps
  // the last 6000; shorter output is kept whole.
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 6000 ? r.err.size() - 6000 : 0);
  if (!std::filesystem::exists(out / "result.json")) {
    ADD_FAILURE() << "no result.json";
    return nlohmann::json::object();
  }
  // A malformed result.json throws from here, and the test fails on that exception.
  return nlohmann::json::parse(quillet_test::read_file(out / "result.json"));
}

TEST(ShellE2E, TheLauncherPageTalksToTheShellUnderItsOwnScheme) {
  quillet_test::TempDir out;
  const auto r = run_scenario("launcher", out.path());
  // ok is false when one of the program's waits timed out; the dump shows which findings it
  // reached.
  ASSERT_EQ(r.value("ok", false), true) << r.dump(2);
  EXPECT_GE(r["status_calls"].get<int>(), 1);
  EXPECT_GE(r["page_listeners"].get<int>(), 1);
  // The answer of launcher_status, then the event, rendered by the page.
  EXPECT_EQ(r["first"]["message"], "Starting Quillet 1.2.3\u2026");
  // The first status has a null progress, so the page's track shows the indeterminate class. The
  // second has progress 0.5, so the class must be gone.
  EXPECT_NE(r["first"]["track"].get<std::string>().find("indeterminate"), std::string::npos);
  EXPECT_EQ(r["second"]["message"], "Downloading Quillet\u2026 5 / 10 MB");
  EXPECT_EQ(r["second"]["track"].get<std::string>().find("indeterminate"), std::string::npos);
  // A command answered from another thread, well after its message was handled.
  EXPECT_EQ(r["later"], nlohmann::json({{"value", "answered later"}}));
  EXPECT_EQ(r["first"]["shell"], nlohmann::json({{"platform", "linux"}, {"titleBar", "overlay"}}));
  // Set by the program's log observer when the press on the drag strip makes the shell log a drag
  // start.
  EXPECT_EQ(r["drag"], "window drag started: main");
  // Matches the 1000x700 inner size given to the main window's config.
  EXPECT_EQ(r["inner_size"], nlohmann::json({{"width", 1000}, {"height", 700}}));
  // The screenshot stays with the build as a test artifact.
  EXPECT_EQ(r["screenshot"], 0);
  ASSERT_TRUE(std::filesystem::exists(out / "launcher.png"));
  // More than 1000 bytes rules out an empty or truncated image.
  EXPECT_GT(std::filesystem::file_size(out / "launcher.png"), 1000u);
  const auto artifacts = std::filesystem::path(QUILLET_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(artifacts);
  // Overwrites the copy from an earlier run, so the artifact always shows the latest page.
  std::filesystem::copy_file(out / "launcher.png", artifacts / "shell-launcher-page.png",
                             std::filesystem::copy_options::overwrite_existing);
}

TEST(ShellE2E, ServedPagesGetTheirGrantsEventsAndDownloadsAndNothingMore) {
  quillet_test::TempDir out;
  const auto r = run_scenario("served", out.path());
  ASSERT_EQ(r.value("ok", false), true) << r.dump(2);
  const auto& page = r["report"];
  // A failure key means the page's own script threw; stopping here keeps the checks below from
  // failing one after another.
  ASSERT_FALSE(page.contains("failure")) << page["failure"];
  // Builds the {ok, value} shape the page reports for each command it tried.
  auto answer = [](bool ok, nlohmann::json value) { return nlohmann::json({{"ok", ok}, {"value", value}}); };
  EXPECT_EQ(page["shellGlobal"], nlohmann::json({{"platform", "linux"}, {"titleBar", "overlay"}}));
  EXPECT_EQ(page["ota"]["value"]["activeVersion"], "1.0.0");
  EXPECT_EQ(page["launcherStatus"], answer(false, "Command launcher_status not allowed by ACL"));
  EXPECT_EQ(page["close"], answer(false, "Command plugin:window|close not allowed by ACL"));
  EXPECT_EQ(page["exit"], answer(false, "Command plugin:app|exit not allowed by ACL"));
  EXPECT_EQ(page["updaterCheck"], answer(false, "Command plugin:updater|check not allowed by ACL"));
  EXPECT_EQ(page["name"], answer(true, "Quillet"));
  EXPECT_EQ(page["innerSize"], answer(true, {{"width", 1000}, {"height", 700}}));
  // "not found" rather than "not allowed" because the command passes the ACL, but the program's
  // invoke handler returns false for it.
  EXPECT_EQ(page["notImplemented"], answer(false, "Command activity_name not found"));
  EXPECT_EQ(page["pending"], answer(true, "2.0.0"));
  EXPECT_EQ(page["unlistenType"], "function");
  // The page reports before served_steps emits 2.0.1, so only the 2.0.0 announcement from
  // pending_update's thread can be in the list.
  ASSERT_EQ(page["heard"].size(), 1u);
  EXPECT_EQ(page["heard"][0]["event"], "quillet://update-ready");
  EXPECT_EQ(page["heard"][0]["payload"], nlohmann::json({{"version", "2.0.0"}}));

  // A frame of another origin finds no shell and cannot reach the top page's.
  EXPECT_EQ(r["frame"], nlohmann::json({{"hasGlobal", false}, {"topGlobal", "blocked"}, {"dispatchToTop", "blocked"}}));
  // The refused origin may not listen and receives nothing.
  EXPECT_EQ(r["refused"]["listen"], "Command plugin:event|listen not allowed by ACL");
  // A string, because it is the raw body the refused page posts to /count.
  EXPECT_EQ(r["refused_count"], "0");

  // The download took the next free name; the existing file is untouched.
  const auto& d = r["downloads"];
  // on_download pushes one "requested" entry and one "finished" entry for the single PDF link.
  ASSERT_EQ(d.size(), 2u) << d.dump();
  EXPECT_EQ(d[0]["kind"], "requested");
  EXPECT_EQ(d[0]["url"], "http://127.0.0.1:47291/files/report.pdf");
  // report.pdf already exists with "existing" in it, so the download takes the next free name.
  EXPECT_EQ(std::filesystem::path(d[0]["destination"].get<std::string>()).filename(), "report (1).pdf");
  EXPECT_EQ(d[1], nlohmann::json({{"kind", "finished"},
                                  {"url", "http://127.0.0.1:47291/files/report.pdf"},
                                  {"success", true},
                                  {"has_path", false}}));
  EXPECT_EQ(r["saved"], "%PDF-e2e");
  EXPECT_EQ(r["kept"], "existing");
}

TEST(ShellE2E, FilesThePageCannotShowAreDownloadedUnderTheNameTheResponseSuggests) {
  quillet_test::TempDir out;
  const auto r = run_scenario("downloads", out.path());
  ASSERT_EQ(r.value("ok", false), true) << r.dump(2);
  // The home Downloads folder as the program saw it under the test's environment.
  const std::string dl = r["downloads_dir"];
  // A main-frame link and a frame, both served as application/octet-stream
  // without Content-Disposition; then ".env" suggested twice; a download
  // attribute on an address without an extension; an attachment name with
  // markup and a "/".
  const std::string plan = "R&D <b>plan<_b>.txt";
  // Records are the download log lines in order. The program waits for each download to end before
  // it starts the next, so the order is fixed. The second ".env" becomes " (1).env": the whole
  // name counts as the extension and the numbered stem is empty.
  EXPECT_EQ(r["records"], nlohmann::json({"download → " + dl + "/blob.bin", "download finished: blob.bin",
                                          "download → " + dl + "/frame data.bin", "download finished: frame data.bin",
                                          "download → " + dl + "/.env", "download finished: .env",
                                          "download → " + dl + "/ (1).env", "download finished:  (1).env",
                                          "download → " + dl + "/notes.txt", "download finished: notes.txt",
                                          "download → " + dl + "/" + plan, "download finished: " + plan}))
      << r.dump(2);
  EXPECT_EQ(r["files"], nlohmann::json({{"blob.bin", "blob-bytes"},
                                        {"frame data.bin", "frame-bytes"},
                                        {".env", "KEY=1"},
                                        {" (1).env", "KEY=1"},
                                        {"notes.txt", "notes"},
                                        {plan, "plan"}}));
  // Notifications are posted from worker threads, in any order.
  auto notified = r["notified"].get<std::vector<std::string>>();
  // Sorted first, because notifications arrive from worker threads in any order.
  std::sort(notified.begin(), notified.end());
  EXPECT_EQ(notified, (std::vector<std::string>{"Saved to Downloads| (1).env", "Saved to Downloads|.env",
                                                "Saved to Downloads|" + plan, "Saved to Downloads|blob.bin",
                                                "Saved to Downloads|frame data.bin", "Saved to Downloads|notes.txt"}));
  // The page that started them stays.
  EXPECT_EQ(r["page_url"].get<std::string>().substr(r["page_url"].get<std::string>().rfind('/')), "/");
}

TEST(ShellE2E, TheMainWindowIsSavedOnlyWhenMovedAndComesBackWhereItWasHidden) {
  quillet_test::TempDir out;
  const auto r = run_scenario("window", out.path());
  ASSERT_EQ(r.value("ok", false), true) << r.dump(2);
  // Without a running window manager, moves and the close button cannot be checked.
  ASSERT_EQ(r["window_manager"], true) << "openbox is needed (scripts/install-deps)";
  // Both parts of the WM class name the installed desktop entry (its
  // StartupWMClass), as the Wayland app id does.
  EXPECT_EQ(r["wm_classes"], nlohmann::json({"com.quillet.tanager/com.quillet.tanager"})) << r.dump(2);
  // position_json divides by the scale factor, so the position is in logical pixels and has a
  // double type; 210.0 is written so the JSON values compare equal.
  const nlohmann::json there = {{"x", 210.0}, {"y", 160.0}};
  // Only x and y of window.json are compared. A missing file is read as null and passes through
  // unchanged.
  auto saved_at = [](const nlohmann::json& saved) {
    return saved.is_object() ? nlohmann::json({{"x", saved["x"]}, {"y", saved["y"]}}) : saved;
  };
  // The first map is neither a move nor a resize: nothing is written.
  EXPECT_EQ(r["start"]["events"], nlohmann::json::array()) << r.dump(2);
  // The program only writes window.json on a move, a resize or a close, so null here means the
  // first map triggered none of them.
  EXPECT_EQ(r["start"]["saved"], nullptr) << r.dump(2);
  // A real move is written once it has settled.
  EXPECT_EQ(r["moved_in_time"], true) << r.dump(2);
  EXPECT_EQ(saved_at(r["after_move"]["saved"]), there) << r.dump(2);
  // Hidden by the close button, it keeps its place, and comes back there.
  EXPECT_EQ(r["hidden_in_time"], true);
  EXPECT_EQ(saved_at(r["hidden"]["saved"]), there) << r.dump(2);
  // A hidden window still reports its position, and it must be the saved one.
  EXPECT_EQ(r["hidden"]["position"], there) << r.dump(2);
  EXPECT_EQ(r["shown_in_time"], true);
  EXPECT_EQ(r["shown"]["position"], there) << r.dump(2);
  EXPECT_EQ(saved_at(r["shown"]["saved"]), there) << r.dump(2);
}

TEST(ShellE2E, ARefusedCloseKeepsTheWindowAndExitEndsWithItsCodeAfterTheExitEvents) {
  quillet_test::TempDir out;
  // Uses run_app because this scenario writes no result.json; 7 is the code the program passes to
  // app.exit.
  const auto r = run_app("lifecycle", out.path());
  EXPECT_EQ(r.exit_code, 7) << r.err;
  // "visible 1" after close-requested shows prevent_close kept the window. For each event the
  // plugin hears it before the app callback.
  EXPECT_EQ(lines(out / "events.txt"),
            (std::vector<std::string>{"setup", "plugin ready", "app ready", "close-requested main", "visible 1",
                                      "plugin exit-requested 7", "app exit-requested 7", "plugin exit", "app exit"}));
}

TEST(ShellE2E, SigtermIsAnExitRequestWithoutACode) {
  quillet_test::TempDir out;
  const auto r = run_app("signal", out.path());
  // A SIGTERM ends the program with 0, and its exit request carries no code.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines(out / "events.txt"),
            (std::vector<std::string>{"setup", "plugin ready", "app ready", "plugin exit-requested",
                                      "app exit-requested", "plugin exit", "app exit"}));
}

TEST(ShellE2E, AFailedSetupEndsTheProcessWithStatus101AndItsText) {
  quillet_test::TempDir out;
  const auto r = run_app("setup-fails", out.path());
  // 101 is the status the shell exits with when the setup hook fails.
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("Failed to setup app: error encountered during setup hook: no status-bar icon"),
            std::string::npos)
      << r.err;
  // Only "setup" is recorded: a failed setup never reaches the ready events.
  EXPECT_EQ(lines(out / "events.txt"), (std::vector<std::string>{"setup"}));
}

TEST(ShellE2E, ARestartOnTheMainThreadRelaunchesAtOnceWithoutExitEvents) {
  quillet_test::TempDir out;
  const auto r = run_app("restart-main", out.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The relaunched process writes restarted.json on its own schedule, so the test polls for it.
  ASSERT_TRUE(quillet_test::wait_until([&] { return std::filesystem::exists(out / "restarted.json"); }));
  // The file can appear before its content does. More than 2 bytes means the argument array has
  // been written.
  EXPECT_TRUE(quillet_test::wait_until([&] { return quillet_test::read_file(out / "restarted.json").size() > 2; }));
  // The relaunch repeats the original arguments: program path, scenario and output directory.
  EXPECT_EQ(nlohmann::json::parse(quillet_test::read_file(out / "restarted.json")),
            nlohmann::json({SHELL_E2E_APP, "restart-main", out.path().string()}));
  // A restart on the main thread relaunches right away, so no exit-requested or exit lines follow
  // ready.
  EXPECT_EQ(lines(out / "events.txt"), (std::vector<std::string>{"setup", "plugin ready", "app ready"}));
}

TEST(ShellE2E, ARestartFromAnotherThreadEndsTheLoopFirst) {
  quillet_test::TempDir out;
  const auto r = run_app("restart-thread", out.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(quillet_test::wait_until([&] { return std::filesystem::exists(out / "restarted.json"); }));
  // A restart from another thread first ends the loop with code 0, so both exit events come before
  // the relaunch.
  EXPECT_EQ(lines(out / "events.txt"),
            (std::vector<std::string>{"setup", "plugin ready", "app ready", "plugin exit-requested 0",
                                      "app exit-requested 0", "plugin exit", "app exit"}));
}

}  // namespace
