// list, show, export, apply, unapply and items on the emisor's ledger.
#include "internal/cli/list_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "internal/api/describe.hpp"
#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/build_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/ledger/receptors.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/room.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// ---- results ----

template <class V, class R>
  requires RecordOf<R, ListedResult>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("type_name", r.type_name, kAlways);
  v("collection", r.collection, kOmit);
  v("series", r.series, kAlways);
  v("number", r.number, kAlways);
  v("key", r.key, kOmit);
  v("issue_date", r.issue_date, kAlways);
  v("signed_at", r.signed_at, kAlways);
  v("totals", r.totals, kAlways);
  v("must_send", r.must_send, kAlways);
  v("verdict", r.verdict, kAlways);
  v("receptor_exchange", r.receptor_exchange, kOmit);
}

template <class V, class R>
  requires RecordOf<R, BuyerResult>
void Fields(V& v, R& r) {
  v("document", r.document, kOmit);
  v("name", r.name, kAlways);
}

template <class V, class R>
  requires RecordOf<R, ListResult>
void Fields(V& v, R& r) {
  // cfes must stay the last member this visits: WriteJSON looks for the encoded text ending in
  // "[]}" and pours the kept rows in just before its closing bracket, so any member added after it
  // would make every JSON list take the slower ToJSON path.
  v("date", r.date, kOmit);
  v("receptor", r.receptor, kOmit);
  v("from", r.from, kOmit);
  v("to", r.to, kOmit);
  v("receptor_name", r.receptor_name, kOmit);
  v("receptors", r.receptors, kOmit);
  v("cfes", r.cfes, kList);
}

template <class V, class R>
  requires RecordOf<R, ExportResult>
