#include "internal/exchange/mail.hpp"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
#include <type_traits>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/exchange/gmime_library.hpp"
#include "internal/sys/xml.hpp"
#include "internal/sys/xml_tokens.hpp"

namespace tesk::exchange {
namespace {

struct gobjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using gptr = std::unique_ptr<T, gobjectUnref>;

struct optionsFree {
  void operator()(GMimeParserOptions* o) const { g_mime_parser_options_free(o); }
};

base::Status initGMime() {
  if (auto st = LoadGMime(); !st) return st;
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  return base::Ok();
}

// What the parser noticed on its way: a broken multipart body, or a header
// line it could not read.
struct parserNotes {
  bool truncated = false;
  std::string broken;      // the first fault of a multipart body
  std::string bad_header;  // the first header line that was no header
};

void onWarning(gint64, GMimeParserWarning code, const gchar* item, gpointer user) {
  auto* notes = static_cast<parserNotes*>(user);
  auto breaks = [notes](std::string_view what) {
    if (notes->broken.empty()) notes->broken = what;
  };
  switch (code) {
    case GMIME_WARN_TRUNCATED_MESSAGE:
      notes->truncated = true;
      break;
    case GMIME_WARN_MALFORMED_MULTIPART:
      breaks("a multipart holds no parts");
      break;
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
      breaks("a multipart has no boundary");
      break;
    case GMIME_CRIT_NESTING_OVERFLOW:
      breaks("the parts are nested too deep");
      break;
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT:
      breaks("a part has neither header nor content");
      break;
    case GMIME_CRIT_INVALID_HEADER_NAME:
      if (notes->bad_header.empty()) notes->bad_header = item != nullptr ? item : "";
      break;
    default:
      break;
  }
}

bool qpWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && qpWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && qpWhite(s.back())) s.remove_suffix(1);
  return s;
}

// A header's value as written, its folded lines joined by one blank.
std::string unfold(std::string_view raw) {
  std::string out;
  bool first = true;
  for (std::string_view line : base::Split(raw, "\n")) {
    line = trimASCII(line);
    if (first) {
      out = line;
      first = false;
    } else if (!line.empty()) {
      out += ' ';
      out += line;
    }
  }
  return out;
}

// The first header `name` of `obj`, unfolded; nullopt when absent.
std::optional<std::string> header(GMimeObject* obj, const char* name) {
  GMimeHeader* h = g_mime_header_list_get_header(g_mime_object_get_header_list(obj), name);
  if (h == nullptr) return std::nullopt;
  const char* raw = g_mime_header_get_raw_value(h);
  if (raw == nullptr) raw = g_mime_header_get_value(h);
  return unfold(raw != nullptr ? raw : "");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;  // badly encoded, but common
  return -1;
}

// "0x0d" for a carriage return.
std::string hexByte(char b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(b);
  return std::string("0x") + kDigits[c >> 4] + kDigits[c & 15];
}

// The "Q" encoding of an encoded word; nullopt when it is not one.
std::optional<std::string> decodeQ(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Converts the bytes of an encoded word in `charset` to UTF-8; only the
// charsets every mail reader must know are read.
base::Status convert(std::string& out, std::string_view charset, std::string_view content) {
  if (base::EqualFold(charset, "utf-8")) {
    out += content;
  } else if (base::EqualFold(charset, "iso-8859-1")) {
    for (unsigned char c : content) base::AppendRune(out, c);
  } else if (base::EqualFold(charset, "us-ascii")) {
    for (unsigned char c : content) {
      if (c >= 0x80) {
        base::AppendRune(out, base::kReplacementChar);
      } else {
        out += static_cast<char>(c);
      }
    }
  } else {
    return base::Fail(base::Errorf("unhandled charset %q", charset));
  }
  return base::Ok();
}

bool allWhite(std::string_view s) {
  for (char c : s) {
    if (!qpWhite(c)) return false;
  }
  return true;
}

// `text` with its RFC 2047 encoded words decoded; the blanks between two
// encoded words go. A malformed word stays as written; a word in a charset
// other than UTF-8, ISO-8859-1 or US-ASCII fails.
base::Result<std::string> decodeWords(std::string_view text) {
  size_t i = text.find("=?");
  if (i == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, i));
  text.remove_prefix(i);
  bool between_words = false;
  for (;;) {
    const size_t start = text.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    const size_t q = text.find('?', cur);
    if (q == std::string_view::npos) break;
    const std::string_view charset = text.substr(cur, q - cur);
    cur = q + 1;
    if (text.size() < cur + 4) break;  // "Q??="
    const char encoding = text[cur++];
    if (text[cur] != '?') break;
    cur++;
    const size_t end_mark = text.find("?=", cur);
    if (end_mark == std::string_view::npos) break;
    const std::string_view payload = text.substr(cur, end_mark - cur);
    const size_t end = end_mark + 2;

    std::optional<std::string> content;
    if (encoding == 'B' || encoding == 'b') {
      if (auto b = base::DecodeBase64(payload)) content = std::move(*b);
    } else if (encoding == 'Q' || encoding == 'q') {
      content = decodeQ(payload);
    }
    if (!content) {
      between_words = false;
      out += text.substr(0, start + 2);
      text.remove_prefix(start + 2);
      continue;
    }
    const std::string_view before = text.substr(0, start);
    if (start > 0 && (!between_words || !allWhite(before))) out += before;
    if (auto st = convert(out, charset, *content); !st) return base::Fail(st.error());
    text.remove_prefix(end);
    between_words = true;
  }
  out += text;
  return out;
}

