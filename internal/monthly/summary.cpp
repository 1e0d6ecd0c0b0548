/*
 * Turns a month's issued CFE, and on request the received ones, into a Summary: each CFE becomes a
 * Line whose amounts are converted to pesos and signed by its type, and the Line lands in counted,
 * collections or rejected. Builder carries the running sums, the per-type tallies and the awaiting
 * labels across Add calls. Start must come first, and Finish, called once on an rvalue, orders the
 * tallies, sorts the lists and attaches the warnings and purchases. Build is exactly Start, one
 * Add per CFE, then Finish. The month arithmetic, the warning texts and the line order shared with
 * purchases.cpp and sheets.cpp live here too.
 */
#include "internal/monthly/summary.hpp"

#include <algorithm>
#include <numeric>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/monthly/internal.hpp"

namespace tesk::monthly {
namespace {

// Called only on substrings that Valid has checked, so every char is a digit: "02" gives 0×10+0,
// then 0×10+2 = 2.
int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string monthText(int year, int month) { return base::Format("%04d-%02d", year, month); }

std::string statusOf(const Issued& issued) {
  // With no verdict yet, a CFE that must reach DGI in a sobre is awaiting and any other is only
  // reported; any verdict other than BE counts as accepted.
  if (issued.verdict.empty()) return issued.must_send ? "awaiting" : "reported";
  if (issued.verdict == "BE") return "rejected";
  return "accepted";
}

// The texts of a warning kind. The notice takes, in order: the first pair of
// forms through plural(), the labels, then one form of each later pair (the
// first for exactly one label).
struct warningText {
  std::string_view kind, message, notice;
  std::vector<std::pair<std::string_view, std::string_view>> forms;
};

// This is a function-local static, built once on first call; warning() looks entries up by kind,
// so their order does not matter.
const std::vector<warningText>& warningTexts() {
  static const std::vector<warningText> texts = {
      {"awaiting", "%d CFE still await DGI's verdict and count in the sums: %s",
       "%s todavía sin la respuesta de DGI (%s): %s en el resumen, y si DGI %s, el resumen cambia.",
       {{"Hay un comprobante", "Hay %d comprobantes"}, {"cuenta", "cuentan"}, {"lo rechaza", "rechaza alguno"}}},
      {"rejected", "DGI rejected %d CFE of the month, which are void and not summed: %s",
       "DGI rechazó %s del mes (%s): %s y no %s en el resumen.",
       {{"un comprobante", "%d comprobantes"}, {"no vale", "no valen"}, {"está", "están"}}},
      {"purchases_unread", "%d CFE received have amounts this summary does not read by rate, such as perceptions: %s",
       "%s montos que este resumen no separa por tasa, como percepciones o IVA en suspenso (%s): %s.",
       {{"Una compra recibida tiene", "%d compras recibidas tienen"},
        {"conviene mirarla en su PDF", "conviene mirarlas en su PDF"}}},
      {"purchases_rejected", "the emisor rejected %d CFE received, which are not summed: %s",
       "El emisor rechazó %s (%s), que no %s en las compras.",
       {{"un comprobante recibido", "%d comprobantes recibidos"}, {"está", "están"}}},
  };
  return texts;
}

}  // namespace

// For kind "rejected" with two labels, n is 2, so the notice gets "2 comprobantes", the two labels
// joined by ", ", "no valen" and "están"; a kind with no entry gives empty message and notice.
Warning warning(std::string_view kind, const std::vector<std::string>& labels) {
  const auto n = static_cast<int64_t>(labels.size());
  const std::string list = base::Join(labels, ", ");
  for (const warningText& w : warningTexts()) {
    if (w.kind != kind) continue;
    // form(i) picks the singular only for exactly one label and carries no count; plural() handles
    // the first pair, whose plural form embeds the count.
    auto form = [&](size_t i) { return n == 1 ? w.forms[i].first : w.forms[i].second; };
    const std::string first = plural(n, w.forms[0].first, w.forms[0].second);
    // awaiting and rejected have three form pairs and three slots after the list; the two purchase
    // kinds have two.
    std::string notice = w.forms.size() == 3 ? base::Format(w.notice, first, list, form(1), form(2))
                                             : base::Format(w.notice, first, list, form(1));
    return {std::string(kind), base::Format(w.message, n, list), std::move(notice)};
  }
  return {std::string(kind), "", ""};
}

base::Decimal Amounts::VAT() const { return vat_minimum + vat_basic + vat_other; }

std::string Line::Label() const { return base::Format("%s %s-%d", name, series, number); }

bool Valid(std::string_view month) {
  if (month.size() != 7 || month[4] != '-') return false;
  // "2024-1x" fails here on the digit check; "2024-13" passes it but fails the range below.
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (month[i] < '0' || month[i] > '9') return false;
  }
  const int m = digits(month.substr(5, 2));
  return m >= 1 && m <= 12;
}