void Fields(V& v, R& r) {
  v("out", r.out, kAlways);
  v("bytes", r.bytes, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

namespace {

// How much of a long list is written at once.
constexpr size_t kChunk = 64 * 1024;

}  // namespace

// Packs rows into strings reserved at 1 MiB, each row ending in one newline, so a long list is
// held in a few large blocks. A row of 100 bytes with no newline counts as 101; a new block starts
// when the current one cannot take it without growing. A row larger than 1 MiB gets a block
// reserved to its own size.
void ListResult::Rows::Add(std::string_view row) {
  constexpr size_t kChunkBytes = 1 << 20;
  // Lines from listedLine already end in '\n' and get none added; JSON rows from json::Dump get
  // one.
  const size_t size = row.size() + (row.ends_with('\n') ? 0 : 1);
  if (chunks_.empty() || chunks_.back().size() + size > chunks_.back().capacity()) {
    chunks_.emplace_back().reserve(std::max(kChunkBytes, size));
  }
  chunks_.back() += row;
  if (!row.ends_with('\n')) chunks_.back() += '\n';
}

// Walks every block, cutting at each '\n' and handing the row to `each` without its newline; the
// walk ends early, across all blocks, as soon as `each` returns false. Since Add ends every row
// with '\n', find never reaches the end of a block, but a row that held a newline of its own comes
// back as several rows.
void ListResult::Rows::Each(const std::function<bool(std::string_view)>& each) const {
  for (const std::string& chunk : chunks_) {
    for (size_t at = 0; at < chunk.size();) {
      const size_t end = chunk.find('\n', at);
      if (!each(std::string_view(chunk).substr(at, end - at))) return;
      at = end + 1;
    }
  }
}

// Encodes the record as usual, then, when rows were kept as JSON text, parses each back and
// appends it to the "cfes" array. A row that does not parse becomes a default json::Value in its
// place, so the count of items still matches the count of rows.
json::Value ListResult::ToJSON() const {
  json::Value v = base::record::Encode(*this);
  if (!rows_json || rows.empty()) return v;
  // Only the "cfes" member receives rows; every other member is left as Encode made it.
  for (json::Value::Member& m : v.members()) {
    if (m.first != "cfes") continue;
    rows.Each([&](std::string_view row) {
      auto item = json::Parse(row);
      m.second.Push(item ? std::move(*item) : json::Value());
      return true;
    });
  }
  return v;
}

base::Status ListResult::WriteJSON(Writer& w) const {
  // The rows go out as they are kept, inside the record's own text, whose
  // last member is "cfes".
  constexpr std::string_view kEmpty = "[]}";
  // In local mode cfes is empty, because rows are kept apart, so the dump ends in "[]}" when cfes
  // is the last member.
  const std::string text = json::Dump(base::record::Encode(*this));
  // Falls back to building the whole value in memory when rows are text lines, when there are
  // none, or when the dump does not end as expected.
  if (!rows_json || rows.empty() || !text.ends_with(kEmpty)) return w.Write(json::Dump(ToJSON()));
  // The position given is that of the closing ']': for the text {"cfes":[]} of size 11 it is 11 -
  // 3 + 1 = 9, just past the '['. Each row goes to `put` in order, and the first failed write
  // stops the walk and becomes the returned status.
  return WriteJSONWithItems(w, text, text.size() - kEmpty.size() + 1, [&](const JSONItemFn& put) {
    base::Status written;
    rows.Each([&](std::string_view row) {
      written = put(row);
      return static_cast<bool>(written);
    });
    return written;
  });
}
// These results encode a single member, so their JSON is that member alone, with no wrapping
// object.
json::Value ShowResult::ToJSON() const { return base::record::Encode(cfe); }
json::Value ExportResult::ToJSON() const { return base::record::Encode(*this); }
json::Value ApplicationCommandResult::ToJSON() const { return base::record::Encode(applied); }
json::Value ItemsResult::ToJSON() const { return base::record::Encode(items); }

namespace {

// Every flag mistake in this file goes out as a "usage" failure, with an optional hint of a
// correct form.
base::Error usage(std::string message, std::string hint = "") {
  return Fail("usage", std::move(message), std::move(hint));
}

// The flag's value with surrounding spaces removed, so "  2199 " and "2199" select the same
// receptor.
std::string trimmed(const Invocation& inv, std::string_view flag) {
  return std::string(base::TrimSpace(inv.StringFlag(flag)));
}

// The type's name, with " Cobranza" for a collection.
std::string nameOf(std::string_view type_name, bool collection) {
  // Control characters in the name are escaped before it reaches the terminal.
  return base::EscapeControls(type_name) + (collection ? " Cobranza" : "");
}

// Always two decimals, so 1500 prints as "1500.00".
std::string money(const base::record::Money& m) { return m.value.StringFixed(2); }

// An amount as people read it beside others: followed by its currency code
// unless it is in pesos, which stay bare as they always were.
std::string moneyIn(const base::record::Money& m, std::string_view currency) {
  // For example 1500 in USD gives "1500.00 USD", while the same amount in UYU, or with no
  // currency, gives "1500.00".
  if (currency.empty() || currency == "UYU") return money(m);
  return money(m) + " " + base::EscapeControls(currency);
}

// The mark around the currency code in a list's text line as it is kept
// (escaped text never holds it): the writer pads the code into a column,
// or drops it, once it knows whether the list holds another currency than
// pesos.
constexpr char kCurrencyMark = '\x1f';

// The text line of one CFE of a list, its currency code (empty for pesos,
// which stay bare as they always were) between two kCurrencyMark.
std::string listedLine(const ListedResult& c) {
  // The tail carries the key, then the receptor exchange with its answer, or its receipt when
  // there is no answer; parts that are absent add nothing.
  std::string tail;
  if (!c.key.empty()) tail += "  key " + base::EscapeControls(c.key);
  if (c.receptor_exchange) {
    const api::ReceptorExchange& x = *c.receptor_exchange;
    tail += base::Format("  to RUC %s: %s", base::EscapeControls(x.RUC), base::EscapeControls(x.Status));
    if (!x.Answer.empty()) {
      tail += ", answered " + base::EscapeControls(x.Answer);
    } else if (!x.Receipt.empty()) {
      tail += ", receipt " + base::EscapeControls(x.Receipt);
    }
  }
  const std::string_view code = c.totals.Currency;
  // Pesos and a missing currency both leave an empty code, which the writer turns into a blank
  // column or into nothing.
  const std::string currency = code.empty() || code == "UYU" ? std::string() : base::EscapeControls(code);
  const std::string marked = kCurrencyMark + currency + kCurrencyMark;
  // Columns: the name padded to 28, SERIES-NUMBER with the number padded to 7, the payable
  // right-aligned in 12, the marked code, the signing instant, the verdict and the tail. The
  // format ends in '\n', so Rows::Add adds no second one.
  return base::Format("%-28s %s-%-7d %12s%s  %s  %s%s\n", nameOf(c.type_name, c.collection),
                      base::EscapeControls(c.series), c.number, money(c.totals.Payable), marked, c.signed_at,
                      c.verdict.empty() ? "no verdict" : base::EscapeControls(c.verdict), tail);
}

// The currency code kept in `line`.
std::string_view currencyOf(std::string_view line) {
  // Every line made by listedLine holds both marks, and only such lines reach this function and
  // placeCurrency.
  const size_t open = line.find(kCurrencyMark);
  const size_t close = line.find(kCurrencyMark, open + 1);
  return line.substr(open + 1, close - open - 1);
}

// `line` as printed: after the payable, a column `width` wide holding the
// currency code (blank for pesos), or nothing when `width` is 0.
std::string placeCurrency(std::string_view line, size_t width) {
  // With width 4 and code "USD", the two marks and the code become " USD"; a peso line gets four
  // spaces, and width 0 drops the marked part entirely. The text after the second mark is kept as
  // it was.
  const size_t open = line.find(kCurrencyMark);
  const std::string_view code = currencyOf(line);
  std::string out(line.substr(0, open));
  if (width > 0) {
    std::string column = code.empty() ? std::string() : " " + std::string(code);
    // The pad counts runes, not bytes, so a code with multibyte characters still lines up.
    column.append(width - base::RuneCount(column), ' ');
    out += column;
  }
  // Skips the opening mark, the code and the closing mark: code.size() + 2 characters from `open`.
  out += line.substr(open + code.size() + 2);
  return out;
}

// The width of the currency column of the lines `lines`: 0 when all are in
// pesos, so that a list in pesos alone reads as it always did.
size_t currencyWidth(const ListResult::Rows& lines) {
  // One space plus the longest code, in runes: a list holding USD and EUR rows gives 4, and one
  // holding only pesos gives 0. This needs a full pass before any line is printed, which is why
  // lines keep their code between marks instead of already padded.
  size_t width = 0;
  lines.Each([&](std::string_view line) {
    const std::string_view code = currencyOf(line);
    if (!code.empty()) width = std::max(width, 1 + base::RuneCount(code));
    return true;
  });
  return width;
}

}  // namespace

// ---- shared pieces ----

base::Result<ListedResult> describeListed(const base::Context& ctx, const ledger::Ledger& book,
                                          const ledger::Issued& issued, const std::string& key,
                                          const std::string& verdict) {
  // The receptor exchange is looked up first, so a failure there fails the whole row and no
  // ListedResult is made.
  auto exchange = api::receptorExchangeOf(ctx, book, issued.ID);
  if (!exchange) return base::Fail(exchange.error());
  // The signing time is turned into a calendar::Instant and the totals are described, so local
  // rows carry the same shape that listedOf copies from the API.
  return ListedResult{.type = issued.Type,
                      .type_name = issued.Type.String(),
                      .collection = issued.Totals.collection,
                      .series = issued.Series,
                      .number = issued.Number,
                      .key = key,
                      .issue_date = issued.IssueDate,
                      .signed_at = calendar::Instant(issued.SignedAt),
                      .totals = describeTotals(issued.Totals),
                      .must_send = issued.MustSend,
                      .verdict = verdict,
                      .receptor_exchange = std::move(*exchange)};
}

// Reads TYPE/SERIES/NUMBER: " 111 / a / 12" gives type 111, series "A", number 12. Fewer or more
// than three parts, an empty series, a type or number that is 0, negative or not whole, and a type
// above INT32_MAX all fall through to the same usage error.
base::Result<ledger::CFERef> cfeNameFlag(const Invocation& inv, std::string_view name) {
  const std::string text = inv.StringFlag(name);
  const std::vector<std::string_view> parts = base::Split(text, "/");
  // A whole decimal number above 0, with an optional sign.
  auto positive = [](std::string_view s, int64_t* out) {
    // from_chars takes a leading '-' but not '+', so a '+' is removed here; "-5" still parses and
    // is then refused by the > 0 test.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    // The whole text must be consumed, so "12x" is refused rather than read as 12.
    return !s.empty() && ec == std::errc() && end == s.data() + s.size() && *out > 0;
  };
  ledger::CFERef ref;
  int64_t type = 0;
  if (parts.size() == 3 && positive(base::TrimSpace(parts[0]), &type) &&
      positive(base::TrimSpace(parts[2]), &ref.Number)) {
    // The series is upper-cased, so "a" and "A" name the same CFE.
    ref.Series = base::ToUpper(base::TrimSpace(parts[1]));
    if (!ref.Series.empty() && type <= INT32_MAX) {
      ref.Type = cfe::Type(static_cast<int>(type));
      return ref;
    }
  }
  return base::Fail(usage(base::Format("--%s %q is not TYPE/SERIES/NUMBER", name, text),
                          base::Format("e.g. --%s 111/A/12: the type's DGI code, the series and the number", name)));
}

// Surrounding spaces are trimmed before parsing, while the error quotes the flag exactly as it was
// given.
base::Result<base::Decimal> decimalFlag(const Invocation& inv, std::string_view name, std::string_view hint) {
  const std::string text = inv.StringFlag(name);
  auto value = base::Decimal::Parse(base::TrimSpace(text));
  if (!value) return base::Fail(usage(base::Format("--%s %q is not a decimal number", name, text), std::string(hint)));
  return value;
}

// ---- list ----

RunOutcome RunList(const base::Context& ctx, const Invocation& inv, Streams&) {
  // Checks every flag before choosing between the remote API and the local ledger, so a usage
  // mistake is reported the same way in either mode.
  const Dependencies& deps = *inv.deps;
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  auto result = std::make_shared<ListResult>();
  std::string date = inv.StringFlag("date");
  const std::string key = inv.StringFlag("key");
  result->receptor = trimmed(inv, "receptor");
  result->receptor_name = trimmed(inv, "receptor-name");
  result->from = inv.StringFlag("from");
  result->to = inv.StringFlag("to");
  // Counts how many of the four ways of choosing CFEs were used: a date, a key, a receptor
  // document or a receptor name. More than one is refused, and none means today.
  const int ways = !date.empty() + !key.empty() + !result->receptor.empty() + !result->receptor_name.empty();
  if (ways > 1) return {nullptr, usage("--date, --key, --receptor and --receptor-name do not go together", "pass one of them")};
  const bool by_buyer = !result->receptor.empty() || !result->receptor_name.empty();
  // --from and --to only narrow a buyer listing; with a date or key they would be ignored, so they
  // are refused.
  if ((!result->from.empty() || !result->to.empty()) && !by_buyer) {
    return {nullptr, usage("--from and --to bound --receptor or --receptor-name, which is missing",
                           "e.g. --receptor 219999990016 --from 2026-10-01")};
  }
  // A name whose NameKey is empty could not match anything, so it is turned away before any
  // lookup.
  if (!result->receptor_name.empty() && ledger::NameKey(result->receptor_name).empty()) {
    return {nullptr, usage(base::Format("--receptor-name %q has no letters or digits", result->receptor_name),
                           "e.g. --receptor-name \"cliente de prueba\"")};
  }
  if (ways == 0) date = today(deps);
  // Each non-empty value must be a valid day; `date` is checked after the default is filled in, so
  // today's date goes through the same test.
  for (const auto& [flag, value] : {std::pair<std::string_view, const std::string&>{"date", date},
                                    {"from", result->from},
                                    {"to", result->to}}) {
    if (!value.empty() && !calendar::IsDay(value)) {
      return {nullptr, usage(base::Format("--%s %q is not a date AAAA-MM-DD", flag, value),
                             base::Format("e.g. --%s 2026-10-10", flag))};
    }
  }
  // Once all of them are valid AAAA-MM-DD days, string order is date order: "2026-09-30" <
  // "2026-10-01".
  if (!result->from.empty() && !result->to.empty() && result->to < result->from) {
    return {nullptr, usage(base::Format("--to %s is before --from %s", result->to, result->from))};
  }
  // A non-empty RUC means the API is used; the date is recorded only when it is what chose the
  // CFEs, so the empty-list message names it.
  if (!mode->ruc.empty()) {
    if (key.empty() && !by_buyer) result->date = date;
    return remoteList(ctx, inv, *mode, key, result);
  }

  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, false);
  if (!book) return {nullptr, book.error()};
  // Each CFE is kept only as the row it prints as, made as it is read.
  result->rows_json = inv.json;
  // Turns each CFE the ledger yields into one row as it arrives, so no full list of records is
  // ever held; a failure is returned to the ledger call that invoked it.
  const ledger::ListedFn keep = [&](ledger::Listed& l) -> base::Status {
    auto row = describeListed(ctx, **book, l, l.Key, l.Verdict);
    if (!row) return base::Fail(row.error());
    result->rows.Add(inv.json ? json::Dump(base::record::Encode(*row)) : listedLine(*row));
    return base::Ok();
  };
  if (!key.empty()) {
    // A key names at most one CFE: it is fetched with its verdict and then goes through the same
    // keep step as any listed row.
    auto issued = (*book)->CFEByKey(ctx, key);
    if (!issued) return {nullptr, ledgerError(issued.error())};
    auto verdict = (*book)->VerdictOf(ctx, issued->ID);
    if (!verdict) return {nullptr, verdict.error()};
    ledger::Listed one{*issued, *verdict};
    if (auto st = keep(one); !st) return {nullptr, st.error()};
  } else if (!result->receptor.empty()) {
    auto st = (*book)->IssuedTo(ctx, result->receptor, result->from, result->to, keep);
    if (!st) return {nullptr, st.error()};
  } else if (!result->receptor_name.empty()) {
    // Besides feeding rows, this returns the buyers whose names matched, which are kept so the
    // writer can name them.
    auto buyers = (*book)->IssuedToNamed(ctx, result->receptor_name, result->from, result->to, keep);
    if (!buyers) return {nullptr, buyers.error()};
    for (const ledger::Receptor& r : *buyers) result->receptors.push_back({r.Document, r.Name});
  } else {
    result->date = date;
    auto st = (*book)->SignedOn(ctx, date, keep);
    if (!st) return {nullptr, st.error()};
  }
  return {result, std::nullopt};
}

// Prints the text form. An empty list gets a sentence naming what was asked; otherwise rows are
// printed with a currency column sized over the whole list.
void WriteList(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ListResult*>(&result);
  if (!r) return;
  std::string text;
  if (r->cfes.empty() && r->rows.empty()) {
    std::string range;
    // Builds the date bounds: both, only a start, only an end, or none.
    if (!r->from.empty() && !r->to.empty()) {
      range = base::Format(" from %s to %s", r->from, r->to);
    } else if (!r->from.empty()) {
      range = " from " + base::EscapeControls(r->from);
    } else if (!r->to.empty()) {
      range = " until " + base::EscapeControls(r->to);
    }
    if (!r->receptor.empty()) {
      text += base::Format("no CFE made out to %s%s\n", base::EscapeControls(r->receptor), range);
    } else if (!r->receptor_name.empty()) {
      text += base::Format("no CFE made out to a buyer named %q%s\n", r->receptor_name, range);
    } else {
      text += base::Format("no CFE signed on %s\n", base::EscapeControls(r->date));
    }
  }
  // The count header appears only when more than one buyer matched; a single buyer is named
  // without it.
  if (r->receptors.size() > 1) text += base::Format("%d buyers match %q:\n", r->receptors.size(), r->receptor_name);
  for (const BuyerResult& b : r->receptors) {
    text += base::Format("buyer %s: %s\n", b.document.empty() ? "no document" : base::EscapeControls(b.document),
                         base::EscapeControls(b.name));
  }
  // The rows a remote list brought, or those kept as text lines.
  ListResult::Rows remote;
  for (const ListedResult& c : r->cfes) remote.Add(listedLine(c));
  // Remote rows come in cfes and are made into lines here. When no remote rows exist and the local
  // rows are text lines, those are printed; rows kept as JSON are never printed here, and the
  // empty remote set is used instead.
  const ListResult::Rows& lines = remote.empty() && !r->rows_json ? r->rows : remote;
  const size_t width = currencyWidth(lines);
  bool written = true;
  lines.Each([&](std::string_view line) {
    text += placeCurrency(line, width);
    text += '\n';
    // The text is written every 64 KiB so memory stays bounded on a long list; a failed write
    // stops the walk and nothing more is written.
    if (text.size() >= kChunk) {
      written = static_cast<bool>(w.Write(text));
      text.clear();
    }
    return written;
  });
  // Writes what is left after the last full chunk, unless an earlier write failed.
  if (written) (void)w.Write(text);
}

// ---- show ----

RunOutcome RunShow(const base::Context& ctx, const Invocation& inv, Streams&) {
  // cfeNaming gives either a key or a type, series and number; the key is used when it is not
  // empty.
  auto named = cfeNaming(inv);
  if (!named) return {nullptr, named.error()};
  const auto& [key, type, series, number] = *named;
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  // The series is passed as given to the API, while the local lookup below upper-cases it.
  if (!mode->ruc.empty()) return remoteShow(ctx, inv, *mode, key, cfe::Type(static_cast<int>(type)), series, number);

  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, false);
  if (!book) return {nullptr, book.error()};
  auto issued = key.empty() ? (*book)->CFE(ctx, cfe::Type(static_cast<int>(type)), base::ToUpper(series), number)
                            : (*book)->CFEByKey(ctx, key);
  if (!issued) return {nullptr, ledgerError(issued.error())};
  auto result = std::make_shared<ShowResult>();
  auto described = api::DescribeCFE(ctx, **book, *issued);
  // When the CFE is found but cannot be described, the still-empty result is returned with the
  // error.
  if (!described) return {result, described.error()};
  result->cfe = std::move(*described);
  return {result, std::nullopt};
}