// Quoted-printable (RFC 2045) as mail in the wild writes it: "=" followed
// by a line end, or ending the body, is a soft line break; lower-case hex
// digits and bytes from 0x80 up pass; an "=" not followed by two hex digits
// within a line is itself.
base::Result<std::string> decodeQuotedPrintable(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t nl = in.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    const std::string_view whole = in.substr(pos, last ? std::string_view::npos : nl - pos + 1);
    pos += whole.size();

    std::string_view line = whole;
    while (!line.empty() && qpWhite(line.back())) line.remove_suffix(1);
    std::string_view line_end;
    std::optional<std::string> pending;
    if (line.ends_with('=')) {
      const std::string_view stripped = whole.substr(line.size());
      line.remove_suffix(1);
      if (!stripped.starts_with("\n") && !stripped.starts_with("\r\n") &&
          !(stripped.empty() && !line.empty() && last)) {
        pending = base::Format("quotedprintable: invalid bytes after =: %q", stripped);
      }
    } else if (whole.ends_with("\r\n")) {
      line_end = "\r\n";
    } else if (whole.ends_with('\n')) {
      line_end = "\n";
    }

    for (size_t i = 0; i < line.size(); i++) {
      const char b = line[i];
      if (b == '=') {
        const int hi = i + 2 < line.size() ? hexValue(line[i + 1]) : -1;
        const int lo = i + 2 < line.size() ? hexValue(line[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
        if (i + 1 >= line.size()) return base::Fail(base::Error("unexpected EOF"));
        if (line[i + 1] == '\r' || line[i + 1] == '\n') {
          return base::Fail(base::Errorf("quotedprintable: invalid hex byte %s", hexByte(line[i + 1])));
        }
        out += '=';  // not an escape: the character itself
        continue;
      }
      const auto c = static_cast<unsigned char>(b);
      if (!(c == '\t' || c == '\r' || c == '\n' || c >= 0x80 || (c >= ' ' && c <= '~'))) {
        return base::Fail(base::Errorf("quotedprintable: invalid unescaped byte %s in body", hexByte(b)));
      }
      out += b;
    }
    out += line_end;
    if (pending) return base::Fail(base::Error(*pending));
  }
  return out;
}

// The bytes a GMime stream holds, from its start.
std::string readStream(GMimeStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  g_mime_stream_reset(stream);
  char buf[16384];
  for (;;) {
    const ssize_t n = g_mime_stream_read(stream, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The body of a leaf as it stands in the mail, before transfer decoding.
std::string rawBody(GMimeObject* leaf) {
  if (GMIME_IS_PART(leaf)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(leaf));
    return content != nullptr ? readStream(g_mime_data_wrapper_get_stream(content)) : "";
  }
  if (GMIME_IS_MESSAGE_PART(leaf)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(leaf));
    if (inner == nullptr) return "";
    gptr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get());
    return readStream(mem.get());
  }
  return "";
}

base::Result<std::string> decodeTransfer(std::string_view encoding, std::string_view body) {
  if (encoding == "base64") {
    std::string compact;
    compact.reserve(body.size());
    for (char c : body) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    }
    return base::DecodeBase64(compact);
  }
  if (encoding == "quoted-printable") return decodeQuotedPrintable(body);
  return std::string(body);
}

struct walk {
  int parts = 0;
  std::vector<File> files;
};

