// print and profile logo through the built tesk-server, on ledger files
// made in this process (a real e-Factura and e-Ticket issued and signed with
// the test certificate); the PDFs are checked with qpdf, pdftotext,
// pdfimages and zbarimg, which share no code with the printer.
#include "internal/cli/print_commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/cli/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/printout/testing.hpp"
#include "internal/sign/testing.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

namespace json = base::json;
using printout::testing::decodeQR;
using printout::testing::expectQpdfAccepts;
using printout::testing::pdfText;
using tesk::testing::FakeRequest;
using tesk::testing::FakeResponse;
using tesk::testing::FakeServer;
using tesk::testing::TempDir;

// The hint every `logo_invalid` refusal carries. The local size, kind and fit cases compare it
// exactly, so any change to the tool's wording must be made here too.
constexpr std::string_view kLogoHint =
    "use a PNG or JPEG of at most 512 KB and 2000 pixels a side; if the appearance no longer fits, shorten it with "
    "`tesk-server profile set`";

// 2026-03-01 14:05 UTC, the signing time of the CFE issued here.
const base::Time kSigned = cfe::samples::SignedAt();

// The outcome of one run of a tool: its exit status, streams and result record, plus shortcuts to
// the error's hint and to single keys of the record's data.
struct Ran : testing::ToolRan {
  std::string hint() const { return errorText("hint"); }
  // data.<key>: a string's text, anything else as compact JSON; "" when absent.
  std::string text(std::string_view key) const {
    // data() gives a key's raw JSON text. Parsing it lets a string come back without its quotes,
    // e.g. "\"e-Factura\"" becomes e-Factura, while a number such as 111 or a flag such as true
    // stays as written.
    const std::string v = data(key);
    auto parsed = json::Parse(v);
    return parsed && parsed->is_string() ? parsed->text() : v;
  }
  // True exactly when data() finds any text for the key. The tests use it for keys a record leaves
  // out, such as `out` in a dry run or `pages` when no PDF was made.
  bool has(std::string_view key) const { return !data(key).empty(); }
};

// tesk-server with `args` and `in` on its standard input.
Ran Server(std::vector<std::string> args, std::string_view in = {}) {
  // The built server tool goes first, so callers pass only the tool's own arguments.
  args.insert(args.begin(), std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server");
  return {tesk::testing::RunCommand(args, in)};
}

// The sample emisor with a regime entry and, when given, a verification
// page; its CAEs left to the ledger.
cfe::Issuer Profile(std::string verification_url = "") {
  // The CAEs are cleared so the ledger holds only those MakeLedger adds. The regime entry is set
  // so an e-Factura's footer is complete. With no URL given, verification_url stays empty, which
  // makes an e-Ticket unprintable, as ATicketNeedsTheVerificationPage relies on.
  cfe::Issuer p = cfe::samples::Emisor();
  p.caes.clear();
  p.regime_entry = "2026-01-01";
  p.verification_url = std::move(verification_url);
  return p;
}

// A new ledger at `path` for `environment`; with `profile`, the profile
// set and, unless `bare`, CAEs of series A for the e-Ticket and the
// e-Factura, and e-Factura A-1 (key "pedido-1") and e-Ticket A-1 (key
// "ticket-1") issued.
void MakeLedger(const std::string& path, std::string_view environment, const std::optional<cfe::Issuer>& profile,
                bool bare = false) {
  const base::Context ctx = base::Context::Background();
  // The ledger is created with its environment and the fixed signing time, so every record it
  // makes carries the same time on each run.
  auto made = ledger::Create(path, environment, kSigned);
  ASSERT_TRUE(made) << made.error().message();
  // Without a profile the ledger has neither CAEs nor CFEs; the logo tests use such a ledger
  // through bare_.
  if (!profile) return;
  ASSERT_TRUE(made->SetProfile(ctx, *profile, kSigned));
  // A bare ledger has a profile but no CAE and no CFE, which is how the preview test reaches
  // `no_cae`.
  if (bare) return;
  for (cfe::Type t : {cfe::ETicket, cfe::EFactura}) {
    cfe::CAE cae = cfe::samples::CAEFor(t);
    // Each type's CAE gets its own id, built from a fixed prefix and the type's code, so the two
    // CAEs added here never share one.
    cae.id = base::Format("90260000%d", t.code());
    auto added = made->AddCAE(ctx, cae, kSigned);
    ASSERT_TRUE(added) << added.error().message();
  }
  cfe::Document ticket = cfe::samples::Ticket();
  // Series and number are cleared because the ledger assigns them. A sale that carries them is
  // refused with "series and number come from the ledger", as the preview cases show.
  ticket.series.clear();
  ticket.number = 0;
  // The e-Factura is the ticket with a RUT receiver and the adenda "Pedido 1001". The print tests
  // look for that adenda in the PDF's text, on both roads.
  cfe::Document factura = ticket;
  factura.type = cfe::EFactura;
  factura.receiver = cfe::samples::RUT();
  factura.adenda = "Pedido 1001";
  // Each sale is issued under its key and signed with the test credentials. Because each type has
  // its own CAE, both come out as A-1 of their type.
  for (auto [key, sale] : {std::pair{"pedido-1", factura}, {"ticket-1", ticket}}) {
    auto issued = made->Issue(
        ctx, {.Sale = sale, .Key = key, .Credentials = sign::testing::Own(), .SignedAt = kSigned});
    ASSERT_TRUE(issued) << issued.error().message();
  }
}

// Whether the PDF embeds an image of `width` × `height` pixels, as
// pdfimages lists them (page, number, type, width, height, ...).
bool HasImage(const std::string& pdf, int width, int height) {
  // pdfimages lists one row per embedded image. A failed run is reported through EXPECT but still
  // parsed, and then it finds nothing.
  auto r = tesk::testing::RunCommand({"pdfimages", "-list", pdf});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string page, num, type;
    int w = 0, h = 0;
    // The header and separator lines fail to read two integers or lack the type "image", so they
    // are skipped, as are masks and other kinds. For example, the row "1 0 image 300 120 ..."
    // matches HasImage(pdf, 300, 120).
    if (fields >> page >> num >> type >> w >> h && type == "image" && w == width && h == height) return true;
  }
  return false;
}

