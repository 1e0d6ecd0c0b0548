// libFuzzer entry for the readers of outside XML: ParseXML in both of its
// modes, the markup check before it and the raw tokenizer. No input may
// crash them, and none that declares a DOCTYPE may ever be parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/sys/xml.hpp"
#include "internal/sys/xml_tokens.hpp"

namespace {

void walk(const xmlNode* node, int depth) {
  if (node == nullptr || depth > 64) return;
  (void)tesk::sys::Text(node);
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    (void)tesk::sys::Attr(node, reinterpret_cast<const char*>(a->name));
  }
  for (const xmlNode* child : tesk::sys::Children(node)) walk(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)tesk::sys::DeclaredEncoding(in);
  for (bool utf8 : {false, true}) {
    auto doc = tesk::sys::ParseXML(in, {.force_utf8 = utf8});
    if (!doc) continue;
    if ((*doc)->intSubset != nullptr || (*doc)->extSubset != nullptr) std::abort();
    walk(tesk::sys::Root(*doc), 0);
  }
  tesk::sys::XMLTokenizer tokens(in);
  tesk::sys::XMLToken tok;
  for (;;) {
    auto more = tokens.Next(tok);
    if (!more || !*more) break;
    if (tok.end > in.size() || tok.begin > tok.end) std::abort();
  }
  return 0;
}