void WriteShow(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ShowResult*>(&result);
  if (!r) return;
  const api::CFE& c = r->cfe;
  // Each type says what it carries, as preview and issue do.
  std::string text = base::Format(
      "%s %s-%d of %s, signed %s: %s, %s\n", nameOf(c.TypeName, c.Collection), base::EscapeControls(c.Series),
      c.Number, base::EscapeControls(c.IssueDate), c.SignedAt, carriedText(c.Type, c.Collection, c.Totals),
      c.Verdict.empty() ? "no verdict" : base::EscapeControls(c.Verdict));
  // Each DGI reason for the verdict gets its own indented line under the headline.
  for (const api::Reason& reason : c.VerdictReasons) {
    text += base::Format("  DGI %s %s %s\n", base::EscapeControls(reason.Code), base::EscapeControls(reason.Description),
                         base::EscapeControls(reason.Detail));
  }
  if (!c.Key.empty()) text += "key " + base::EscapeControls(c.Key) + "\n";
  // The buyer line appears only when the CFE has sale data with a receiver.
  if (c.Sale && c.Sale->Value.receiver) {
    const cfe::Receiver& to = *c.Sale->Value.receiver;
    text += base::Format("to %s %s %s\n", base::EscapeControls(to.doc_type), base::EscapeControls(to.document),
                         base::EscapeControls(to.name));
  }
  // Notes that correct the CFE and notes that collect on it are printed in the same form,
  // corrections first.
  for (const auto* notes : {&c.CorrectedBy, &c.CollectedBy}) {
    for (const api::CorrectingNote& n : *notes) {
      text += base::Format("named by %s %s-%d: %s %s\n", base::EscapeControls(n.TypeName),
                           base::EscapeControls(n.Series), n.Number, money(n.Total), base::EscapeControls(n.Currency));
    }
  }
  // Every application is listed, with ", undone" added to those that were reversed.
  for (const api::Application& a : c.Applications) {
    text += base::Format("application %d: %s %s of %s %s-%d to %s %s-%d, covering %s %s%s\n", a.ID, money(a.Amount),
                         base::EscapeControls(a.Currency), base::EscapeControls(a.Collection.TypeName),
                         base::EscapeControls(a.Collection.Series), a.Collection.Number,
                         base::EscapeControls(a.Invoice.TypeName), base::EscapeControls(a.Invoice.Series),
                         a.Invoice.Number, money(a.InvoiceAmount), base::EscapeControls(a.InvoiceCurrency),
                         a.ReversedBy.empty() ? "" : ", undone");
  }
  // Balance, amount owed and amount left to apply are each shown only when present, in the CFE's
  // own currency and bare for pesos.
  if (c.Balance) text += "balance " + moneyIn(*c.Balance, c.Totals.Currency) + "\n";
  if (c.Owed) text += "owed " + moneyIn(*c.Owed, c.Totals.Currency) + "\n";
  if (c.Unapplied) text += "left to apply " + moneyIn(*c.Unapplied, c.Totals.Currency) + "\n";
  // A global correction has no single CFE to name, so its reason is printed instead.
  for (const api::CorrectedCFE& k : c.Corrects) {
    text += k.Global ? "corrects globally: " + base::EscapeControls(k.Reason) + "\n"
                     : base::Format("corrects %s %s-%d\n", base::EscapeControls(k.TypeName),
                                    base::EscapeControls(k.Series), k.Number);
  }
  // A mail that may have gone is reported as held rather than with its status.
  for (const api::MailState& m : c.Mails) {
    text += base::Format("mail to %s: %s\n", base::EscapeControls(m.To),
                         m.MayHaveGone ? "may have gone (SES did not confirm it), held before it goes again"
                                       : base::EscapeControls(m.Status));
  }
  if (!c.SecurityCode.empty()) text += "security code " + base::EscapeControls(c.SecurityCode) + "\n";
  (void)w.Write(text);
}