std::pair<std::string, std::string> Days(std::string_view month) {
  if (!Valid(month)) return {};
  const int year = digits(month.substr(0, 4));
  const int m = digits(month.substr(5, 2));
  // Counts down from 31 until the date is valid: 2023-02 stops at 28, and 2024-02 at 29.
  int last = 31;
  while (!base::ValidDate(year, m, last)) --last;
  return {base::Format("%s-01", month), base::Format("%s-%02d", month, last)};
}

std::string Of(base::Time t) {
  const base::Civil c = calendar::InMontevideo(t);
  return monthText(c.year, c.month);
}

std::string Previous(base::Time t) {
  const base::Civil c = calendar::InMontevideo(t);
  // January rolls back to December of the year before: 2025-01 gives 2024-12.
  return c.month == 1 ? monthText(c.year - 1, 12) : monthText(c.year, c.month - 1);
}

void add(Amounts& into, const Amounts& other, int sign) {
  // A negative sign subtracts each field; zero or positive adds.
  auto one = [&](base::Decimal& a, const base::Decimal& b) { a = sign < 0 ? a - b : a + b; };
  one(into.exempt, other.exempt);
  one(into.export_amount, other.export_amount);
  one(into.net_minimum, other.net_minimum);
  one(into.net_basic, other.net_basic);
  one(into.net_other, other.net_other);
  one(into.vat_minimum, other.vat_minimum);
  one(into.vat_basic, other.vat_basic);
  one(into.vat_other, other.vat_other);
  one(into.total, other.total);
}

Amounts inPesos(const Amounts& a, const base::Decimal& rate) {
  // Each field is converted and rounded to cents on its own, so the converted parts need not sum
  // exactly to the converted total.
  auto p = [&](const base::Decimal& v) { return (v * rate).Round(2); };
  return {p(a.exempt),      p(a.export_amount), p(a.net_minimum), p(a.net_basic), p(a.net_other),
          p(a.vat_minimum), p(a.vat_basic),     p(a.vat_other),   p(a.total)};
}

// Only the seven amounts issued totals carry are copied; net_other and vat_other stay as Amounts
// leaves them.
Amounts read(const cfe::Totals& t) {
  Amounts a;
  a.exempt = t.exempt;
  a.export_amount = t.export_amount;
  a.net_minimum = t.net_minimum;
  a.net_basic = t.net_basic;
  a.vat_minimum = t.vat_minimum;
  a.vat_basic = t.vat_basic;
  a.total = t.total;
  return a;
}

base::Status setRate(Line& line, std::string_view label) {
  // An empty currency is taken as pesos, and a peso line gets rate exactly 1 whatever the CFE
  // stated.
  if (line.currency.empty() || line.currency == "UYU") {
    line.currency = "UYU";
    line.exchange_rate = base::Decimal(1);
  } else if (line.exchange_rate.Sign() <= 0) {
    return base::Fail(base::Errorf("CFE %s is in %s without its exchange rate", label, line.currency));
  }
  // For example, payable 100.00 in USD at rate 39.50 gives payable_pesos 3950.00.
  line.payable_pesos = (line.payable * line.exchange_rate).Round(2);
  return base::Ok();
}

