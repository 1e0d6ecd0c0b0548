// AWS Signature Version 4 for the requests tesk sends to SES, SQS and S3.
// The access record holds a long-term key pair; the secret key only
// derives the signing keys and is never written into a request, a result,
// an error or a log. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/time.hpp"
#include "internal/sys/http.hpp"

namespace tesk::notify {

struct AWSAccess {
  std::string Region;  // "us-east-1"
  std::string AccessKeyID;
  std::string SecretAccessKey;
};

// Signs `req` (its method, URL and headers; `body` is what it will carry)
// for `service` at time `t`: adds the headers "X-Amz-Date" and
// "Authorization". Signs host (with its port), x-amz-date, and
// content-type, x-amz-target and x-amz-content-sha256 when present and
// not empty. Cannot fail.
void signV4(sys::HTTPRequest& req, std::string_view body, std::string_view service, base::Time t,
            std::string_view region, std::string_view access_key_id, std::string_view secret_key);

// The 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmacSHA256(std::string_view key, std::string_view data);

// `s` percent-encoded for the canonical query: all but letters, digits,
// "-", "_", "." and "~" as "%XX" (a blank as "%20").
std::string awsEscape(std::string_view s);

// The parts of an absolute URL that signing and addressing need.
struct URLParts {
  std::string scheme;  // empty when the text names none
  std::string host;    // with its port
  std::string path;    // escaped, as written
  std::string query;   // raw, without "?"
};
URLParts splitURL(std::string_view url);

// The lower-case hexadecimal SHA-256 of `data`.
std::string sha256Hex(std::string_view data);

}  // namespace tesk::notify
