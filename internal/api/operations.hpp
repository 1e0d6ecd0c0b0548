// The remote API's operation table: its 63 operations, each keyed by its
// HTTP method and path pattern ("GET /v1/emisores/{ruc}/cfes"), with the
// tag it is grouped under, what it does, the role it names, its documented
// parameters, the record or raw content it takes and answers, the failure
// codes it may answer and whether it takes a dry run. The table is the
// contract in data: the API server serves it as its OpenAPI document, and
// the client follows the same methods, paths and records. Nothing in this
// system reads it while a command runs; it is built on first use, once, and
// is read-only afterwards (safe from any thread).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/base/json.hpp"

namespace tesk::api {

// A record kind the table names: its name and the package that owns it.
// "EmptyObject" is the record with no keys, written {}.
struct RecordKind {
  std::string Name;
  std::string Package = "api";

  bool operator==(const RecordKind&) const = default;
};

// A path or query parameter documented beyond its name.
struct parameterDoc {
  std::string name;
  std::string description;
  std::map<std::string, base::json::Value> schema;  // JSON-schema keyword to value
  bool required = false;

  bool operator==(const parameterDoc&) const = default;
};

struct operationDoc {
  std::string operationID;  // lower camel case, unique
  std::string tag;
  std::string summary;
  std::string description;  // may be empty
  std::string role;         // "view" or "admin" where the operation names one
  std::vector<parameterDoc> paths;
  std::vector<parameterDoc> query;
  std::optional<RecordKind> request;  // the JSON body
  std::string rawRequest;             // the content type of a raw body instead
  std::string rawRequestDescription;
  std::optional<RecordKind> data;  // the record in the answer envelope's data
  std::string rawAnswer;           // the content type of a raw answer, without envelope
  std::string rawAnswerDescription;
  std::vector<std::string> errors;  // failure codes, in a fixed order
  bool dryRun = false;              // takes the query parameter dry_run
  bool environmentAnswered = false;  // names the DGI environment in Tesk-Environment

  bool operator==(const operationDoc&) const = default;
};

struct tagDoc {
  std::string name;
  std::string description;
};

// The operations in the order the table is filled, each with its key.
const std::vector<std::pair<std::string, operationDoc>>& Operations();

// The document of the operation `key` ("METHOD /path"), or nullptr.
const operationDoc* Operation(std::string_view key);

// The 12 tags, in order.
const std::vector<tagDoc>& Tags();

// A CFE series: one or two upper-case letters or digits.
const re2::RE2& SeriesPattern();
// A visitor's id: 22 to 64 letters, digits, "-" or "_".
const re2::RE2& VisitorIDPattern();

// Limits that only the API server applies.
inline constexpr int64_t maxBody = 1048576;             // a request body, in bytes
inline constexpr int64_t maxExchangeRequest = 3145728;  // a request of the exchange web service, in bytes
inline constexpr int64_t maxChatText = 4000;            // a chat message
inline constexpr int64_t maxVisitorText = 2000;         // a visitor's message
inline constexpr int64_t chatMaxTokens = 16000;         // an answer of the model
inline constexpr int64_t orvaliaPostsInContext = 5;     // the service's chat posts kept in the model's context
inline constexpr int statusClientClosed = 499;          // the HTTP status of a request its client closed

// Values only the API server reads: the amount a card session is opened
// with, and the failure of a login link that is unknown, expired or used.
inline constexpr int64_t cardSessionAmount = 41;
inline constexpr std::string_view loginInvalidCode = "login_invalid";
inline constexpr std::string_view loginInvalidMessage = "the login is unknown, expired or used";
inline constexpr std::string_view loginInvalidHint = "the link expired or was used: start the login again";

}  // namespace tesk::api