// ---- export ----

RunOutcome RunExport(const base::Context& ctx, const Invocation& inv, Streams&) {
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  auto result = std::make_shared<ExportResult>();
  // The output path is recorded before the checks, so a dry run can still report where the copy
  // would go.
  result->out = inv.StringFlag("out");
  result->dry_run = inv.BoolFlag("dry-run");
  // Only an existing path stops the run here; the copy itself refuses one
  // that appears meanwhile.
  if (auto st = refuseExistingOutput(result->out); !st) return {nullptr, st.error()};
  // A dry run stops once the path check has passed; bytes stays at its default and nothing is read
  // or written.
  if (result->dry_run) return {result, std::nullopt};
  if (!mode->ruc.empty()) return remoteExport(ctx, inv, *mode, result);

  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, false);
  if (!book) return {nullptr, book.error()};
  // The ledger copies itself to the path; each failure is sorted below into a clearer report.
  if (auto st = (*book)->CopyTo(ctx, result->out); !st) {
    // The path was created by something else after the earlier check.
    if (base::Is(st.error(), sys::ErrExist)) return {nullptr, outputExists(result->out)};
    // SQLite names the ledger in its error, yet the copy is what failed.
    if (const auto fault = sys::DiskFaultOf(st.error())) {
      // The default cure for a disk fault; it is replaced when the disk is full only for want of
      // inodes.
      std::string cure = "free space on its disk, or check the disk";
      if (fault->kind == sys::DiskFault::Kind::kFull && sys::OutOfInodes(result->out)) {
        // A disk that has room takes no new file all the same: df alone
        // would not show why.
        const std::string folder = sys::DirName(result->out);
        // A folder starting with "-" gets "./" in front so df does not read it as an option, and
        // ShellWord quotes it so it can be pasted.
        cure = base::Format("`df` shows room on its disk, but `df -i %s` shows no inode free, and each file takes "
                            "one: remove files on it that nothing needs",
                            base::ShellWord(folder.starts_with("-") ? "./" + folder : folder));
      }
      // Reported as an internal failure carrying the disk's message, with a hint saying how to
      // cure it and that the ledger is unchanged.
      return {nullptr, Fail("internal", st.error().message(),
                            base::Format("the copy %s could not be written: %s, then run the same command again; the "
                                         "ledger is unchanged",
                                         result->out, cure))};
    }
    return {nullptr, st.error()};
  }
  // The size is read back from the finished file rather than counted during the copy.
  struct stat st {};
  if (::stat(result->out.c_str(), &st) != 0) {
    return {nullptr, base::Errorf("stat %s: %s", result->out, std::strerror(errno))};
  }
  result->bytes = st.st_size;
  return {result, std::nullopt};
}