void convert(Line& line) {
  const bool credit = line.type.IsCreditNote();
  line.effect = credit ? "subtracts" : "adds";
  // pesos is reset first so a second call does not double it; a credit note's converted amounts go
  // in negated, so a total of 1000 at rate 1 becomes −1000.
  line.pesos = Amounts{};
  add(line.pesos, inPesos(line.amounts, line.exchange_rate), credit ? -1 : 1);
}

base::Result<Line> IssuedLine(const Issued& issued) {
  // The label only names the CFE in setRate's error.
  const std::string label = base::Format("%s %s-%d", issued.type.String(), issued.series, issued.number);
  Line line;
  line.type = issued.type;
  line.name = issued.type.String();
  line.collection = issued.totals.collection;
  line.series = issued.series;
  line.number = issued.number;
  line.issue_date = issued.issue_date;
  line.currency = issued.totals.currency;
  line.exchange_rate = issued.totals.exchange_rate;
  line.amounts = read(issued.totals);
  line.payable = issued.totals.payable;
  line.verdict = issued.verdict;
  if (line.collection) line.name += " Cobranza";
  line.counterpart.name = issued.receptor.name;
  // The document is trimmed of surrounding blanks, while the name keeps its blanks as signed.
  line.counterpart.document = std::string(base::TrimSpace(issued.receptor.document));
  if (auto st = setRate(line, label); !st) return base::Fail(st.error());
  line.status = statusOf(issued);
  line.effect = "none";
  const cfe::Type t = line.type;
  // Only a sale that is not rejected, not a collection and not a boleta is converted; every other
  // line keeps effect "none" and its pesos untouched.
  if (line.status != "rejected" && !line.collection && t.IsSale() && !t.IsBoleta()) convert(line);
  return line;
}

// LineOrder's order, without copying the lines' texts.
bool lineBefore(const Line& a, const Line& b) {
  // Lines equal on all five keys compare equal, and sortLines' stability then keeps their input
  // order.
  if (a.issue_date != b.issue_date) return a.issue_date < b.issue_date;
  if (a.type != b.type) return a.type.code() < b.type.code();
  if (a.series != b.series) return a.series < b.series;
  if (a.number != b.number) return a.number < b.number;
  return a.counterpart.document < b.counterpart.document;
}

// Sorts `lines` stably: their order is found on indexes, then each line is
// moved about once, following the permutation's cycles, as a line is large.
void sortLines(std::vector<Line>& lines) {
  // Input that is already sorted returns at once, with no index work.
  if (std::is_sorted(lines.begin(), lines.end(), lineBefore)) return;
  std::vector<size_t> from(lines.size());
  std::iota(from.begin(), from.end(), size_t{0});
  std::stable_sort(from.begin(), from.end(), [&](size_t a, size_t b) { return lineBefore(lines[a], lines[b]); });
  // Place i takes the line at from[i]; each cycle is walked once.
  for (size_t start = 0; start < from.size(); ++start) {
    if (from[start] == start) continue;
    Line held = std::move(lines[start]);
    size_t at = start;
    while (from[at] != start) {
      const size_t next = from[at];
      lines[at] = std::move(lines[next]);
      from[at] = at;
      at = next;
    }
    lines[at] = std::move(held);
    from[at] = at;
  }
}

std::string plural(int64_t n, std::string_view singular, std::string_view pluralFormat) {
  // Only the plural form is formatted, and n = 0 also takes it: plural(3, "un comprobante", "%d
  // comprobantes") gives "3 comprobantes".
  return n == 1 ? std::string(singular) : base::Format(pluralFormat, n);
}

// Uses the same keys as lineBefore, copied into a value that compares with <=>.
LineOrder LineOrder::Of(const Line& line) {
  return {.issue_date = line.issue_date,
          .type = line.type.code(),
          .series = line.series,
          .number = line.number,
          .document = line.counterpart.document};
}

