/*
 * Tests of the sobre builders, all run against signed e-Tickets of one sample emisor and a fixed
 * header. The tickets are signed once and shared by every test, so a sobre of all of them sits
 * exactly at the MaxCFE bound. Full outputs are compared byte for byte, then checked by external
 * tools: xmllint validates the sobre against DGI's schema, and xmlsec1 verifies each CFE cut back
 * out of it. Other tests pin the order of the checks and the exact refusal texts, the MaxBytes
 * boundary, adenda escaping and the Montevideo day in file names.
 */
#include "internal/envelope/envelope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::envelope {
namespace {

namespace st = sign::testing;
using ::testing::HasSubstr;

constexpr char kIssuer[] = "219999990016";
constexpr char kReceiver[] = "214844360018";  // a valid RUC standing for DGI's

// An e-Ticket of the sample emisor numbered `number`, signed with `creds`.
std::string signedTicket(int64_t number, const sign::Credentials& creds = st::Own()) {
  cfe::Document d = cfe::samples::Ticket();
  d.number = number;
  cfe::Issuer emisor = cfe::samples::Emisor();
  // Forces the CFE's emisor to the header's issuer RUC; with any other RUC, Build refuses the CFE
  // as "emisor RUC ... differs from the sobre's".
  emisor.ruc = kIssuer;
  auto built = cfe::Build(d, emisor, {.signed_at = cfe::samples::SignedAt()});
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
  auto signed_ = sign::SignCFE(built->xml, creds);
  EXPECT_TRUE(signed_.has_value()) << (signed_ ? "" : signed_.error().message());
  return *signed_;
}

// Signed e-Tickets 1 to 250, made once.
const std::vector<std::string>& tickets() {
  // A function-local static, so signing runs once per test process and every test sees the same
  // 250 documents.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (int i = 1; i <= MaxCFE; ++i) v.push_back(signedTicket(i));
    return v;
  }();
  return all;
}

Header header() {
  // The header every test starts from. Cases change one field of a copy, so each fault is tested
  // alone.
  return {.receiver_ruc = kReceiver,
          .issuer_ruc = kIssuer,
          .id = 42,
          .created = base::FromCivil(2024, 5, 2, 13, 15, 0, 500'000'000, 0),
          .certificate = st::Own().Certificate()};
}

// Maps success to "", so a single EXPECT_EQ covers both the accepted cases and the refused ones.
std::string errorOf(const base::Result<std::string>& r) { return r ? "" : r.error().message(); }

// The document without its declaration, as the sobre holds it.
std::string rootOf(const std::string& doc) {
  // Cuts from the first "<CFE" through the last "</CFE>" (6 characters, hence the +6). This drops
  // the declaration and keeps the rest byte for byte, as the sobre copies it.
  const size_t start = doc.find("<CFE");
  return doc.substr(start, doc.rfind("</CFE>") + 6 - start);
}

std::string schema(std::string_view name) {
  return std::string(TESK_SOURCE_DIR) + "/internal/xsd/schemas/cfe-v1.44.2/" + std::string(name);
}

