// preview: a sale, or the sample e-Factura, worked out as issuing would,
// with its PDF on request, on the ledger or through the tesk API.
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/api/describe.hpp"
#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cli/build_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/print_commands.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/printout/sample.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kOmit;
using base::record::RecordOf;

namespace {

// The keys of a preview's result after the preview's own.
struct tail {
  // The tail's fields are copied from a PreviewResult when its JSON is built; pages stays 0 until
  // a PDF is made or counted.
  int64_t pages = 0;
  std::string out;
  bool dry_run = false;
  std::vector<ProblemResult> problems;
};

// Fields visits the tail's keys in the order they are written; dry_run is the one key marked
// kAlways, the others kOmit.
template <class V, class R>
  requires RecordOf<R, tail>
void Fields(V& v, R& r) {
  v("pages", r.pages, kOmit);
  v("out", r.out, kOmit);
  v("dry_run", r.dry_run, kAlways);
  v("problems", r.problems, kOmit);
}

// The pages of a PDF the API made: its page objects, counted.
int64_t countPages(std::string_view pdf) {
  // Pages are counted as occurrences of this exact byte sequence, each search starting after the
  // previous match, so the count holds only while the API writes each page dictionary in this
  // form.
  constexpr std::string_view kPage = "<< /Type /Page /Parent ";
  int64_t pages = 0;
  // A PDF holding the sequence twice gives 2; one without it gives 0.
  for (size_t at = pdf.find(kPage); at != std::string_view::npos; at = pdf.find(kPage, at + kPage.size())) ++pages;
  return pages;
}

// The end of a preview with its PDF: the pages, and unless a dry run, the
// PDF written to the new file `out`.
RunOutcome previewPDF(std::shared_ptr<PreviewResult> result, std::string_view pdf, int64_t pages,
                      const std::string& out) {
  // Pages are recorded even on a dry run, so the text can say "would preview the PDF (2 pages)".
  result->pages = pages;
  // A dry run returns before any write and leaves out empty.
  if (result->dry_run) return {result, std::nullopt};
  // A failed write returns only the error, with no result.
  if (auto st = writeNewFile(out, pdf); !st) return {nullptr, st.error()};
  // out is set only after the file was written, so a result naming a file means the file exists.
  result->out = out;
  return {result, std::nullopt};
}

}  // namespace

// Builds the object by appending members in turn, which fixes the key order: source, then the
// preview's keys, then pages, out, dry_run and problems.
json::Value PreviewResult::ToJSON() const {
  // The preview's keys stand between the source and the pages.
  json::Value v = json::Value::Object();
  v.Add("source", json::Value::String(source));
  for (const json::Value& part : {base::record::Encode(preview), base::record::Encode(tail{pages, out, dry_run, problems})}) {
    for (const auto& [key, value] : part.members()) v.Add(key, value);
  }
  return v;
}

