#include "internal/notify/mail.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/notify/testing.hpp"
#include "internal/testing/process.hpp"

namespace tesk::notify {
namespace {

// Reads a raw message back with GMime, an independent MIME reader.
class Parsed {
 public:
  explicit Parsed(const std::string& raw) {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    msg_ = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
  }
  ~Parsed() {
    if (msg_) g_object_unref(msg_);
  }
  GMimeMessage* msg() const { return msg_; }

  std::vector<std::string> headerNames() const {
    std::vector<std::string> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(msg_));
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
      out.emplace_back(g_mime_header_get_name(g_mime_header_list_get_header_at(list, i)));
    }
    return out;
  }

  GMimeMultipart* body() const { return GMIME_MULTIPART(g_mime_message_get_mime_part(msg_)); }

  static std::string content(GMimeObject* obj) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(obj));
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(wrapper, out);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    std::string s(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(out);
    return s;
  }

 private:
  GMimeMessage* msg_ = nullptr;
};

base::Time at(int64_t unix_seconds) { return base::Time(std::chrono::seconds(unix_seconds)); }

Mail sample() {
  Mail m;
  m.From = "Empresa <ventas@example.com>";
  m.To = {"cliente@example.com", "Otro Cliente <otro@example.com>"};
  m.Subject = "Facturación de Panadería";
  m.Text = "Hola,\nadjuntamos su factura.\n";
  m.Attachments = {{"Factura ñ.pdf", "Application/PDF", std::string("%PDF\x00\xff\r\n", 8)}};
  m.ConfigurationSet = "deliveries";
  m.Tags = {{"ruc", "210000000012"}};
  return m;
}

class MimeTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TZ", "America/Montevideo", 1), tzset(); }
  void TearDown() override { unsetenv("TZ"), tzset(); }
};

TEST_F(MimeTest, ReadsBackWithAnIndependentParser) {
  auto raw = mimeMessage(at(1765800000), sample());  // 2025-12-15 12:00:00 UTC
  ASSERT_TRUE(raw) << raw.error().message();
  Parsed p(*raw);
  ASSERT_NE(p.msg(), nullptr);
  // GMime files the top Content-Type under the body: read the order from the text.
  std::vector<std::string> names;
  const std::string head = raw->substr(0, raw->find("\r\n\r\n"));
  for (std::string_view line : base::Split(head, "\r\n")) {
    if (!line.starts_with(' ')) names.emplace_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Date", "MIME-Version", "Content-Type"}));
  EXPECT_EQ(p.headerNames(), (std::vector<std::string>{"From", "To", "Subject", "Date", "MIME-Version"}));
  EXPECT_STREQ(g_mime_message_get_subject(p.msg()), "Facturación de Panadería");
  EXPECT_NE(raw->find("\r\nDate: Mon, 15 Dec 2025 09:00:00 -0300\r\n"), std::string::npos);
  EXPECT_NE(raw->find("From: \"Empresa\" <ventas@example.com>\r\nTo: <cliente@example.com>, \"Otro Cliente\" "
                      "<otro@example.com>\r\n"),
            std::string::npos);
  EXPECT_EQ(raw->find("Message-ID"), std::string::npos);
  EXPECT_EQ(raw->find("deliveries"), std::string::npos);

  GMimeMultipart* body = p.body();
  ASSERT_EQ(g_mime_multipart_get_count(body), 2);
  EXPECT_EQ(Parsed::content(g_mime_multipart_get_part(body, 0)), "Hola,\r\nadjuntamos su factura.\r\n");
  GMimeObject* att = g_mime_multipart_get_part(body, 1);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(att)), "Factura ñ.pdf");
  EXPECT_EQ(Parsed::content(att), std::string("%PDF\x00\xff\r\n", 8));
  EXPECT_NE(raw->find("Content-Disposition: attachment; filename*=utf-8''Factura%20%C3%B1.pdf\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "Content-Type: application/pdf; name*=utf-8''Factura%20%C3%B1.pdf\r\n"),
            std::string::npos);

  // Every line ends in CR LF.
  for (size_t i = raw->find('\n'); i != std::string::npos; i = raw->find('\n', i + 1)) {
    ASSERT_GT(i, 0u);
    ASSERT_EQ((*raw)[i - 1], '\r') << "at " << i;
  }
}

