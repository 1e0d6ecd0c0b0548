/*
 * Issues one sale as a signed CFE inside a single write transaction. The sale is first checked to
 * carry no series or number and is hashed. Then, under a key, an earlier row with the same hash is
 * answered as a replay. Otherwise the issuer profile is read, a number is taken, and the sale is
 * built and signed. One cfes row is then inserted with its note references and, when the sale
 * names mail_to, a delivery. Every value computed inside the callback lands in the one Issued
 * returned, and any failing step fails the whole Issue.
 */
#include "internal/ledger/issue.hpp"

#include <openssl/sha.h>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/read.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/ledger/alerts.hpp"
#include "internal/ledger/deliveries.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/note_references.hpp"
#include "internal/ledger/profile.hpp"
#include "internal/ledger/receptors.hpp"
#include "internal/ledger/sale.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::ledger {

namespace {

// Binds SQL NULL for an empty string, so an unkeyed sale or an absent adenda, language or receptor
// field stores NULL rather than ''.
sys::SqlArg orNull(const std::string& s) { return s.empty() ? sys::SqlArg(nullptr) : sys::SqlArg(s); }

}  // namespace

// Hashes the exact bytes of cfe::Marshal and writes each of the 32 digest bytes as two hex digits,
// high nibble first: a byte 0x4f becomes "4f".
std::string saleHash(const cfe::Document& sale) {
  const std::string json = cfe::Marshal(sale);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(json.data()), json.size(), md);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // 2 × 32 = 64 characters, the full length of the result.
  out.reserve(2 * sizeof md);
  for (unsigned char b : md) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