// Checks run before any work: the output path, the emisor mode and the ui-value text; then the
// sale is chosen, and a RUC in the mode sends the preview through the API, otherwise through the
// emisor's ledger.
RunOutcome RunPreview(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const std::string out = inv.StringFlag("out");
  // Refusing an existing output first means no sale is read and no ledger opened when the PDF
  // could not be written anyway.
  if (!out.empty()) {
    if (auto st = refuseExistingOutput(out); !st) return {nullptr, st.error()};
  }
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  // The raw text is kept for the API request, while the ledger request takes the parsed value.
  const std::string ui_text = inv.StringFlag("ui-value");
  auto ui = parseUIValue(ui_text);
  if (!ui) return {nullptr, ui.error()};
  const Dependencies& deps = *inv.deps;
  const base::Time now = deps.now();

  std::string source = "sample";
  // The sample sale is dated today and is replaced when a file is named.
  cfe::Document sale = printout::SampleSale(today(deps));
  // With no positional argument the sample is previewed and the source reads "sample".
  const bool sample = inv.args.empty();
  if (!sample) {
    source = inv.args.front();
    // The sale is cleared before reading so no field of the sample survives in what readJSON
    // fills.
    sale = cfe::Document{};
    if (auto st = readJSON(ctx, source, streams, &sale); !st) return {nullptr, st.error()};
  }
  // Numbering belongs to the ledger: a sale with any series or a non-zero number is refused as
  // sale_invalid.
  if (!sale.series.empty() || sale.number != 0) {
    return {nullptr, Fail("sale_invalid", source + ": series and number come from the ledger",
                          "remove series and number from the sale")};
  }

  auto result = std::make_shared<PreviewResult>();
  result->source = source;
  result->preview.Type = sale.type;
  result->preview.TypeName = sale.type.String();
  result->dry_run = inv.BoolFlag("dry-run");
  // On the API path the sale is attached only when one was read; for the sample the request
  // carries no sale.
  if (!mode->ruc.empty()) {
    api::PreviewRequest request{.UIValue = ui_text};
    if (!sample) request.Sale = api::SaleRecord{std::move(sale)};
    return remotePreview(ctx, inv, *mode, request, out, std::move(result));
  }

  // The dry-run flag is passed to the ledger opening as well as kept in the result.
  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, result->dry_run);
  if (!book) return {nullptr, book.error()};
  const ledger::PreviewRequest request{.Sale = std::move(sale), .SignedAt = now, .UIValue = *ui};
  auto draft = (*book)->Draft(ctx, request);
  // A validation failure returns the result with its problems and the failure together, so the
  // writer can list the problems; any other failure returns no result.
  if (!draft) {
    if (const auto* invalid = cfe::AsValidationError(draft.error())) {
      result->problems = problemResults(*invalid);
      return {result, saleRefused(source, *invalid)};
    }
    return {nullptr, ledgerError(draft.error())};
  }
  // The draft's description replaces the type set above; sample is passed along with it.
  result->preview = api::DescribeDraft(*draft, sample);
  // Without --out no PDF is rendered and pages stays 0.
  if (out.empty()) return {result, std::nullopt};

  // The same request is rendered again to get the PDF and its page count.
  auto printed = (*book)->Preview(ctx, request);
  // An incomplete footer becomes profile_incomplete with a hint naming the ledger; anything else
  // goes through ledgerError.
  if (!printed) return {nullptr, ledgerError(footerError(printed.error(), kLedgerPlace))};
  // The ledger is closed before the PDF file is written.
  book->Close();
  return previewPDF(std::move(result), printed->PDF, printed->Pages, out);
}

// Problems replace the preview text: when any are present only they are written.
void WritePreview(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const PreviewResult*>(&result);
  if (!r) return;
  if (!r->problems.empty()) {
    writeProblems(w, r->source, r->problems);
    return;
  }
  const api::Preview& p = r->preview;
  const api::Totals& t = p.Totals;
  // The heading is the type name, " Cobranza" when the document is a collection, and the source.
  std::string text = base::Format("%s%s from %s: ", base::EscapeControls(p.TypeName), p.Collection ? " Cobranza" : "",
                                  base::EscapeControls(r->source));
  // Each type says what it carries: an e-Remito moves goods and settles
  // nothing, an e-Resguardo states what was retained, and only a sale
  // carries VAT.
  text += carriedText(p.Type, p.Collection, t);
  // The exchange rate appears only when the totals carry one.
  if (t.ExchangeRate) text += base::Format(" at %s pesos each", t.ExchangeRate->String());
  // VAT figures are shown with two decimals and only for sale types.
  if (p.Type.IsSale()) {
    text += base::Format(" (VAT %s basic, %s minimum)", t.VATBasic.value.StringFixed(2),
                         t.VATMinimum.value.StringFixed(2));
  }
  text += "\n";
  for (const api::PreviewLine& l : p.Lines) {
    const std::string indicator = l.VAT.empty() ? "" : base::Format(" (%s)", base::EscapeControls(l.VAT));
    // An e-Resguardo line prints one row per retention and nothing else.
    if (p.Type == cfe::EResguardo) {
      for (const api::PreviewRetention& ret : l.Retentions) {
        text += base::Format("  %d. retention %s: %s%% of %s = %s%s\n", l.Line, base::EscapeControls(ret.Code),
                             base::EscapeControls(ret.Rate), base::EscapeControls(ret.Base),
                             base::EscapeControls(ret.Amount), indicator);
      }
      continue;
    }
    if (l.UnitPrice.empty()) {
      // A line without a price: what moves, and how much of it.
      // A line without a unit carries DGI's "N/A".
      const std::string unit = l.Unit.empty() || l.Unit == "N/A" ? "" : " " + base::EscapeControls(l.Unit);
      text += base::Format("  %d. %s: %s%s%s\n", l.Line, base::EscapeControls(l.Name),
                           base::EscapeControls(l.Quantity), unit, indicator);
      continue;
    }
    // A discount is what takes the line's amount below quantity × price.
    const auto discount = base::Decimal::Parse(l.Discount);
    // A discount is shown only when its text parses as a decimal and is not zero; text that does
    // not parse shows no discount.
    const std::string less = discount && !discount->IsZero()
                                 ? base::Format(" - %s discount", base::EscapeControls(l.Discount))
                                 : std::string();
    // The example record gives "  1. Consultoría: 1.000 x 1000.00 = 1000.00 (basic)".
    text += base::Format("  %d. %s: %s x %s%s = %s%s\n", l.Line, base::EscapeControls(l.Name),
                         base::EscapeControls(l.Quantity), base::EscapeControls(l.UnitPrice), less,
                         base::EscapeControls(l.Amount), indicator);
  }
  for (const api::CorrectedCFE& c : p.References) {
    // A global reference names only its reason; the others name type, series-number and, when
    // known, the amount.
    if (c.Global) {
      text += base::Format("  references all of: %s\n", base::EscapeControls(c.Reason));
      continue;
    }
    text += base::Format("  references %s %s-%d", base::EscapeControls(c.TypeName), base::EscapeControls(c.Series),
                         c.Number);
    if (c.Amount) text += base::Format(" for %s", c.Amount->value.StringFixed(2));
    text += "\n";
  }
  // A written file is named with its pages; a dry run mentions the PDF only when pages were
  // counted.
  if (!r->out.empty()) {
    text += base::Format("previewed to %s (%s); ", base::EscapeControls(r->out), pagesText(r->pages));
  } else if (r->dry_run && r->pages > 0) {
    text += base::Format("would preview the PDF (%s); ", pagesText(r->pages));
  }
  // Every preview ends saying nothing was issued.
  text += "not a CFE: nothing was issued\n";
  (void)w.Write(text);
}