TEST_F(MimeTest, FramingAndBoundary) {
  Mail m = sample();
  m.Attachments = {{"a.xml", "application/xml", ""}};
  auto raw = mimeMessage(at(0), m);
  ASSERT_TRUE(raw);
  const size_t b = raw->find("boundary=");
  ASSERT_NE(b, std::string::npos);
  const std::string boundary = raw->substr(b + 9, raw->find("\r\n", b) - b - 9);
  ASSERT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(raw->find("\r\n\r\n--" + boundary + "\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\n"),
            std::string::npos);
  // A 0-byte attachment is one empty line, then the close.
  EXPECT_TRUE(base::HasSuffix(*raw, "name=a.xml\r\n\r\n\r\n\r\n--" + boundary + "--\r\n")) << *raw;

  // Two messages of one mail differ in their boundary only.
  auto again = mimeMessage(at(0), m);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *raw);
  EXPECT_EQ(base::ReplaceAll(*again, again->substr(again->find("boundary=") + 9, 60), boundary), *raw);
}

TEST_F(MimeTest, Base64Lines) {
  Mail m = sample();
  m.Attachments = {{"x.bin", "application/octet-stream", std::string(114, 'x')}};
  auto raw = mimeMessage(at(0), m);
  ASSERT_TRUE(raw);
  const size_t start = raw->find("name=x.bin\r\n\r\n") + 14;
  const std::string part = raw->substr(start, raw->find("\r\n--", start) - start);
  ASSERT_EQ(part.size(), 152u + 4);  // two full lines, each with its CR LF
  EXPECT_EQ(part.substr(76, 2), "\r\n");
  EXPECT_EQ(part.find("\r\n\r\n"), std::string::npos);
}

// Headers are folded so that no line passes 76 characters where a fold is
// possible, and read back as they were written: the subject at any blank,
// addresses between their words (a quote inside an encoded word opens no
// quoted string), the boundary on a line of its own after the ";". A quoted
// name or an address longer than a line stands on a line of its own; a
// quoted name too long for any line is folded inside. A display name keeps
// its plain words plain, so that its encoded words do not meet.
TEST_F(MimeTest, LongHeadersAreFoldedAndReadBackWhole) {
  const std::string cooperativa = "Cooperativa \"La Unión\" de Ñandúes y Alrededores del Río";
  std::string plain;  // 1,000 characters in words of 7 and a blank
  while (plain.size() < 1000) plain += (plain.empty() ? "" : " ") + std::string("Lacteos");
  const std::string accented = base::ReplaceAll(plain, "Lac", "Lác");
  const std::string plain150 = plain.substr(0, 150);
  const std::string long_address = std::string(90, 'x') + "@example.com";
  struct Case {
    std::string name;
    std::string from_name;  // the sender's display name
    std::vector<std::string> to;
    std::string subject;
    size_t longest;  // the longest header line allowed
    bool python_reads_name;
  };
  const Case cases[] = {
      {"a quote inside an encoded word", cooperativa, {"compras@cliente.example"},
       "e-Factura A-1 de " + cooperativa, 76, true},
      // Encoded words that meet: Python's email keeps a blank between them.
      {"a long name with accents after a quote", "\"" + accented, {"a@example.com", "b@example.com"},
       "\"" + accented, 76, false},
      {"a plain name of 150 characters", plain150, {"\"" + plain150 + "\" <c@example.com>"},
       "e-Ticket A-1 de " + plain150 + " / e-Ticket A-1 from " + plain150, std::string("From: \"\"").size() + 150,
       true},
      {"a plain name of 1,000 characters", plain, {"c@example.com"}, plain, 76, true},
      {"many addresses and a long one", "Ventas",
       {"uno@example.com", "Dos Apellido <dos@example.com>", "tres@example.com", long_address, "cuatro@example.com"},
       "Factura", long_address.size() + 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mail m = sample();
    m.From = addressString({c.from_name, "ventas@example.com"});
    m.To = c.to;
    m.Subject = c.subject;
    auto raw = mimeMessage(at(0), m);
    ASSERT_TRUE(raw) << raw.error().message();
    const std::string head = raw->substr(0, raw->find("\r\n\r\n"));
    size_t longest = 0;
    for (std::string_view line : base::Split(head, "\r\n")) {
      longest = std::max(longest, line.size());
      EXPECT_FALSE(base::TrimSpace(line).empty()) << head;
    }
    EXPECT_LE(longest, c.longest) << head;
    EXPECT_NE(head.find("\r\nContent-Type: multipart/mixed;\r\n boundary="), std::string::npos) << head;
    if (c.python_reads_name) ExpectStrictReadersShow(*raw, c.from_name, c.subject);

    // GMime gives a name as it stands in the header: unfolded here.
    auto unfolded = [](const char* name) { return base::ReplaceAll(name ? name : "", "\r\n", ""); };
    Parsed p(*raw);
    ASSERT_NE(p.msg(), nullptr);
    EXPECT_EQ(g_mime_message_get_subject(p.msg()), c.subject);
    InternetAddressList* from = g_mime_message_get_from(p.msg());
    ASSERT_EQ(internet_address_list_length(from), 1);
    EXPECT_EQ(unfolded(internet_address_get_name(internet_address_list_get_address(from, 0))), c.from_name);
    InternetAddressList* to = g_mime_message_get_to(p.msg());
    ASSERT_EQ(internet_address_list_length(to), static_cast<int>(c.to.size()));
    for (size_t i = 0; i < c.to.size(); ++i) {
      auto want = parseAddress(c.to[i]);
      ASSERT_TRUE(want);
      InternetAddress* got = internet_address_list_get_address(to, static_cast<int>(i));
      EXPECT_EQ(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(got)), want->Addr);
      EXPECT_EQ(unfolded(internet_address_get_name(got)), want->Name);
    }
  }
}