// Whether the PDF carries the test mark (or `mark`). The mark is drawn
// across the page, which pdftotext breaks into pieces; qpdf writes the
// page's drawing out uncompressed, where the mark is one text.
bool Marked(const std::string& pdf, std::string_view mark = "PRUEBA - SIN VALOR FISCAL") {
  // The qpdf options used write the whole file to standard output with its streams uncompressed,
  // so the page's drawing operators can be searched as plain text.
  auto r = tesk::testing::RunCommand({"qpdf", "--qdf", "--object-streams=disable", pdf, "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The search is for the text operator "(mark) Tj", so it matches only when the mark is drawn as
  // one string. Callers pass the preview's mark to tell a preview from a test print.
  return r.out.find(base::Format("(%s) Tj", mark)) != std::string::npos;
}

// Each test gets its own temporary directory holding a testing ledger with the profile, both CAEs,
// and e-Factura A-1 and e-Ticket A-1 issued.
class PrintToolTest : public ::testing::Test {
 protected:
  // Profile() without a verification page: the e-Factura prints from this ledger, but the e-Ticket
  // fails for want of that page.
  void SetUp() override { MakeLedger(path_, "testing", Profile()); }

  // print of e-Factura A-1 of `ledger` to `out`, with `more` flags.
  Ran PrintFactura(const std::string& ledger, const std::string& out, std::vector<std::string> more = {}) {
    // Type 111 is the code the tests expect back with the type name e-Factura.
    std::vector<std::string> args = {"print", "--ledger", ledger, "--type", "111", "--series", "A", "--number", "1",
                                     "--out", out};
    // Extra flags go after --out, so a test can add -o text or --dry-run.
    args.insert(args.end(), more.begin(), more.end());
    return Server(args);
  }

  // dir_ is declared before path_, so it is constructed first and path_ can be joined onto it.
  TempDir dir_{"tesk-print-cli-"};
  std::string path_ = dir_.Join("219999990016.testing.sqlite");
};

TEST_F(PrintToolTest, TheCFEIsNamedOneWayOnlyAndWhole) {
  // Each naming is incomplete or mixed. A type of 0 counts as not named, and the empty list names
  // nothing. All of them must fail the same way, with usage status 2.
  const std::vector<std::vector<std::string>> wrong = {
      {"--key", "k", "--type", "111"},
      {"--type", "111", "--series", "A"},
      {"--type", "0", "--series", "A", "--number", "5"},
      {"--key", "k", "--number", "5"},
      {},
  };
  for (const auto& naming : wrong) {
    std::vector<std::string> args = {"print", "--ledger", path_, "--out", dir_.Join("x.pdf")};
    args.insert(args.end(), naming.begin(), naming.end());
    Ran r = Server(args);
    SCOPED_TRACE(::testing::PrintToString(naming));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.code(), "usage");
    EXPECT_EQ(r.message(), "name the CFE either by --key or by --type, --series and --number");
    EXPECT_EQ(r.hint(), "pass --key, or all of --type, --series and --number");
  }

  // An existing output is refused before the ledger is looked for, in a dry
  // run too.
  const std::string taken = dir_.Join("taken.pdf");
  tesk::testing::WriteFile(taken, "mine");
  // The ledger does not exist and the run is a dry run, yet the refusal is output_exists. This
  // shows --out is checked before the ledger is opened.
  Ran r = Server({"print", "--ledger", dir_.Join("missing.testing.sqlite"), "--key", "pedido-1", "--out", taken,
                  "--dry-run"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.code(), "output_exists");
  EXPECT_EQ(r.message(), taken + " already exists");
  // The refused run left the existing file untouched.
  EXPECT_EQ(tesk::testing::ReadFile(taken), "mine");
}

TEST_F(PrintToolTest, PrintsTheFacturaOfATestingLedger) {
  const std::string out = dir_.Join("A-1.pdf");
  // The child inherits the umask. Setting it to 022 for this one run makes the mode check below
  // expect 0644; the old mask is restored right after.
  const mode_t saved = ::umask(022);
  Ran text = PrintFactura(path_, out, {"-o", "text"});
  ::umask(saved);
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_TRUE(text.out.starts_with("printed e-Factura A-1 to " + out + " (1 page), security code ")) << text.out;
  // The expected length is the fixed prefix, then the six characters of the security code, then
  // the closing newline.
  EXPECT_EQ(text.out.size(), ("printed e-Factura A-1 to " + out + " (1 page), security code ").size() + 6 + 1);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  expectQpdfAccepts(out);
  // A testing ledger prints every page with the test mark.
  EXPECT_TRUE(Marked(out));
  EXPECT_NE(pdfText(out).find("Pedido 1001"), std::string::npos);  // the sale's adenda

  // The dry run of the same CFE: the whole record but no file.
  const std::string dry_out = dir_.Join("dry.pdf");
  Ran dry = PrintFactura(path_, dry_out, {"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // text() unquotes strings only, so the numeric type reads "111" and the flag reads "true".
  EXPECT_EQ(dry.text("type"), "111");
  EXPECT_EQ(dry.text("type_name"), "e-Factura");
  EXPECT_EQ(dry.text("pages"), "1");
  EXPECT_EQ(dry.text("dry_run"), "true");
  EXPECT_FALSE(dry.has("out"));
  EXPECT_EQ(dry.text("security_code").size(), 6u);
  // The dry run renders the same CFE on record as the real print, so both report the same security
  // code.
  EXPECT_TRUE(text.out.find(dry.text("security_code")) != std::string::npos);
  // The QR code decoded from the written PDF is exactly the qr_url the record reports.
  EXPECT_EQ(decodeQR(out), dry.text("qr_url"));
  EXPECT_FALSE(*sys::Exists(dry_out));
  Ran dry_text = PrintFactura(path_, dry_out, {"--dry-run", "-o", "text"});
  // A dry run in text form says "would print" and names no file.
  EXPECT_TRUE(dry_text.out.starts_with("would print e-Factura A-1 (1 page), security code ")) << dry_text.out;

  // Printing again to the same file is refused; the first PDF stays.
  Ran again = PrintFactura(path_, out);
  EXPECT_EQ(again.code(), "output_exists");
  // The refused second print left the first PDF whole.
  expectQpdfAccepts(out);
}

TEST_F(PrintToolTest, TheSeriesIsComparedExactlyAndTheKeyNamed) {
  const std::string hint = "check the key, or the type, series and number, that `tesk-server issue` returned";
  // On the ledger's road the series is compared as typed, so lowercase "a" finds nothing. Through
  // the API the client upper-cases it (see PrintsWhatTheAPIServes).
  Ran lower = Server({"print", "--ledger", path_, "--type", "111", "--series", "a", "--number", "1", "--out",
                      dir_.Join("a.pdf")});
  EXPECT_EQ(lower.status, 3);
  EXPECT_EQ(lower.code(), "not_on_record");
  EXPECT_EQ(lower.message(), "no such CFE on record: e-Factura a-1");
  EXPECT_EQ(lower.hint(), hint);

  Ran unknown = Server({"print", "--ledger", path_, "--key", "pedido-2", "--out", dir_.Join("b.pdf")});
  EXPECT_EQ(unknown.code(), "not_on_record");
  // A key with nothing issued under it is named in the message and gets the same hint as a wrong
  // type, series and number.
  EXPECT_EQ(unknown.message(), "no such CFE on record: no CFE was issued with key \"pedido-2\"");
  EXPECT_EQ(unknown.hint(), hint);
  // A refused print creates no output file.
  EXPECT_FALSE(*sys::Exists(dir_.Join("a.pdf")));
}

// A footer field missing is named, and every one missing at once: the
// profile set the hint names, with them added, lets the CFE print.
TEST_F(PrintToolTest, ATicketNeedsTheVerificationPage) {
  // The fixture's profile has no verification page, so the e-Ticket's footer is incomplete.
  Ran ticket = Server({"print", "--ledger", path_, "--key", "ticket-1", "--out", dir_.Join("t.pdf"), "-o", "text"});
  // Status 4 for profile_incomplete. In text mode the error and its hint go to standard error as
  // two prefixed lines.
  EXPECT_EQ(ticket.status, 4);
  EXPECT_EQ(ticket.err,
            "error: the footer data of the printed CFE is incomplete: verification_url, the emisor's page where "
            "buyers verify e-Tickets, is missing\nhint: add each field the message names to the emisor's profile "
            "file and run `tesk-server profile set <profile.json> --ledger <file>`\n");
  EXPECT_FALSE(*sys::Exists(dir_.Join("t.pdf")));

  // The e-Factura of the same ledger still prints: only the e-Ticket needs the verification page.
  Ran factura = Server({"print", "--ledger", path_, "--key", "pedido-1", "--out", dir_.Join("f.pdf")});
  EXPECT_EQ(factura.status, 0) << factura.out;

  // This ledger lacks the regime entry too, so the message lists both fields, joined by "and",
  // with "are missing".
  cfe::Issuer bare = Profile();
  bare.regime_entry.clear();
  const std::string both = dir_.Join("219999990016.both.sqlite");
  MakeLedger(both, "testing", bare);
  Ran missing = Server({"print", "--ledger", both, "--key", "ticket-1", "--out", dir_.Join("b.pdf")});
  EXPECT_EQ(missing.status, 4) << missing.out;
  EXPECT_EQ(missing.code(), "profile_incomplete");
  EXPECT_EQ(missing.message(),
            "the footer data of the printed CFE is incomplete: regime_entry, the date the emisor entered the regime "
            "or its resolution, and verification_url, the emisor's page where buyers verify e-Tickets, are missing");
  const std::string mended = dir_.Join("perfil.json");
  // Setting a profile that has both fields through the command the hint names is enough for the
  // e-Ticket to print.
  tesk::testing::WriteFile(mended, cfe::Marshal(Profile("https://www.example.uy/verificar")));
  Ran set = Server({"profile", "set", mended, "--ledger", both});
  ASSERT_EQ(set.status, 0) << set.out;
  Ran printed = Server({"print", "--ledger", both, "--key", "ticket-1", "--out", dir_.Join("b.pdf")});
  EXPECT_EQ(printed.status, 0) << printed.out;
}

TEST_F(PrintToolTest, OnlyAProductionLedgerPrintsWithoutTheTestMark) {
  const std::string production = dir_.Join("219999990016.production.sqlite");
  const std::string unnamed = dir_.Join("emisor.sqlite");
  // The production ledger gets a verification page so that its e-Ticket can print at the end of
  // the test.
  MakeLedger(production, "production", Profile("https://www.example.uy/verificar"));
  MakeLedger(unnamed, "testing", Profile());
  {
    auto l = ledger::Open(unnamed);
    ASSERT_TRUE(l);
    // As a ledger from before environments were recorded.
    for (const char* sql : {"DROP TRIGGER dgi_environment_never_deleted", "DELETE FROM dgi_environment"}) {
      auto done = ledger::LedgerAccess::db(*l).Exec(base::Context::Background(), sql);
      ASSERT_TRUE(done) << done.error().message();
    }
  }
  struct Case {
    std::string ledger;
    bool marked;
  };
  // Only the production ledger prints unmarked. A ledger that records no environment is marked
  // just like a testing one.
  for (const Case& c : {Case{production, false}, Case{unnamed, true}, Case{path_, true}}) {
    SCOPED_TRACE(c.ledger);
    // Each PDF is written next to its ledger, so the three cases never share an output path.
    const std::string out = c.ledger + ".pdf";
    Ran r = PrintFactura(c.ledger, out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Marked(out), c.marked);
  }
  // The e-Ticket of the production ledger, whose profile has the page.
  Ran ticket = Server({"print", "--ledger", production, "--key", "ticket-1", "--out", dir_.Join("t.pdf")});
  EXPECT_EQ(ticket.status, 0) << ticket.out;
  EXPECT_EQ(ticket.text("type_name"), "e-Ticket");
}

// ---- preview ----

// Each type's preview says what it carries: an e-Remito moves goods and
// settles nothing, an e-Resguardo retains, a credit note credits and a
// collection collects; only a sale carries VAT, and a line shows the price
// form only when it has a price.
TEST_F(PrintToolTest, PreviewSaysWhatEachTypeCarries) {
  struct Case {
    std::string sample;
    std::string want;  // the text up to the closing line
  } cases[] = {
      {"e-Remito", "e-Remito from F: nothing to pay\n  1. Cajas: 3\n"},
      {"e-Resguardo",
       "e-Resguardo from F: 20.00 UYU retained, 70.00 UYU fiscal credit\n"
       "  1. retention 2181234: 7.000% of 1000.00 = 70.00\n"
       "  1. retention 1146: 10.000% of 200.00 = 20.00\n"},
      {"e-Factura credit note", "Nota de Crédito de e-Factura from F: "},
      {"collection", "e-Factura Cobranza from F: 1220.00 UYU collected (VAT 0.00 basic, 0.00 minimum)\n"},
  };
  // The representative sales come as pairs of a name and a sale; each case looks its sample up by
  // name.
  const auto samples = cfe::samples::RepresentativeSales();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    auto found = std::ranges::find_if(samples, [&](const auto& s) { return s.first == c.sample; });
    ASSERT_NE(found, samples.end());
    cfe::Document sale = found->second;
    // The samples carry a series and number, which a preview refuses, so both are cleared.
    sale.series.clear();
    sale.number = 0;
    const std::string file = dir_.Join("venta.json");
    // Every case writes to the same path, so the previous case's file is removed first.
    std::filesystem::remove(file);
    tesk::testing::WriteFile(file, cfe::Marshal(sale));
    Ran r = Server({"preview", file, "--ledger", path_, "-o", "text"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string want = base::ReplaceAll(c.want, "from F", "from " + file);
    EXPECT_TRUE(r.out.starts_with(want)) << r.out;
    // No case may say it is to be paid. An empty pair of parentheses would be a line without a
    // category, and " x  = " would be a price form with no price.
    EXPECT_EQ(r.out.find(" UYU to pay"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("()"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" x  = "), std::string::npos) << r.out;
  }
}

TEST_F(PrintToolTest, PreviewsTheSampleFactura) {
  // With no sale argument, the preview uses the sample e-Factura.
  Ran sample = Server({"preview", "--ledger", path_});
  ASSERT_EQ(sample.status, 0) << sample.out;
  EXPECT_EQ(sample.text("source"), "sample");
  EXPECT_EQ(sample.text("type"), "111");
  EXPECT_EQ(sample.text("sample"), "true");
  // The fixture's ledger has CAEs, so no_cae is left out; without --out no PDF is made and pages
  // is left out as well.
  EXPECT_FALSE(sample.has("no_cae"));
  EXPECT_FALSE(sample.has("pages"));
  const std::string totals = sample.data("totals");
  // The sample's totals: basic net 1000.00 with VAT 220.00 and minimum net 500.00 with VAT 50.00.
  // Payable is 1000 + 220 + 500 + 50 = 1770.00.
  for (std::string_view sum : {R"("net_basic":"1000.00")", R"("vat_basic":"220.00")", R"("net_minimum":"500.00")",
                               R"("vat_minimum":"50.00")", R"("payable":"1770.00")"}) {
    EXPECT_NE(totals.find(sum), std::string::npos) << sum << " in " << totals;
  }
  // The source is the first key, the preview's follow, then the run's own.
  EXPECT_TRUE(sample.out.find(R"("data":{"source":"sample","type":111,"type_name":"e-Factura",)") !=
              std::string::npos)
      << sample.out;
  // The run's own keys, sample and then dry_run, close the data object.
  EXPECT_TRUE(sample.out.find(R"("sample":true,"dry_run":false}})") != std::string::npos) << sample.out;

  // Its PDF, and the same as a dry run: counted, not written.
  const std::string out = dir_.Join("vista.pdf");
  Ran pdf = Server({"preview", "--ledger", path_, "--out", out, "-o", "text"});
  ASSERT_EQ(pdf.status, 0) << pdf.err;
  // In text form the preview prints the totals line, one line per item and a closing line saying
  // nothing was issued.
  EXPECT_EQ(pdf.out,
            "e-Factura from sample: 1770.00 UYU to pay (VAT 220.00 basic, 50.00 minimum)\n"
            "  1. Servicio de ejemplo: 1 x 1000 = 1000.00 (basic)\n"
            "  2. Producto de ejemplo: 2 x 250 = 500.00 (minimum)\n"
            "previewed to " + out + " (1 page); not a CFE: nothing was issued\n");
  expectQpdfAccepts(out);
  // A preview carries its own mark instead of the test mark.
  EXPECT_TRUE(Marked(out, "VISTA PREVIA - SIN VALOR"));
  EXPECT_FALSE(Marked(out));
  // The sample PDF shows series A and the placeholder text "(al emitir)".
  EXPECT_NE(pdfText(out).find("Serie A"), std::string::npos);
  EXPECT_NE(pdfText(out).find("(al emitir)"), std::string::npos);

  const std::string dry_out = dir_.Join("v.pdf");
  Ran dry = Server({"preview", "--ledger", path_, "--out", dry_out, "--dry-run"});
  // A dry run counts the pages without writing the file.
  EXPECT_EQ(dry.text("pages"), "1");
  EXPECT_FALSE(dry.has("out"));
  EXPECT_FALSE(*sys::Exists(dry_out));
  Ran dry_text = Server({"preview", "--ledger", path_, "--out", dry_out, "--dry-run", "-o", "text"});
  EXPECT_TRUE(dry_text.out.ends_with("\nwould preview the PDF (1 page); not a CFE: nothing was issued\n"))
      << dry_text.out;

  // An existing --out is refused first, in a dry run too.
  Ran taken = Server({"preview", "--ledger", dir_.Join("none.testing.sqlite"), "--out", out, "--dry-run"});
  EXPECT_EQ(taken.status, 3);
  EXPECT_EQ(taken.code(), "output_exists");
}

TEST_F(PrintToolTest, APreviewNeedsNoCAEAndWithoutAPDFNoRegimeEntry) {
  cfe::Issuer p = Profile();
  p.regime_entry.clear();
  const std::string bare = dir_.Join("219999990016.bare.sqlite");
  // A bare ledger: a profile without a regime entry, and no CAEs.
  MakeLedger(bare, "testing", p, true);
  Ran totals = Server({"preview", "--ledger", bare});
  ASSERT_EQ(totals.status, 0) << totals.out;
  // The totals still come out, flagged no_cae.
  EXPECT_EQ(totals.text("no_cae"), "true");

  // Asking for a PDF needs the footer data, so the missing regime entry is profile_incomplete and
  // no file is written.
  Ran pdf = Server({"preview", "--ledger", bare, "--out", dir_.Join("p.pdf")});
  EXPECT_EQ(pdf.status, 4);
  EXPECT_EQ(pdf.code(), "profile_incomplete");
  EXPECT_EQ(pdf.message(),
            "the footer data of the printed CFE is incomplete: regime_entry, the date the emisor entered the regime "
            "or its resolution, is missing");
  EXPECT_EQ(pdf.hint(),
            "add each field the message names to the emisor's profile file and run `tesk-server profile set "
            "<profile.json> --ledger <file>`");
  EXPECT_FALSE(*sys::Exists(dir_.Join("p.pdf")));
}

TEST_F(PrintToolTest, ASaleIsReadStrictlyAndRefusedWithItsProblems) {
  const std::string good = dir_.Join("venta.json");
  // A valid e-Ticket sale (type 101) with no series or number; the cases below reuse it when their
  // sale is empty.
  tesk::testing::WriteFile(good, R"({"type":101,"issue_date":"2026-03-01","payment":"cash",)"
                                 R"("items":[{"name":"Café","quantity":"2","unit_price":"100","vat":"basic"}]})");
  // "-" reads the sale from standard input, and the record's source keeps the "-" as typed.
  Ran from_stdin = Server({"preview", "-", "--ledger", path_, "--ui-value", "6.4234"}, tesk::testing::ReadFile(good));
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.out;
  EXPECT_EQ(from_stdin.text("source"), "-");
  EXPECT_EQ(from_stdin.text("type_name"), "e-Ticket");
  // A real sale is not the sample, so the sample key is left out.
  EXPECT_FALSE(from_stdin.has("sample"));

  struct Case {
    std::string name;
    std::string sale;  // empty: the good sale
    std::vector<std::string> flags;
    int status;
    std::string code;
    std::string message;
  };
  // The cases are a sale that brings its own series, an unknown field (the sale is read strictly),
  // a zero or negative --ui-value, and a byte that is not UTF-8.
  const std::vector<Case> cases = {
      {"numbered.json", R"({"type":101,"series":"A","issue_date":"2026-03-01","payment":"cash","items":[]})", {}, 4,
       "sale_invalid", dir_.Join("numbered.json") + ": series and number come from the ledger"},
      {"unknown.json", R"({"type":101,"colour":"red"})", {}, 3, "input_malformed", ""},
      {"zero.json", "", {"--ui-value", "0"}, 2, "usage", "--ui-value \"0\" is not a positive decimal"},
      {"negative.json", "", {"--ui-value", "-1"}, 2, "usage", "--ui-value \"-1\" is not a positive decimal"},
      {"latin1.json",
       "{\"type\":101,\"issue_date\":\"2026-03-01\",\"payment\":\"cash\",\"items\":[{\"name\":\"Caf\xE9\"}]}",
       {},
       3, "input_malformed", dir_.Join("latin1.json") + " is not UTF-8: byte 0xE9 at offset 76"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join(c.name);
    tesk::testing::WriteFile(path, c.sale.empty() ? tesk::testing::ReadFile(good) : c.sale);
    std::vector<std::string> args = {"preview", path, "--ledger", path_};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = Server(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code(), c.code);
    // unknown.json's message is not fixed, so only its code and status are checked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message);
    }
    // None of these failures carries a preview record beside the error.
    EXPECT_FALSE(r.has("source"));  // no record beside these
  }

  // Every problem of a sale that does not validate, in data and as text.
  const std::string twice = dir_.Join("twice.json");
  tesk::testing::WriteFile(twice, R"({"type":111,"issue_date":"2026-03-01","payment":"cash",)"
                                  R"("items":[{"name":"","quantity":"1","unit_price":"10","vat":"basic"}]})");
  // An e-Factura with an empty item name and no receiver: both problems are reported at once, in
  // the order shown.
  Ran refused = Server({"preview", twice, "--ledger", path_});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.code(), "sale_invalid");
  EXPECT_TRUE(refused.message().starts_with(twice + ": 2 problems: ")) << refused.message();
  EXPECT_EQ(refused.data("problems"),
            R"([{"field":"items[0].name","message":"is required"},)"
            R"({"field":"receiver","message":"e-Factura needs a receiver identified by RUC"}])");
  Ran refused_text = Server({"preview", twice, "--ledger", path_, "-o", "text"});
  // In text form a refused sale prints "cannot use it" and then each problem on its own indented
  // line.
  EXPECT_EQ(refused_text.out, twice + ": cannot use it\n  items[0].name: is required\n"
                                      "  receiver: e-Factura needs a receiver identified by RUC\n");

  // An e-Ticket of a year whose UI tesk does not know: the problem as it
  // is, and a hint with its cure.
  const std::string next_year = dir_.Join("2027.json");
  // A sale dated in the year after the last one whose UI tesk knows. The problem is kept as is,
  // and the hint names the --ui-value flag.
  tesk::testing::WriteFile(next_year, R"({"type":101,"issue_date":"2027-01-02","payment":"cash",)"
                                      R"("items":[{"name":"Café","quantity":"1","unit_price":"100","vat":"basic"}]})");
  Ran unknown_ui = Server({"preview", next_year, "--ledger", path_});
  EXPECT_EQ(unknown_ui.status, 4);
  EXPECT_NE(unknown_ui.data("problems").find("no UI value for the close of 2026; pass it in the options"),
            std::string::npos)
      << unknown_ui.out;
  EXPECT_TRUE(unknown_ui.hint().starts_with("pass --ui-value with INE's Unidad Indexada at the close of 2026"))
      << unknown_ui.hint();

  // A discounted line says what took its amount below quantity × price.
  const std::string discounted = dir_.Join("descuento.json");
  tesk::testing::WriteFile(discounted, R"({"type":101,"issue_date":"2026-03-01","payment":"cash","items":[)"
                                       R"({"name":"Café","quantity":"1","unit_price":"890","discount":"89",)"
                                       R"("vat":"basic"},)"
                                       R"({"name":"Té","quantity":"2","unit_price":"50","vat":"basic"}]})");
  Ran lines = Server({"preview", discounted, "--ledger", path_, "-o", "text"});
  ASSERT_EQ(lines.status, 0) << lines.err;
  // A line with a discount shows it between the price and the amount: 1 x 890 - 89.00 = 801.00.
  EXPECT_NE(lines.out.find("\n  1. Café: 1 x 890 - 89.00 discount = 801.00 (basic)\n  2. Té: 2 x 50 = 100.00 (basic)\n"),
            std::string::npos)
      << lines.out;
}

// ---- profile logo ----

class LogoToolTest : public PrintToolTest {
 protected:
  // The command words go in front and --ledger at the end, so a test passes only the image,
  // --remove or flags.
  Ran Logo(std::vector<std::string> args, const std::string& ledger) {
    args.insert(args.begin(), {"profile", "logo"});
    args.insert(args.end(), {"--ledger", ledger});
    return Server(args);
  }
  // The image bytes are written to a file in the test directory, and its path is returned.
  std::string Image(const std::string& name, const std::string& data) {
    const std::string path = dir_.Join(name);
    tesk::testing::WriteFile(path, data);
    return path;
  }

  // A ledger path that each test makes with no profile when it needs one.
  std::string bare_ = dir_.Join("219999990016.bare.sqlite");  // no profile
};

TEST_F(LogoToolTest, AnImageOrRemoveAndNothingElse) {
  MakeLedger(bare_, "testing", std::nullopt);
  const std::string png = Image("logo.png", printout::testing::plainPNG(200, 100));
  // An image together with --remove, and neither of them, are both usage errors with status 2.
  for (std::vector<std::string> args : {std::vector<std::string>{png, "--remove"}, {}}) {
    Ran r = Logo(args, bare_);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.code(), "usage");
    EXPECT_EQ(r.message(), "pass either an image file or --remove");
    EXPECT_EQ(r.hint(), "pass the image, or --remove");
  }
  Ran missing = Logo({dir_.Join("none.png")}, bare_);
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.code(), "input_unreadable");
  // An endless input stops at the cap of what is read.
  Ran endless = Logo({"/dev/zero"}, bare_);
  EXPECT_EQ(endless.code(), "input_unreadable");
  EXPECT_NE(endless.message().find("/dev/zero"), std::string::npos) << endless.message();

  // Removing a logo never set is no error.
  Ran removed = Logo({"--remove", "-o", "text"}, bare_);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed the logo\n");
  Ran removed_json = Logo({"--remove"}, bare_);
  EXPECT_EQ(removed_json.text("removed"), "true");
  EXPECT_FALSE(removed_json.has("logo"));
}

TEST_F(LogoToolTest, TheLimitsOfALogo) {
  MakeLedger(bare_, "testing", std::nullopt);
  using printout::testing::makeJPEG;
  using printout::testing::plainPNG;
  // A JPEG padded with zero bytes to exactly MaxLogoBytes is accepted. One more byte makes 524289,
  // above 524288, which is 512 × 1024.
  std::string exact = makeJPEG(300, 200, 3);
  exact.resize(printout::MaxLogoBytes, '\0');  // bytes after the image's end are not read
  const std::string over = exact + '\0';
  struct Case {
    std::string name;
    std::string data;
    std::string refusal;  // empty: accepted
  };
  // The 2000-pixel side is accepted and 2001 refused. 100 x 50 is accepted and 99 x 99 refused. A
  // GIF is refused for its kind, and a JPEG with four components for being CMYK.
  const std::vector<Case> cases = {
      {"wide.png", plainPNG(2000, 100), ""},
      {"small.png", plainPNG(100, 50), ""},
      {"exact.jpg", exact, ""},
      {"x.gif", "GIF89a\x01\x00\x01\x00", "not a usable logo: it is neither a PNG nor a JPEG image"},
      {"wider.png", plainPNG(2001, 100), "not a usable logo: it is 2001 x 100 pixels; at most 2000 on either side"},
      {"tiny.png", plainPNG(99, 99), "not a usable logo: it is 99 x 99 pixels"},
      {"over.jpg", over, "not a usable logo: it is 524289 bytes; at most 524288 (512 KB)"},
      {"cmyk.jpg", makeJPEG(300, 200, 4), "not a usable logo: it is a CMYK JPEG; save it in RGB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = Logo({Image(c.name, c.data)}, bare_);
    // An accepted logo comes back in the record.
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(r.has("logo"));
      continue;
    }
    // Every refusal is logo_invalid with status 4. The message is matched by prefix and the hint
    // exactly.
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.code(), "logo_invalid");
    EXPECT_TRUE(r.message().starts_with(c.refusal)) << r.message();
    EXPECT_EQ(r.hint(), kLogoHint);
  }
}

TEST_F(LogoToolTest, PrintsCarryTheLogoInForce) {
  const std::string first = Image("first.png", printout::testing::plainPNG(300, 120));
  // Setting the logo on the fixture's ledger reports it with its type, size in pixels, size in
  // bytes and a time with a -03:00 offset.
  Ran set = Logo({first}, path_);
  ASSERT_EQ(set.status, 0) << set.out;
  EXPECT_EQ(set.text("ledger"), path_);
  EXPECT_EQ(set.text("dry_run"), "false");
  auto logo = json::Parse(set.text("logo"));
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->Find("content_type")->text(), "image/png");
  EXPECT_EQ(json::Dump(*logo->Find("width")), "300");
  // bytes is the size of the file as read, so the image is stored whole.
  EXPECT_EQ(json::Dump(*logo->Find("bytes")), std::to_string(tesk::testing::ReadFile(first).size()));
  EXPECT_TRUE(logo->Find("recorded_at")->text().ends_with("-03:00")) << logo->Find("recorded_at")->text();

  // A dry run checks the image and records nothing.
  const std::string second = Image("second.png", printout::testing::plainPNG(600, 240));
  // A dry run checks the image and answers in text form without recording it.
  Ran dry = Logo({second, "--dry-run", "-o", "text"}, path_);
  EXPECT_EQ(dry.out, "would set the logo: image/png, 600 x 240 pixels\n");
  // The dry run's image never reached the ledger: the first one prints, on
  // CFE issued before it was set too, and on previews.
  ASSERT_EQ(PrintFactura(path_, dir_.Join("with.pdf")).status, 0);
  EXPECT_TRUE(HasImage(dir_.Join("with.pdf"), 300, 120));
  EXPECT_FALSE(HasImage(dir_.Join("with.pdf"), 600, 240));
  ASSERT_EQ(Server({"preview", "--ledger", path_, "--out", dir_.Join("preview-with.pdf")}).status, 0);
  EXPECT_TRUE(HasImage(dir_.Join("preview-with.pdf"), 300, 120));

  // After --remove, neither prints nor previews carry the first image.
  Ran removed = Logo({"--remove"}, path_);
  ASSERT_EQ(removed.status, 0) << removed.out;
  ASSERT_EQ(PrintFactura(path_, dir_.Join("without.pdf")).status, 0);
  EXPECT_FALSE(HasImage(dir_.Join("without.pdf"), 300, 120));
  ASSERT_EQ(Server({"preview", "--ledger", path_, "--out", dir_.Join("preview.pdf")}).status, 0);
  EXPECT_FALSE(HasImage(dir_.Join("preview.pdf"), 300, 120));
}

TEST_F(LogoToolTest, TheIdentificationMustStillFitBesideTheLogo) {
  // A legal name as long as DGI allows wraps beside a wide logo; it is never
  // a reason to refuse one.
  cfe::Issuer p = Profile();
  // A very long legal name, trade name and address together with a 360 x 100 logo still fit; the
  // dry run succeeds.
  p.name =
      "Cooperativa Agraria de Productores Lecheros y Hortifrutícolas de los Departamentos de San José, Colonia y "
      "Florida - Sociedad Anónima Cerrada (CUDPABF)";
  p.trade_name = "Lácteos y Granja del Sur Ltda.";
  p.address = "Avenida General José Gervasio Artigas 1234 esq. Bulevar España, Ap. 51";
  const std::string crowded = dir_.Join("219999990016.crowded.sqlite");
  MakeLedger(crowded, "testing", p);
  const std::string wide = Image("wide.png", printout::testing::plainPNG(360, 100));
  Ran fits = Logo({wide, "--dry-run"}, crowded);
  EXPECT_EQ(fits.status, 0) << fits.out;

  // The appearance's extra lines are what gives way: they fit the whole
  // width, not the width left beside the logo.
  p = Profile();
  p.appearance.address = "Avenida General José Gervasio Artigas 1234 esq. Bulevar España, Ap. 51";
  p.appearance.phone = "2900 0000";
  p.appearance.email = "ventas@lacteosygranjadelsur.com.uy";
  p.appearance.website = "www.lacteosygranjadelsur.com.uy";
  {
    auto l = ledger::Open(crowded);
    ASSERT_TRUE(l);
    auto st = l->SetProfile(base::Context::Background(), p, kSigned);
    ASSERT_TRUE(st) << st.error().message();
  }
  // These extra lines leave no room beside the logo, so the logo is refused. The message quotes
  // the line that would be left out.
  Ran full = Logo({wide}, crowded);
  EXPECT_EQ(full.status, 4);
  EXPECT_EQ(full.code(), "logo_invalid");
  EXPECT_TRUE(full.message().starts_with("the emisor's identification does not fit the top of the printed CFE"))
      << full.message();
  EXPECT_NE(full.message().find("\"www.lacteosygranjadelsur.com.uy\" would be left out"), std::string::npos)
      << full.message();
  EXPECT_EQ(full.hint(), kLogoHint);
  // The refused logo is not in force: the CFE prints without one.
  ASSERT_EQ(PrintFactura(crowded, dir_.Join("plain.pdf")).status, 0);
  EXPECT_FALSE(HasImage(dir_.Join("plain.pdf"), 360, 100));
}

// ---- through the tesk API ----

FakeResponse JSONAnswer(int status, std::string body) {
  // A response with the given status and a JSON body.
  return {.status = status, .content_type = "application/json", .body = std::move(body)};
}
// A success in the API's envelope, with `data` as given.
FakeResponse OK(const std::string& data) { return JSONAnswer(200, R"({"ok":true,"data":)" + data + "}"); }

// The emisor path for the RUC the client tests pass with --ruc.
const std::string kEmisorPath = "/v1/emisores/210000000019";

// The client tool against a fake tesk API on 127.0.0.1 that answers each
// "METHOD /path" from answers_ (404 otherwise), with an agent token.
class RemoteToolTest : public PrintToolTest {
 protected:
  // The client tool runs under env, so it reads its token and server address from the environment;
  // the address points at the fake API.
  Ran Client(std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "TESK_TOKEN=tesk_agent", "TESK_SERVER=" + api_.base_url(),
                                     std::string(TESK_BINARY_DIR) + "/cmd/tesk/tesk"};
    argv.insert(argv.end(), args.begin(), args.end());
    return {tesk::testing::RunCommand(argv)};
  }
  FakeResponse Answer(const FakeRequest& r) {
    // Answers are looked up by method and path, so a query string does not change which handler
    // answers. An unknown route gets a 404 not_on_record.
    auto it = answers_.find(r.method + " " + r.path);
    if (it == answers_.end()) {
      return JSONAnswer(404, R"({"ok":false,"error":{"code":"not_on_record","message":"no such thing"}})");
    }
    return it->second(r);
  }
  // The requests the fake received, one "METHOD target" a line.
  std::string Targets() {
    std::string out;
    for (const auto& r : api_.requests()) out += r.method + " " + r.target + "\n";
    return out;
  }
  // The signed XML of the CFE issued under `key` in path_.
  std::string SignedXML(const std::string& key) {
    // The XML is read from the fixture's ledger, so the API serves a CFE that was really signed.
    // On failure the EXPECT reports it and an empty string comes back.
    auto book = ledger::Open(path_);
    EXPECT_TRUE(book);
    auto issued = book->CFEByKey(base::Context::Background(), key);
    EXPECT_TRUE(issued);
    return issued ? issued->XML : "";
  }

  // answers_ is declared before api_, so the map is constructed before the server that calls
  // Answer and destroyed after it.
  std::map<std::string, std::function<FakeResponse(const FakeRequest&)>> answers_;
  FakeServer api_{[this](const FakeRequest& r) { return Answer(r); }};
};

