/*
 * Streams a sobre through an XML tokenizer and keeps the raw bytes of its Caratula and of each
 * CFE_Adenda's CFE and Adenda, recording for each CFE_Adenda the namespace declarations in scope
 * from the root and from itself. withDeclarations copies onto a cut-out element the in-scope
 * declarations that its names use but that it does not declare, so the piece can be read on its
 * own. childTexts reads the text of chosen direct children of one element.
 */
#include "internal/exchange/split.hpp"

#include <algorithm>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/xml_tokens.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::exchange {
namespace {

using Kind = sys::XMLToken::Kind;

// Adds the namespace declarations among `attrs` to `into`, replacing what
// it held for the same prefix.
void collectDeclarations(const std::vector<sys::XMLTokenAttr>& attrs, namespaceMap& into) {
  // "xmlns" is stored under the key "" and "xmlns:p" under p; an "xmlns:" with nothing after the
  // colon is skipped.
  for (const auto& a : attrs) {
    if (a.name == "xmlns") {
      into[""] = a.value;
    } else if (sys::NamePrefix(a.name) == "xmlns" && !sys::LocalPart(a.name).empty()) {
      into[std::string(sys::LocalPart(a.name))] = a.value;
    }
  }
}

}  // namespace

// Depth is the size of the start-offset stack: 1 is the root, 2 its children (Caratula,
// CFE_Adenda), 3 the CFE and Adenda inside a CFE_Adenda. Names are matched by local part only. A
// second Caratula replaces the first, and a sobre with no Caratula fails.
base::Result<parts> split(std::string_view data) {
  sys::XMLTokenizer reader(data);
  sys::XMLToken tok;
  parts out;
  bool haveCaratula = false;
  std::vector<size_t> starts;  // the offset at which each open element began, by depth - 1
  namespaceMap rootScope;
  // The index of the CFE_Adenda being read, or noPart. (Not an optional:
  // GCC 12 at -O3 takes its value for uninitialised.)
  constexpr size_t noPart = static_cast<size_t>(-1);
  size_t open = noPart;

  // The end of the element at the top of the stack, whose bytes end at `end`.
  auto close = [&](std::string_view name, size_t end) {
    const size_t depth = starts.size();
    // The bytes run from the start tag's first byte to the end tag's last, so both tags are kept;
    // the depth is read before the pop, so it is the depth of the closing element.
    const std::string_view bytes = data.substr(starts.back(), end - starts.back());
    const std::string_view local = sys::LocalPart(name);
    if (depth == 2) {
      if (local == "Caratula") {
        out.caratula = bytes;
        haveCaratula = true;
      } else if (local == "CFE_Adenda") {
        open = noPart;
      }
    } else if (depth == 3 && open != noPart) {
      if (local == "CFE") {
        out.cfes[open].cfe = bytes;
      } else if (local == "Adenda") {
        out.cfes[open].adenda = bytes;
      }
    }
    starts.pop_back();
  };

  while (true) {
    auto more = reader.Next(tok);
    if (!more) return base::Fail(base::Errorf("not well-formed XML: %w", more.error()));
    if (!*more) break;
    switch (tok.kind) {
      case Kind::kProcInst:
        // A declaration without an encoding passes, and the comparison ignores case, so "utf-8" is
        // accepted.
        if (!tok.encoding.empty() && !base::EqualFold(tok.encoding, "UTF-8")) {
          return base::Fail(base::Error(base::Format("the sobre declares %s; DGI documents are UTF-8", tok.encoding)));
        }
        break;
      case Kind::kDirective:
        // Any directive, not only a DOCTYPE, refuses the sobre.
        return base::Fail(base::Error("a sobre must not have a DOCTYPE"));
      case Kind::kStartElement: {
        starts.push_back(tok.begin);
        if (starts.size() == 1) {
          rootScope.clear();
          collectDeclarations(tok.attrs, rootScope);
        } else if (starts.size() == 2 && sys::LocalPart(tok.name) == "CFE_Adenda") {
          cfePart& part = out.cfes.emplace_back();
          // The root's declarations come first and the CFE_Adenda's own are laid over them, so its
          // own declaration of a prefix wins.
          part.inScope = rootScope;
          collectDeclarations(tok.attrs, part.inScope);
          open = out.cfes.size() - 1;
        }
        // A self-closing element is closed at once, at its own end offset.
        if (tok.empty) close(tok.name, tok.end);
        break;
      }
      case Kind::kEndElement:
        if (starts.empty()) {
          return base::Fail(base::Error(base::Format("not well-formed XML: unexpected end element </%s>", tok.name)));
        }
        close(tok.name, tok.end);
        break;
      default:
        break;
    }
  }
  if (!haveCaratula) return base::Fail(base::Error("the sobre has no Caratula"));
  return out;
}