// A dry run reports only the path; a real export also reports the bytes written.
void WriteExport(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ExportResult*>(&result);
  if (!r) return;
  (void)w.Write(r->dry_run ? base::Format("would export to %s\n", base::EscapeControls(r->out))
                           : base::Format("exported %d bytes to %s\n", r->bytes, base::EscapeControls(r->out)));
}

// ---- apply and unapply ----

RunOutcome RunApply(const base::Context& ctx, const Invocation& inv, Streams&) {
  // All flags are parsed before the mode is chosen, so malformed names or amounts are refused
  // without opening anything.
  const Dependencies& deps = *inv.deps;
  auto collection = cfeNameFlag(inv, "collection");
  if (!collection) return {nullptr, collection.error()};
  auto invoice = cfeNameFlag(inv, "invoice");
  if (!invoice) return {nullptr, invoice.error()};
  auto amount = decimalFlag(inv, "amount", "e.g. --amount 1000.00");
  if (!amount) return {nullptr, amount.error()};
  // Left default-constructed when --rate is absent.
  base::Decimal rate;
  if (!inv.StringFlag("rate").empty()) {
    auto given = decimalFlag(inv, "rate", "e.g. --rate 40.25, pesos per unit of the other currency");
    if (!given) return {nullptr, given.error()};
    rate = std::move(*given);
  }
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  // Remotely, the invoice is named in the call itself and the collection inside the request, by
  // its DGI code.
  if (!mode->ruc.empty()) {
    auto remote = remoteClient(deps, mode->environment);
    if (!remote) return {nullptr, remote.error()};
    const api::ApplicationRequest request{
        .Collection = {.Type = collection->Type.code(), .Series = collection->Series, .Number = collection->Number},
        .Amount = *amount,
        .Rate = rate};
    auto applied =
        remote->client.Apply(ctx, mode->ruc, invoice->Type, invoice->Series, invoice->Number, request, dry_run);
    if (!applied) return {nullptr, remoteError(applied.error())};
    auto result = std::make_shared<ApplicationCommandResult>();
    result->applied = std::move(*applied);
    return {result, std::nullopt};
  }

  // The dry-run flag goes to the ledger opening, and the same Apply call is made either way.
  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};
  // The acting operator and the current time come from the dependencies, so the application
  // records who made it and when.
  auto applied = (*book)->Apply(ctx, ledger::ApplyRequest{.Collection = *collection,
                                                          .Invoice = *invoice,
                                                          .Amount = *amount,
                                                          .Rate = rate,
                                                          .By = operatorCaller(deps).Actor(),
                                                          .Now = deps.now()});
  if (!applied) return {nullptr, ledgerError(applied.error())};
  auto result = std::make_shared<ApplicationCommandResult>();
  result->applied = api::DescribeApplied(*applied, dry_run);
  return {result, std::nullopt};
}

