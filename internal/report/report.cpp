/*
 * Builds the daily report XML for DGI from CFE entries. Builder::Add checks each entry and files
 * its number under its type code and series, in `all` and, if annulled, also in `annulled`; an
 * issued entry also adds its totals to the group for its issue date and branch. Finish checks the
 * header, sorts the numbers and rejects duplicates, then writes the Caratula and one summary per
 * type present, in kSummaries order. Build runs the header check, every Add and Finish in one go,
 * and FileName names the file from the same header.
 */
#include "internal/report/report.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/cae_file.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::report {
namespace {

// The kinds of amount item, by what each reports after Fecha and CodSuc.
enum class Amounts { kFyT, kFExp, kRem, kRemExp, kRes, kBol };

// One summary of the report: the CFE type code it counts, its element name and which amounts its
// items carry.
struct summaryKind {
  int code;
  std::string_view element;
  Amounts amounts;
};

// The summaries in the order of the document.
constexpr summaryKind kSummaries[] = {
    {101, "Rsmn_Tck", Amounts::kFyT},
    {102, "Rsmn_Tck_Nota_Credito", Amounts::kFyT},
    {103, "Rsmn_Tck_Nota_Debito", Amounts::kFyT},
    {131, "Rsmn_Tck_CtaAj", Amounts::kFyT},
    {132, "Rsmn_Tck_Nota_Credito_CtaAj", Amounts::kFyT},
    {133, "Rsmn_Tck_Nota_Debito_CtaAj", Amounts::kFyT},
    {111, "Rsmn_Fac", Amounts::kFyT},
    {112, "Rsmn_Fac_Nota_Credito", Amounts::kFyT},
    {113, "Rsmn_Fac_Nota_Debito", Amounts::kFyT},
    {141, "Rsmn_Fac_CtaAj", Amounts::kFyT},
    {142, "Rsmn_Fac_Nota_Credito_CtaAj", Amounts::kFyT},
    {143, "Rsmn_Fac_Nota_Debito_CtaAj", Amounts::kFyT},
    {121, "Rsmn_Fac_Exp", Amounts::kFExp},
    {122, "Rsmn_Fac_Exp_Nota_Credito", Amounts::kFExp},
    {123, "Rsmn_Fac_Exp_Nota_Debito", Amounts::kFExp},
    {181, "Rsmn_Rem", Amounts::kRem},
    {124, "Rsmn_Rem_Exp", Amounts::kRemExp},
    {182, "Rsmn_Resg", Amounts::kRes},
    {151, "Rsmn_Bol", Amounts::kBol},
    {152, "Rsmn_Bol_Nota_Credito", Amounts::kBol},
    {153, "Rsmn_Bol_Nota_Debito", Amounts::kBol},
};

// The item element for each kind of amounts; the final "" is reached only by a value outside the
// enum.
constexpr std::string_view itemElement(Amounts a) {
  switch (a) {
    case Amounts::kFyT: return "Mnts_FyT_Item";
    case Amounts::kFExp: return "Mnts_FExp_Item";
    case Amounts::kRem: return "Mnts_Rem_Item";
    case Amounts::kRemExp: return "Mnts_Rem_Exp_Item";
    case Amounts::kRes: return "Mnts_Res_Item";
    case Amounts::kBol: return "Mnts_Bol_Item";
  }
  return "";
}

// The amounts of one group of issued entries.
struct sums {
  // Running totals, one per field of cfe::Totals that any kind of item reports.
  base::Decimal exempt, export_amount, net_minimum, net_basic, vat_minimum, vat_basic, total, retained,
      fiscal_credit;