base::Result<Issued> Ledger::Issue(const base::Context& ctx, const IssueRequest& request) const {
  // Runs before the hash and before any transaction, so a numbered sale is refused even by a
  // ledger with no profile.
  if (auto st = checkUnnumbered(request.Sale); !st) return base::Fail(st.error());
  const std::string hash = saleHash(request.Sale);
  Issued out;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Clears out on each run of the callback, so that if write runs it again, nothing from an
    // earlier attempt survives, such as Replayed or MailGivenUp.
    out = Issued{};
    if (!request.Key.empty()) {
      std::string stored;
      // stored receives the sale_sha256 of the row already issued under this key.
      auto before = issuedByKey(ctx, tx, request.Key, &stored);
      if (before) {
        // Same key with a different hash is refused, naming the key: "...for a different sale:
        // k1".
        if (stored != hash) return base::Fail(base::Errorf("%w: %s", ErrKeyReused, request.Key));
        // A replay answers the stored CFE as it is: no number is taken, nothing is signed or
        // inserted, and no overcredits are computed.
        out = std::move(*before);
        out.Replayed = true;
        return base::Ok();
      }
      // Only ErrNoSuchCFE means the key is free; any other lookup error aborts the issue.
      if (!base::Is(before.error(), ErrNoSuchCFE)) return base::Fail(before.error());
    }
    auto issuer = profile(ctx, tx);
    if (!issuer) return base::Fail(issuer.error());
    const std::string signedOn = calendar::Day(request.SignedAt);
    // An empty reports_since skips the check. The days compare as text, which orders same-width
    // YYYY-MM-DD days: "2026-02-28" < "2026-03-01" is refused.
    if (!issuer->reports_since.empty() && signedOn < issuer->reports_since) {
      return base::Fail(base::Errorf("%w: it signs on %s and reports from %s", ErrBeforeReports, signedOn,
                                     issuer->reports_since));
    }
    // A sale of no type this system issues (none given, null, 999) is
    // refused with every problem it has, its type among them, before any
    // CAE is looked for: building it on the placeholder fails.
    auto numbered = request.Sale.type.Supported()
                        ? nextNumber(ctx, tx, issuer->caes, request.Sale.type, request.Sale.issue_date)
                        : base::Result<Numbered>(placeholderNumber(request.Sale.type));
    if (!numbered) return base::Fail(numbered.error());
    auto built = buildSale(ctx, tx, *issuer, request.Sale, numbered->CAE, numbered->Number,
                           cfe::Options{.signed_at = request.SignedAt, .ui_value = request.UIValue});
    if (!built) return base::Fail(built.error());
    // The signer's tree of the CFE is read for its references and receptor
    // instead of parsing the signed CFE again.
    sys::XMLDoc tree;
    // The signer also fills tree, the parsed form of the signed CFE, read below.
    auto signed_ = sign::SignCFE(built->Built.xml, request.Credentials, &tree);
    if (!signed_) return base::Fail(signed_.error());
    const cfe::Document& sale = built->Sale;

    out.Type = sale.type;
    out.Series = sale.series;
    out.Number = sale.number;
    out.IssueDate = sale.issue_date;
    out.SignedAt = request.SignedAt;
    out.Totals = built->Built.totals;
    out.OverUIThreshold = built->Built.over_ui_threshold;
    // SendAll forces sending; otherwise mustSend decides from the built sale and the UI threshold.
    out.MustSend = request.SendAll || mustSend(sale, out.OverUIThreshold);
    out.XML = std::move(*signed_);
    out.Key = request.Key;
    out.SaleAdenda = sale.adenda;
    out.EmisorAdenda = issuer->appearance.adenda;
    out.Language = sale.language;

    auto parsed = cfe::ParseTree(tree.get());
    if (!parsed) return base::Fail(parsed.error());
    auto refs = readNoteReferences(*parsed);
    if (!refs) return base::Fail(refs.error());
    // The references read back from the signed tree are checked against the ledger, and their
    // overcredits are reported in out; they do not stop the issue.
    auto over = overcredits(ctx, tx, out.Type, out.Totals, *refs);
    if (!over) return base::Fail(over.error());
    out.Overcredits = std::move(*over);
    const ReceptorOf receptor = receptorOf(*parsed);

    // The arguments bind views: every text outlives the statement.
    const std::string signedAt = stamp(out.SignedAt), totals = cfe::Marshal(out.Totals),
                      nameKey = NameKey(receptor.Name);
    const std::string signer = envelope::Serial(request.Credentials.Certificate());
    // One value per column, in the INSERT's order: 24 values for 24 placeholders; adding a column
    // means adding both at the same position.
    const sys::SqlArg args[] = {
        out.Type.code(),
        out.Series,
        out.Number,
        numbered->CAE.id,
        orNull(out.Key),
        hash,
        out.IssueDate,
        signedAt,
        signedOn,
        issuer->branch_code,
        totals,
        out.OverUIThreshold,
        out.MustSend,
        sys::Blob{out.XML},
        orNull(out.SaleAdenda),
        orNull(out.EmisorAdenda),
        orNull(out.Language),
        orNull(receptor.Document),
        orNull(receptor.Name),
        orNull(nameKey),
        orNull(receptor.RUC),
        orNull(receptor.SignedName),
        orNull(receptor.SignedDocument),
        signer,
    };
    auto inserted = tx.ExecArgs(ctx,
                                "INSERT INTO cfes (type, series, number, cae_id, key, sale_sha256, issue_date, "
                                "signed_at, signed_on, branch_code, totals, over_ui, must_send, xml, adenda, "
                                "emisor_adenda, language, receptor_document, receptor_name, receptor_name_key, "
                                "receptor_ruc, receptor_name_signed, receptor_document_signed, signer_serial)\n\t\t"
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                args);
    if (!inserted) return base::Fail(inserted.error());
    // The new row's id keys the note references and the delivery written next.
    out.ID = inserted->last_insert_id;
    if (auto recorded = insertNoteReferences(ctx, tx, out.ID, *refs); !recorded) return recorded;
    if (!sale.mail_to.empty()) {
      // The delivery is recorded before the address is checked, so an unmailable address has a
      // delivery to give up.
      auto delivery = insertDelivery(ctx, tx, out.ID, sale.mail_to, "sale", "", request.SignedAt);
      if (!delivery) return base::Fail(delivery.error());
      // The sale stands; a buyer's address mail cannot carry only loses
      // its mail.
      if (auto mailable = cfe::MailAddress(sale.mail_to); !mailable) {
        // Same "type series-number" name that the alert subject is built from.
        const std::string name = base::Format("%s %s-%d", out.Type, out.Series, out.Number);
        auto st = giveUpUnmailable(ctx, tx, *delivery, name, sale.mail_to, false, mailable.error(), request.SignedAt);
        if (!st) return st;
        // Reported to the caller so the given-up mail is visible without reading alerts.
        out.MailGivenUp = GivenUpMail{.Address = sale.mail_to, .Reason = mailable.error().message()};
      }
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tesk::ledger