// Scans every start tag for the prefixes of element and attribute names, skipping xmlns and xml,
// but takes as declared only those on the first tag. An unprefixed element name counts as the
// prefix "", so a default namespace is copied, while an unprefixed attribute does not. A tokenizer
// error ends the scan and what was seen is used. Example: "<c:CFE/>" with c in scope becomes
// "<c:CFE xmlns:c=\"...\"/>".
std::string withDeclarations(std::string_view element, const namespaceMap& inScope) {
  sys::XMLTokenizer reader(element);
  sys::XMLToken tok;
  namespaceMap declared;
  std::set<std::string, std::less<>> used;
  bool first = true;
  while (true) {
    auto more = reader.Next(tok);
    if (!more || !*more) break;
    if (tok.kind != Kind::kStartElement) continue;
    if (first) {
      collectDeclarations(tok.attrs, declared);
      first = false;
    }
    used.emplace(sys::NamePrefix(tok.name));
    for (const auto& a : tok.attrs) {
      const std::string_view prefix = sys::NamePrefix(a.name);
      if (!prefix.empty() && prefix != "xmlns" && prefix != "xml") used.emplace(prefix);
    }
  }
  std::string added;
  // The set is sorted, so the added declarations come in a fixed order, with the default namespace
  // first; a prefix found in neither map is left undeclared.
  for (const auto& prefix : used) {
    if (declared.contains(prefix)) continue;
    const auto uri = inScope.find(prefix);
    if (uri == inScope.end()) continue;
    added += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
    sys::AppendEscaped(added, uri->second);
    added += '"';
  }
  if (added.empty()) return std::string(element);
  // Inserts just after the element name; starting at 1 skips the '<', and a missing delimiter
  // leaves the insertion at the end.
  const size_t at = std::min(element.find_first_of(" \t\r\n/>", 1), element.size());
  std::string out;
  out.reserve(element.size() + added.size());
  out.append(element.substr(0, at));
  out.append(added);
  out.append(element.substr(at));
  return out;
}

// Collects the text of direct children whose local name is listed: character data is unescaped and
// CDATA is taken raw, in document order and untrimmed. Text in deeper elements is left out, an
// empty child gives "", and a repeated child keeps its last text.
std::map<std::string, std::string, std::less<>> childTexts(std::string_view element,
                                                           const std::vector<std::string_view>& names) {
  std::map<std::string, std::string, std::less<>> out;
  sys::XMLTokenizer reader(element);
  sys::XMLToken tok;
  int depth = 0;
  // The child whose text is being collected, "" for none (no element has
  // an empty name; an optional would trip GCC 12's uninitialised warning).
  std::string_view reading;
  std::string text;
  while (true) {
    auto more = reader.Next(tok);
    if (!more || !*more) break;
    switch (tok.kind) {
      case Kind::kStartElement:
        ++depth;
        if (depth == 2 && std::ranges::find(names, sys::LocalPart(tok.name)) != names.end()) {
          reading = sys::LocalPart(tok.name);
          text.clear();
        }
        if (tok.empty) {
          if (depth == 2 && !reading.empty()) {
            out[std::string(reading)] = "";
            reading = {};
          }
          --depth;
        }
        break;
      case Kind::kEndElement:
        if (depth == 2 && !reading.empty()) {
          out[std::string(reading)] = text;
          reading = {};
        }
        // Stops when the element's own end tag is read, so any bytes after it are never read.
        if (--depth <= 0) return out;
        break;
      case Kind::kCharData:
        if (depth == 2 && !reading.empty()) {
          const std::string_view raw = element.substr(tok.begin, tok.end - tok.begin);
          if (tok.cdata) {
            // 9 is the length of "<![CDATA[" and 12 adds the 3 of "]]>", leaving only the
            // section's contents.
            text.append(raw.substr(9, raw.size() - 12));
          } else {
            auto t = sys::UnescapeXML(raw);
            // Text that cannot be unescaped ends the reading, and only the children read so far
            // are returned.
            if (!t) return out;
            text += *t;
          }
        }
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace tesk::exchange