TEST_F(RemoteToolTest, PrintsWhatTheAPIServes) {
  // The fake API serves the XML signed locally and the profile as JSON, so both roads render the
  // same parts.
  const std::string factura = SignedXML("pedido-1");
  const std::string ticket = SignedXML("ticket-1");
  const std::string profile = json::Dump(cfe::ToJSON(Profile()));
  // Both types are served at A-1 with the same adenda. Each XML is captured by pointer, and the
  // locals outlive every request made in this test.
  for (auto [type, name, xml] : {std::tuple{101, "e-Ticket", &ticket}, {111, "e-Factura", &factura}}) {
    const std::string at = base::Format("%s/cfes/%d/A/1", kEmisorPath, type);
    const std::string record = base::Format(
        R"({"type":%d,"type_name":"%s","series":"A","number":1,"adenda":"Pedido 1001"})", type, name);
    answers_["GET " + at] = [record](const FakeRequest&) { return OK(record); };
    answers_["GET " + at + "/xml"] = [xml](const FakeRequest&) {
      return FakeResponse{.content_type = "application/xml", .body = *xml};
    };
  }
  // The emisor is in production with a profile. The handler captures it by reference, so later
  // assignments change what the API answers.
  std::string emisor = R"({"ruc":"210000000019","role":"admin","environment":"production","profile":)" + profile + "}";
  answers_["GET " + kEmisorPath] = [&](const FakeRequest&) { return OK(emisor); };

  // The series travels upper-cased; an emisor in production prints unmarked.
  const std::string out = dir_.Join("remote.pdf");
  // The series is typed in lowercase; the requests below show it was sent as A.
  Ran printed = Client({"print", "--type", "111", "--series", "a", "--number", "1", "--ruc", "210000000019", "--out",
                        out, "-o", "text"});
  ASSERT_EQ(printed.status, 0) << printed.err << Targets();
  EXPECT_TRUE(printed.out.starts_with("printed e-Factura A-1 to " + out + " (1 page), security code ")) << printed.out;
  // The tool asks, in order, for the CFE's record, its XML, and then the emisor.
  EXPECT_EQ(Targets(), "GET " + kEmisorPath + "/cfes/111/A/1\nGET " + kEmisorPath + "/cfes/111/A/1/xml\nGET " +
                           kEmisorPath + "\n");
  expectQpdfAccepts(out);
  // An emisor in production prints unmarked.
  EXPECT_FALSE(Marked(out));
  EXPECT_NE(pdfText(out).find("Pedido 1001"), std::string::npos);

  // A logo the API serves that is no image, or none that can be read, is
  // the API's failure, and nothing is printed.
  const std::string plain = emisor;
  // Now the emisor has a logo, so the tool also fetches the logo's image.
  emisor = R"({"ruc":"210000000019","role":"admin","logo":{"content_type":"image/png"},"profile":)" + profile + "}";
  // An HTML page is refused as not being an image. A PNG header with no data fails ReadLogo and is
  // wrapped as "the emisor's logo: ". Both are server_unavailable with status 6, and no file is
  // written.
  for (const auto& [name, image, detail] :
       {std::tuple{"page", "<html>maintenance</html>", "/profile/logo is not a PNG or JPEG image"},
        {"broken", "\x89PNG\r\n\x1A\nIHDR", "the emisor's logo: "}}) {
    answers_["GET " + kEmisorPath + "/profile/logo"] = [image](const FakeRequest&) {
      return FakeResponse{.content_type = "image/png", .body = image};
    };
    Ran bad = Client({"print", "--type", "111", "--series", "A", "--number", "1", "--ruc", "210000000019", "--out",
                      dir_.Join("logo.pdf")});
    EXPECT_EQ(bad.status, 6) << name << ": " << bad.out;
    EXPECT_EQ(bad.code(), "server_unavailable") << name;
    EXPECT_NE(bad.message().find(detail), std::string::npos) << name << ": " << bad.message();
    EXPECT_FALSE(*sys::Exists(dir_.Join("logo.pdf"))) << name;
  }
  // The emisor without a logo is restored.
  emisor = plain;

  // The profile has no verification page, so the e-Ticket is profile_incomplete, and the hint
  // names the client's `profile set` with --ruc.
  Ran no_page = Client({"print", "--type", "101", "--series", "A", "--number", "1", "--ruc", "210000000019", "--out",
                        dir_.Join("t.pdf")});
  EXPECT_EQ(no_page.status, 4);
  EXPECT_EQ(no_page.code(), "profile_incomplete");
  EXPECT_EQ(no_page.hint(),
            "add each field the message names to the emisor's profile file and run `tesk profile set "
            "<profile.json> --ruc 210000000019`");

  // An emisor without a profile, and a key lookup that answers only the query key=pedido-1. The
  // CFE is found by key, then the missing profile is refused.
  emisor = R"({"ruc":"210000000019","role":"admin","environment":"testing"})";
  answers_["GET " + kEmisorPath + "/cfes"] = [](const FakeRequest& r) {
    return r.query == "key=pedido-1" ? OK(R"({"cfes":[{"type":111,"series":"A","number":1}]})")
                                     : JSONAnswer(400, R"({"ok":false})");
  };
  Ran bare = Client({"print", "--key", "pedido-1", "--ruc", "210000000019", "--out", dir_.Join("b.pdf")});
  EXPECT_EQ(bare.status, 4) << bare.out;
  EXPECT_EQ(bare.code(), "profile_missing");
  EXPECT_EQ(bare.message(), "emisor 210000000019 has no profile yet");
  EXPECT_FALSE(*sys::Exists(dir_.Join("b.pdf")));
}

