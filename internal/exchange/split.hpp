// The cutting of a received sobre into its carátula and its CFE with their
// adendas, in one pass over the raw tokens so that each CFE keeps its exact
// bytes (and its signature stays verifiable), and the making of a cut CFE
// into a standalone document. Internal to package exchange; pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tesk::exchange {

// Namespace prefix ("" for the default namespace) to namespace URI.
using namespaceMap = std::map<std::string, std::string, std::less<>>;

// One CFE_Adenda of a sobre; views into the sobre's bytes.
struct cfePart {
  std::optional<std::string_view> cfe;     // the CFE element
  std::optional<std::string_view> adenda;  // the Adenda element
  // The declarations in force at the CFE_Adenda element: the root's, then
  // its own over them.
  namespaceMap inScope;
};

struct parts {
  std::string_view caratula;
  std::vector<cfePart> cfes;
};

// Cuts `data` into its parts. Refuses a declared encoding other than UTF-8,
// any DOCTYPE or other markup declaration, XML that is not well-formed and a
// sobre without a Caratula under its root, with texts fit for S01's detail.
base::Result<parts> split(std::string_view data);

// The CFE element `element` with a declaration added to its start tag for
// each prefix that it or one of its descendants uses, that its own start tag
// does not declare and that `inScope` maps, so that it reads the same on its
// own. The URIs are escaped as attribute values. Without such a prefix the
// bytes come back as they are.
std::string withDeclarations(std::string_view element, const namespaceMap& inScope);

// The direct character data of each child of `element` (an element's
// bytes) whose local name is one of `names`, by that name; a later child of
// the same name replaces an earlier one. Reading stops at the first fault of
// the bytes, keeping what was read before it.
std::map<std::string, std::string, std::less<>> childTexts(std::string_view element,
                                                           const std::vector<std::string_view>& names);

}  // namespace tesk::exchange