base::Status readPart(GMimeObject* obj, walk& w) {
  if (++w.parts > maxMailParts) return base::Fail(base::Errorf("the mail has more than %d parts", maxMailParts));
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(obj);
    const int n = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < n; i++) {
      if (auto st = readPart(g_mime_multipart_get_part(multipart, i), w); !st) return st;
    }
    return base::Ok();
  }

  std::string type = "text/plain";
  if (GMimeContentType* ct = g_mime_object_get_content_type(obj)) {
    char* mime = g_mime_content_type_get_mime_type(ct);
    if (mime != nullptr) type = base::ToLower(mime);
    g_free(mime);
  }
  const char* name = g_mime_object_get_content_disposition_parameter(obj, "filename");
  if (name == nullptr) name = g_mime_object_get_content_type_parameter(obj, "name");
  File file{name != nullptr ? name : "", ""};
  if (!base::HasSuffix(base::ToLower(file.name), ".xml") && type != "text/xml" && type != "application/xml") {
    return base::Ok();
  }
  const std::string encoding = base::ToLower(base::TrimSpace(header(obj, "Content-Transfer-Encoding").value_or("")));
  auto data = decodeTransfer(encoding, rawBody(obj));
  if (!data) return base::Fail(base::Errorf("read %q: %w", file.name, data.error()));
  file.data = std::move(*data);
  w.files.push_back(std::move(file));
  return base::Ok();
}

bool boundaryByte(char c) { return c != '"' && c != ';' && c != '\r' && c != '\n' && !qpWhite(c); }

// The parts a mail has at least, counted on its bytes before GMime builds
// them: the body, and one for each line that opens a part with a boundary
// some Content-Type of the mail declares ("--b", not the closing "--b--").
// Counting stops once past the cap.
int announcedParts(std::string_view raw) {
  std::set<std::string_view> boundaries;
  for (size_t at = raw.find("oundary="); at != std::string_view::npos; at = raw.find("oundary=", at + 8)) {
    if (at == 0 || (raw[at - 1] != 'b' && raw[at - 1] != 'B')) continue;
    size_t from = at + 8;
    const bool quoted = from < raw.size() && raw[from] == '"';
    if (quoted) from++;
    size_t to = from;
    while (to < raw.size() && (quoted ? raw[to] != '"' && raw[to] != '\n' : boundaryByte(raw[to]))) to++;
    if (to > from && to - from <= 200) boundaries.insert(raw.substr(from, to - from));
  }
  if (boundaries.empty()) return 1;
  int parts = 1;
  for (size_t line = 0; line < raw.size() && parts <= maxMailParts;) {
    size_t end = raw.find('\n', line);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view text = raw.substr(line, end - line);
    line = end + 1;
    if (!text.starts_with("--")) continue;
    text = trimASCII(text.substr(2));
    if (boundaries.contains(text)) parts++;
  }
  return parts;
}

}  // namespace

base::Result<Mail> ReadMail(std::string_view raw) {
  if (raw.size() > maxMailSize) return base::Fail(base::Errorf("the mail is larger than %d bytes", maxMailSize));
  if (announcedParts(raw) > maxMailParts) {
    return base::Fail(base::Errorf("the mail has more than %d parts", maxMailParts));
  }
  if (auto st = initGMime(); !st) return base::Fail(st.error());
  parserNotes notes;
  std::unique_ptr<GMimeParserOptions, optionsFree> options(g_mime_parser_options_new());
  g_mime_parser_options_set_warning_callback(options.get(), onWarning, &notes);
  gptr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  gptr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  gptr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
  if (!message) {
    if (!notes.bad_header.empty()) {
      return base::Fail(base::Errorf("not a mail: malformed header line %q", notes.bad_header));
    }
    return base::Fail(base::Error("not a mail: no message header"));
  }

  Mail mail;
  GMimeObject* headers = GMIME_OBJECT(message.get());
  mail.message_id = header(headers, "Message-Id").value_or("");
  if (auto subject = decodeWords(header(headers, "Subject").value_or(""))) mail.subject = std::move(*subject);
  if (auto from = header(headers, "From")) {
    InternetAddressList* list = internet_address_list_parse(options.get(), from->c_str());
    if (list != nullptr) {
      if (internet_address_list_length(list) == 1) {
        InternetAddress* addr = internet_address_list_get_address(list, 0);
        if (INTERNET_ADDRESS_IS_MAILBOX(addr)) {
          const char* spec = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(addr));
          const std::string_view a = spec != nullptr ? spec : "";
          const size_t at = a.rfind('@');
          if (at != std::string_view::npos && at > 0 && at + 1 < a.size()) mail.from = a;
        }
      }
      g_object_unref(list);
    }
  }

  walk w;
  GMimeObject* body = g_mime_message_get_mime_part(message.get());
  if (body == nullptr) {
    w.parts = 1;
  } else if (auto st = readPart(body, w); !st) {
    return base::Fail(st.error());
  }
  if (notes.broken.empty() && notes.truncated && body != nullptr && GMIME_IS_MULTIPART(body)) notes.broken = "a multipart is not closed";
  if (!notes.broken.empty()) return base::Fail(base::Errorf("read the mail's parts: %s", notes.broken));
  mail.files = std::move(w.files);
  return mail;
}