// A fixed record whose totals agree: 1000 net plus 220 basic VAT is 1220 total and payable, in
// dollars at 40.184 pesos each.
RecordPtr PreviewExample() {
  auto r = std::make_shared<PreviewResult>();
  r->source = "venta.json";
  api::Preview& p = r->preview;
  p.Type = cfe::EFactura;
  p.TypeName = cfe::EFactura.String();
  p.IssueDate = "2026-10-10";
  p.Totals.Currency = "USD";
  p.Totals.ExchangeRate = base::Decimal::MustParse("40.184");
  p.Totals.NetBasic = base::Decimal::MustParse("1000");
  p.Totals.VATBasic = base::Decimal::MustParse("220");
  p.Totals.Total = base::Decimal::MustParse("1220");
  p.Totals.Payable = base::Decimal::MustParse("1220");
  p.Totals.Lines = 1;
  p.MustSend = true;
  p.Lines = {{.Line = 1,
              .Name = "Consultoría",
              .Quantity = "1.000",
              .UnitPrice = "1000.00",
              .VAT = "basic",
              .Amount = "1000.00"}};
  r->pages = 1;
  r->out = "vista.pdf";
  return r;
}

// Totals come first from the API; the PDF is requested only when --out names a file, and its pages
// are counted from the bytes the API returned.
RunOutcome remotePreview(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                         const api::PreviewRequest& request,
                         const std::string& out, std::shared_ptr<PreviewResult> result) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  auto totals = remote->client.PreviewTotals(ctx, mode.ruc, request);
  if (!totals) {
    auto problems = problemsOf(totals.error());
    // An error without problems returns no result; one with problems returns the result carrying
    // them alongside the error.
    if (!problems || problems->empty()) return {nullptr, remoteError(totals.error())};
    result->problems = std::move(*problems);
    return {result, remoteError(totals.error())};
  }
  result->preview = std::move(*totals);
  if (out.empty()) return {result, std::nullopt};
  // The PDF is a second request for the same emisor and request.
  auto pdf = remote->client.Preview(ctx, mode.ruc, request);
  if (!pdf) return {nullptr, remoteError(pdf.error())};
  return previewPDF(std::move(result), *pdf, countPages(*pdf), out);
}

}  // namespace tesk::cli