  // Adds each field of `t` into the matching field, so a group's sums are the field-by-field total
  // of its issued entries.
  void Add(const cfe::Totals& t) {
    exempt += t.exempt;
    export_amount += t.export_amount;
    net_minimum += t.net_minimum;
    net_basic += t.net_basic;
    vat_minimum += t.vat_minimum;
    vat_basic += t.vat_basic;
    total += t.total;
    retained += t.retained;
    fiscal_credit += t.fiscal_credit;
  }
};

// The amounts are grouped by (issue date, branch code), in that order.
using groupKey = std::pair<std::string, int64_t>;

// Fixed at two decimal places, as every amount leaf is written.
std::string money(const base::Decimal& d) { return d.StringFixed(2); }

// E.g. type 101, series "A", number 7 gives "101 A-7".
std::string name(const cfe::Summary& s) { return base::Format("%d %s-%d", s.type.code(), s.series, s.number); }

// Writes one item: date, branch, then the amounts its kind reports. unlessZero drops zero amounts,
// while leaves written with w.Leaf directly, such as TotMntTotal, appear even at zero.
void writeAmounts(sys::XMLWriter& w, Amounts kind, const groupKey& key, const sums& s) {
  w.Open(itemElement(kind));
  w.Leaf("Fecha", key.first);
  w.Leaf("CodSuc", std::to_string(key.second));
  auto unlessZero = [&](std::string_view element, const base::Decimal& d) {
    if (!d.IsZero()) w.Leaf(element, money(d));
  };
  switch (kind) {
    case Amounts::kFyT:
      unlessZero("TotMntNoGrv", s.exempt);
      unlessZero("TotMntExpyAsim", s.export_amount);
      unlessZero("TotMntIVATasaMin", s.net_minimum);
      unlessZero("TotMntIVATasaBas", s.net_basic);
      unlessZero("MntIVATasaMin", s.vat_minimum);
      unlessZero("MntIVATasaBas", s.vat_basic);
      // The rates go out only when the net at that rate is positive; a negative net still writes
      // its amount but no rate.
      if (s.net_minimum.Sign() > 0) w.Leaf("IVATasaMin", "10.000");
      if (s.net_basic.Sign() > 0) w.Leaf("IVATasaBas", "22.000");
      w.Leaf("TotMntTotal", money(s.total));
      break;
    case Amounts::kFExp:
    case Amounts::kRemExp:
      w.Leaf("TotMntExpyAsim", money(s.export_amount));
      w.Leaf("TotMntTotal", money(s.total));
      break;
    // Remito items carry only Fecha and CodSuc.
    case Amounts::kRem:
      break;
    case Amounts::kRes:
      w.Leaf("TotMntRetenido", money(s.retained));
      unlessZero("TotMntCredFisc", s.fiscal_credit);
      break;
    case Amounts::kBol:
      unlessZero("TotMntNoGrv", s.exempt);
      w.Leaf("TotMntTotal", money(s.total));
      break;
  }
  w.Close();
}

// The numbers of one type, by series (in text order) and number, with the
// day's amounts of those issued.
struct numbersBySeries {
  // Every number taken is in `all`, annulled ones included, so `annulled` is a subset of it.
  std::map<std::string, std::vector<int64_t>, std::less<>> all, annulled;
  // Keyed by (issue date, branch), so the map order puts the items in date order, then branch
  // order.
  std::map<groupKey, sums> groups;
  // Issued entries flagged over the UI threshold; annulled ones are never counted.
  int64_t overUI = 0;
};

// Writes the ranges of `numbers` (sorted by number within each series) as
// items named `item` inside `element`.
void writeRanges(sys::XMLWriter& w, std::string_view element, std::string_view item,
                 const std::map<std::string, std::vector<int64_t>, std::less<>>& numbers) {
  w.Open(element);
  for (const auto& [series, sorted] : numbers) {
    // Each run of consecutive numbers becomes one item: sorted 3, 4, 5, 8 writes 3 to 5, then 8 to
    // 8.
    for (size_t i = 0; i < sorted.size();) {
      size_t j = i;
      while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
      w.Open(item);
      w.Leaf("Serie", series);
      w.Leaf("NroDesde", std::to_string(sorted[i]));
      w.Leaf("NroHasta", std::to_string(sorted[j]));
      w.Close();
      i = j + 1;
    }
  }
  w.Close();
}

int64_t countOf(const std::map<std::string, std::vector<int64_t>, std::less<>>& numbers) {
  int64_t n = 0;
  for (const auto& [series, list] : numbers) n += static_cast<int64_t>(list.size());
  return n;
}

void writeSummary(sys::XMLWriter& w, const summaryKind& kind, const numbersBySeries& t) {
  // Since annulled numbers are also in `all`, the issued count is the difference: 10 used with 2
  // annulled writes CantDocsEmi 8.
  const int64_t all = countOf(t.all), annulled = countOf(t.annulled);
  w.Open(kind.element);
  w.Leaf("TipoComp", std::to_string(kind.code));
  w.Open("RsmnData");
  // Montos is left out when every entry of the type was annulled.
  if (!t.groups.empty()) {
    w.Open("Montos");
    for (const auto& [key, s] : t.groups) writeAmounts(w, kind.amounts, key, s);
    w.Close();
  }
  w.Leaf("CantDocsUtil", std::to_string(all));
  // The over-threshold count is written only for types 101 to 103.
  if (kind.code >= 101 && kind.code <= 103) w.Leaf("CantDocsMay_topeUI", std::to_string(t.overUI));
  w.Leaf("CantDocsAnulados", std::to_string(annulled));
  w.Leaf("CantDocsEmi", std::to_string(all - annulled));
  writeRanges(w, "RngDocsUtil", "RDU_Item", t.all);
  // Annulled ranges are written only when there is at least one.
  if (annulled > 0) writeRanges(w, "RngDocsAnulados", "RDA_Item", t.annulled);
  w.Close();
  w.Close();
}

// Checks in turn and returns the first failure.
base::Status checkHeader(const Header& header) {
  if (!ruc::Valid(header.issuer_ruc)) {
    return base::Fail(
        base::Errorf("issuer RUC %q is not a valid RUC: %s", header.issuer_ruc, ruc::Fault(header.issuer_ruc)));
  }
  if (!calendar::IsDay(header.date)) {
    return base::Fail(base::Errorf("report date %q must be AAAA-MM-DD", header.date));
  }
  // The sequence must fit the two digits FileName pads it to.
  if (header.sequence < 1 || header.sequence > 99) {
    return base::Fail(base::Errorf("sequence must be 1 to 99, got %d", header.sequence));
  }
  // A zero-valued time counts as missing.
  if (header.signed_at == base::Time{}) {
    return base::Fail(base::Error("the signing time of the report is missing"));
  }
  return base::Ok();
}

// Sorts each series' numbers, failing on the first listed twice.
base::Status sortNumbers(int type, std::map<std::string, std::vector<int64_t>, std::less<>>& numbers) {
  for (auto& [series, list] : numbers) {
    std::sort(list.begin(), list.end());
    if (auto twice = std::adjacent_find(list.begin(), list.end()); twice != list.end()) {
      return base::Fail(base::Errorf("CFE %d %s-%d is listed twice", type, series, *twice));
    }
  }
  return base::Ok();
}

}  // namespace