TEST(Build, WrapsSignedCFEByteForByteInAValidSobre) {
  auto sobre = Build(header(), tickets());
  ASSERT_TRUE(sobre.has_value()) << sobre.error().message();

  // The caratula Build must write. Created 13:15:00.5 at offset 0 is written as 10:15:00-03:00,
  // without the half second. CantCFE counts all 250 tickets, and the certificate is its DER in
  // base64.
  const std::string caratula =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<EnvioCFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula version=\"1.0\">"
                  "<RutReceptor>214844360018</RutReceptor><RUCEmisor>219999990016</RUCEmisor>"
                  "<Idemisor>42</Idemisor><CantCFE>250</CantCFE><Fecha>2024-05-02T10:15:00-03:00</Fecha>"
                  "<X509Certificate>") +
      base::EncodeBase64(st::Own().Certificate().DER()) + "</X509Certificate></Caratula>\n";
  std::string want = caratula;
  // Each CFE stands on its own line, its bytes unchanged, and the closing tag follows a final
  // newline.
  for (const auto& doc : tickets()) want += rootOf(doc) + "\n";
  want += "</EnvioCFE>\n";
  ASSERT_EQ(*sobre, want);

  // --nonet keeps schema validation from fetching anything over the network; status 0 means the
  // sobre is valid.
  auto valid = st::Run("xmllint --nonet --noout --schema " + schema("EnvioCFE.xsd") + " " +
                       st::TempFile("sobre.xml", *sobre));
  EXPECT_EQ(valid.status, 0) << valid.output.substr(0, 2000);

  // Every CFE cut back out of the sobre verifies on its own.
  std::string files;
  // Searching for "<CFE " with the space matches only CFE start tags, which carry an xmlns
  // attribute, and never "</CFE>".
  size_t at = sobre->find("<CFE ");
  int cut = 0;
  while (at != std::string::npos) {
    const size_t end = sobre->find("</CFE>", at) + 6;
    files += " " + st::TempFile("cut.xml", sobre->substr(at, end - at));
    ++cut;
    at = sobre->find("<CFE ", end);
  }
  ASSERT_EQ(cut, MaxCFE);
  // One xmlsec1 run checks every cut file against the sobre's certificate.
  auto verified = st::Run("xmlsec1 --verify --pubkey-cert-pem " + st::CertPEM(st::Own().Certificate()) + files);
  EXPECT_EQ(verified.status, 0) << verified.output.substr(0, 2000);
  // Counting one "OK" per file shows that all 250 signatures verified, not merely that the command
  // exited with 0.
  size_t oks = 0;
  for (size_t p = verified.output.find("OK\n"); p != std::string::npos; p = verified.output.find("OK\n", p + 1)) ++oks;
  EXPECT_EQ(oks, static_cast<size_t>(MaxCFE));
}

