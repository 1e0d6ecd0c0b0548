/*
 * Checks the API's operation table as Operations(), Operation(key) and Tags() expose it, plus the
 * series and visitor-ID patterns. The first test walks every entry and checks unique keys and IDs,
 * path variables, parameter rules, body and answer kinds and tag coverage. The second pins the
 * request, answer, errors, role, parameter schemas and description presence of named operations.
 * The third feeds fixed texts to both patterns.
 */
#include "internal/api/operations.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tesk::api {
namespace {

TEST(Operations, KeysIDsAndTags) {
  const auto& ops = Operations();
  // The table's size is fixed here, so adding or removing an operation means updating this count.
  EXPECT_EQ(ops.size(), 63u);
  std::set<std::string> keys, ids;
  std::vector<std::string> tagsSeen;
  // Captures the text between braces: "/v1/emisores/{ruc}/cfes" yields "ruc", and "/{$}" yields
  // "$".
  const RE2 variable("\\{([^}]*)\\}");
  const RE2 variableName("[a-z_]+|\\$");
  for (const auto& [key, doc] : ops) {
    EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_TRUE(ids.insert(doc.operationID).second) << doc.operationID;
    // Lookup must return the address of the same map entry that iteration sees, not a copy.
    EXPECT_EQ(Operation(key), &doc) << key;
    EXPECT_FALSE(doc.summary.empty()) << key;
    // Keeps each tag once, in first-seen order; it is compared as a set against Tags() after the
    // loop.
    if (std::find(tagsSeen.begin(), tagsSeen.end(), doc.tag) == tagsSeen.end()) tagsSeen.push_back(doc.tag);

    // Variables are lower case; a documented path parameter names one.
    const std::string path = key.substr(key.find(' ') + 1);
    // The path is the key after its first space: "POST /v1/logout" gives "/v1/logout".
    std::set<std::string> names;
    re2::StringPiece rest(path);
    std::string name;
    // FindAndConsume advances rest past each match, so every variable in the path is checked once.
    while (RE2::FindAndConsume(&rest, variable, &name)) {
      EXPECT_TRUE(RE2::FullMatch(name, variableName)) << key;
      names.insert(name);
    }
    // Each documented path parameter must appear in the path, but a variable such as "$" need not
    // be documented.
    for (const parameterDoc& p : doc.paths) EXPECT_TRUE(names.contains(p.name)) << key << " " << p.name;
    // No path or query parameter is marked required, and each one carries a schema.
    for (const parameterDoc& p : doc.paths) EXPECT_FALSE(p.required || p.schema.empty()) << key;
    for (const parameterDoc& p : doc.query) EXPECT_FALSE(p.required || p.schema.empty()) << key;
    // A read takes no dry run; a body is a record or raw, never both.
    if (key.starts_with("GET ")) {
      EXPECT_FALSE(doc.dryRun) << key;
    }
    EXPECT_FALSE(doc.request && !doc.rawRequest.empty()) << key;
    // Every operation answers something: a record kind, a raw media type, or both, as preview
    // does.
    EXPECT_TRUE(doc.data || !doc.rawAnswer.empty()) << key;
    // Only verifyETicket may set environmentAnswered, and it must.
    EXPECT_EQ(doc.environmentAnswered, doc.operationID == "verifyETicket") << key;
  }
  EXPECT_EQ(Operation("GET /v1/nothing"), nullptr);

  std::vector<std::string> tags;
  for (const tagDoc& t : Tags()) tags.push_back(t.name);
  EXPECT_EQ(tags, (std::vector<std::string>{"discovery", "login", "account", "emisores", "cfes", "months", "received",
                                            "chat", "visitor", "signup", "billing", "verify"}));
  std::vector<std::string> sorted = tagsSeen;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> all = tags;
  std::sort(all.begin(), all.end());
  // Comparing the sorted distinct lists means every declared tag is used by some operation and
  // every used tag is declared.
  EXPECT_EQ(sorted, all);
}

TEST(Operations, WhatTheyTakeAndAnswer) {
  // On an unknown key this records a failure and returns a default-constructed operationDoc, so
  // later checks fail instead of dereferencing null.
  auto op = [](std::string_view key) {
    const operationDoc* doc = Operation(key);
    EXPECT_NE(doc, nullptr) << key;
    static const operationDoc none;
    return doc ? *doc : none;
  };
  // Both discovery routes answer the same record but must keep distinct operation IDs.
  EXPECT_EQ(op("GET /{$}").data, RecordKind{"Discovery"});
  EXPECT_EQ(op("GET /v1/{$}").data, RecordKind{"Discovery"});
  EXPECT_NE(op("GET /{$}").operationID, op("GET /v1/{$}").operationID);

  const operationDoc preview = op("POST /v1/emisores/{ruc}/cfes/preview");
  EXPECT_EQ(preview.operationID, "previewCFE");
  EXPECT_EQ(preview.data, RecordKind{"Preview"});
  EXPECT_EQ(preview.rawAnswer, "application/pdf");
  EXPECT_EQ(preview.request, RecordKind{"PreviewRequest"});

  // Both chat routes stream text/event-stream and answer no record.
  for (std::string_view key : {"POST /v1/emisores/{ruc}/chat/messages", "POST /v1/visitor/chat/messages"}) {
    EXPECT_EQ(op(key).rawAnswer, "text/event-stream") << key;
    EXPECT_FALSE(op(key).data) << key;
  }
  for (std::string_view key :
       {"POST /v1/logout", "DELETE /v1/tokens/{id}", "DELETE /v1/emisores/{ruc}/members/{email}"}) {
    EXPECT_EQ(op(key).data, RecordKind{"EmptyObject"}) << key;
  }
  EXPECT_EQ(op("GET /v1/emisores/{ruc}/billing").data, (RecordKind{"Status", "billingrun"}));
  EXPECT_EQ(op("PUT /v1/emisores/{ruc}/profile").request, (RecordKind{"Issuer", "cfe"}));
  EXPECT_EQ(op("POST /v1/emisores/{ruc}/caes").rawRequest, "application/xml");

  const operationDoc issue = op("POST /v1/emisores/{ruc}/cfes");
  EXPECT_TRUE(issue.dryRun);
  EXPECT_EQ(issue.errors, (std::vector<std::string>{"sale_invalid", "usage", "profile_missing", "no_numbers",
                                                    "before_reports", "key_reused", "exchange_rate_unknown",
                                                    "certificate_unavailable"}));
  EXPECT_EQ(op("PUT /v1/emisores/{ruc}/certificate").role, "admin");
  EXPECT_EQ(op("GET /v1/emisores/{ruc}/certificate").role, "view");
  EXPECT_EQ(op("GET /v1/emisores/{ruc}/cfes").role, "");

  const operationDoc received = op("GET /v1/emisores/{ruc}/received");
  ASSERT_EQ(received.query.size(), 2u);
  // The second query parameter's schema allows only the string "true".
  EXPECT_EQ(base::json::Dump(received.query[1].schema.at("enum")), R"(["true"])");
  const operationDoc rut = op("GET /v1/emisores/{ruc}/rut/{other}");
  ASSERT_EQ(rut.paths.size(), 1u);
  EXPECT_EQ(rut.paths[0].schema.at("pattern").text(), "^[0-9]{12}$");

  // Exactly the operations listed here have an empty description; any other must have one.
  for (const auto& [key, doc] : Operations()) {
    const bool bare = std::set<std::string>{"discover", "discoverV1", "logout", "listTokens", "getEmisor",
                                            "listRejectionReasons", "exportLedger", "revokeToken", "listMembers",
                                            "getCFEXML", "getCFEPDF", "getReceived", "getReceivedXML",
                                            "getVerifiedEmisor"}
                          .contains(doc.operationID);
    EXPECT_EQ(doc.description.empty(), bare) << key;
  }
}

// By these cases, a series is one uppercase letter or a letter and a digit, and a visitor ID takes
// 22 to 64 characters, with dashes and underscores allowed but not "!".
TEST(Operations, Patterns) {
  const struct {
    std::string text;
    bool series, visitor;
  } cases[] = {
      {"A", true, false},
      {"Z9", true, false},
      {"a", false, false},
      {"ABC", false, false},
      {"", false, false},
      {std::string(21, 'a'), false, false},
      {std::string(22, 'a'), false, true},
      {std::string(32, '-') + std::string(32, '_'), false, true},
      {std::string(65, 'Z'), false, false},
      {std::string(21, 'a') + "!", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RE2::FullMatch(c.text, SeriesPattern()), c.series) << c.text;
    EXPECT_EQ(RE2::FullMatch(c.text, VisitorIDPattern()), c.visitor) << c.text;
  }
}

}  // namespace
}  // namespace tesk::api
