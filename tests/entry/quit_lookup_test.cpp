// A quit while the boot's manifest request waits for the bundle server's name
// to be looked up, and the name server never answers (a network whose name
// server is gone). The launcher has the product configuration, whose bundle
// server has a host name, and runs in private namespaces where the name
// server stays silent: the quit must end the boot at once and quietly, not
// after the lookup gives up.
#include "quit_fixture.hpp"
#include "support/silent_dns.hpp"

namespace quillet_entry_test {
namespace {

// Entered before the launcher is built, so that each of its threads looks
// names up there.
struct InSilentDns {
  quillet_test::SilentDns dns;
};

class QuitDuringLookup : protected InSilentDns, public Quit {};

TEST_F(QuitDuringLookup, OfTheBundleServersName) {
  ASSERT_EQ(dns.error(), "");
  app_.start();
  // No bundle is installed: the boot asks the bundle server for its manifest.
  ASSERT_EQ(dns.wait_for_query(), "updates.quillet.app");

  const auto took = quit();
  expect_prompt_exit(took);
  expect_quiet_end();
}

}  // namespace
}  // namespace quillet_entry_test