TEST(Build, ChecksTheHeaderAndTheCountFirst) {
  const std::vector<std::string> one = {tickets()[0]};
  // One ticket past MaxCFE (the first repeated) reaches the count check with 251.
  std::vector<std::string> tooMany = tickets();
  tooMany.push_back(tickets()[0]);
  // An empty error means the edited header must build. The "highest ID" case shows that maxID
  // itself is accepted.
  struct {
    std::string name;
    std::vector<std::string> cfes;
    void (*edit)(Header&);
    std::string error;
  } cases[] = {
      {"no CFE", {}, [](Header&) {}, "a sobre holds 1 to 250 CFE, got 0"},
      {"251 CFE", tooMany, [](Header&) {}, "a sobre holds 1 to 250 CFE, got 251"},
      {"receiver", one, [](Header& h) { h.receiver_ruc = "21484436001"; },
       R"(receiver RUC "21484436001" is not a valid RUC: it must be 12 digits)"},
      {"issuer", one, [](Header& h) { h.issuer_ruc = "219999990018"; },
       R"(issuer RUC "219999990018" is not a valid RUC: its check digit should be 6)"},
      {"ID 0", one, [](Header& h) { h.id = 0; }, "sobre ID must be 1 to 9999999999, got 0"},
      {"ID too big", one, [](Header& h) { h.id = 10'000'000'000; },
       "sobre ID must be 1 to 9999999999, got 10000000000"},
      {"highest ID", one, [](Header& h) { h.id = 9'999'999'999; }, ""},
      {"no certificate", one, [](Header& h) { h.certificate = {}; },
       "sobre needs the certificate its CFE are signed with"},
      {"no creation time", one, [](Header& h) { h.created = {}; }, "sobre needs the time it was created"},
      // The CFE's own faults come after the header's.
      {"bad CFE and RUC", {"<x/>"}, [](Header& h) { h.issuer_ruc = ""; },
       R"(issuer RUC "" is not a valid RUC: it must be 12 digits)"},
  };
  // The "bad CFE and RUC" case shows a header fault being reported even when the CFE is also bad.
  for (auto& c : cases) {
    Header h = header();
    c.edit(h);
    EXPECT_EQ(errorOf(Build(h, c.cfes)), c.error) << c.name;
  }
}

TEST(Build, RefusesCFEThatAreNotSignedCFEOfTheSobre) {
  const std::string good = tickets()[0];
  const std::string root = rootOf(good);
  auto replace = [&](std::string_view from, std::string_view to) { return base::ReplaceAll(good, from, to); };
  // Signed with the same key but under a certificate with serial 77. The signature itself is
  // sound, yet it names another serial than the header's (4242), so Build refuses the CFE.
  const std::string other = signedTicket(
      1, st::MakeCreds(st::F().ownKey.get(), st::MakeCert(st::F().ownKey.get(), {{"CN", "Other"}}, "77")));
  // Each bad document comes second of two, so errors are prefixed "CFE 2 of 2: ". CFE are counted
  // from 1, and the total is given.
  struct {
    std::string name;
    std::string doc;
    std::string error;  // after "CFE 2 of 2: "
  } cases[] = {
      {"declaration, comment and spaces around the root", "<?xml version='1.0' encoding='utf-8'?>\n<!-- c -->\n" +
                                                              root + "\n<!-- after -->\n",
       ""},
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + root,
       "CFE must be encoded in UTF-8, like the sobre; it declares ISO-8859-1"},
      {"DOCTYPE", "<!DOCTYPE CFE>" + root, "CFE must not have a DOCTYPE or other directive"},
      {"DOCTYPE inside", replace("<eTck>", "<eTck><!DOCTYPE x>"), "CFE must not have a DOCTYPE or other directive"},
      {"broken tag", replace("<eTck>", "<eTck x>"), "not well-formed XML: line 3: attribute name without = in element"},
      {"stray end tag", "</a>" + root, "not well-formed XML: line 1: unexpected end tag </a>"},
      {"empty", "", "document ends before its root element closes"},
      {"cut short", good.substr(0, good.find("</eTck>")), "document ends before its root element closes"},
      {"cut in a tag", good.substr(0, good.find("</eTck>") + 3), "not well-formed XML: line 51: unexpected EOF"},
      {"mismatched tags", replace("</Nro>", "</Num>"),
       "not well-formed XML: line 8: Opening and ending tag mismatch: Nro line 8 and Num"},
      {"prefixed root",
       base::ReplaceAll(replace("<CFE xmlns=\"http://cfe.dgi.gub.uy\"", "<ns:CFE xmlns:ns=\"http://cfe.dgi.gub.uy\""),
                        "</CFE>", "</ns:CFE>"),
       R"(root must be <CFE xmlns="http://cfe.dgi.gub.uy">, got <ns:CFE>)"},
      {"other namespace", replace("xmlns=\"http://cfe.dgi.gub.uy\"", "xmlns=\"urn:x\""),
       R"(root must be <CFE xmlns="http://cfe.dgi.gub.uy">, got <CFE>)"},
      {"no emisor", replace("RUCEmisor>", "RUCEmisora>"), "has no Encabezado/Emisor/RUCEmisor"},
      {"other emisor", replace("<RUCEmisor>219999990016<", "<RUCEmisor>211111110015<"),
       "emisor RUC 211111110015 differs from the sobre's 219999990016"},
      {"unsigned", root.substr(0, root.find("<Signature")) + "</CFE>",
       "is not signed: it has no Signature with X509IssuerSerial"},
      {"other certificate", other, "not signed with the sobre's certificate: it names serial 77, the sobre's is 4242"},
  };
  for (const auto& c : cases) {
    auto r = Build(header(), std::vector<std::string>{good, c.doc});
    EXPECT_EQ(errorOf(r), c.error.empty() ? "" : "CFE 2 of 2: " + c.error) << c.name;
    // In the accepted case, the declaration, comments and white space around the root are dropped:
    // both CFE appear as the bare root.
    if (c.error.empty() && r) {
      EXPECT_THAT(*r, HasSubstr("\n" + root + "\n" + root + "\n</EnvioCFE>"));
    }
  }

  // A lowercase "latin1" is refused too. The error wraps errNotUTF8, so base::Is finds the
  // sentinel through the message prefix.
  auto latin = Build(header(), std::vector<std::string>{"<?xml version='1.0' encoding='latin1'?>" + root});
  ASSERT_FALSE(latin);
  EXPECT_TRUE(base::Is(latin.error(), errNotUTF8));
  // Alone in the sobre, the foreign CFE reports "CFE 1 of 1" and still wraps ErrOtherCertificate.
  auto foreign = Build(header(), std::vector<std::string>{other});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), ErrOtherCertificate));
  EXPECT_THAT(foreign.error().message(), HasSubstr("CFE 1 of 1: not signed with the sobre's certificate: it names serial 77"));
}

// The emisor's RUC and the certificate's serial are read as a parsed tree
// gives them: by local name where a prefix is declared, with references
// resolved, CDATA sections as written and comments skipped, from the text
// before the element's first child.
TEST(Build, ReadsTheRUCAndTheSerialAsTheTreeGivesThem) {
  const std::string good = tickets()[0];
  // Applies the edits in order to the good ticket.
  auto replace = [&](std::vector<std::pair<std::string_view, std::string_view>> edits) {
    std::string out = good;
    for (auto [from, to] : edits) out = base::ReplaceAll(out, from, to);
    return out;
  };
  constexpr std::string_view ruc = "<RUCEmisor>219999990016</RUCEmisor>";
  // These cases show what is read. Leading spaces are not trimmed, so " 219999990016" differs.
  // Text after the first child element is ignored, so the trailing "7" is harmless. When RUCEmisor
  // appears twice, the first one counts. A RUCEmisor nested one level deeper is not found.
  struct {
    std::string name;
    std::string doc;
    std::string error;  // after "CFE 1 of 1: "
  } cases[] = {
      {"declared prefix",
       replace({{"<Encabezado>", R"(<x:Encabezado xmlns:x="http://cfe.dgi.gub.uy">)"},
                {"</Encabezado>", "</x:Encabezado>"}}),
       ""},
      {"prefix of another namespace", replace({{ruc, R"(<y:RUCEmisor xmlns:y="urn:y">219999990016</y:RUCEmisor>)"}}),
       ""},
      {"undeclared prefix", replace({{"<Emisor>", "<x:Emisor>"}, {"</Emisor>", "</x:Emisor>"}}),
       "has no Encabezado/Emisor/RUCEmisor"},
      {"prefix declared on a sibling",
       replace({{"<IdDoc>", R"(<IdDoc xmlns:x="urn:x">)"}, {"<Emisor>", "<x:Emisor>"}, {"</Emisor>", "</x:Emisor>"}}),
       "has no Encabezado/Emisor/RUCEmisor"},
      {"references", replace({{ruc, "<RUCEmisor>&#50;1999999&#x30;016</RUCEmisor>"}}), ""},
      {"CDATA and comment", replace({{ruc, "<RUCEmisor>2199<!-- c --><![CDATA[9999]]>0016</RUCEmisor>"}}), ""},
      {"text after a child", replace({{ruc, "<RUCEmisor>219999990016<x/>7</RUCEmisor>"}}), ""},
      {"empty", replace({{ruc, "<RUCEmisor/>"}}), "emisor RUC  differs from the sobre's 219999990016"},
      {"spaces", replace({{ruc, "<RUCEmisor> 219999990016</RUCEmisor>"}}),
       "emisor RUC  219999990016 differs from the sobre's 219999990016"},
      {"first of two", replace({{ruc, "<RUCEmisor>211111110015</RUCEmisor>" + std::string(ruc)}}),
       "emisor RUC 211111110015 differs from the sobre's 219999990016"},
      {"too deep", replace({{ruc, "<x>" + std::string(ruc) + "</x>"}}), "has no Encabezado/Emisor/RUCEmisor"},
      {"serial with a prefix",
       replace({{"<X509SerialNumber>", R"(<ds:X509SerialNumber xmlns:ds="urn:x">)"},
                {"</X509SerialNumber>", "</ds:X509SerialNumber>"}}),
       ""},
      {"serial elsewhere", replace({{"<X509IssuerSerial>", "<X509IssuerSerial><X509IssuerSerial>"},
                                    {"</X509IssuerSerial>", "</X509IssuerSerial></X509IssuerSerial>"}}),
       "is not signed: it has no Signature with X509IssuerSerial"},
      {"repeated attribute", replace({{"<eTck>", R"(<eTck a="1" a="2">)"}}),
       "not well-formed XML: line 2: Attribute a redefined"},
      {"]]> in text", replace({{"<eTck>", "<eTck>]]>"}}),
       "not well-formed XML: line 2: Sequence ']]>' not allowed in content"},
  };
  // Each document is the sobre's only CFE, so refusals carry the prefix "CFE 1 of 1: ".
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(Build(header(), std::vector<std::string>{c.doc})), c.error.empty() ? "" : "CFE 1 of 1: " + c.error)
        << c.name;
  }
}

