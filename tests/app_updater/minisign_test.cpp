/*
 * These tests drive verify_release with data signed during the test and the updater public key
 * compiled into the build. They check that both signature forms are accepted, and that changed
 * data, an edited trusted comment and a foreign key each fail with their own message. Broken
 * Base64, non-UTF-8 text, a truncated signature and a bad key are rejected too.
 * check_signed_version compares the version named in the trusted comment with the one the endpoint
 * announced.
 */
#include <gtest/gtest.h>

#include "app_updater/minisign.hpp"
#include "context/build_config.hpp"
#include "updater_test_util.hpp"

using namespace quillet_lib;
using namespace quillet_lib::app_updater;

namespace {

const std::string_view KEY = build_config::UPDATER_PUBLIC_KEY;

TEST(Minisign, AcceptsBothSignatureForms) {
  const std::string data = updater_test::release_archive("new");
  EXPECT_TRUE(verify_release(data, KEY, updater_test::sign(data), "1.0.4").ok());
  // Passing true as the third argument to sign produces the legacy form, which verification also
  // accepts.
  auto legacy = verify_release(data, KEY, updater_test::sign(data, std::nullopt, true), "1.0.4");
  EXPECT_TRUE(legacy.ok()) << legacy.error();
}

TEST(Minisign, RejectsChangedDataCommentOrKey) {
  const std::string data = "release bytes";
  const std::string sig = updater_test::sign(data, "timestamp:1\tversion:1.0.4");

  // One changed byte of data fails the data signature before the trusted comment is checked.
  auto changed = verify_release("release bytez", KEY, sig, "1.0.4");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text, "signature verification failed: the archive does not match its signature");

  // A trusted comment edited after signing breaks the global signature.
  auto text = decode_base64_text(sig).value();
  const auto at = text.find("version:1.0.4");
  text.replace(at, 13, "version:1.0.5");
  auto edited = verify_release(data, KEY, updater_test::base64(text), "1.0.5");
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().text, "signature verification failed: the trusted comment does not match its signature");

  const auto [other_secret, other_public] = updater_test::other_key();
  // A signature from another secret key fails against KEY with a key-mismatch message, but
  // verifies against its own public key.
  auto foreign = verify_release(data, KEY, updater_test::sign(data, std::nullopt, false, other_secret), "1.0.4");
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(foreign.error().text.starts_with("the signature was made with key ")) << foreign.error();
  EXPECT_TRUE(
      verify_release(data, other_public, updater_test::sign(data, std::nullopt, false, other_secret), "1.0.4").ok());
}

TEST(Minisign, RejectsMalformedTexts) {
  const std::string data = "release bytes";
  const std::string sig = updater_test::sign(data);
  // Dropping the last character leaves an invalid Base64 length.
  EXPECT_EQ(verify_release(data, KEY, sig.substr(0, sig.size() - 1), "1.0.4").error().text,
            "signature: invalid Base64 encoding");
  EXPECT_EQ(verify_release(data, KEY, "not base64!", "1.0.4").error().text, "signature: invalid Base64 encoding");
  // Bytes 0xFF and 0xFE decode fine but are not UTF-8.
  EXPECT_EQ(verify_release(data, KEY, updater_test::base64("\xff\xfe"), "1.0.4").error().text,
            "signature: the decoded Base64 text is not valid UTF-8");
  EXPECT_FALSE(verify_release(data, KEY, updater_test::base64("untrusted comment: x\nRWQ=\n"), "1.0.4").ok());
  // "AAAA" is valid Base64 but too short to be a public key.
  EXPECT_TRUE(verify_release(data, "AAAA", sig, "1.0.4").error().text.starts_with("invalid minisign public key"));
}

TEST(Minisign, SignedVersionMustNameTheAnnouncedVersion) {
  struct Case {
    const char* comment;
    const char* announced;
    bool ok;
  } cases[] = {
      {"timestamp:1\tfile:Quillet.tar.gz", "1.0.4", true},
      {"timestamp:1\tversion:1.0.4", "1.0.4", true},
      {"version:v1.0.4", "1.0.4", true},
      {"timestamp:1\tversion:1.0.5", "1.0.4", false},
      {"version:1.0.4+b1", "1.0.4", false},
      {"version:1.0.4-rc.1", "1.0.4", false},
      {"version:latest", "latest", true},
      {"version:latest", "1.0.4", false},
      {"version:1.0.4\tversion:9.9.9", "1.0.4", true},
      {"myversion:9.9.9", "1.0.4", true},
  };
  // Fields are tab-separated and only a field named exactly "version" counts. No such field
  // passes, and a leading "v" is allowed. Build metadata or a prerelease suffix is a mismatch.
  // With two version fields the first decides, and "myversion" is not one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto checked = check_signed_version(c.comment, c.announced);
    EXPECT_EQ(checked.ok(), c.ok);
  }
  EXPECT_EQ(check_signed_version("timestamp:1\tversion:1.0.5", "1.0.4").error().text,
            "The update was signed for version 1.0.5 but the update endpoint announced version 1.0.4. The endpoint "
            "response may have been tampered with to force installing a different release.");
}

}  // namespace
