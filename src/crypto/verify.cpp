#include "crypto/verify.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "support/c_handle.hpp"
#include "support/text.hpp"

namespace quillet_lib::crypto {
namespace {

using Bn = CHandle<BIGNUM, BN_free>;

constexpr const char* SIGNATURE_ERROR = "signature error: ";

// ---- text rules ------------------------------------------------------------

std::string to_hex(const unsigned char* data, std::size_t len) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out += DIGITS[data[i] >> 4];
    out += DIGITS[data[i] & 0xF];
  }
  return out;
}

// The offending byte as it appears in a decoding error: itself, or an escape
// for control characters, quotes, backslashes and bytes outside ASCII.
std::string show_char(unsigned char c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\0':
      return "\\0";
    case '\'':
      return "\\'";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  char buf[16];
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
    return buf;
  }
  if (c >= 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return buf;
  }
  return std::string(1, static_cast<char>(c));
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text to bytes, either case; the error names the first fault.
Result<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return err("Odd number of digits");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(static_cast<unsigned char>(text[i]));
    if (hi < 0) {
      return err("Invalid character '" + show_char(static_cast<unsigned char>(text[i])) + "' at position " +
                 std::to_string(i));
    }
    const int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) {
      return err("Invalid character '" + show_char(static_cast<unsigned char>(text[i + 1])) + "' at position " +
                 std::to_string(i + 1));
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// ---- Ed25519 ---------------------------------------------------------------

// Whether 32 bytes are the compressed encoding of a point on the Edwards
// curve -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19): that is, whether
// x^2 = (y^2 - 1) / (d y^2 + 1) has a solution. A y of p or more is taken
// modulo p, and points of small order count as points like any other.
bool is_curve_point(const unsigned char key[32]) {
  const CHandle<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()), t(BN_new()),
      e(BN_new()), one(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !t || !e || !one) return false;
  bool ok = BN_set_word(one.get(), 1) && BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19);
  // d = -121665 / 121666 mod p
  ok = ok && BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr;
  ok = ok && BN_set_word(t.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  std::array<unsigned char, 32> ybytes{};
  std::copy(key, key + 32, ybytes.begin());
  ybytes[31] &= 0x7F;  // the top bit is the sign of x
  ok = ok && BN_lebin2bn(ybytes.data(), 32, y.get()) != nullptr && BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  ok = ok && BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  ok = ok && BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  ok = ok && BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // w = u / v = u * v^(p-2)
  ok = ok && BN_copy(e.get(), p.get()) != nullptr && BN_sub_word(e.get(), 2) &&
       BN_mod_exp(t.get(), v.get(), e.get(), p.get(), ctx.get()) &&
       BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx.get());
  if (!ok) return false;
  if (BN_is_zero(w.get())) return true;
  // Euler's criterion: w is a square exactly when w^((p-1)/2) = 1.
  ok = BN_copy(e.get(), p.get()) != nullptr && BN_sub_word(e.get(), 1) && BN_rshift1(e.get(), e.get()) &&
       BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
  return ok && BN_is_one(t.get());
}

// Whether S (little-endian) is below the group order
// L = 2^252 + 27742317777372353535851937790883648493.
bool is_canonical_scalar(const unsigned char s[32]) {
  static constexpr unsigned char GROUP_ORDER[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (int i = 31; i >= 0; --i) {
    if (s[i] != GROUP_ORDER[i]) return s[i] < GROUP_ORDER[i];
  }
  return false;
}

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// RFC 8032 verification in its plain form: [S]B - [k]A must encode to R, with
// k = SHA-512(R || A || message) mod L; no cofactor, no small-order test of R
// or A. OpenSSL's Ed25519 verifier computes exactly this equation.
Status verify_ed25519(const unsigned char key[32], const unsigned char sig[64], std::string_view message) {
  if (!is_canonical_scalar(sig + 32)) {
    return err(std::string("Ed25519 verification failed: ") + SIGNATURE_ERROR + "Cannot use scalar with high-bit set");
  }
  const CHandle<EVP_PKEY, EVP_PKEY_free> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32));
  const CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return err(std::string("Ed25519 verification failed: ") + SIGNATURE_ERROR + openssl_error());
  }
  const int rc =
      EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  if (rc != 1) {
    return err(std::string("Ed25519 verification failed: ") + SIGNATURE_ERROR +
               "Verification equation was not satisfied");
  }
  return {};
}

// The archive's SHA-256 as lower-case hexadecimal text.
Result<std::string> sha256_hex(std::string_view archive) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(archive.data(), archive.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    return err("SHA-256 failed: " + openssl_error());
  }
  return to_hex(digest, digest_len);
}