base::Result<Builder> Builder::Start(std::string_view month, bool keep_counted, CountedFn on_counted) {
  if (!Valid(month)) return base::Fail(base::Errorf("month %q must be AAAA-MM", month));
  Builder b;
  b.summary_.month = std::string(month);
  // Add matches this prefix, the month plus "-", against each issue date.
  b.prefix_ = b.summary_.month + "-";
  b.keep_counted_ = keep_counted;
  b.on_counted_ = std::move(on_counted);
  return b;
}

base::Status Builder::Add(const Issued& cfe) {
  // A CFE of another month is skipped with success, so callers may feed rows from a wider range.
  if (!cfe.issue_date.starts_with(prefix_)) return base::Ok();
  auto line = IssuedLine(cfe);
  if (!line) return base::Fail(line.error());
  Summary& s = summary_;
  // Rejection is tested before collection, so a rejected collection goes to rejected.
  if (line->status == "rejected") {
    s.rejected.push_back(std::move(*line));
  } else if (line->collection) {
    s.collections.push_back(std::move(*line));
  } else {
    add(s.sales, line->pesos, 1);
    // A type first seen is appended with count 0 and incremented below, so tallies_ keeps the
    // order of first sight.
    auto tally = std::find_if(tallies_.begin(), tallies_.end(),
                              [&](const TypeCount& t) { return t.type == line->type; });
    if (tally == tallies_.end()) {
      tally = tallies_.insert(tallies_.end(), TypeCount{.type = line->type, .name = line->type.String()});
    }
    ++tally->count;
    add(tally->pesos, line->pesos, 1);
    // Only counted lines reach foreign and the awaiting labels; an awaiting collection is not
    // warned of.
    if (line->currency != "UYU") ++s.foreign;
    if (line->status == "awaiting") awaiting_.push_back(line->Label());
    // The callback sees the line before it may be moved into counted.
    if (on_counted_) on_counted_(*line);
    if (keep_counted_) s.counted.push_back(std::move(*line));
  }
  return base::Ok();
}

base::Result<Summary> Builder::Finish(const std::vector<Received>& received, bool with_purchases) && {
  Summary& s = summary_;
  // types follows typeOrder: only tallies whose code appears there are moved into it, though their
  // amounts are already in sales.
  for (int code : typeOrder) {
    auto it =
        std::find_if(tallies_.begin(), tallies_.end(), [&](const TypeCount& t) { return t.type.code() == code; });
    if (it != tallies_.end()) s.types.push_back(std::move(*it));
  }
  sortLines(s.counted);
  sortLines(s.collections);
  sortLines(s.rejected);
  std::sort(awaiting_.begin(), awaiting_.end());
  // The warnings go in a fixed order: awaiting, rejected, then the purchases' own.
  if (!awaiting_.empty()) s.warnings.push_back(warning("awaiting", awaiting_));
  if (!s.rejected.empty()) {
    std::vector<std::string> labels;
    for (const Line& l : s.rejected) labels.push_back(l.Label());
    s.warnings.push_back(warning("rejected", labels));
  }
  if (with_purchases) {
    // buildPurchases appends its warnings straight to the summary's; its failure discards the
    // whole summary.
    auto purchases = buildPurchases(s.month, received, s.warnings);
    if (!purchases) return base::Fail(purchases.error());
    s.purchases = std::move(*purchases);
  }
  // Finish is rvalue-qualified, so the Builder is consumed when the summary is moved out.
  return std::move(s);
}

base::Result<Summary> Build(std::string_view month, const std::vector<Issued>& issued,
                            const std::vector<Received>& received, bool with_purchases) {
  // Uses Start's defaults: counted lines kept and no callback.
  auto b = Builder::Start(month);
  if (!b) return base::Fail(b.error());
  for (const Issued& cfe : issued) {
    if (auto st = b->Add(cfe); !st) return base::Fail(st.error());
  }
  return std::move(*b).Finish(received, with_purchases);
}

}  // namespace tesk::monthly