TEST(Build, AcceptsExactlyMaxBytes) {
  const std::string doc = tickets()[0];
  // The size of the unpadded sobre is the base the padding is measured from.
  auto plain = Build(header(), std::vector<std::string>{doc});
  ASSERT_TRUE(plain);
  // A comment inside the CFE pads the sobre; the sobre copies it as it is.
  auto padded = [&](size_t size) {
    const size_t at = doc.find("<eTck>");
    return doc.substr(0, at) + "<!--" + std::string(size - plain->size() - 7, 'x') + "-->" + doc.substr(at);
  };
  auto exact = Build(header(), std::vector<std::string>{padded(MaxBytes)});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), MaxBytes);
  // One byte over the limit is refused, with the actual size and the limit in the message.
  EXPECT_EQ(errorOf(Build(header(), std::vector<std::string>{padded(MaxBytes + 1)})),
            "sobre is 2000001 bytes, over the 2000000 DGI accepts; split the CFE into more sobres");
}

TEST(BuildForReceptor, WrapsEachCFEWithItsAdenda) {
  // The first CFE has an empty adenda. The second holds a newline, & and <> to exercise escaping.
  const std::vector<ForReceptor> cfes = {{tickets()[0], ""}, {tickets()[1], "Pedido 7\nGracias & <saludos>"}};
  auto sobre = BuildForReceptor(header(), cfes);
  ASSERT_TRUE(sobre.has_value()) << sobre.error().message();
  EXPECT_THAT(*sobre, HasSubstr("<EnvioCFE_entreEmpresas xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Caratula"));
  // An empty adenda writes no Adenda element. The newline becomes &#xA;, and &, < and > become
  // entities.
  EXPECT_THAT(*sobre, HasSubstr("</Caratula>\n<CFE_Adenda>" + rootOf(tickets()[0]) + "</CFE_Adenda>\n<CFE_Adenda>" +
                                rootOf(tickets()[1]) +
                                "<Adenda>Pedido 7&#xA;Gracias &amp; &lt;saludos&gt;</Adenda></CFE_Adenda>\n"
                                "</EnvioCFE_entreEmpresas>\n"));
  auto valid = st::Run("xmllint --nonet --noout --schema " + schema("EnvioCFE_entreEmpresas.xsd") + " " +
                       st::TempFile("sobre.xml", *sobre));
  EXPECT_EQ(valid.status, 0) << valid.output;

  // The same rule holds when AdendaElement is called directly.
  EXPECT_EQ(AdendaElement(""), "");
  // BuildForReceptor runs the same per-CFE checks as Build, with the same "CFE i of n" prefix.
  EXPECT_EQ(errorOf(BuildForReceptor(header(), std::vector<ForReceptor>{{"<x/>", "a"}})),
            R"(CFE 1 of 1: root must be <CFE xmlns="http://cfe.dgi.gub.uy">, got <x>)");
}

TEST(FileName, UsesTheDayInMontevideo) {
  Header h = header();
  // 01:30 at offset 0 on May 2 is 22:30 on May 1 at Montevideo's -03:00, hence 20240501 in the
  // file name.
  h.created = base::FromCivil(2024, 5, 2, 1, 30, 0, 0, 0);
  h.id = 1234567;
  EXPECT_EQ(FileName(h).value_or(""), "Sob_219999990016_20240501_1234567.xml");
}

TEST(NoCreationTime, FailsBuildAndFileNameWithTheNamedError) {
  Header h = header();
  // The zero instant fails all three functions, each with an error that base::Is identifies as
  // ErrNoCreationTime.
  h.created = {};
  const std::vector<std::string> one = {tickets()[0]};
  auto sobre = Build(h, one);
  ASSERT_FALSE(sobre.has_value());
  EXPECT_TRUE(base::Is(sobre.error(), ErrNoCreationTime));
  auto forReceptor = BuildForReceptor(h, std::vector<ForReceptor>{{one[0], ""}});
  ASSERT_FALSE(forReceptor.has_value());
  EXPECT_TRUE(base::Is(forReceptor.error(), ErrNoCreationTime));
  auto name = FileName(h);
  ASSERT_FALSE(name.has_value());
  EXPECT_TRUE(base::Is(name.error(), ErrNoCreationTime));
}

}  // namespace
}  // namespace tesk::envelope
