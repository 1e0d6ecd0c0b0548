// The purchases of the month: the CFE other emisores sent through the
// exchange, read from their own XML.
#include <algorithm>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/monthly/internal.hpp"

namespace tesk::monthly {
namespace {

// The family of a type code: 101 for 101 to 110, 111 for 111 to 120, …
int64_t family(int64_t code) { return code - (code - 1) % 10; }

}  // namespace

// A type that is not supported keeps its raw code in the name, so an unknown received type still
// shows on the sheet.
std::string receivedName(cfe::Type type) {
  return type.Supported() ? type.String() : base::Format("CFE tipo %d", type.code());
}

// Builds a received CFE's line from its parsed XML, parses each non-blank amount, maps the
// emisor's answer to a status, and converts only non-rejected, non-collection CFE of the four
// summed families; the flag marks a line whose rate split does not reach its total.
base::Result<ReceivedLine> receivedLine(const cfe::Parsed& doc, std::string_view answer) {
  const cfe::XMLID& id = doc.header.id;
  const cfe::XMLTotals& t = doc.header.totals;
  Line line;
  line.type = id.Type();
  line.number = cfe::code(id.number);
  line.name = receivedName(line.type);
  line.collection = id.IsCollection();
  if (line.collection) line.name += " Cobranza";
  line.series = id.series;
  line.issue_date = id.issue_date;
  line.counterpart = {doc.header.issuer.name, doc.header.issuer.ruc};
  line.currency = t.currency;

  const std::string label =
      base::Format("%s %s-%s of RUC %s", line.type.String(), id.series, id.number, doc.header.issuer.ruc);
  // Each entry ties an XML element name, used only in the error text, to its source text and to
  // the Decimal it fills.
  struct field {
    std::string_view element;
    const std::string& text;
    base::Decimal& into;
  };
  Amounts& a = line.amounts;
  const field fields[] = {
      {"TpoCambio", t.exchange_rate, line.exchange_rate},
      {"MntNoGrv", t.exempt, a.exempt},
      {"MntExpoyAsim", t.export_amount, a.export_amount},
      {"MntNetoIvaTasaMin", t.net_minimum, a.net_minimum},
      {"MntNetoIVATasaBasica", t.net_basic, a.net_basic},
      {"MntNetoIVAOtra", t.net_other, a.net_other},
      {"MntIVATasaMin", t.vat_minimum, a.vat_minimum},
      {"MntIVATasaBasica", t.vat_basic, a.vat_basic},
      {"MntIVAOtra", t.vat_other, a.vat_other},
      {"MntTotal", t.total, a.total},
      {"MntPagar", t.payable, line.payable},
  };
  for (const field& f : fields) {
    const std::string_view text = base::TrimSpace(f.text);
    // A blank element leaves its Decimal as the Line was built with it.
    if (text.empty()) continue;
    auto d = base::Decimal::Parse(text);
    // The first amount that does not parse fails the whole purchases build, naming the CFE and the
    // element.
    if (!d) return base::Fail(base::Errorf("CFE %s: read %s: %w", label, f.element, d.error()));
    f.into = *d;
  }
  // Same rule as for issued lines: pesos get rate 1, and a foreign CFE without a positive rate
  // fails.
  if (auto st = setRate(line, label); !st) return base::Fail(st.error());

  if (answer == "AE") {
    line.status = "purchase_accepted";
  } else if (answer == "BE") {
    line.status = "purchase_rejected";
  } else {
    // Any answer other than AE or BE, empty included, counts as unanswered.
    line.status = "purchase_unanswered";
  }
  line.effect = "none";
  bool unread = false;
  // family maps 112 to 111 (112 − 111 % 10), so each test covers a whole family of ten codes.
  const int64_t fam = family(line.type.code());
  if (line.status != "purchase_rejected" && !line.collection &&
      (fam == 101 || fam == 111 || fam == 131 || fam == 141)) {
    convert(line);
    // For example, net_basic 100, vat_basic 22 and total 122 are read in full; a total of 125
    // leaves 3 unexplained, so the line is flagged but still counted.
    unread = a.exempt + a.export_amount + a.net_minimum + a.net_basic + a.net_other + a.VAT() != a.total;
  }
  return ReceivedLine{std::move(line), unread};
}

base::Result<Purchases> buildPurchases(std::string_view month, const std::vector<Received>& received,
                                       std::vector<Warning>& warnings) {
  Purchases p;
  const std::string prefix = std::string(month) + "-";
  std::set<std::string> seen;
  std::vector<std::string> rejected;
  for (const Received& r : received) {
    auto doc = cfe::Parse(r.xml);
    if (!doc) return base::Fail(base::Errorf("a CFE received: %w", doc.error()));
    const cfe::XMLID& id = doc->header.id;
    // Dates are compared as text: the prefix "2026-10-" matches only CFE of that month.
    if (!id.issue_date.starts_with(prefix)) continue;
    const std::string key = base::Format("%s %s %s-%s", doc->header.issuer.ruc, id.type_code, id.series, id.number);
    // The key is emisor RUC, type code, series and number, so a CFE received twice counts once and
    // the first copy wins.
    if (!seen.insert(key).second) continue;
    auto made = receivedLine(*doc, r.answer);
    if (!made) return base::Fail(made.error());
    Line& line = made->line;
    // Lines left with effect "none" are excluded; only the emisor's rejections among them are
    // warned of.
    if (line.effect == "none") {
      if (line.status == "purchase_rejected") rejected.push_back(line.Label());
      p.excluded.push_back(std::move(line));
    } else {
      add(p.totals, line.pesos, 1);
      if (made->unread) p.unread.push_back(line.Label());
      p.counted.push_back(std::move(line));
    }
  }
  // Sorting makes the sheets and the warnings independent of the order in which `received` lists
  // the CFE.
  sortLines(p.counted);
  sortLines(p.excluded);
  std::sort(p.unread.begin(), p.unread.end());
  std::sort(rejected.begin(), rejected.end());
  if (!p.unread.empty()) warnings.push_back(warning("purchases_unread", p.unread));
  if (!rejected.empty()) warnings.push_back(warning("purchases_rejected", rejected));
  return p;
}

}  // namespace tesk::monthly