namespace {

struct iconvClose {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// `bytes` converted from `encoding` to UTF-8; an error for an encoding
// iconv does not know or bytes that are not in it.
base::Result<std::string> toUTF8(std::string_view bytes, const std::string& encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::Fail(base::Errorf("unsupported encoding %s", encoding));
  std::unique_ptr<std::remove_pointer_t<iconv_t>, iconvClose> closer(cd);
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t done = 0;
  while (in_left > 0) {
    char* to = out.data() + done;
    size_t room = out.size() - done;
    const size_t rc = iconv(cd, &in, &in_left, &to, &room);
    done = out.size() - room;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno != E2BIG) return base::Fail(base::Errorf("the bytes are not %s", encoding));
    out.resize(out.size() * 2);
  }
  out.resize(done);
  return out;
}

struct documentKind {
  std::string_view root, kind, element;
};
constexpr std::array<documentKind, 4> documentKinds = {{
    {"EnvioCFE_entreEmpresas", "sobre", "RutReceptor"},
    {"ACKSobre", "envelope_ack", "RUCEmisor"},
    {"ACKCFE", "cfe_ack", "RUCEmisor"},
    {"CFEs_Anulados_x_RechazoDGI", "annulment", "RUCReceptor"},
}};

}  // namespace

base::Result<Addressed> Addressee(std::string_view document) {
  // Whatever encoding the document declares is read: DGI's own sample
  // sobres declare ISO-8859-1, and such a sobre must still reach its
  // ledger, whose reader rejects it with DGI's reason.
  std::string converted;
  const std::string encoding = sys::DeclaredEncoding(document);
  if (!encoding.empty() && !base::EqualFold(encoding, "UTF-8")) {
    auto utf8 = toUTF8(document, encoding);
    if (!utf8) return base::Fail(base::Errorf("not XML: %w", utf8.error()));
    converted = std::move(*utf8);
    document = converted;
  }
  // Tokens up to the end of the carátula, no tree: a sobre too large for
  // its reader is still addressed, and its ledger answers it.
  sys::XMLTokenizer tokens(document);
  sys::XMLToken tok;
  const documentKind* kind = nullptr;
  int depth = 0;
  bool in_caratula = false;
  bool in_element = false;
  std::string ruc;
  for (;;) {
    auto more = tokens.Next(tok);
    if (!more) return base::Fail(base::Errorf("not XML: %w", more.error()));
    if (!*more) {
      if (kind == nullptr) return base::Fail(base::Error("not XML: no root element"));
      if (depth > 0) return base::Fail(base::Errorf("not XML: line %d: unexpected EOF", tokens.line()));
      break;
    }
    using Kind = sys::XMLToken::Kind;
    if (tok.kind == Kind::kDirective) return base::Fail(base::Errorf("not XML: %w", sys::ErrDOCTYPE));
    if (tok.kind == Kind::kStartElement) {
      const std::string_view local = sys::LocalPart(tok.name);
      if (depth == 0) {
        if (kind != nullptr) return base::Fail(base::Errorf("not XML: line %d: a second root element", tokens.line()));
        for (const documentKind& k : documentKinds) {
          if (local == k.root) kind = &k;
        }
        if (kind == nullptr) {
          return base::Fail(base::Errorf("<%s> is not a document of the exchange between emisores", local));
        }
      } else if (depth == 1 && local == "Caratula") {
        in_caratula = true;
      } else if (in_caratula && depth == 2 && local == kind->element) {
        in_element = true;
        ruc.clear();  // a repeated element reads as its last
      }
      if (!tok.empty) depth++;
      continue;
    }
    if (tok.kind == Kind::kEndElement) {
      depth--;
      if (in_element && depth == 2) in_element = false;
      if ((in_caratula && depth == 1) || depth == 0) break;
      continue;
    }
    if (tok.kind == Kind::kCharData) {
      const std::string_view raw = document.substr(tok.begin, tok.end - tok.begin);
      if (depth == 0 && !base::TrimSpace(raw).empty()) {
        return base::Fail(base::Errorf("not XML: line %d: text outside the root element", tokens.line()));
      }
      if (!in_element) continue;
      if (tok.cdata) {
        ruc += raw.substr(9, raw.size() - 12);
      } else if (auto text = sys::UnescapeXML(raw)) {
        ruc += *text;
      }
    }
  }
  std::string trimmed(base::TrimSpace(ruc));
  if (trimmed.empty()) return base::Fail(base::Errorf("the %s does not say whom it is for", kind->kind));
  return Addressed{std::string(kind->kind), std::move(trimmed)};
}

}  // namespace tesk::exchange
