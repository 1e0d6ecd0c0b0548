/*
 * Tests ReadMail and Addressee by building raw mails in memory with the helpers crlf, mixed and
 * leaf and checking the fields or error messages that come back. The ReadMail tests cover which
 * leaves become files, how subjects, senders, file names and transfer encodings are decoded, the
 * 100-part cap (counted both on containers and on the raw bytes), the size cap, and the failures.
 * The Addressee tests cover the four kinds, refused roots and DOCTYPEs, ISO-8859-1 documents, and
 * reading that stops at the carátula. Each table loop streams the case's name or input into its
 * assertions, so a failure shows which row broke.
 */
#include "internal/exchange/mail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/exchange/received.hpp"

namespace tesk::exchange {
namespace {

// Lines joined with CR LF, as mail travels.
std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  // Every line, the last one too, ends in CR LF. So crlf({"a", ""}) gives "a\r\n\r\n", and a
  // trailing "" closes a header with its blank line.
  for (std::string_view l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

// The sobre of the tests and its base64 in lines of 76 characters.
const std::string kSobre =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EnvioCFE_entreEmpresas xmlns=\"http://cfe.dgi.gub.uy\" "
    "version=\"1.0\"><Caratula><RutReceptor>210000000019</RutReceptor></Caratula></EnvioCFE_entreEmpresas>\n";
const char kSobreBase64[] =
    "PD94bWwgdmVyc2lvbj0iMS4wIiBlbmNvZGluZz0iVVRGLTgiPz4KPEVudmlvQ0ZFX2VudHJlRW1w\r\n"
    "cmVzYXMgeG1sbnM9Imh0dHA6Ly9jZmUuZGdpLmd1Yi51eSIgdmVyc2lvbj0iMS4wIj48Q2FyYXR1\r\n"
    "bGE+PFJ1dFJlY2VwdG9yPjIxMDAwMDAwMDAxOTwvUnV0UmVjZXB0b3I+PC9DYXJhdHVsYT48L0Vu\r\n"
    "dmlvQ0ZFX2VudHJlRW1wcmVzYXM+Cg==";

// A mail whose body is a multipart/mixed of `parts` (each a part's header
// lines, a blank line and its body).
std::string mixed(std::string_view headers, const std::vector<std::string>& parts) {
  // The caller's headers are copied as given and must already end in CR LF, because the MIME
  // headers are appended straight after them.
  std::string out(headers);
  // The boundary is quoted because "=" may not appear in an unquoted parameter value.
  out += crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"=_b1\"", ""});
  // Preamble text before the first delimiter, which the reader must ignore.
  out += "This is a multi-part message in MIME format.\r\n";
  // The CR LF after each part belongs to the next delimiter, so a part's body gets no newline of
  // its own; that is why a leaf body "<a>98</a>" comes back without CR LF.
  for (const std::string& p : parts) out += "--=_b1\r\n" + p + "\r\n";
  // The closing delimiter; a body that lacks it is the "unclosed multipart" case that Failures
  // expects to fail.
  out += "--=_b1--\r\n";
  return out;
}

// Headers made by crlf end in CR LF, so the added CR LF makes the blank line. With empty headers
// the part begins with a blank line and has no header at all, which is the "no content type" case.
std::string leaf(std::string_view headers, std::string_view body) {
  return std::string(headers) + "\r\n" + std::string(body);
}

TEST(ReadMail, ReadsAnExchangeMail) {
  // A container inside the mixed body: its text/plain and text/html leaves are not XML and give no
  // file.
  const std::string alternative = leaf(crlf({"Content-Type: multipart/alternative; boundary=alt"}),
                                       crlf({"--alt", "Content-Type: text/plain; charset=utf-8", "", "Adjunto el sobre.",
                                             "--alt", "Content-Type: text/html", "", "<p>Adjunto el sobre.</p>",
                                             "--alt--"}));
  // The From header has a display name, yet only the address is kept. The Subject is folded over
  // two lines, and the whitespace between its two encoded words is dropped when they are joined.
  const std::string raw = mixed(
      crlf({"From: \"Emisor S.A.\" <facturas@emisor.com.uy>", "To: recepcion@receptor.com.uy",
            "Message-Id: <20240502.1@emisor.com.uy>", "Subject: =?UTF-8?B?RW52w61vIGRlIENGRQ==?=",
            "  =?utf-8?q?_n=C2=BA_42?="}),
      {alternative,
       leaf(crlf({"Content-Type: application/octet-stream; name=\"Sob_219999990016_20240502_42.XML\"",
                  "Content-Transfer-Encoding: base64",
                  "Content-Disposition: attachment; filename=\"Sob_219999990016_20240502_42.XML\""}),
            kSobreBase64),
       leaf(crlf({"Content-Type: application/pdf; name=\"factura.pdf\"", "Content-Transfer-Encoding: base64"}),
            "JVBERi0xLjQK")});
  // Only the sobre is taken: the pdf and the alternative's leaves are skipped, and the ".XML" name
  // matches although its type is application/octet-stream.
  auto mail = ReadMail(raw);
  ASSERT_TRUE(mail) << mail.error().message();
  EXPECT_EQ(mail->from, "facturas@emisor.com.uy");
  EXPECT_EQ(mail->message_id, "<20240502.1@emisor.com.uy>");
  EXPECT_EQ(mail->subject, "Envío de CFE nº 42");
  ASSERT_EQ(mail->files.size(), 1u);
  EXPECT_EQ(mail->files[0].name, "Sob_219999990016_20240502_42.XML");
  // The base64 body is broken into CR LF lines, so equality with kSobre shows that decoding runs
  // across those breaks.
  EXPECT_EQ(mail->files[0].data, kSobre);
}

TEST(ReadMail, TakesXMLLeavesOnly) {
  // In this table "taken" false means no file is expected, and file_name and data are then
  // ignored. A pdf name with type text/xml is taken because either the name or the type is enough.
  // Quoted-printable turns "=3D" into "=", joins the soft break "=\r\n" and keeps a lone "= ",
  // while 7bit keeps "=3D" as written.
  struct {
    std::string name;
    std::string part;
    bool taken;
    std::string file_name, data;
  } cases[] = {
      {"xml name, octet-stream", leaf(crlf({"Content-Type: application/octet-stream; name=\"A.XML\""}), "<a/>"), true,
       "A.XML", "<a/>"},
      {"pdf name, text/xml", leaf(crlf({"Content-Type: text/xml", "Content-Disposition: attachment; filename=x.pdf"}), "<a/>"),
       true, "x.pdf", "<a/>"},
      {"application/xml, no name", leaf(crlf({"Content-Type: Application/XML; charset=utf-8"}), "<a/>"), true, "", "<a/>"},
      {"txt name, text/plain", leaf(crlf({"Content-Type: text/plain; name=\"notas.txt\""}), "hola"), false, "", ""},
      {"no content type", leaf("", "<a/>"), false, "", ""},
      {"signature", leaf(crlf({"Content-Type: application/pkcs7-signature; name=smime.p7s"}), "MIIB"), false, "", ""},
      {"UTF-8 encoded name",
       leaf(crlf({"Content-Type: application/octet-stream",
                  "Content-Disposition: attachment; filename=\"=?UTF-8?Q?Env=C3=ADo_42.xml?=\""}),
            "<a/>"),
       true, "Envío 42.xml", "<a/>"},
      {"RFC 2231 continued name",
       leaf(crlf({"Content-Type: application/octet-stream",
                  "Content-Disposition: attachment; filename*0*=utf-8''ACK_; filename*1*=%C3%B1; filename*2=\".xml\""}),
            "<a/>"),
       true, "ACK_ñ.xml", "<a/>"},
      {"quoted-printable",
       leaf(crlf({"Content-Type: text/xml", "Content-Transfer-Encoding: Quoted-Printable "}),
            "<a b=3D\"1\">ma=C3=B1ana, =\r\n=c3=b1 = y</a>=\r\n"),
       true, "", "<a b=\"1\">mañana, ñ = y</a>"},
      {"7bit", leaf(crlf({"Content-Type: text/xml", "Content-Transfer-Encoding: 7bit"}), "<a>=3D</a>\r\n"), true, "",
       "<a>=3D</a>\r\n"},
  };
  for (const auto& c : cases) {
    // Each case is wrapped in a mail of its own, so files can only come from that one part.
    auto mail = ReadMail(mixed(crlf({"From: a@b.uy"}), {c.part}));
    ASSERT_TRUE(mail) << c.name << ": " << mail.error().message();
    if (!c.taken) {
      EXPECT_TRUE(mail->files.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(mail->files.size(), 1u) << c.name;
    EXPECT_EQ(mail->files[0].name, c.file_name) << c.name;
    EXPECT_EQ(mail->files[0].data, c.data) << c.name;
  }

  // A mail that is itself the XML document.
  auto single = ReadMail(crlf({"Content-Type: text/xml", "", "<ACKSobre/>"}));
  // A mail that is not multipart is itself the only leaf. Its body keeps the final CR LF, because
  // no delimiter takes it, and the missing headers give empty strings.
  ASSERT_TRUE(single) << single.error().message();
  ASSERT_EQ(single->files.size(), 1u);
  EXPECT_EQ(single->files[0].data, "<ACKSobre/>\r\n");
  EXPECT_EQ(single->from, "");
  EXPECT_EQ(single->message_id, "");
  EXPECT_EQ(single->subject, "");
}

TEST(ReadMail, SubjectsAndSenders) {
  // A subject with any encoded word in an unaccepted charset becomes "" as a whole. A malformed
  // encoded word stays as written, and spaces and tabs between two encoded words are dropped.
  struct {
    std::string subject, want;
  } subjects[] = {
      {"Sobre 42", "Sobre 42"},
      {"=?ISO-8859-1?Q?Env=EDo?= de =?us-ascii?Q?CFE?=", "Envío de CFE"},
      {"=?windows-1252?Q?Env=EDo?= de CFE", ""},
      {"=?UTF-8?B?bad!?= word", "=?UTF-8?B?bad!?= word"},
      {"=?UTF-8?Q?a?= \t =?UTF-8?Q?b?=", "ab"},
  };
  for (const auto& s : subjects) {
    auto mail = ReadMail(crlf({"From: a@b.uy", "Subject: " + s.subject, "", "body"}));
    ASSERT_TRUE(mail) << s.subject << ": " << mail.error().message();
    EXPECT_EQ(mail->subject, s.want) << s.subject;
  }
  // Two addresses, a group or text that is no address each give "", so from is either one address
  // or nothing.
  struct {
    std::string from, want;
  } senders[] = {
      {"facturas@emisor.uy", "facturas@emisor.uy"},
      {"=?UTF-8?Q?Jos=C3=A9?= <jose@emisor.uy>", "jose@emisor.uy"},
      {"a@emisor.uy, b@emisor.uy", ""},
      {"not an address", ""},
      {"Grupo: a@emisor.uy;", ""},
  };
  for (const auto& s : senders) {
    auto mail = ReadMail(crlf({"From: " + s.from, "", "body"}));
    ASSERT_TRUE(mail) << s.from << ": " << mail.error().message();
    EXPECT_EQ(mail->from, s.want) << s.from;
  }
}

TEST(ReadMail, CountsParts) {
  // multipart/mixed, in it a multipart/alternative of two and two attachments: 6 parts.
  auto withParts = [](int leaves) {
    std::vector<std::string> parts;
    for (int i = 0; i < leaves; i++) parts.push_back(leaf(crlf({"Content-Type: text/xml"}), "<a>" + std::to_string(i) + "</a>"));
    return mixed(crlf({"From: a@b.uy"}), parts);
  };
  // 99 leaves plus the mixed message itself make 100 parts, the most allowed; withParts(100) makes
  // 101.
  auto hundred = ReadMail(withParts(99));
  ASSERT_TRUE(hundred) << hundred.error().message();
  EXPECT_EQ(hundred->files.size(), 99u);
  // Files keep the order of the parts: index 98 holds the last leaf.
  EXPECT_EQ(hundred->files[98].data, "<a>98</a>");
  auto over = ReadMail(withParts(100));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the mail has more than 100 parts");

  // Containers count too: 1 + 49 containers of one leaf each + 1 leaf = 100.
  std::string nested;
  // Each pass adds one container holding one leaf, so 49 passes give 98 parts. With the message
  // and the final <b/> leaf that is exactly 100 parts, and 49 + 1 = 50 files.
  for (int i = 0; i < 49; i++) nested += "--=_b1\r\nContent-Type: multipart/mixed; boundary=n" + std::to_string(i) +
                                         "\r\n\r\n--n" + std::to_string(i) + "\r\nContent-Type: text/xml\r\n\r\n<a/>\r\n--n" +
                                         std::to_string(i) + "--\r\n";
  const std::string head = crlf({"Content-Type: multipart/mixed; boundary=\"=_b1\"", ""});
  auto ok = ReadMail(head + nested + "--=_b1\r\nContent-Type: text/xml\r\n\r\n<b/>\r\n--=_b1--\r\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->files.size(), 50u);
  // Here the last leaf is replaced by a container holding one leaf, which brings the count to 1 +
  // 98 + 2 = 101.
  auto over2 = ReadMail(head + nested + "--=_b1\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n\r\nx\r\n--z--\r\n--=_b1--\r\n");
  ASSERT_FALSE(over2);
  EXPECT_EQ(over2.error().message(), "the mail has more than 100 parts");

  // Countless tiny parts are refused on the raw bytes, before GMime builds any.
  std::string tiny = head;
  // Each empty part is only a 10-byte delimiter and a blank line, so 200000 of them come to about
  // 2 MB, well under maxMailSize; the refusal can only come from counting the parts.
  for (int i = 0; i < 200000; i++) tiny += "--=_b1\r\n\r\n";
  auto many = ReadMail(tiny + "--=_b1--\r\n");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "the mail has more than 100 parts");
}

TEST(ReadMail, RefusesAMailOverTheCap) {
  // The body is padded with 'x' so that the whole mail is exactly `size` bytes, which makes
  // maxMailSize + 1 the smallest size that is refused.
  auto mail = [](size_t size) {
    std::string m = crlf({"From: a@b.uy", "Content-Type: text/xml; name=\"s.xml\"", "", ""});
    return m + std::string(size - m.size(), 'x');
  };
  for (size_t size : {maxMailSize + 1, size_t{30} << 20}) {
    auto big = ReadMail(mail(size));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "the mail is larger than 26214400 bytes");
  }
}

// The wanted messages are prefixes compared with starts_with, so cases whose detail varies list
// only the fixed start. In "broken base64" the '*' is byte 5 once the CR LF is left out of the
// count ("PGE+P*=="), not byte 7 as it stands in the raw text.
TEST(ReadMail, Failures) {
  const std::string from = crlf({"From: a@b.uy"});
  struct {
    std::string name, raw, want;
  } cases[] = {
      {"empty", "", "not a mail: "},
      {"no header", " continued: line\r\n\r\nbody", "not a mail: "},
      {"broken base64",
       mixed(from, {leaf(crlf({"Content-Type: text/xml; name=\"s.xml\"", "Content-Transfer-Encoding: base64"}), "PGE+\r\nP*==")}),
       "read \"s.xml\": illegal base64 data at input byte 5"},
      {"base64 without padding",
       mixed(from, {leaf(crlf({"Content-Type: text/xml; name=\"s.xml\"", "Content-Transfer-Encoding: base64"}), "PGE")}),
       "read \"s.xml\": illegal base64 data at input byte "},
      {"broken quoted-printable",
       mixed(from, {leaf(crlf({"Content-Type: text/xml", "Content-Transfer-Encoding: quoted-printable"}), "<a>\x01</a>")}),
       "read \"\": quotedprintable: invalid unescaped byte 0x01 in body"},
      {"unclosed multipart",
       from + crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/xml", "", "<a/>"}),
       "read the mail's parts: "},
      {"multipart without boundary", from + crlf({"Content-Type: multipart/mixed", "", "--b", "", "x", "--b--"}),
       "read the mail's parts: "},
  };
  for (const auto& c : cases) {
    auto mail = ReadMail(c.raw);
    ASSERT_FALSE(mail) << c.name;
    EXPECT_TRUE(mail.error().message().starts_with(c.want)) << c.name << ": " << mail.error().message();
  }
  // Broken parts that are not XML are never decoded, so they pass.
  auto skipped = ReadMail(mixed(from, {leaf(crlf({"Content-Type: image/png", "Content-Transfer-Encoding: base64"}), "***")}));
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_TRUE(skipped->files.empty());
}

TEST(Addressee, NamesTheKindAndTheRUC) {
  // The sobre takes RutReceptor although RUCEmisor comes first, and ACKSobre takes RUCEmisor
  // although RUCReceptor comes first. Prefixed names such as d:Caratula match like unprefixed
  // ones, and the whitespace around a RUC is trimmed.
  struct {
    std::string doc, kind, ruc;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><EnvioCFE_entreEmpresas xmlns=\"http://cfe.dgi.gub.uy\"><Caratula>"
       "<RUCEmisor>219999990016</RUCEmisor><RutReceptor>210000000019</RutReceptor></Caratula></EnvioCFE_entreEmpresas>",
       "sobre", "210000000019"},
      {"<ACKSobre><Caratula><RUCReceptor>1</RUCReceptor><RUCEmisor>219999990016</RUCEmisor></Caratula></ACKSobre>",
       "envelope_ack", "219999990016"},
      {"<d:ACKCFE xmlns:d=\"http://cfe.dgi.gub.uy\"><d:Caratula><d:RUCEmisor>\n  219999990016 \t</d:RUCEmisor>"
       "</d:Caratula></d:ACKCFE>",
       "cfe_ack", "219999990016"},
      {"<CFEs_Anulados_x_RechazoDGI><Caratula><RUCReceptor>210000000019</RUCReceptor></Caratula>"
       "</CFEs_Anulados_x_RechazoDGI>",
       "annulment", "210000000019"},
  };
  for (const auto& c : cases) {
    auto got = Addressee(c.doc);
    ASSERT_TRUE(got) << c.doc << ": " << got.error().message();
    EXPECT_EQ(*got, (Addressed{c.kind, c.ruc}));
  }
  struct {
    // A RUC of only blanks counts as absent, and a RutReceptor outside the Caratula is not found.
    // The DOCTYPE is refused by name, before any entity in it is read.
    std::string doc, want;
  } bad[] = {
      {"<EnvioCFE xmlns=\"http://cfe.dgi.gub.uy\"><Caratula><RutReceptor>214844360018</RutReceptor></Caratula></EnvioCFE>",
       "<EnvioCFE> is not a document of the exchange between emisores"},
      {"<ACKCFE><Caratula><RUCEmisor>  </RUCEmisor><RUCReceptor>1</RUCReceptor></Caratula></ACKCFE>",
       "the cfe_ack does not say whom it is for"},
      {"<EnvioCFE_entreEmpresas><RutReceptor>1</RutReceptor></EnvioCFE_entreEmpresas>",
       "the sobre does not say whom it is for"},
      {"<ACKSobre><Caratula>", "not XML: "},
      {"", "not XML: "},
      {"<?xml version=\"1.0\" encoding=\"x-no-such-encoding\"?><ACKSobre/>", "not XML: "},
      {"<!DOCTYPE ACKSobre [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><ACKSobre><Caratula><RUCEmisor>&x;"
       "</RUCEmisor></Caratula></ACKSobre>",
       "not XML: the document declares a DOCTYPE"},
      {"<ACKSobre/><ACKSobre/>", "not XML: line 1: a second root element"},
      {"text<ACKSobre/>", "not XML: line 1: text outside the root element"},
  };
  for (const auto& b : bad) {
    auto got = Addressee(b.doc);
    ASSERT_FALSE(got) << b.doc;
    EXPECT_TRUE(got.error().message().starts_with(b.want)) << b.doc << ": " << got.error().message();
  }
}

// DGI's sample sobres declare ISO-8859-1: such a sobre is addressed all the
// same, so that its receptor's ledger answers it with S01.
TEST(Addressee, ReadsASobreInAnotherEncoding) {
  // The bytes F1 and ED are valid ISO-8859-1 but not valid UTF-8. The literal is split after \xED
  // so that the following 'a' is not read as one more hex digit of the escape.
  const std::string sobre =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<EnvioCFE_entreEmpresas xmlns=\"http://cfe.dgi.gub.uy\">"
      "<Caratula version=\"1.0\"><RutReceptor>210000000019</RutReceptor><RUCEmisor>219999990016</RUCEmisor>"
      "<Idemisor>1</Idemisor><CantCFE>0</CantCFE><Fecha>2026-12-14T10:00:00-03:00</Fecha>"
      "<X509Certificate>AAAA</X509Certificate></Caratula><!-- Compa\xF1\xED" "a Ejemplo --></EnvioCFE_entreEmpresas>";
  auto got = Addressee(sobre);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Addressed{"sobre", "210000000019"}));

  const std::string latin1Name =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><ACKCFE><Caratula><RUCEmisor>219999990016</RUCEmisor>"
      "<RznSoc>Compa\xF1\xED" "a</RznSoc></Caratula></ACKCFE>";
  got = Addressee(latin1Name);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Addressed{"cfe_ack", "219999990016"}));

  // OpenEnvelope rejects the very sobre that Addressee accepts: addressing only routes the sobre,
  // and the ledger it reaches gives the S01 answer.
  auto [env, rejected] = OpenEnvelope(sobre);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].code, "S01");
  EXPECT_THAT(rejected[0].detail, ::testing::HasSubstr("the sobre declares ISO-8859-1; DGI documents are UTF-8"));
}

// Only the carátula is read: what follows it may be too large or broken
// for any reader, and the sobre still reaches the ledger that answers it.
TEST(Addressee, ReadsNoFurtherThanTheCaratula) {
  // The RutReceptor text is split across plain text, a CDATA section and a character reference;
  // the expected RUC shows they are joined before trimming.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EnvioCFE_entreEmpresas xmlns=\"http://cfe.dgi.gub.uy\">"
      "<Caratula version=\"1.0\"><RutReceptor>2100<![CDATA[0000]]>0&#x30;19</RutReceptor>"
      "<RUCEmisor>219999990016</RUCEmisor></Caratula>";
  // Both tails, 12 MiB of content or broken markup with an undeclared entity, give the same
  // answer, because reading stops at the end of the Caratula.
  for (const std::string& rest : {"<CFE>" + std::string(12u << 20, 'x') + "</CFE></EnvioCFE_entreEmpresas>",
                                  std::string("<CFE><<<&nbsp;")}) {
    auto got = Addressee(head + rest);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (Addressed{"sobre", "210000000019"}));
  }
}

}  // namespace
}  // namespace tesk::exchange
