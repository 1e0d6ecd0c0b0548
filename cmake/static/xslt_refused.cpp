// libxslt's functions that xmlsec's XSLT transform calls, for the programs
// that link xmlsec statically (Debian ships no static libxslt). tesk never
// signs with nor accepts an XSLT transform (package sign enables only its
// own transforms), so each answers as a failure: no stylesheet is ever
// parsed or applied. The security preferences xmlsec sets up at start are a
// placeholder it only hands back to these functions.
#include <cstddef>

namespace {
int placeholder;
}  // namespace

extern "C" {

void* xsltNewSecurityPrefs(void) { return &placeholder; }
void xsltFreeSecurityPrefs(void* prefs) { (void)prefs; }
void* xsltGetSecurityPrefs(void* prefs, int option) {
  (void)prefs;
  (void)option;
  return nullptr;
}
int xsltSetSecurityPrefs(void* prefs, int option, void* check) {
  (void)prefs;
  (void)option;
  (void)check;
  return 0;
}
int xsltSecurityForbid(void* prefs, void* context, const char* value) {
  (void)prefs;
  (void)context;
  (void)value;
  return 0;
}
int xsltSetCtxtSecurityPrefs(void* prefs, void* context) {
  (void)prefs;
  (void)context;
  return -1;
}
void* xsltParseStylesheetDoc(void* doc) {
  (void)doc;
  return nullptr;
}
void xsltFreeStylesheet(void* style) { (void)style; }
void* xsltNewTransformContext(void* style, void* doc) {
  (void)style;
  (void)doc;
  return nullptr;
}
void xsltFreeTransformContext(void* context) { (void)context; }
void* xsltApplyStylesheetUser(void* style, void* doc, const char** params, const char* output, void* profile,
                              void* context) {
  (void)style;
  (void)doc;
  (void)params;
  (void)output;
  (void)profile;
  (void)context;
  return nullptr;
}
int xsltSaveResultTo(void* buf, void* result, void* style) {
  (void)buf;
  (void)result;
  (void)style;
  return -1;
}

}  // extern "C"