RunOutcome RunUnapply(const base::Context& ctx, const Invocation& inv, Streams&) {
  const Dependencies& deps = *inv.deps;
  const int64_t id = inv.IntFlag("id");
  // Any id below 1 is refused before any lookup, since it cannot name an application.
  if (id < 1) {
    return {nullptr, usage(base::Format("--id must be an application's id, got %d", id),
                           "tesk show lists each CFE's applications with their id")};
  }
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  if (!mode->ruc.empty()) {
    auto remote = remoteClient(deps, mode->environment);
    if (!remote) return {nullptr, remote.error()};
    auto undone = remote->client.ReverseApplication(ctx, mode->ruc, id, dry_run);
    if (!undone) return {nullptr, remoteError(undone.error())};
    auto result = std::make_shared<ApplicationCommandResult>();
    result->applied = std::move(*undone);
    return {result, std::nullopt};
  }

  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};
  // The reversal records the operator and the time, as Apply does.
  auto undone = (*book)->ReverseApplication(ctx, id, operatorCaller(deps).Actor(), deps.now());
  if (!undone) return {nullptr, ledgerError(undone.error())};
  auto result = std::make_shared<ApplicationCommandResult>();
  result->applied = api::DescribeApplied(*undone, dry_run);
  return {result, std::nullopt};
}