// A display name whose accented words run longer than one encoded word
// holds breaks between words, the blank kept inside the word before the
// break: readers of RFC 2047 read the name as it is, and Python's email,
// which keeps the blank between two encoded words of a phrase, shows one
// blank more there, never a word cut in two.
TEST_F(MimeTest, ALongRunOfEncodedWordsBreaksBetweenWords) {
  const std::string name =
      "Importación Exportación Agrícola Ganadería Fábrica Panadería Cafetería Compañía Ñandú Río Anónima Última";
  Mail m = sample();
  m.From = addressString({name, "ventas@example.com"});
  auto raw = mimeMessage(at(0), m);
  ASSERT_TRUE(raw) << raw.error().message();
  const std::string head = raw->substr(0, raw->find("\r\n\r\n"));
  EXPECT_NE(head.find("?=\r\n =?utf-8?"), std::string::npos) << head;  // more than one word
  auto read = tesk::testing::RunCommand(
      {"python3", "-c",
       "import sys, email, email.policy\n"
       "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.strict)\n"
       "print(m['From'].addresses[0].display_name)\n"},
      *raw);
  ASSERT_EQ(read.status, 0) << read.err;
  std::string shown = read.out;
  ASSERT_TRUE(shown.ends_with("\n"));
  shown.pop_back();
  EXPECT_NE(shown, name) << "Python shows the blank between encoded words";
  EXPECT_EQ(base::ReplaceAll(shown, "  ", " "), name);
  Parsed p(*raw);
  ASSERT_NE(p.msg(), nullptr);
  InternetAddressList* from = g_mime_message_get_from(p.msg());
  ASSERT_EQ(internet_address_list_length(from), 1);
  EXPECT_EQ(internet_address_get_name(internet_address_list_get_address(from, 0)), name);
  auto again = parseAddress(m.From);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name, name);
}

TEST_F(MimeTest, HeaderInjectionStaysInTheSubject) {
  Mail m = sample();
  m.Subject = "Factura\r\nBcc: x@example.com";
  auto raw = mimeMessage(at(0), m);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("\r\nBcc:"), std::string::npos);
  Parsed p(*raw);
  EXPECT_EQ(g_mime_object_get_header(GMIME_OBJECT(p.msg()), "Bcc"), nullptr);
  EXPECT_STREQ(g_mime_message_get_subject(p.msg()), "Factura Bcc: x@example.com");
}

