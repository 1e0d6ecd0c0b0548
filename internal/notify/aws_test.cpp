/*
 * Unit tests for signV4 and awsEscape. One test reproduces a known signed request exactly. The
 * others compare the signatures of URL pairs, or read the headers signV4 adds, to show which
 * differences the canonical form ignores and which it keeps.
 */
#include "internal/notify/aws.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/time.hpp"

namespace tesk::notify {
namespace {

// Matches names exactly, unlike signV4's case-insensitive lookup. This works because signV4 writes
// X-Amz-Date and Authorization in these spellings.
std::string header(const sys::HTTPRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return "";
}

// AWS's documented example of a signed request.
TEST(SignV4, ReproducesAWSExample) {
  sys::HTTPRequest req;
  req.method = "GET";
  req.url = "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  signV4(req, "", "iam", base::FromCivil(2015, 8, 30, 12, 36, 0, 0, 0), "us-east-1", "AKIDEXAMPLE",
         "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(header(req, "X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(header(req, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  // The secret key must not show up in the header it signs.
  EXPECT_EQ(header(req, "Authorization").find("wJalr"), std::string::npos);
}

// Everything but the URL and the time is fixed, so equal results mean two URLs canonicalize alike.
std::string signatureOf(const std::string& url, base::Time t = base::FromCivil(2026, 1, 2, 3, 4, 5, 0, 0)) {
  sys::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  signV4(req, "{}", "ses", t, "us-east-1", "AKID", "secret");
  return header(req, "Authorization");
}

TEST(SignV4, CanonicalForms) {
  // A blank in a query value is "%20" whether written "+" or "%20".
  EXPECT_EQ(signatureOf("https://h.example/?a=b+c"), signatureOf("https://h.example/?a=b%20c"));
  // Names sorted, values sorted under a name.
  EXPECT_EQ(signatureOf("https://h.example/?b=2&a=1&a=0"), signatureOf("https://h.example/?a=0&a=1&b=2"));
  // An empty path is "/"; a path prefix counts.
  EXPECT_EQ(signatureOf("https://h.example"), signatureOf("https://h.example/"));
  // The path is not normalized away: a prefix changes the canonical request.
  EXPECT_NE(signatureOf("https://h.example/prefix/v2"), signatureOf("https://h.example/v2"));
  // The host carries its port.
  EXPECT_NE(signatureOf("http://127.0.0.1:8080/"), signatureOf("http://127.0.0.1:8081/"));
}

TEST(SignV4, DateStampIsUTC) {
  // 23:30 three hours behind UTC is 02:30 the next day.
  sys::HTTPRequest req;
  req.url = "https://h.example/";
  // An offset of minus three hours. Adding those 3 hours to 23:30 crosses midnight, so both the
  // stamp and the scope move to the next day.
  signV4(req, "", "sqs", base::FromCivil(2026, 3, 31, 23, 30, 0, 0, -3 * 3600), "sa-east-1", "AKID", "s");
  EXPECT_EQ(header(req, "X-Amz-Date"), "20260401T023000Z");
  EXPECT_NE(header(req, "Authorization").find("Credential=AKID/20260401/sa-east-1/sqs/aws4_request"),
            std::string::npos);
}

TEST(SignV4, SignsOnlyPresentOptionalHeaders) {
  sys::HTTPRequest req;
  req.url = "https://h.example/";
  // The empty Content-Type is dropped, Accept is never signed, and the spaced value is signed
  // trimmed. The name list comes out sorted.
  req.headers = {{"X-Amz-Target", "AmazonSQS.ReceiveMessage"},
                 {"Content-Type", ""},
                 {"X-Amz-Content-Sha256", "  abc  "},
                 {"Accept", "x"}};
  signV4(req, "", "sqs", base::FromCivil(2026, 1, 1, 0, 0, 0, 0, 0), "us-east-1", "AKID", "s");
  EXPECT_NE(header(req, "Authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-target,"),
            std::string::npos);
}

TEST(AWSEscape, OnlyUnreservedStays) {
  // The two-byte ñ is escaped byte by byte, and a blank becomes %20, never '+'.
  EXPECT_EQ(awsEscape("aZ09-_.~ +/=ñ"), "aZ09-_.~%20%2B%2F%3D%C3%B1");
}

}  // namespace
}  // namespace tesk::notify