// Prints one application, applied or undone. The verb combines DryRun with ReversedBy: a dry run
// of an undo reads "would have undone", and a real apply reads "applied".
void writeApplication(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ApplicationCommandResult*>(&result);
  if (!r) return;
  const api::Application& a = r->applied.Application;
  const bool undone = !a.ReversedBy.empty();
  std::string_view verb = r->applied.DryRun ? (undone ? "would have undone" : "would have applied")
                                            : (undone ? "undid" : "applied");
  std::string text = base::Format(
      "%s application %d: %s %s of %s %s-%d to %s %s-%d, covering %s %s%s\n", verb, a.ID, money(a.Amount),
      base::EscapeControls(a.Currency), base::EscapeControls(a.Collection.TypeName),
      base::EscapeControls(a.Collection.Series), a.Collection.Number, base::EscapeControls(a.Invoice.TypeName),
      base::EscapeControls(a.Invoice.Series), a.Invoice.Number, money(a.InvoiceAmount),
      base::EscapeControls(a.InvoiceCurrency), a.Rate.IsZero() ? std::string() : " at " + a.Rate.String());
  // The invoice's remaining debt and the collection's unapplied amount are each printed only when
  // the result carries them.
  if (r->applied.Owed) {
    text += base::Format("the invoice owes %s %s\n", money(*r->applied.Owed), base::EscapeControls(a.InvoiceCurrency));
  }
  if (r->applied.Unapplied) {
    text += base::Format("the collection has %s %s left to apply\n", money(*r->applied.Unapplied),
                         base::EscapeControls(a.Currency));
  }
  (void)w.Write(text);
}

// Builds a sample result for an undone application: collection A-7 applied to invoice A-12 for
// 20000 pesos, reversed ten minutes after it was recorded.
RecordPtr UnapplyExample() {
  auto r = std::make_shared<ApplicationCommandResult>();
  const api::NamedCFE collection{.Type = cfe::EFactura, .TypeName = cfe::EFactura.String(), .Series = "A", .Number = 7};
  // The invoice starts as a copy of the collection, so both have the same type and series and
  // differ only in number.
  api::NamedCFE invoice = collection;
  invoice.Number = 12;
  r->applied = api::ApplicationResult{
      .Application = {.ID = 3,
                      .Collection = collection,
                      .Invoice = invoice,
                      .Amount = base::Decimal(20000),
                      .Currency = "UYU",
                      .InvoiceAmount = base::Decimal(20000),
                      .InvoiceCurrency = "UYU",
                      .RecordedBy = "ana@empresa.com.uy",
                      .RecordedAt = "2026-10-10T12:30:00-03:00",
                      .ReversedBy = "ana@empresa.com.uy",
                      .ReversedAt = "2026-10-10T12:40:00-03:00"},
      .Owed = base::record::Money(base::Decimal(48800)),
      .Unapplied = base::record::Money(base::Decimal(20000))};
  return r;
}

// ---- items ----

RunOutcome RunItems(const base::Context& ctx, const Invocation& inv, Streams&) {
  // Every positional word is joined with spaces into one search text, which may be empty.
  const std::string words(base::TrimSpace(base::Join(inv.args, " ")));
  const std::string receptor = trimmed(inv, "receptor");
  // Words that reduce to an empty NameKey could match nothing and are refused; empty words are
  // allowed.
  if (!words.empty() && ledger::NameKey(words).empty()) {
    return {nullptr, usage(base::Format("the words %q have no letters or digits", words), "e.g. tesk items consultoria")};
  }
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  if (!mode->ruc.empty()) {
    auto remote = remoteClient(*inv.deps, mode->environment);
    if (!remote) return {nullptr, remote.error()};
    auto found = remote->client.Items(ctx, mode->ruc, words, receptor);
    if (!found) return {nullptr, remoteError(found.error())};
    auto result = std::make_shared<ItemsResult>();
    result->items = std::move(*found);
    return {result, std::nullopt};
  }

  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, false);
  if (!book) return {nullptr, book.error()};
  auto found = (*book)->SearchItems(ctx, words, receptor);
  if (!found) return {nullptr, found.error()};
  auto result = std::make_shared<ItemsResult>();
  // The search words and receptor go along with the matches, so the result says what was asked.
  result->items = api::DescribeItems(words, receptor, *found);
  return {result, std::nullopt};
}

void WriteItems(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ItemsResult*>(&result);
  if (!r) return;
  const api::Items& items = r->items;
  std::string text;
  // With no match, the output still says how many sales were read.
  if (items.List.empty()) {
    text += base::Format("no item found among the %s read\n", base::Count(items.Scanned, "sale", "sales"));
  }
  // One line per item: currency, unit price and unit, whether VAT is included, VAT rate, times
  // invoiced, and the last CFE with its date and buyer when known.
  for (const api::InvoicedItem& i : items.List) {
    const api::ItemSource& last = i.LastCFE;
    text += base::Format(
        "%s: %s %s%s, %s, vat %s; %s, last in %s %s-%d of %s%s\n", base::EscapeControls(i.Name),
        base::EscapeControls(i.Currency), i.UnitPrice.String(), i.Unit.empty() ? "" : " per " + base::EscapeControls(i.Unit),
        i.PricesIncludeVAT ? "VAT included" : "plus VAT", base::EscapeControls(i.VAT),
        base::Count(i.Times, "time", "times"), base::EscapeControls(last.TypeName), base::EscapeControls(last.Series),
        last.Number,
        base::EscapeControls(last.IssueDate), last.Receptor ? " to " + base::EscapeControls(last.Receptor->Name) : "");
  }
  // Items beyond those shown are counted as older, with a prompt to narrow the search.
  if (items.ItemsNotShown > 0) {
    text += base::Format("%s not shown: give more words\n", base::Count(items.ItemsNotShown, "older item", "older items"));
  }
  if (items.NotScanned > 0) text += base::Format("%d older sales not read\n", items.NotScanned);
  (void)w.Write(text);
}

// ---- through the tesk API ----