// Whatever a profile or a setting names a sender, strict readers read the
// name back: Q-encoded words only where a phrase allows their characters
// (a backslash, quotes, parentheses or commas among accented words go
// B-encoded), a name or subject that looks like an encoded word encoded,
// line breaks and tabs as blanks.
TEST_F(MimeTest, EveryNameReadsBack) {
  struct Case {
    std::string name, reads;
  };
  const Case cases[] = {
      {"Ñandú a\\b OK S.A.", "Ñandú a\\b OK S.A."},
      {"Ñandú \"La (Unión), a\\b\" Compañía", "Ñandú \"La (Unión), a\\b\" Compañía"},
      {"Año-Ñ *ok* a/b S.A.", "Año-Ñ *ok* a/b S.A."},
      {"=?utf-8?q?x?=", "=?utf-8?q?x?="},
      {"Año x=?utf-8?q?x?= S.A.", "Año x=?utf-8?q?x?= S.A."},
      {"Empresa\r\nBcc: x@example.com", "Empresa Bcc: x@example.com"},
      {"Ñandú\ta\nb", "Ñandú a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mail m = sample();
    m.From = addressString({c.name, "ventas@example.com"});
    m.Subject = c.name;
    auto raw = mimeMessage(at(0), m);
    ASSERT_TRUE(raw) << raw.error().message();
    ExpectStrictReadersShow(*raw, c.reads, c.reads);
    Parsed p(*raw);
    ASSERT_NE(p.msg(), nullptr);
    EXPECT_EQ(g_mime_message_get_subject(p.msg()), c.reads);
    InternetAddressList* from = g_mime_message_get_from(p.msg());
    ASSERT_EQ(internet_address_list_length(from), 1);
    EXPECT_EQ(internet_address_get_name(internet_address_list_get_address(from, 0)), c.reads);
    auto again = parseAddress(m.From);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Name, c.reads);
  }
}

TEST_F(MimeTest, Addresses) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"ventas@example.com", "<ventas@example.com>"},
           {"Empresa <ventas@example.com>", "\"Empresa\" <ventas@example.com>"},
           {"\"Empresa \\\"X\\\"\" <v@example.com>", "\"Empresa \\\"X\\\"\" <v@example.com>"},
           {"<v@example.com>", "<v@example.com>"},
           {"Panadería <v@example.com>", "=?utf-8?q?Panader=C3=ADa?= <v@example.com>"},
           {"\"Panadería S.A.\" <v@example.com>", "=?utf-8?b?UGFuYWRlcsOtYSBTLkEu?= <v@example.com>"},
           // Encoded words are read as the text they encode, so that they are
           // never quoted; adjacent ones join without their blank.
           {"=?utf-8?q?Panader=C3=ADa_=C3=91and=C3=BA?= <v@example.com>",
            "=?utf-8?q?Panader=C3=ADa_=C3=91and=C3=BA?= <v@example.com>"},
           {"=?utf-8?b?UGFuYWRlcsOtYSBTLkEu?= <v@example.com>", "=?utf-8?b?UGFuYWRlcsOtYSBTLkEu?= <v@example.com>"},
           {"=?UTF-8?Q?Pan?= =?utf-8?q?ader=C3=ADa?= <v@example.com>", "=?utf-8?q?Panader=C3=ADa?= <v@example.com>"},
           {"=?iso-8859-1?q?A=F1o?= <v@example.com>", "=?utf-8?q?A=C3=B1o?= <v@example.com>"},
           {"=?utf-8?q?Ventas?= <v@example.com>", "\"Ventas\" <v@example.com>"},
           // Not an encoded word, but one to a reader that decodes inside quotes.
           {"=?utf-8?q?mal=ZZ?= <v@example.com>", "=?utf-8?q?=3D=3Futf-8=3Fq=3Fmal=3DZZ=3F=3D?= <v@example.com>"},
       }) {
    auto a = parseAddress(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(addressString(*a), c.want) << c.in;
  }
  auto charset = parseAddress("=?koi8-r?q?x?= <v@example.com>");
  ASSERT_FALSE(charset);
  EXPECT_EQ(charset.error().message(), "mail: charset not supported: \"koi8-r\"");
  Mail m = sample();
  m.To = {"a@example.com", "not an address"};
  auto raw = mimeMessage(at(0), m);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "to \"not an address\": mail: no angle-addr");
  m = sample();
  m.From = "";
  EXPECT_EQ(mimeMessage(at(0), m).error().message(), "from \"\": mail: no address");
  m = sample();
  m.ReplyTo = "a@b@c";
  EXPECT_FALSE(mimeMessage(at(0), m));
  m.ReplyTo = "Ventas <r@example.com>";
  m.To.clear();
  raw = mimeMessage(at(0), m);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("\r\nTo: \r\nReply-To: \"Ventas\" <r@example.com>\r\nSubject: "), std::string::npos);
}