TEST_F(RemoteToolTest, PreviewsThroughTheAPI) {
  // The totals when JSON is asked for, else the PDF, whose pages the tool
  // counts; a sale with problems is refused with them.
  const std::string pdf = "%PDF-1.7\n1 0 obj << /Type /Page /Parent 3 0 R >>\n2 0 obj << /Type /Page /Parent 3 0 R >>\n"
                          "3 0 obj << /Type /Pages /Kids [1 0 R 2 0 R] >>\n%%EOF\n";
  // A body carrying a sale is refused with two problems. A request not asking for JSON gets the
  // PDF; any other gets the sample's totals.
  answers_["POST " + kEmisorPath + "/cfes/preview"] = [&](const FakeRequest& r) {
    if (r.body.find(R"("sale")") != std::string::npos) {
      return JSONAnswer(422, R"({"ok":false,"error":{"code":"sale_invalid","message":"venta.json: 2 problems: a; b"},)"
                             R"("data":{"problems":[{"field":"items[0].name","message":"is required"},)"
                             R"({"field":"receiver","message":"is required"}]}})");
    }
    if (r.Header("Accept") != "application/json") return FakeResponse{.content_type = "application/pdf", .body = pdf};
    return OK(R"({"type":111,"type_name":"e-Factura","issue_date":"2026-03-01","totals":{"currency":"UYU",)"
              R"("exempt":"0.00","net_minimum":"500.00","net_basic":"1000.00","vat_minimum":"50.00",)"
              R"("vat_basic":"220.00","total":"1770.00","payable":"1770.00","lines":2},"over_ui_threshold":false,)"
              R"("must_send":true,"prices_include_vat":false,"lines":[],"sample":true})");
  };
  const std::string out = dir_.Join("remota.pdf");
  // With --out the tool makes two requests, one for the totals and one for the PDF.
  Ran sample = Client({"preview", "--ruc", "210000000019", "--ui-value", "6.4", "--out", out, "-o", "text"});
  ASSERT_EQ(sample.status, 0) << sample.out << sample.err << Targets();
  EXPECT_EQ(sample.out,
            "e-Factura from sample: 1770.00 UYU to pay (VAT 220.00 basic, 50.00 minimum)\n"
            "previewed to " + out + " (2 pages); not a CFE: nothing was issued\n");
  EXPECT_EQ(tesk::testing::ReadFile(out), pdf);
  ASSERT_EQ(api_.requests().size(), 2u);
  for (const FakeRequest& r : api_.requests()) {
    // Both bodies carry only ui_value, so the API uses its own sample.
    EXPECT_EQ(r.body, R"({"ui_value":"6.4"})");  // the API's own sample
  }

  // The totals alone: one request and no pages.
  Ran totals = Client({"preview", "--ruc", "210000000019"});
  ASSERT_EQ(totals.status, 0) << totals.out;
  EXPECT_NE(totals.data("totals").find(R"("payable":"1770.00")"), std::string::npos) << totals.out;
  EXPECT_FALSE(totals.has("pages"));
  EXPECT_EQ(api_.requests().size(), 3u);

  const std::string bad = dir_.Join("venta.json");
  tesk::testing::WriteFile(bad, R"({"type":111,"issue_date":"2026-03-01","payment":"cash",)"
                                R"("items":[{"name":"","quantity":"1","unit_price":"10","vat":"basic"}]})");
  // The refused sale's problems reach the data, its source is kept, and no PDF request follows.
  Ran refused = Client({"preview", bad, "--ruc", "210000000019"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.code(), "sale_invalid");
  EXPECT_EQ(refused.data("problems"), R"([{"field":"items[0].name","message":"is required"},)"
                                      R"({"field":"receiver","message":"is required"}])");
  EXPECT_EQ(refused.text("source"), bad);
  EXPECT_EQ(api_.requests().size(), 4u);  // no PDF asked for a refused sale

  // The API's refusal for want of a UI value: the hint names this tool's
  // flag.
  answers_["POST " + kEmisorPath + "/cfes/preview"] = [&](const FakeRequest&) {
    return JSONAnswer(422, R"({"ok":false,"error":{"code":"sale_invalid","message":"venta.json: 1 problem",)"
                           R"("hint":"fix every problem listed"},"data":{"problems":[{"field":"","message":)"
                           R"("cannot tell whether the receptor must be identified: no UI value for the close of )"
                           R"(2026; pass it in the options"}]}})");
  };
  Ran no_ui = Client({"preview", bad, "--ruc", "210000000019"});
  EXPECT_EQ(no_ui.status, 4);
  // The client replaces the API's hint with one naming its own --ui-value flag, for the year
  // before the sale's.
  EXPECT_EQ(no_ui.hint(), "pass --ui-value with INE's Unidad Indexada at the close of 2026 (its value in pesos) and "
                          "run the same command again");

  // A sale with a number is refused locally, so the request count stays unchanged.
  tesk::testing::WriteFile(dir_.Join("numerada.json"), R"({"type":111,"number":7})");
  Ran numbered = Client({"preview", dir_.Join("numerada.json"), "--ruc", "210000000019"});
  EXPECT_EQ(numbered.status, 4);
  EXPECT_EQ(numbered.message(), dir_.Join("numerada.json") + ": series and number come from the ledger");
  EXPECT_EQ(api_.requests().size(), 5u);  // refused before the API
}

