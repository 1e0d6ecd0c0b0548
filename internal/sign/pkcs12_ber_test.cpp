/*
 * Tests derPKCS12, bmpPassword and pkcs12KDF against the fixture files from testing.hpp. Small
 * builders assemble PFX pieces with the BER element API, so each case breaks one structural rule.
 * ToBER re-encodes a fixture as BER, so the rewrite path runs instead of the DER passthrough; with
 * an edit, the edit's bytes take the MacData's place. DER input must come back unchanged whatever
 * the password. BER input must have its MAC checked and renewed, giving back the exact DER that
 * OpenSSL wrote. Error messages are compared as exact strings, so rewording derPKCS12 or readMAC
 * breaks these tests.
 */
#include "internal/sign/internal.hpp"

#include <gtest/gtest.h>

#include "internal/base/error.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/pkcs12.hpp"

namespace tesk::sign {
namespace {

using testing::F;
using testing::Hex;
using testing::kPassword;
using testing::ToBER;
using testing::Unhex;

// SEQUENCE { OID, [0] { content } }, the shape that explicitContent looks for.
berElement contentInfo(std::string_view type, berElement content) {
  return berSequence({berOID(type), berExplicit(0, {std::move(content)})});
}

// A PFX whose AuthenticatedSafe holds `authSafe`, without a MAC.
std::string pfxWith(std::string authSafe) {
  // Version 3, then the data ContentInfo and nothing after it, so the file is DER with no MacData
  // and takes the passthrough path.
  return berSequence({berInteger(3), contentInfo(oidData, berOctets(std::move(authSafe)))}).der();
}

// `levels` counts every SEQUENCE, the innermost empty one included: the loop wraps levels − 1
// times, so nested(1) is a bare empty SEQUENCE and nested(42) is 42 SEQUENCEs deep.
berElement nested(int levels) {
  berElement e = berSequence({});
  for (int i = 1; i < levels; ++i) e = berSequence({std::move(e)});
  return e;
}

// MacData as SEQUENCE { DigestInfo { { hash OID, NULL }, digest }, an 8-byte salt, iterations }.
// `iterations` is a whole element, so a case can put a non-INTEGER there.
std::string macData(std::string_view hashOID, std::string digest, berElement iterations) {
  return berSequence({berSequence({berSequence({berOID(hashOID), berNull()}), berOctets(std::move(digest))}),
                      berOctets(std::string(8, 's')), std::move(iterations)})
      .der();
}

// A wrong password still gets all three fixtures back byte for byte, so the MAC of a DER file is
// not checked here.
TEST(DerPKCS12, ReturnsADERFileByteForByteWithoutCheckingTheMAC) {
  for (const std::string* file : {&F().p12, &F().p12Legacy, &F().p12NoMAC}) {
    auto r = derPKCS12(*file, "not the password");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(*r == *file);
  }
}

TEST(DerPKCS12, RewritesBERIntoTheDERItCameFrom) {
  // The BER form carries a MAC over its own bytes; the rewrite must verify
  // it and renew it with the same key, which gives back OpenSSL's file.
  for (const std::string* file : {&F().p12, &F().p12Legacy}) {
    std::string ber = ToBER(*file);
    // Without this, a ToBER that left the bytes alone would only retest the passthrough.
    ASSERT_NE(ber, *file);
    auto r = derPKCS12(ber, kPassword);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(Hex(*r), Hex(*file));

    auto wrong = derPKCS12(ber, "Secret");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(base::Is(wrong.error(), ErrWrongPassword));
    EXPECT_EQ(wrong.error().message(), "the password does not open the PKCS#12 file");
  }
}

TEST(DerPKCS12, RefusesBadMACsOfBERFiles) {
  // Zero iterations is refused by readMAC with its own wording, while 2097153 is refused by
  // checkIterations with the file-wide wording, so the two messages differ.
  const std::string sha256 = "2.16.840.1.101.3.4.2.1";
  struct {
    const char* name;
    std::function<std::string(std::string_view)> edit;
    std::string error;
  } cases[] = {
      {"no MAC", [](std::string_view) { return std::string(); }, "the PKCS#12 file has no MAC"},
      {"MD5", [](std::string_view) { return macData("1.2.840.113549.2.5", std::string(16, 'd'), berInteger(2048)); },
       "a PKCS#12 file in BER with a MAC by 1.2.840.113549.2.5, which tesk does not read"},
      {"zero iterations", [&](std::string_view) { return macData(sha256, std::string(32, 'd'), berInteger(0)); },
       "the MAC asks for 0 iterations; at most 2097152 are accepted"},
      {"too many iterations", [&](std::string_view) { return macData(sha256, std::string(32, 'd'), berInteger(2097153)); },
       "the PKCS#12 file asks for more than 2097152 iterations"},
      {"iterations not an INTEGER", [&](std::string_view) { return macData(sha256, std::string(32, 'd'), berNull()); },
       "the MAC's iterations: not an INTEGER"},
      {"algorithm not an identifier",
       [&](std::string_view) {
         // The AlgorithmIdentifier holds an OCTET STRING where the OID goes, and there is no
         // iteration count at all; the algorithm's error wins, so it is checked first.
         return berSequence({berSequence({berSequence({berOctets("x")}), berOctets("d")}), berOctets("s")}).der();
       },
       "the MAC's algorithm: not an OBJECT IDENTIFIER"},
      {"not a DigestInfo",
       [](std::string_view) { return berSequence({berOctets("d"), berOctets("s")}).der(); },
       "not a PKCS#12 file: its MAC is not a DigestInfo"},
      {"salt not an OCTET STRING",
       [&](std::string_view) {
         // The AlgorithmIdentifier has no NULL parameters, yet reading goes on to the salt, which
         // is what gets refused.
         return berSequence({berSequence({berSequence({berOID(sha256)}), berOctets("d")}), berNull()}).der();
       },
       "not a PKCS#12 file: its MAC salt is not an OCTET STRING"},
      {"MacData not a SEQUENCE", [](std::string_view) { return berOctets("mac").der(); },
       "not a PKCS#12 file: its MacData is not a SEQUENCE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The password is right, so only the shape of the replaced MacData decides the outcome.
    auto r = derPKCS12(ToBER(F().p12, kPassword, c.edit), kPassword);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(DerPKCS12, RefusesMalformedStructures) {
  const std::string encrypted = "1.2.840.113549.1.7.6";
  // A constructed [0] holding an INTEGER, used as the encrypted content, so that it comes in
  // pieces that are not OCTET STRINGs.
  berElement piecedWithInteger = berExplicit(0, {berInteger(1)});
  // The depth cases show 41 levels accepted and 42 refused, also for a SafeContents parsed out of
  // an OCTET STRING. The salt-then-count pattern is caught anywhere, and an empty INTEGER counts
  // as too many. In the last two cases the AuthenticatedSafe holds a bare SEQUENCE, not
  // ContentInfos, yet the count is still checked, and exactly 2^21 passes.
  struct {
    const char* name;
    std::string file;
    std::string error;  // empty: accepted
  } cases[] = {
      {"bytes after the PFX", F().p12 + std::string(2, '\0'), "not a PKCS#12 file"},
      {"an empty SEQUENCE", Unhex("3000"), "not a PKCS#12 file"},
      {"not a SEQUENCE", Unhex("0400"), "not a PKCS#12 file"},
      {"signed rather than password-protected",
       berSequence({berInteger(3), contentInfo("1.2.840.113549.1.7.2", berSequence({}))}).der(),
       "not a password-protected PKCS#12 file"},
      {"AuthenticatedSafe not a SEQUENCE", pfxWith(Unhex("0400")),
       "not a PKCS#12 file: its AuthenticatedSafe is not a SEQUENCE"},
      {"data after a SafeContents",
       pfxWith(berSequence({contentInfo(oidData, berOctets(Unhex("3000 0500")))}).der()),
       "not a PKCS#12 file: data after a SafeContents"},
      {"encrypted content in pieces of another kind",
       pfxWith(berSequence({contentInfo(encrypted, berSequence({berInteger(0),
                                                                 berSequence({berOID(oidData), berSequence({}),
                                                                              piecedWithInteger})}))})
                   .der()),
       "not a PKCS#12 file: encrypted content in pieces that are not OCTET STRINGs"},
      {"AuthenticatedSafe 41 levels deep", pfxWith(nested(41).der()), ""},
      {"AuthenticatedSafe 42 levels deep", pfxWith(nested(42).der()), "BER: nested too deep"},
      {"SafeContents 42 levels deep",
       pfxWith(berSequence({contentInfo(oidData, berOctets(nested(42).der()))}).der()), "BER: nested too deep"},
      {"a count after a salt in a SafeContents",
       pfxWith(berSequence({contentInfo(oidData, berOctets(berSequence({berOctets("salt"), berInteger(2097153)}).der()))})
                   .der()),
       "the PKCS#12 file asks for more than 2097152 iterations"},
      {"a count that does not decode",
       pfxWith(berSequence({berSequence({berOctets("salt"), berPrimitive(kUniversal, kTagInteger, "")})}).der()),
       "the PKCS#12 file asks for more than 2097152 iterations"},
      {"the largest count allowed",
       pfxWith(berSequence({berSequence({berOctets("salt"), berInteger(2097152)})}).der()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = derPKCS12(c.file, kPassword);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // An accepted DER file is returned unchanged.
      EXPECT_TRUE(*r == c.file);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(DerPKCS12, PasswordOutsideTheBasicPlane) {
  // The four UTF-8 bytes encode one character outside the Basic Multilingual Plane, which the BMP
  // form cannot hold. Only the BER path converts the password, so only it fails.
  const std::string emoji = "pass\xF0\x9F\x98\x80";
  auto ber = derPKCS12(ToBER(F().p12), emoji);
  ASSERT_FALSE(ber.has_value());
  EXPECT_EQ(ber.error().message(), "the password has a character PKCS#12 cannot carry");
  // A DER file goes to the decoder untouched, whatever the password.
  EXPECT_TRUE(derPKCS12(F().p12, emoji).has_value());
}

TEST(BMPPassword, UTF16BigEndianWithTwoZeroBytes) {
  // Traces: "" gives just the terminator 0000; "ab" gives 0061 0062 0000; C3 B1 decodes to U+00F1;
  // E2 82 AC decodes to U+20AC; the lone byte FF is not valid UTF-8 and becomes FFFD.
  struct {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "0000"},
      {"ab", "006100620000"},
      {"\xC3\xB1", "00f10000"},
      {"\xE2\x82\xAC", "20ac0000"},
      {"a\xFF", "0061fffd0000"},
  };
  for (const auto& c : cases) {
    auto r = bmpPassword(c.in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Hex(*r), c.hex) << c.in;
  }
}

TEST(PKCS12KDF, MatchesOpenSSLsUTF8Derivation) {
  // The MAC key of a file written by OpenSSL: same bytes from the BMP form.
  const std::string salt = "12345678";
  unsigned char want[32];
  // OpenSSL converts the UTF-8 password itself (length −1 means up to the NUL). With id 3 (the MAC
  // key), 1000 iterations and 32 bytes, matching output shows that bmpPassword plus pkcs12KDF
  // agree with OpenSSL's conversion, terminator included.
  PKCS12_key_gen_utf8("p\xC3\xA1ss", -1, reinterpret_cast<unsigned char*>(const_cast<char*>(salt.data())), 8, 3,
                      1000, 32, want, EVP_sha256());
  auto got = pkcs12KDF(EVP_sha256(), *bmpPassword("p\xC3\xA1ss"), salt, 1000, 3, 32);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Hex(*got), Hex(std::string(reinterpret_cast<char*>(want), 32)));
}

}  // namespace
}  // namespace tesk::sign