// The writer reads no address the address rule refuses, bare or in <>:
// what it reads is the bare address it sends, so an address a road takes
// is one it carries. A quoted part before the @ would go without its
// quotes, to another mailbox.
TEST(AddressRule, TheWriterReadsNoAddressTheRuleRefuses) {
  for (const cfe::samples::UnmailableLocalPart& c : cfe::samples::UnmailableLocalParts()) {
    SCOPED_TRACE(c.address);
    EXPECT_FALSE(parseAddress(c.address));
    EXPECT_FALSE(parseAddress("Juan <" + c.address + ">"));
  }
  EXPECT_EQ(parseAddress(R"("a b"@cliente.example)").error().message(),
            "mail: the part before the @ is quoted; only a bare one is carried");
  EXPECT_EQ(parseAddress(R"(Juan <"juan"@cliente.example>)").error().message(),
            "mail: the part before the @ is quoted; only a bare one is carried");
  // A quoted display name is no part of the address.
  auto named = parseAddress(R"("Juan, de Ventas" <juan@cliente.example>)");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->Addr, "juan@cliente.example");
}

// A stored list is mailed without the addresses the rule refuses, each
// left out with why.
TEST(AddressRule, MailableAddressesLeavesOutWhatMailCannotCarry) {
  std::vector<LeftOutAddress> left_out;
  const std::vector<std::string> stored = {"ana@cliente.example", "juan.@cliente.example", "x@ñandú.uy",
                                           "sin-arroba"};
  EXPECT_EQ(mailableAddresses(stored, &left_out), (std::vector<std::string>{"ana@cliente.example", "x@ñandú.uy"}));
  EXPECT_EQ(left_out,
            (std::vector<LeftOutAddress>{
                {"juan.@cliente.example", R"("juan.@cliente.example": the part before the @ is not ASCII letters, )"
                                          R"(digits and the signs !#$%&'*+-/=?^_`{|}~ between single dots: it ends )"
                                          R"(with a dot)"},
                {"sin-arroba", R"("sin-arroba" is not an email address)"}}));
}

TEST(MimeWriters, QEncoding) {
  EXPECT_EQ(qEncodeWord("Factura A-1"), "Factura A-1");
  EXPECT_EQ(qEncodeWord("a\tb"), "a\tb");
  EXPECT_EQ(qEncodeWord("Año _=?"), "=?utf-8?q?A=C3=B1o_=5F=3D=3F?=");
  EXPECT_EQ(qEncodeWord("=?utf-8?q?x?="), "=?utf-8?q?=3D=3Futf-8=3Fq=3Fx=3F=3D?=");
  // Words of at most 75 characters, never splitting a character.
  const std::string long_subject = base::ReplaceAll(std::string(40, 'x'), "x", "ñ");
  const std::string enc = qEncodeWord(long_subject);
  for (std::string_view w : base::Split(enc, " ")) {
    EXPECT_LE(w.size(), 75u);
    EXPECT_TRUE(base::HasPrefix(w, "=?utf-8?q?=C3=B1"));
  }
}

TEST(MimeWriters, HeaderText) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"Precio mal\r\nBcc: v@example.com", "Precio mal Bcc: v@example.com"},
           {"a\rb\n\tc", "a b  c"},
           {"a\x7f\u0085b\u2028c\x1b", "a  b c "},
           {"Año \xff ok", "Año \xff ok"},
       }) {
    EXPECT_EQ(headerText(c.in), c.want) << c.in;
  }
}

TEST(MimeWriters, QuotedPrintable) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd"},
           {"trailing \nend\t", "trailing=20\r\nend=09"},
           {"1+1=2 ñ", "1+1=3D2 =C3=B1"},
           {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
           {std::string(74, 'a') + "é", std::string(74, 'a') + "=\r\n=C3=A9"},
       }) {
    EXPECT_EQ(quotedPrintable(c.in), c.want) << c.in;
  }
}

TEST(MimeWriters, MediaTypeParameters) {
  EXPECT_EQ(formatMediaType("Application/XML", "name", "sobre.xml"), "application/xml; name=sobre.xml");
  EXPECT_EQ(formatMediaType("application/pdf", "name", "mi factura.pdf"), "application/pdf; name=\"mi factura.pdf\"");
  EXPECT_EQ(formatMediaType("application/pdf", "name", "a\"b.pdf"), "application/pdf; name=\"a\\\"b.pdf\"");
  EXPECT_EQ(formatMediaType("application/pdf", "name", "ñ'%*.pdf"), "application/pdf; name*=utf-8''%C3%B1%27%25%2A.pdf");
  EXPECT_EQ(formatMediaType("text/plain; charset=x", "name", "a"), "application/octet-stream; name=a");
}

}  // namespace
}  // namespace tesk::notify