TEST_F(RemoteToolTest, SetsAndRemovesTheLogoThroughTheAPI) {
  const std::string png = printout::testing::plainPNG(600, 240);
  tesk::testing::WriteFile(dir_.Join("logo.png"), png);
  // The PUT succeeds only when the body is exactly the PNG's bytes and its Content-Type is
  // image/png; anything else gets a 400.
  answers_["PUT " + kEmisorPath + "/profile/logo"] = [&](const FakeRequest& r) {
    if (r.body != png || r.Header("Content-Type") != "image/png") return JSONAnswer(400, R"({"ok":false})");
    return OK(R"({"ruc":"210000000019","role":"admin","logo":{"content_type":"image/png","width":600,)"
              R"("height":240,"bytes":)" +
              std::to_string(png.size()) + R"(,"recorded_at":"2026-10-29T10:15:00-03:00"}})");
  };
  answers_["DELETE " + kEmisorPath + "/profile/logo"] = [](const FakeRequest&) {
    return OK(R"({"ruc":"210000000019","role":"admin"})");
  };
  Ran set = Client({"profile", "logo", dir_.Join("logo.png"), "--ruc", "210000000019", "--dry-run", "-o", "text"});
  EXPECT_EQ(set.out, "would set the logo: image/png, 600 x 240 pixels\n") << set.err << Targets();
  // The dry run is passed to the API as the query dry_run=true.
  EXPECT_NE(Targets().find("PUT " + kEmisorPath + "/profile/logo?dry_run=true"), std::string::npos) << Targets();
  // --remove sends a DELETE, and the emisor answered without a logo gives removed true and no
  // logo.
  Ran removed = Client({"profile", "logo", "--remove", "--ruc", "210000000019"});
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_EQ(removed.data("removed"), "true");
  EXPECT_FALSE(removed.has("logo"));

  // The API's logo_invalid comes through with its code and message unchanged, with status 4.
  answers_["PUT " + kEmisorPath + "/profile/logo"] = [](const FakeRequest&) {
    return JSONAnswer(400, R"({"ok":false,"error":{"code":"logo_invalid",)"
                           R"("message":"not a usable logo: it is 99 x 99 pixels","hint":"use a PNG or JPEG"}})");
  };
  Ran invalid = Client({"profile", "logo", dir_.Join("logo.png"), "--ruc", "210000000019"});
  EXPECT_EQ(invalid.status, 4);
  EXPECT_EQ(invalid.code(), "logo_invalid");
  EXPECT_EQ(invalid.message(), "not a usable logo: it is 99 x 99 pixels");
}

}  // namespace
}  // namespace tesk::cli
