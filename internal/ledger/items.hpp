// The items an emisor invoiced before, found among its own sales: the
// system keeps no products or price lists, so the Ledger method SearchItems
// (declared in ledger.hpp) reads the newest sales back from their signed
// CFE, keeps the lines whose words match, merges the lines that are one
// item and counts how often each was sold. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"
#include "internal/ledger/receptors.hpp"

namespace tesk::ledger {

// The number of sales a search reads, newest first.
inline constexpr int64_t ItemsScanBound = 500;
// The number of items a search returns.
inline constexpr int64_t ItemsShown = 30;

// What SearchItems uses; tests lower them to keep their ledgers small.
inline int64_t itemsScanBound = ItemsScanBound;
inline int64_t itemsShown = ItemsShown;

// A sale an item comes from.
struct ItemSource {
  int64_t ID = 0;  // in cfes
  cfe::Type Type;
  std::string Series;
  int64_t Number = 0;
  std::string IssueDate;  // AAAA-MM-DD
  base::Time SignedAt;
  std::string Verdict;              // DGI's; empty while there is none
  std::optional<::tesk::ledger::Receptor> Receptor;  // trimmed; absent when the sale names no receiver

  bool operator==(const ItemSource&) const = default;
};

// One item: its line as the newest sale that has it carries it.
struct InvoicedItem {
  cfe::Item Line;
  std::string Currency;  // that sale's; "UYU" when it gives none
  bool PricesIncludeVAT = false;
  int64_t Times = 0;  // sales read that carry it, each once
  ItemSource Last;    // the newest sale that has it

  bool operator==(const InvoicedItem&) const = default;
};

// What a search found, and how much it read and left out.
struct FoundItems {
  std::vector<InvoicedItem> Items;  // newest sale first, then line order; at most itemsShown
  int64_t Scanned = 0;              // sales read
  int64_t NotScanned = 0;           // sales that met the conditions but were older than those read
  int64_t NotShown = 0;             // items found beyond those returned

  bool operator==(const FoundItems&) const = default;
};

// The identity of an item: the name's key (or, for a name without letters
// or digits, U+0001 and the trimmed name, which never equals a key), the
// trimmed unit in lower case, the VAT indicator and the currency, joined
// with NUL.
std::string itemKey(const cfe::Item& line, std::string_view currency);

}  // namespace tesk::ledger