// What the entries taken leave: per type, their numbers and sums.
struct Builder::taken {
  // Keyed by type code; `count` counts every entry taken, annulled ones included, and becomes
  // CantComprobantes.
  std::map<int, numbersBySeries> types;
  int64_t count = 0;
};

Builder::Builder(Header header) : header_(std::move(header)), taken_(std::make_unique<taken>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

// An annulled entry may lack a signing date and be in any currency; an issued one must be signed
// on the report's date and have its totals in pesos. Any entry with a signing date must match the
// report's date.
base::Status Builder::Add(const Entry& e) {
  const cfe::Summary& s = e.summary;
  if (!s.type.Supported()) return base::Fail(base::Errorf("CFE %s: type not supported", name(s)));
  if (!s.signed_on.empty() && s.signed_on != header_.date) {
    return base::Fail(base::Errorf("CFE %s was signed on %s and belongs to that day's report, not to %s", name(s),
                                   s.signed_on, header_.date));
  }
  if (!e.annulled && s.signed_on.empty()) {
    return base::Fail(
        base::Errorf("CFE %s is not annulled but has no signing date: summarize the CFE itself", name(s)));
  }
  if (!e.annulled && !s.totals.InPesos()) {
    return base::Fail(base::Errorf(
        "CFE %s is in %s: the report is in pesos, at the fiscal exchange rate ([FMT-REP] §1.B); convert its "
        "totals first",
        name(s), s.totals.currency));
  }
  // operator[] creates the type's record on its first entry.
  numbersBySeries& t = taken_->types[s.type.code()];
  auto listIn = [&](std::map<std::string, std::vector<int64_t>, std::less<>>& numbers) {
    auto it = numbers.find(s.series);
    // The series' list is created on the first number of that series.
    if (it == numbers.end()) it = numbers.emplace(s.series, std::vector<int64_t>{}).first;
    it->second.push_back(s.number);
  };
  listIn(t.all);
  ++taken_->count;
  // Annulled entries are counted and listed but add no amounts and no over-threshold count.
  if (e.annulled) {
    listIn(t.annulled);
    return base::Ok();
  }
  t.groups[{s.issue_date, s.branch_code}].Add(s.totals);
  if (s.over_ui_threshold) ++t.overUI;
  return base::Ok();
}

// The header is checked here too, since a Builder can be filled without Build.
base::Result<std::string> Builder::Finish() {
  if (auto st = checkHeader(header_); !st) return base::Fail(st.error());
  std::map<int, numbersBySeries>& types = taken_->types;
  for (auto& [code, t] : types) {
    if (auto st = sortNumbers(code, t.all); !st) return base::Fail(st.error());
    // Annulled lists are only sorted: every annulled number is also in `all`, so a repeat among
    // them already fails above.
    for (auto& [series, list] : t.annulled) std::sort(list.begin(), list.end());
  }

  sys::XMLWriter w;
  w.Declaration();
  w.Open("Reporte", {{"xmlns", cfe::dgiNamespace}});
  w.Open("Caratula", {{"version", "1.0"}});
  w.Leaf("RUCEmisor", header_.issuer_ruc);
  w.Leaf("FechaResumen", header_.date);
  w.Leaf("SecEnvio", std::to_string(header_.sequence));
  w.Leaf("TmstFirmaEnv", calendar::Instant(header_.signed_at));
  w.Leaf("CantComprobantes", std::to_string(taken_->count));
  w.Close();
  // Summaries follow kSummaries, not code order (131 comes before 111), and types with no entries
  // are left out.
  for (const summaryKind& kind : kSummaries) {
    if (auto it = types.find(kind.code); it != types.end()) writeSummary(w, kind, it->second);
  }
  w.Close();
  w.Newline();
  return w.Take();
}

// The header is checked before any entry, so a bad header fails ahead of entry errors; the first
// failing entry stops the build.
base::Result<std::string> Build(const Header& header, std::span<const Entry> entries) {
  if (auto st = checkHeader(header); !st) return base::Fail(st.error());
  Builder b(header);
  for (const Entry& e : entries) {
    if (auto st = b.Add(e); !st) return base::Fail(st.error());
  }
  return b.Finish();
}

// The date loses its hyphens and the sequence is padded to two digits, so sequence 3 gives
// "_03.xml".
std::string FileName(const Header& header) {
  return base::Format("Rep_%s_%s_%02d.xml", header.issuer_ruc, base::ReplaceAll(header.date, "-", ""),
                      header.sequence);
}

}  // namespace tesk::report
