/*
 * Finds the items an emisor sold before by reading its newest sales back from their signed XML.
 * SearchItems counts every sale that meets the conditions, then reads at most itemsScanBound of
 * them, newest first. It drops rounding lines and lines whose words miss, and folds the rest into
 * items by itemKey, so the line shown for a key is the first one met, which is the newest. One row
 * whose time or document fails to read ends the whole search.
 */
#include "internal/ledger/items.hpp"

#include <unordered_map>
#include <unordered_set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/read.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::ledger {

namespace {

// The sales searched: documents and debit notes of the families 10x to 14x
// that are not collections and that DGI did not reject.
constexpr std::string_view kSales =
    "c.type IN (101, 103, 111, 113, 121, 123, 131, 133, 141, 143) AND COALESCE(json_extract(c.totals, "
    "'$.collection'), 0) = 0\n\tAND (v.status IS NULL OR v.status <> 'BE')";

// The line Build adds to round the total.
bool roundingLine(const cfe::Item& line) {
  // Only a Redondeo line with a non-billable indicator is skipped; one with any other VAT
  // indicator stays an item of its own.
  return line.name == "Redondeo" && (line.vat == "non_billable" || line.vat == "non_billable_negative");
}

}  // namespace

std::string itemKey(const cfe::Item& line, std::string_view currency) {
  std::string key = NameKey(line.name);
  // A name with no key falls back to a U+0001 mark and the trimmed name, so "***" and "%%%" stay
  // apart while " *** " and "***" still meet.
  if (key.empty()) {
    key = "\x01";
    key += base::TrimSpace(line.name);
  }
  key += '\0';
  key += base::ToLower(base::TrimSpace(line.unit));
  key += '\0';
  key += line.vat;
  key += '\0';
  key += currency;
  return key;
}

base::Result<FoundItems> Ledger::SearchItems(const base::Context& ctx, std::string_view words,
                                             std::string_view receptor) const {
  FoundItems out;
  const std::string query = NameKey(words);
  // Words with no letter or digit return at once and read nothing; blank words give an empty key
  // that matches every line.
  if (query.empty() && !base::TrimSpace(words).empty()) return out;

  std::string condition(kSales);
  std::vector<sys::SqlArg> args;
  const std::string buyer(base::TrimSpace(receptor)), digits = documentDigits(buyer);
  if (!buyer.empty()) {
    condition += " AND c.receptor_document IN (?, ?)";
    args.emplace_back(buyer);
    args.emplace_back(digits);
  }

  // Counted without the LIMIT, so that NotScanned can tell how many older sales the bound left
  // unread.
  int64_t total = 0;
  auto counted =
      db().QueryRowArgs(ctx, "SELECT COUNT(*) FROM cfes c LEFT JOIN verdicts v ON v.cfe_id = c.id WHERE " + condition,
                        args)
          .Scan(total);
  if (!counted) return base::Fail(counted.error());

  // The bound goes in last, after the count has used args, because it binds the LIMIT placeholder
  // that ends the second query.
  args.emplace_back(itemsScanBound);
  auto rows = db().QueryArgs(ctx,
                             "SELECT c.id, c.type, c.series, c.number, c.issue_date, c.signed_at, c.xml, "
                             "COALESCE(v.status, '')\n\t\tFROM cfes c LEFT JOIN verdicts v ON v.cfe_id = c.id WHERE " +
                                 condition + " ORDER BY c.id DESC LIMIT ?",
                             args);
  if (!rows) return base::Fail(rows.error());

  std::unordered_map<std::string, size_t> place;  // item key → index in out.Items
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    ItemSource source;
    int type = 0;
    std::string signed_at, xml;
    auto scanned =
        s.Scan(source.ID, type, source.Series, source.Number, source.IssueDate, signed_at, xml, source.Verdict);
    if (!scanned) return scanned;
    source.Type = type;
    auto at = base::ParseRFC3339(signed_at);
    if (!at) return base::Fail(at.error());
    source.SignedAt = at->instant;
    auto sale = cfe::ReadDocument(xml);
    if (!sale) {
      return base::Fail(
          base::Errorf("the lines of %s %s-%d: %w", source.Type, source.Series, source.Number, sale.error()));
    }
    if (sale->receiver) {
      source.Receptor = Receptor{.Document = std::string(base::TrimSpace(sale->receiver->document)),
                                 .Name = std::string(base::TrimSpace(sale->receiver->name))};
    }
    ++out.Scanned;
    const std::string currency = sale->currency.empty() ? "UYU" : sale->currency;
    // Each item is counted once per sale, however many of its lines that sale holds.
    std::unordered_set<size_t> counted_here;
    for (const cfe::Item& line : sale->items) {
      if (roundingLine(line)) continue;
      if (!query.empty() && !keyMatches(NameKey(line.name + " " + line.description), query)) continue;
      const std::string key = itemKey(line, currency);
      // Rows come by descending id, so the first sale to create a key is its newest, and its line,
      // currency and VAT setting stay; older sales only add to Times.
      auto [it, made] = place.try_emplace(key, out.Items.size());
      if (made) {
        out.Items.push_back(InvoicedItem{.Line = line,
                                         .Currency = currency,
                                         .PricesIncludeVAT = sale->prices_include_vat,
                                         .Last = source});
      }
      if (counted_here.insert(it->second).second) ++out.Items[it->second].Times;
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());

  out.NotScanned = total - out.Scanned;
  // Items keep newest-first order, so trimming to itemsShown drops the oldest. With 7 matching
  // sales and a bound of 5, NotScanned is 2; with 5 items found and 3 shown, NotShown is 2.
  if (static_cast<int64_t>(out.Items.size()) > itemsShown) {
    out.NotShown = static_cast<int64_t>(out.Items.size()) - itemsShown;
    out.Items.resize(static_cast<size_t>(itemsShown));
  }
  return out;
}

}  // namespace tesk::ledger
