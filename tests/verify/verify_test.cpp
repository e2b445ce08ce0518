/*
 * Exercises Ed25519 bundle verification. verify_bundle checks an archive against an expected
 * SHA-256 text and a hex signature, under either the compiled-in bundle key or an explicit hex
 * key. verify_hashed_bundle can instead take a digest computed elsewhere. Most cases start from
 * one archive, signed lazily at test time by the openssl command-line tool with the test key. They
 * alter the digest, signature or key text and compare the exact error text, which pins the order
 * of checks: digest, then key, then signature text, then the equation. Sha256Stream is compared
 * against a one-shot digest.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/build_config.hpp"
#include "crypto/verify.hpp"
#include "support/test_util.hpp"

namespace {

using quillet_lib::crypto::Sha256Stream;
using quillet_lib::crypto::verify_bundle;
using quillet_lib::crypto::verify_hashed_bundle;
using quillet_test::TempDir;

// Against the bundle key of the test configuration, as the download path checks.
quillet_lib::Status verify_configured(std::string_view archive, std::string_view sha, std::string_view sig) {
  return verify_bundle(quillet_lib::build_config::BUNDLE_PUBLIC_KEY_HEX, archive, sha, sig);
}

// Lower-case hex, two digits per byte, high nibble first; e.g. byte 0x7f gives "7f".
std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps c >> 4 within 0..15 for bytes of 0x80 and up, which as a
  // signed char would give a negative index into DIGITS.
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0xF];
  }
  return out;
}

// Takes two digits at a time as one byte. The i + 1 < size bound ignores an unpaired trailing
// digit, and empty text gives no bytes, as the first RFC vector needs.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// One-shot SHA-256 through OpenSSL's EVP_Digest, written as lower-case hex. It is the reference
// that the verifier's own digest and Sha256Stream are compared against; len comes back as 32, well
// inside the EVP_MAX_MD_SIZE buffer.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Casts to unsigned char before std::toupper, because a negative char argument is undefined
// behaviour; non-letters are left as they are.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Signs `bytes` with the openssl command-line tool and returns the signature as hex.
std::string openssl_sign(const std::string& key_pem, std::string_view bytes) {
  TempDir dir;
  quillet_test::write_file(dir / "archive", bytes);
  // -rawin makes pkeyutl sign the file's bytes themselves, as Ed25519 signs the whole message
  // rather than a precomputed digest.
  auto r = quillet_test::run_command({"openssl", "pkeyutl", "-sign", "-inkey", key_pem, "-rawin", "-in",
                                      (dir / "archive").string(), "-out", (dir / "sig").string()});
  // ASSERT_* can only be used in functions returning void, so a failed run is reported here with
  // openssl's stderr and the caller carries on with whatever the file read gives.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return to_hex(quillet_test::read_file(dir / "sig"));
}

// Writes a new Ed25519 private key into dir and returns its path. The file lives only as long as
// dir, so callers must sign before dir goes out of scope.
std::string fresh_key(const TempDir& dir) {
  std::string path = (dir / "other.pem").string();
  auto r = quillet_test::run_command({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return path;
}

// The signed archive that most cases start from: signed at test time with the
// key whose public half the test configuration compiles in.
struct Signed {
  std::string archive;
  // Lower-case hex SHA-256 of archive, as sha256_hex writes it; the mismatch texts below quote it
  // as the digest actually got.
  std::string sha;
  // Hex of the 64-byte signature, 128 digits; the text cases cut and overwrite it by position.
  std::string sig;
};

// A function-local static, so openssl runs at most once per process however many tests use it, and
// only once a test first asks for it.
const Signed& signed_archive() {
  static const Signed SIGNED = [] {
    // A small fixed payload: the ZIP local-header bytes, some text, then 1000 bytes of 0x7f.
    std::string archive = "PK\x03\x04 a bundle archive";
    archive += std::string(1000, '\x7f');
    return Signed{archive, sha256_hex(archive), openssl_sign(QUILLET_TEST_BUNDLE_KEY, archive)};
  }();
  return SIGNED;
}

// The exact text for a well-formed signature that fails under its key; every case that gets past
// the hex, length and key checks ends here.
constexpr const char* EQUATION =
    "Ed25519 verification failed: signature error: Verification equation was not satisfied";

TEST(VerifyBundle, AcceptsSignatureMadeByOpenssl) {
  const Signed& s = signed_archive();
  auto r = verify_configured(s.archive, s.sha, s.sig);
  EXPECT_TRUE(r.ok()) << r.error();
}

// RFC 8032 section 7.1, tests 1 to 3 (test 1 is an empty message).
TEST(VerifyBundle, Rfc8032Vectors) {
  struct Vector {
    const char* key;
    const char* message_hex;
    const char* sig;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
       "aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
       "28dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    const std::string message = from_hex(v.message_hex);
    // The digest is computed from the message here so that the digest check passes and only the
    // key and signature are under test. The explicit key bypasses the configured one.
    auto ok = verify_bundle(v.key, message, sha256_hex(message), v.sig);
    EXPECT_TRUE(ok.ok()) << v.key << ": " << ok.error();
    // The same signature over one more byte fails the equation.
    const std::string longer = message + "x";
    auto bad = verify_bundle(v.key, longer, sha256_hex(longer), v.sig);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, EQUATION);
  }
}

// The texts of a case are made from the signed archive when the case runs
// (the archive is signed by a child process, which must not run before main).
using Text = std::function<std::string(const Signed&)>;

// Each member is a function of the signed archive, so a row can refer to its digest and signature
// although these exist only once the case runs.
struct TextCase {
  const char* name;
  Text sha;    // expected digest text handed in
  Text sig;    // signature text handed in
  Text error;  // empty result: accepted
};

// gtest finds PrintTo by argument-dependent lookup when it prints a parameter. Printing only the
// name keeps failure output short instead of dumping the std::function members.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class VerifyTexts : public testing::TestWithParam<TextCase> {};

// An empty expected error means the result must be ok. Otherwise ASSERT_FALSE ends the case before
// the error text is compared, if r unexpectedly succeeded.
TEST_P(VerifyTexts, AcceptsOrNamesTheFault) {
  const TextCase& c = GetParam();
  const Signed& s = signed_archive();
  auto r = verify_configured(s.archive, c.sha(s), c.sig(s));
  const std::string error = c.error(s);
  if (error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, error);
  }
}

std::string sha(const Signed& s) {
  return s.sha;
}
std::string sig(const Signed& s) {
  return s.sig;
}
std::string accepted(const Signed&) {
  return "";
}
// The mismatch text quotes the expected text exactly as handed in, untrimmed and in its own case,
// then the archive's digest; e.g. for "sha256:" + sha the prefix appears in the message.
std::string mismatch(const Signed& s, const std::string& expected) {
  return "SHA-256 mismatch (expected " + expected + ", got " + s.sha + ")";
}
// Flips only the first digit between '0' and '1', so the result is still 64 valid hex digits but a
// different digest; e.g. "a3…" becomes "03…" and "03…" becomes "13…".
std::string wrong_sha(const Signed& s) {
  std::string w = s.sha;
  w[0] = w[0] == '0' ? '1' : '0';
  return w;
}
// The signature text with the character at index at overwritten. at and c are captured by value,
// so the returned Text outlives this call.
Text replaced(std::size_t at, char c) {
  return [=](const Signed& s) {
    std::string t = s.sig;
    t[at] = c;
    return t;
  };
}
// Ignores the archive and always yields text. The string is captured by copy, so the lambda keeps
// its own string after the argument is gone.
Text fixed(const std::string& text) {
  return [=](const Signed&) { return text; };
}

// Digest texts pass after white space (ASCII or well-formed UTF-8) is trimmed at both ends and
// case is ignored; anything else is a mismatch quoting the text as given. Signature texts are
// trimmed alike, then must be hex of exactly 64 bytes. 127 digits give the odd-digit error; 126 or
// 130 digits, or a blank text, give the length error. Bad characters are named by position, with
// control and non-ASCII bytes escaped. An all-zero signature of the right length reaches the
// equation. The last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyTexts,
    testing::Values(
        TextCase{"DigestUpperCase", [](const Signed& s) { return upper(s.sha); }, sig, accepted},
        TextCase{"DigestWithLineBreak", [](const Signed& s) { return s.sha + "\n"; }, sig, accepted},
        TextCase{"DigestWithBlanksAround", [](const Signed& s) { return " \t" + s.sha + " \r\n"; }, sig, accepted},
        TextCase{"DigestWithUnicodeSpaces", [](const Signed& s) { return "\u3000" + s.sha + "\u00a0"; }, sig, accepted},
        // Only well-formed UTF-8 white space is trimmed: an overlong encoding of
        // a blank is a fault of the text, not a blank.
        TextCase{"DigestWithOverlongSpace", [](const Signed& s) { return "\xC0\xA0" + s.sha; }, sig,
                 [](const Signed& s) { return mismatch(s, "\xC0\xA0" + s.sha); }},
        TextCase{"DigestWithTrailingOverlongSpace", [](const Signed& s) { return s.sha + "\xE0\x80\xA0"; }, sig,
                 [](const Signed& s) { return mismatch(s, s.sha + "\xE0\x80\xA0"); }},
        TextCase{"DigestPrefixed", [](const Signed& s) { return "sha256:" + s.sha; }, sig,
                 [](const Signed& s) { return mismatch(s, "sha256:" + s.sha); }},
        TextCase{"DigestMismatchShownUnchanged", [](const Signed& s) { return " " + upper(wrong_sha(s)) + "\n"; }, sig,
                 [](const Signed& s) { return mismatch(s, " " + upper(wrong_sha(s)) + "\n"); }},
        TextCase{"DigestBlankInside", [](const Signed& s) { return s.sha.substr(0, 10) + " " + s.sha.substr(10); }, sig,
                 [](const Signed& s) { return mismatch(s, s.sha.substr(0, 10) + " " + s.sha.substr(10)); }},
        TextCase{"DigestTestedBeforeSignature", wrong_sha, fixed("zz"),
                 [](const Signed& s) { return mismatch(s, wrong_sha(s)); }},
        TextCase{"SignatureUpperCase", sha, [](const Signed& s) { return upper(s.sig); }, accepted},
        TextCase{"SignatureTrimmed", sha, [](const Signed& s) { return " \n\t" + s.sig + "\r\n\u2003"; }, accepted},
        TextCase{"SignatureWithOverlongSpace", sha, [](const Signed& s) { return "\xC0\xA0" + s.sig; },
                 fixed("Invalid signature hex: Invalid character '\\xc0' at position 0")},
        TextCase{"SignatureOddLength", sha, [](const Signed& s) { return s.sig.substr(0, 127); },
                 fixed("Invalid signature hex: Odd number of digits")},
        TextCase{"SignatureInvalidCharacter", sha, replaced(5, 'g'),
                 fixed("Invalid signature hex: Invalid character 'g' at position 5")},
        TextCase{"SignatureBlankInside", sha, replaced(10, ' '),
                 fixed("Invalid signature hex: Invalid character ' ' at position 10")},
        TextCase{"SignatureControlCharacterEscaped", sha, replaced(7, '\n'),
                 fixed("Invalid signature hex: Invalid character '\\n' at position 7")},
        TextCase{"SignatureShort", sha, [](const Signed& s) { return s.sig.substr(0, 126); },
                 fixed("Signature must be 64 bytes")},
        TextCase{"SignatureLong", sha, [](const Signed& s) { return s.sig + "00"; },
                 fixed("Signature must be 64 bytes")},
        TextCase{"SignatureBlank", sha, fixed("  "), fixed("Signature must be 64 bytes")},
        TextCase{"SignatureAllZero", sha, fixed(std::string(128, '0')), fixed(EQUATION)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyBundle, SignatureOfOtherBytesFails) {
  const Signed& s = signed_archive();
  // Only the archive changes, and its digest is recomputed, so the digest check passes and the
  // failure can only come from the equation.
  const std::string other = s.archive + "tampered";
  auto r = verify_configured(other, sha256_hex(other), s.sig);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, EQUATION);
}

TEST(VerifyBundle, SignatureByAnotherKeyFails) {
  TempDir dir;
  const Signed& s = signed_archive();
  // openssl_sign runs while dir still exists, because the key file fresh_key writes lives inside
  // it.
  auto r = verify_configured(s.archive, s.sha, openssl_sign(fresh_key(dir), s.archive));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, EQUATION);
}

// S + L encodes the same scalar modulo L; only a canonical S is accepted.
TEST(VerifyBundle, NonCanonicalScalarFails) {
  const Signed& s = signed_archive();
  static constexpr unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Bytes 32..63 of an Ed25519 signature hold S, little-endian, so the loop adds L to them from
  // the lowest byte up, carrying into the next byte.
  std::string sig = from_hex(s.sig);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(sig[32 + i]) + L[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);  // S < L < 2^253, so S + L still fits 32 bytes
  auto r = verify_configured(s.archive, s.sha, to_hex(sig));
  ASSERT_FALSE(r.ok());
  // This signature is rejected at the scalar check rather than at the equation, so the text
  // differs from EQUATION.
  EXPECT_EQ(r.error().text, "Ed25519 verification failed: signature error: Cannot use scalar with high-bit set");
}

TEST(VerifyBundle, EmptyArchiveDependsOnSignatureAlone) {
  // RFC 8032 test 1 signs the empty message.
  const char* key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const char* sig =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "65"
      "5141438e7a100b";
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // With a digest text that matches the empty archive, the verdict rests on the signature alone.
  // 128 'a' digits are well-formed hex of 64 bytes, so the failure must come from signature
  // checking. Its exact wording is not pinned, so find is used rather than an exact text.
  EXPECT_TRUE(verify_bundle(key, "", empty_sha, sig).ok());
  auto bad = verify_bundle(key, "", empty_sha, std::string(128, 'a'));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("Ed25519 verification failed: signature error: "), std::string::npos) << bad.error();
}

struct KeyCase {
  const char* name;
  std::string key;
  std::string error;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class VerifyKey : public testing::TestWithParam<KeyCase> {};

// The key is checked after the digest and before the signature text.
TEST_P(VerifyKey, RejectsKey) {
  const KeyCase& c = GetParam();
  const Signed& s = signed_archive();
  // "not hex" would fail its own check, and the digest is correct, so an expected key error shows
  // that the key is examined after the digest and before the signature text.
  auto r = verify_bundle(c.key, s.archive, s.sha, "not hex");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, c.error);
}

// Lengths are in hex digits: "zz" plus 62 zeros is 64 digits with a bad first character, 63 digits
// is odd, and 62 digits decode to 31 bytes, one short of the required 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyKey,
    testing::Values(KeyCase{"NotHex", "zz" + std::string(62, '0'),
                            "Invalid embedded public key: Invalid character 'z' at position 0"},
                    KeyCase{"OddLength", std::string(63, '0'), "Invalid embedded public key: Odd number of digits"},
                    KeyCase{"ShortKey", std::string(62, '0'), "Embedded public key must be 32 bytes"},
                    // y = 2 has no x on the curve.
                    KeyCase{"NotACurvePoint", "02" + std::string(62, '0'),
                            "Invalid Ed25519 public key: signature error: Cannot decompress Edwards point"}),
    [](const auto& info) { return std::string(info.param.name); });

// The plain verification does not reject keys of small order: with A the
// identity point, R the identity and S = 0 the equation [S]B - [k]A = R holds
// for every message.
TEST(VerifyBundle, SmallOrderKeyIsNotRejected) {
  const std::string identity = "01" + std::string(62, '0');
  // The same 32-byte encoding serves as the key A and as R, and 64 zero digits make S = 0: the
  // case described above, which must verify for any archive.
  const std::string sig = identity + std::string(64, '0');
  const std::string archive = "any bytes at all";
  auto r = verify_bundle(identity, archive, sha256_hex(archive), sig);
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST(VerifyBundle, CompiledInKeyIsUsed) {
  // A signature by the RFC 8032 test key does not verify against the compiled-in key.
  const char* sig =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "65"
      "5141438e7a100b";
  // The digest text matches the empty archive, so the RFC signature passes every check before the
  // equation. EQUATION then shows that the configured key, not the RFC key, was used.
  auto r = verify_configured("", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", sig);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, EQUATION);
}

// An archive large enough that its digest and signature are checked on two
// threads at once: the verdict, and which fault is named when several are
// present, must be those of the checks made one after another.
const Signed& large_archive() {
  static const Signed SIGNED = [] {
    // 6 MiB, filled with a byte pattern derived from each index so the content is fixed from run
    // to run. Like signed_archive, it is built and signed once per process.
    std::string archive(6 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>((i * 2654435761u) >> 13);
    return Signed{archive, sha256_hex(archive), openssl_sign(QUILLET_TEST_BUNDLE_KEY, archive)};
  }();
  return SIGNED;
}

TEST(VerifyLargeArchive, NamesTheFirstFaultInOrder) {
  const Signed& s = large_archive();
  std::string other_sig = s.sig;
  // The first digit is flipped, so the text is still 64 bytes of valid hex and reaches the
  // equation.
  other_sig[0] = other_sig[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string sha;
    std::string sig;
    std::string error;  // empty: accepted
  };
  // Each row pairs faults so that the one from the earlier check must be named. A wrong digest
  // wins over a wrong signature or bad signature text, and with the right digest, bad text is
  // named before any equation runs.
  const Case cases[] = {
      {"accepted", s.sha, s.sig, ""},
      {"digest before a wrong signature", wrong_sha(s), other_sig, mismatch(s, wrong_sha(s))},
      {"digest before a signature text", wrong_sha(s), "zz", mismatch(s, wrong_sha(s))},
      {"signature text", s.sha, "zz", "Invalid signature hex: Invalid character 'z' at position 0"},
      {"signature", s.sha, other_sig, EQUATION},
  };
  for (const Case& c : cases) {
    auto r = verify_configured(s.archive, c.sha, c.sig);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
  }
  // With the right digest an off-curve key is named. Once the digest is also wrong, the mismatch
  // is named instead, so the digest is checked before the key is decoded, even on this large
  // archive.
  auto bad_key = verify_bundle("02" + std::string(62, '0'), s.archive, s.sha, s.sig);
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().text, "Invalid Ed25519 public key: signature error: Cannot decompress Edwards point");
  auto digest_first = verify_bundle("02" + std::string(62, '0'), s.archive, wrong_sha(s), s.sig);
  ASSERT_FALSE(digest_first.ok());
  EXPECT_EQ(digest_first.error().text, mismatch(s, wrong_sha(s)));
}

// A digest computed while the bytes arrived stands for the archive's own:
// it is what the expected value is compared with, and what the mismatch shows.
TEST(VerifyHashed, UsesTheGivenDigest) {
  const std::string_view kKey = quillet_lib::build_config::BUNDLE_PUBLIC_KEY_HEX;
  for (const Signed* s : {&signed_archive(), &large_archive()}) {
    // The given digest is lower case and the expected one upper case, and they still match. With
    // nullopt, the digest is computed from the archive instead.
    EXPECT_TRUE(verify_hashed_bundle(kKey, s->archive, s->sha, upper(s->sha), s->sig).ok());
    EXPECT_TRUE(verify_hashed_bundle(kKey, s->archive, std::nullopt, s->sha, s->sig).ok()) << "computed here";
    const std::string given = wrong_sha(*s);
    // The archive's own digest equals the expected one, yet the wrong given digest is a mismatch
    // and is reported as the digest got.
    auto r = verify_hashed_bundle(kKey, s->archive, given, s->sha, s->sig);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "SHA-256 mismatch (expected " + s->sha + ", got " + given + ")");
    // The signature is still checked over the bytes themselves.
    EXPECT_EQ(verify_hashed_bundle(kKey, s->archive + "x", s->sha, s->sha, s->sig).error().text, EQUATION);
  }
}

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string whole = large_archive().archive;
  Sha256Stream stream;
  // Piece sizes run 1, 10, 37, 118, … (step * 3 + 7), so piece edges fall at many offsets within
  // SHA-256's 64-byte blocks. substr clamps the last piece at the end, and an empty update after
  // each piece must change nothing.
  for (std::size_t at = 0, step = 1; at < whole.size(); at += step, step = step * 3 + 7) {
    stream.update(std::string_view(whole).substr(at, step));
    stream.update("");
  }
  EXPECT_EQ(stream.finish(), std::optional<std::string>(sha256_hex(whole)));
  EXPECT_EQ(stream.finish(), std::nullopt) << "a second finish has nothing to give";
  // A stream that never received data finishes with the digest of no bytes, the same as
  // sha256_hex("").
  EXPECT_EQ(Sha256Stream().finish(), std::optional<std::string>(sha256_hex("")));
}

}  // namespace