// The archive's digest against the expected one: the expected text is trimmed
// and lower-cased, so upper-case hexadecimal and surrounding blanks match.
Status check_digest(const Result<std::string>& computed, std::string_view expected_sha256) {
  if (!computed) return computed.error();
  if (ascii_lower(trim_unicode_space(expected_sha256)) != *computed) {
    return err("SHA-256 mismatch (expected " + std::string(expected_sha256) + ", got " + *computed + ")");
  }
  return {};
}

// The public key and the signature decoded from hexadecimal and checked
// before any signature check: a 32-byte key that is a point of the curve, and
// a 64-byte signature (its text trimmed of surrounding blanks).
struct KeyAndSignature {
  std::string key;
  std::string sig;
};

Result<KeyAndSignature> decode_key_and_signature(std::string_view public_key_hex, std::string_view signature_hex) {
  auto key = decode_hex(public_key_hex);
  if (!key) return key.error().context("Invalid embedded public key: ");
  if (key->size() != 32) return err("Embedded public key must be 32 bytes");
  if (!is_curve_point(reinterpret_cast<const unsigned char*>(key->data()))) {
    return err(std::string("Invalid Ed25519 public key: ") + SIGNATURE_ERROR + "Cannot decompress Edwards point");
  }
  auto sig = decode_hex(trim_unicode_space(signature_hex));
  if (!sig) return sig.error().context("Invalid signature hex: ");
  if (sig->size() != 64) return err("Signature must be 64 bytes");
  return KeyAndSignature{std::move(key).value(), std::move(sig).value()};
}

// The Ed25519 signature, checked over the archive's raw bytes (not over its
// digest).
Status check_signature(const KeyAndSignature& ks, std::string_view archive) {
  return verify_ed25519(reinterpret_cast<const unsigned char*>(ks.key.data()),
                        reinterpret_cast<const unsigned char*>(ks.sig.data()), archive);
}

// Below this size both passes over the archive take less than starting a
// thread would.
constexpr std::size_t PARALLEL_FROM = 4 * 1024 * 1024;

// The signature check of a large archive on a thread of its own, while the
// caller's thread computes the digest: the two passes read the same bytes
// and share nothing else. Without a thread it runs on the caller's thread
// when its result is asked for.
class SignatureCheck {
 public:
  SignatureCheck(const KeyAndSignature& ks, std::string_view archive) : ks_(ks), archive_(archive) {
    try {
      worker_ = std::thread([this] {
        try {
          result_ = check_signature(ks_, archive_);
          done_ = true;
        } catch (...) {
          // Left for the caller's thread, where a failure propagates as usual.
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the check runs later on the caller's thread.
    }
  }
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;
  ~SignatureCheck() {
    if (worker_.joinable()) worker_.join();
  }

  Status result() {
    if (worker_.joinable()) worker_.join();
    if (!done_) result_ = check_signature(ks_, archive_);
    return result_;
  }

 private:
  const KeyAndSignature& ks_;
  std::string_view archive_;
  Status result_;
  bool done_ = false;
  std::thread worker_;
};

// The checks in their order: digest (computed here unless `known_sha256`
// holds it), key, signature text, signature. The first failure in that order
// is the verdict, whichever pass finishes first.
Status verify_in_order(std::string_view public_key_hex, std::string_view archive,
                       std::optional<std::string_view> known_sha256, std::string_view expected_sha256,
                       std::string_view signature_hex) {
  const auto ks = decode_key_and_signature(public_key_hex, signature_hex);
  if (known_sha256 || !ks || archive.size() < PARALLEL_FROM) {
    const Result<std::string> computed =
        known_sha256 ? Result<std::string>(std::string(*known_sha256)) : sha256_hex(archive);
    if (auto digest = check_digest(computed, expected_sha256); !digest) return digest;
    if (!ks) return ks.error();
    return check_signature(*ks, archive);
  }
  SignatureCheck signature(*ks, archive);
  const Result<std::string> computed = sha256_hex(archive);
  Status signed_ok = signature.result();
  if (auto digest = check_digest(computed, expected_sha256); !digest) return digest;
  return signed_ok;
}

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256Stream::update(std::string_view bytes) {
  if (ok_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) ok_ = false;
}

std::optional<std::string> Sha256Stream::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &digest_len) != 1) {
    ERR_clear_error();
    ok_ = false;
    return std::nullopt;
  }
  ok_ = false;
  return to_hex(digest, digest_len);
}

Status verify_bundle(std::string_view public_key_hex, std::string_view archive, std::string_view expected_sha256,
                     std::string_view signature_hex) {
  return verify_in_order(public_key_hex, archive, std::nullopt, expected_sha256, signature_hex);
}

Status verify_hashed_bundle(std::string_view public_key_hex, std::string_view archive,
                            std::optional<std::string_view> archive_sha256, std::string_view expected_sha256,
                            std::string_view signature_hex) {
  return verify_in_order(public_key_hex, archive, archive_sha256, expected_sha256, signature_hex);
}

}  // namespace quillet_lib::crypto