namespace {

// Copies an API CFE into the row shape that local listings build with describeListed, so WriteList
// prints both the same way.
ListedResult listedOf(const api::CFE& c) {
  return ListedResult{.type = c.Type,
                      .type_name = c.TypeName,
                      .collection = c.Collection,
                      .series = c.Series,
                      .number = c.Number,
                      .key = c.Key,
                      .issue_date = c.IssueDate,
                      .signed_at = c.SignedAt,
                      .totals = c.Totals,
                      .must_send = c.MustSend,
                      .verdict = c.Verdict,
                      .receptor_exchange = c.ReceptorExchange};
}

// What is left of a transport failure's text once the API's "could not be
// reached: " is taken off.
std::string transportReason(const base::Error& err) {
  // For an error whose message is the unreachable text followed by ": timeout", this returns
  // "timeout"; any other message comes back whole.
  const std::string prefix = std::string(api::ErrUnreachable.text()) + ": ";
  const std::string& text = err.message();
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

}  // namespace

// Makes one of four API calls, chosen in the same order as RunList's local branches, and turns
// each returned CFE into a row in cfes.
RunOutcome remoteList(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode, const std::string& key,
                      std::shared_ptr<ListResult> result) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  const api::Client& client = remote->client;
  std::vector<api::CFE> found;
  if (!key.empty()) {
    auto one = client.CFEByKey(ctx, mode.ruc, key);
    if (!one) return {nullptr, remoteError(one.error())};
    found.push_back(std::move(*one));
  } else if (!result->receptor.empty()) {
    auto listed = client.CFEsTo(ctx, mode.ruc, result->receptor, result->from, result->to);
    if (!listed) return {nullptr, remoteError(listed.error())};
    found = std::move(*listed);
  } else if (!result->receptor_name.empty()) {
    auto named = client.CFEsNamed(ctx, mode.ruc, result->receptor_name, result->from, result->to);
    if (!named) return {nullptr, remoteError(named.error())};
    // The matched buyers are recorded even when the API sends no list of CFEs.
    for (const api::Receptor& r : named->Receptors) result->receptors.push_back({r.Document, r.Name});
    // The list may be absent, and then no rows are added.
    if (named->List) found = std::move(*named->List);
  } else {
    auto listed = client.CFEsOn(ctx, mode.ruc, result->date);
    if (!listed) return {nullptr, remoteError(listed.error())};
    found = std::move(*listed);
  }
  for (const api::CFE& c : found) result->cfes.push_back(listedOf(c));
  return {result, std::nullopt};
}

// A key is first resolved to its type, series and number, then the full CFE is fetched by those,
// so a key lookup takes two calls.
RunOutcome remoteShow(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode, const std::string& key,
                      cfe::Type type, std::string series, int64_t number) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  if (!key.empty()) {
    auto named = remote->client.CFEByKey(ctx, mode.ruc, key);
    if (!named) return {nullptr, remoteError(named.error())};
    type = named->Type;
    series = named->Series;
    number = named->Number;
  }
  auto found = remote->client.CFE(ctx, mode.ruc, type, series, number);
  if (!found) return {nullptr, remoteError(found.error())};
  auto result = std::make_shared<ShowResult>();
  result->cfe = std::move(*found);
  return {result, std::nullopt};
}

RunOutcome remoteExport(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                        std::shared_ptr<ExportResult> result) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  const std::string& out = result->out;
  // The copy goes to a temporary file moved to `out` only once whole, so
  // that a cut download never leaves a truncated ledger under the name.
  std::optional<sys::NewFile> file;
  std::optional<base::Error> local;  // a failure of this machine, not of the transfer
  int64_t bytes = 0;
  api::Stream body;
  // Called when the download begins: it checks the path again and creates the temporary file with
  // mode 0600, readable by the owner alone.
  body.open = [&]() -> base::Status {
    // Taken since the command looked: the download is closed unread.
    if (auto st = refuseExistingOutput(out); !st) return st;
    auto made = sys::NewFile::Create(out, 0600);
    if (!made) return base::Fail(made.error());
    file.emplace(std::move(*made));
    return base::Ok();
  };
  // A write failure on this machine is remembered in `local`, so it is not mistaken below for a
  // transfer cut short.
  body.write = [&](std::string_view chunk) -> base::Status {
    if (auto st = file->Write(chunk); !st) {
      local = st.error();
      return st;
    }
    bytes += static_cast<int64_t>(chunk.size());
    return base::Ok();
  };
  // The API streams the body through the open and write callbacks.
  auto st = remote->client.Export(ctx, mode.ruc, body);
  if (!st) {
    // Counts as cut only if the file was opened, no local write failed, the failure is
    // "unreachable", and it was neither cancelled nor timed out.
    const bool cut = file.has_value() && !local && base::Is(st.error(), api::ErrUnreachable) &&
                     !base::Is(st.error(), base::ErrCanceled) && !base::Is(st.error(), base::ErrDeadlineExceeded);
    file.reset();  // nothing is left at the path
    if (cut) {
      return {nullptr, remoteError(base::Errorf("%w: the export was cut: %s", api::ErrUnreachable,
                                                transportReason(st.error())))};
    }
    return {nullptr, remoteError(st.error())};
  }
  // If Export succeeded without ever calling open, the path check and file creation run here so
  // there is a file to commit.
  if (!file) {
    if (auto opened = body.open(); !opened) return {nullptr, opened.error()};
  }
  // Commit moves the whole file to `out`; a path created meanwhile is reported as an existing
  // output.
  if (auto done = file->Commit(); !done) {
    if (base::Is(done.error(), sys::ErrExist)) return {nullptr, outputExists(out)};
    return {nullptr, done.error()};
  }
  // The byte count is the sum of the chunks written, not a stat of the file.
  result->bytes = bytes;
  return {result, std::nullopt};
}

}  // namespace tesk::cli
