// The setup step starts the boot sequence. With nothing installed, no seed
// bundle and nothing serving on the test bundle server's port, the boot ends
// in the error phase on the launcher page.
#include "entry_fixture.hpp"

namespace quillet_entry_test {
namespace {

class EntryBoot : public Entry {
 protected:
  EntryBoot() : Entry(false) {}
};

TEST_F(EntryBoot, SetupStartsTheBoot) {
  start();
  ASSERT_TRUE(quillet_test::wait_until([&] { return !startup::BOOTING.load(); }, std::chrono::seconds(20)));
  const startup::LauncherStatus status = startup::launcher_status();
  EXPECT_EQ(status.phase, startup::Phase::Error);
  ASSERT_TRUE(status.detail);
  EXPECT_EQ(status.detail->rfind("Couldn't download Quillet: ", 0), 0u) << *status.detail;
  auto emitted = statuses();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.front().second["message"], "Starting Quillet…");
  EXPECT_EQ(emitted.back().second["phase"], "error");
}

}  // namespace
}  // namespace quillet_entry_test
