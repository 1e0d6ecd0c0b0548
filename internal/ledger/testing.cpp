/*
 * Test helpers that put rows straight into the ledger's tables or drive its public methods, so
 * reads can be tested without issuing or signing. The Insert helpers write through
 * LedgerAccess::write, one write transaction per call, and hand back row ids that later helpers
 * link to: CFE ids go to InsertEnvelope, whose id goes to InsertEnvelopeReceipt and InsertVerdict.
 * The other helpers call SetProfile, AddCAE, ReceiveEnvelope, RecordAlerts and RecordAck, so their
 * rows are the ones those real paths write. SignedRow gives a CFERow holding a built and signed
 * CFE, ready for InsertCFE. RejectedSobres returns the ids that SettleSobre takes.
 */
#include "internal/ledger/testing.hpp"

#include <map>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/ledger/received.hpp"
#include "internal/ledger/receptors.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::ledger::testing {

namespace {

// An empty string is bound as SQL NULL rather than '', which is how CFERow's optional text fields
// reach the table as NULL.
sys::SqlArg orNull(const std::string& s) { return s.empty() ? sys::SqlArg(nullptr) : sys::SqlArg(s); }

// Runs an insert whose result (such as its new id) is not needed, and keeps only its error.
base::Status exec(sys::Tx& tx, std::string_view sql, std::span<const sys::SqlArg> args) {
  auto r = tx.ExecArgs(base::Context::Background(), sql, args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The CAE `row` names, or one on record that holds its number, or a new one
// of that number alone.
base::Result<std::string> caeFor(sys::Tx& tx, const CFERow& row) {
  // An explicit CAEID is used as given; no caes row is looked up or created for it.
  if (!row.CAEID.empty()) return row.CAEID;
  const base::Context ctx = base::Context::Background();
  std::string id;
  // Finds a CAE of the row's type and series whose range holds its number. For example, an
  // e-Ticket A CAE of 1 to 10000 holds number 42.
  auto st = tx.QueryRow(ctx, "SELECT id FROM caes WHERE type = ? AND series = ? AND first <= ? AND last >= ?",
                        row.Type.code(), row.Series, row.Number, row.Number)
                .Scan(id);
  if (st) return id;
  // Only "no rows" leads on to making a CAE; any other query error ends the call.
  if (!base::Is(st.error(), sys::ErrNoRows)) return base::Fail(st.error());
  int64_t n = 0;
  // The new id comes from the count of all CAEs, including any made earlier in this same
  // transaction.
  if (auto counted = tx.QueryRow(ctx, "SELECT COUNT(*) FROM caes").Scan(n); !counted) {
    return base::Fail(counted.error());
  }
  // With two CAEs on record, n is 2 and the id is "8" followed by 3 padded to ten digits:
  // "80000000003".
  id = base::Format("8%010d", n + 1);
  const std::string recorded_at = stamp(row.SignedAt);
  // first and last are both the row's number, so the CAE covers this one CFE only; it is recorded
  // at the row's signing time.
  const sys::SqlArg args[] = {id, row.Type.code(), row.Series, row.Number, row.Number, "9999-12-31", recorded_at};
  if (auto made = exec(tx,
                       "INSERT INTO caes (id, type, series, first, last, expires, recorded_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)",
                       args);
      !made) {
    return base::Fail(made.error());
  }
  return id;
}

}  // namespace

// A batch of one, taking the same path as InsertCFEs; front() is the only id.
base::Result<int64_t> InsertCFE(const Ledger& l, const CFERow& row) {
  auto ids = InsertCFEs(l, {row});
  if (!ids) return base::Fail(ids.error());
  return ids->front();
}

// Every row goes into one write transaction; the first failure returns its error and no ids.
base::Result<std::vector<int64_t>> InsertCFEs(const Ledger& l, const std::vector<CFERow>& rows) {
  std::vector<int64_t> ids;
  // Both caches are keyed by the full XML text and live only for this call.
  std::map<std::string, std::string> rucs;
  std::map<std::string, std::optional<std::string>> serials;
  auto st = LedgerAccess::write(l, base::Context::Background(), [&](sys::Tx& tx) -> base::Status {
    for (const CFERow& row : rows) {
      // Runs inside the same transaction, so a later row in the batch with the same type, series
      // and number finds a CAE made for an earlier one.
      auto cae = caeFor(tx, row);
      if (!cae) return base::Fail(cae.error());
      // signed_on is the calendar day of SignedAt and is also the issue date when IssueDate is
      // empty.
      const std::string signed_on = calendar::Day(row.SignedAt);
      const std::string sha = row.SaleSHA256.empty() ? std::string(64, '0') : row.SaleSHA256;
      const std::string issue_date = row.IssueDate.empty() ? signed_on : row.IssueDate;
      const std::string totals = cfe::Marshal(row.Totals);
      const std::string signed_at = stamp(row.SignedAt);
      std::string ruc = row.ReceptorRUC.value_or("");
      // The RUC is read from the XML only when ReceptorRUC is unset; a set but empty value stays
      // empty and is stored as NULL.
      if (!row.ReceptorRUC) {
        // Rows often share their XML: each is read once.
        auto known = rucs.find(row.XML);
        if (known == rucs.end()) {
          // A parse failure is cached as "", so it is stored as NULL and the same XML is not
          // parsed again.
          auto r = receptorOf(row.XML);
          known = rucs.emplace(row.XML, r ? r->RUC : "").first;
        }
        ruc = known->second;
      }
      // The signer's serial as issuing writes it: read from a signed XML.
      auto serial = serials.find(row.XML);
      // SigningSerial yields no value for XML without a readable signature; that case is stored as
      // NULL.
      if (serial == serials.end()) serial = serials.emplace(row.XML, envelope::SigningSerial(row.XML)).first;
      // The order of these values must match the column list of the INSERT below, one for each of
      // the 24 placeholders.
      const sys::SqlArg args[] = {
          row.Type.code(), row.Series, row.Number, *cae, orNull(row.Key), sha, issue_date, signed_at, signed_on,
          row.BranchCode, totals, row.OverUI, row.MustSend, sys::Blob{row.XML}, orNull(row.Adenda),
          orNull(row.EmisorAdenda), orNull(row.Language), orNull(row.ReceptorDocument), orNull(row.ReceptorName),
          orNull(row.ReceptorNameKey), orNull(ruc), orNull(row.ReceptorSignedName),
          orNull(row.ReceptorSignedDocument), serial->second ? sys::SqlArg(*serial->second) : sys::SqlArg(nullptr),
      };
      auto r = tx.ExecArgs(base::Context::Background(),
                           "INSERT INTO cfes (type, series, number, cae_id, key, sale_sha256, issue_date, signed_at, "
                           "signed_on, branch_code, totals, over_ui, must_send, xml, adenda, emisor_adenda, language, "
                           "receptor_document, receptor_name, receptor_name_key, receptor_ruc, receptor_name_signed, "
                           "receptor_document_signed, signer_serial) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           args);
      if (!r) return base::Fail(r.error());
      // ids keeps the order of rows, so the caller can match each id to the row it came from.
      ids.push_back(r->last_insert_id);
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return ids;
}

base::Result<int64_t> InsertEnvelope(const Ledger& l, const std::vector<int64_t>& cfe_ids, base::Time at) {
  int64_t id = 0;
  auto st = LedgerAccess::write(l, base::Context::Background(), [&](sys::Tx& tx) -> base::Status {
    const std::string recorded_at = stamp(at);
    // Every envelope gets the same placeholder XML; only its links to CFEs differ.
    const sys::SqlArg envelope[] = {sys::Blob{"<EnvioCFE/>"}, recorded_at};
    auto r = tx.ExecArgs(base::Context::Background(), "INSERT INTO envelopes (xml, recorded_at) VALUES (?, ?)",
                         envelope);
    if (!r) return base::Fail(r.error());
    // The envelope's id is needed before its envelope_cfes rows can refer to it.
    id = r->last_insert_id;
    for (size_t i = 0; i < cfe_ids.size(); ++i) {
      // Ordinals start at 1 and follow cfe_ids. For {7, 9}: (id, 1, 7), then (id, 2, 9).
      const sys::SqlArg args[] = {id, static_cast<int64_t>(i + 1), cfe_ids[i]};
      if (auto in = exec(tx, "INSERT INTO envelope_cfes (envelope_id, ordinal, cfe_id) VALUES (?, ?, ?)", args);
          !in) {
        return in;
      }
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return id;
}

base::Status InsertProfile(const Ledger& l, const cfe::Issuer& profile, base::Time at) {
  return LedgerAccess::write(l, base::Context::Background(), [&](sys::Tx& tx) -> base::Status {
    // The profile is marshalled and inserted as is, with no check of its content.
    const std::string data = cfe::Marshal(profile), recorded_at = stamp(at);
    const sys::SqlArg args[] = {data, recorded_at};
    return exec(tx, "INSERT INTO profiles (data, recorded_at) VALUES (?, ?)", args);
  });
}

base::Status InsertEnvelopeReceipt(const Ledger& l, int64_t envelope_id, std::string_view status, base::Time at) {
  return LedgerAccess::write(l, base::Context::Background(), [&](sys::Tx& tx) -> base::Status {
    const std::string recorded_at = stamp(at);
    // The receipt has an empty rejection list "[]" and a placeholder ACKSobre.
    const sys::SqlArg args[] = {envelope_id, status, "[]", sys::Blob{"<ACKSobre/>"}, recorded_at};
    return exec(tx,
                "INSERT INTO envelope_receipts (envelope_id, status, rejections, ack, recorded_at) "
                "VALUES (?, ?, ?, ?, ?)",
                args);
  });
}

base::Status InsertVerdict(const Ledger& l, int64_t cfe_id, int64_t envelope_id, std::string_view status,
                           const std::vector<Rejection>& reasons, base::Time at) {
  return LedgerAccess::write(l, base::Context::Background(), [&](sys::Tx& tx) -> base::Status {
    const std::string recorded_at = stamp(at);
    const std::string rejections = rejectionsJSON(reasons);
    int64_t ack_id = 0;
    // The verdict_acks row is written first, because the verdict refers to it by the id RETURNING
    // gives.
    auto ack = tx.QueryRow(base::Context::Background(),
                           "INSERT INTO verdict_acks (envelope_id, ack, recorded_at) VALUES (?, ?, ?) RETURNING id",
                           envelope_id, sys::Blob{"<ACKCFE/>"}, recorded_at)
                   .Scan(ack_id);
    // A failed ack insert returns before the verdict is written.
    if (!ack) return ack;
    const sys::SqlArg args[] = {cfe_id, envelope_id, status, rejections, ack_id, recorded_at};
    return exec(tx,
                "INSERT INTO verdicts (cfe_id, envelope_id, status, rejections, ack_id, recorded_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                args);
  });
}

base::Result<int64_t> InsertReceivedEnvelope(const Ledger& l, std::string_view issuerRUC, int64_t issuerID,
                                             std::string_view status, std::string_view channel,
                                             std::string_view senderMail) {
  int64_t id = 0;
  auto st = LedgerAccess::write(l, base::Context::Background(), [&](sys::Tx& tx) -> base::Status {
    // The hash, XML and received_at are fixed; only the issuer, status, channel and sender vary.
    return tx.QueryRow(base::Context::Background(),
                       "INSERT INTO inbound_envelopes (issuer_ruc, issuer_id, sha256, xml, received_at, status, "
                       "rejections, channel, sender_mail) VALUES (?, ?, '', x'', '2026-03-05T10:00:00Z', ?, '[]', ?, ?) "
                       "RETURNING id",
                       issuerRUC, issuerID, status, channel, senderMail)
        .Scan(id);
  });
  if (!st) return base::Fail(st.error());
  return id;
}

base::Status ReceiveFactura(const Ledger& l, std::string_view issuerRUC, int64_t number, base::Time at) {
  // number serves as both the sobre's issuer_id and the CFE's number; both XML texts embed it, so
  // each call's XML differs.
  exchange::Envelope e{.receiver_ruc = "219999990016", .issuer_ruc = std::string(issuerRUC), .issuer_id = number,
                       .cfe_count = 1, .created_at = at};
  e.cfes = {exchange::Received{.ordinal = 1,
                               .xml = base::Format("<CFE n=\"%d\"/>", number),
                               .type = cfe::EFactura,
                               .series = "A",
                               .number = number,
                               .issue_date = calendar::Day(at),
                               .signed_at = at,
                               .issuer_ruc = std::string(issuerRUC),
                               .issuer_name = "Proveedor S.A.",
                               .currency = "",
                               .total = "122.00"}};
  // Goes through the ledger's own receiving path, so the stored rows and the signed ACKSobre are
  // the ones real receiving writes.
  auto in = l.ReceiveEnvelope(base::Context::Background(), ReceivedEnvelope{.XML = base::Format("<sobre n=\"%d\"/>", number),
                                                                            .Envelope = &e,
                                                                            .At = at,
                                                                            .Credentials = &sign::testing::Own(),
                                                                            .Channel = "mail",
                                                                            .FileName = "sobre.xml"});
  if (!in) return base::Fail(in.error());
  return base::Ok();
}

base::Result<CFERow> SignedRow(const cfe::Issuer& emisor, const cfe::Document& sale, base::Time signed_at) {
  // A copy is numbered so the caller's emisor keeps its CAE list.
  cfe::Issuer numbered = emisor;
  // An emisor with no CAE gets one of the sale's type and series from 1 to 9,999,999, so the build
  // has a range holding the sale's number.
  if (numbered.caes.empty()) {
    numbered.caes.push_back(cfe::CAE{.id = "90260000000", .type = sale.type, .series = sale.series, .from = 1,
                                     .to = 9'999'999, .expires = "2099-12-31"});
  }
  auto built = cfe::Build(sale, numbered, {.signed_at = signed_at});
  if (!built) return base::Fail(built.error());
  auto signed_ = sign::SignCFE(built->xml, sign::testing::Own());
  if (!signed_) return base::Fail(signed_.error());
  // The receptor is read back from the signed XML, as issuing reads it, so the row's receptor
  // columns match what issuing stores.
  auto receptor = receptorOf(*signed_);
  if (!receptor) return base::Fail(receptor.error());
  // Fields not set here (Key, SaleSHA256, CAEID, ReceptorRUC) keep CFERow's defaults when the row
  // is inserted.
  return CFERow{.Type = sale.type,
                .Series = sale.series,
                .Number = sale.number,
                .IssueDate = sale.issue_date,
                .SignedAt = signed_at,
                .Totals = built->totals,
                .OverUI = built->over_ui_threshold,
                .MustSend = true,
                .XML = std::move(*signed_),
                .ReceptorDocument = receptor->Document,
                .ReceptorName = receptor->Name,
                .ReceptorNameKey = NameKey(receptor->Name),
                .ReceptorSignedName = receptor->SignedName,
                .ReceptorSignedDocument = receptor->SignedDocument};
}

base::Status SetSampleEmisor(const Ledger& l, base::Time now) {
  cfe::Issuer emisor = cfe::samples::Emisor();
  // The sample's own CAEs are dropped, so the profile lists only the two added below.
  emisor.caes.clear();
  if (auto st = l.SetProfile(base::Context::Background(), emisor, now); !st) return st;
  for (const cfe::CAE& c : {cfe::CAE{.id = "90260000101", .type = cfe::ETicket, .series = "A", .from = 1,
                                     .to = 10000, .expires = "2027-12-31"},
                            cfe::CAE{.id = "90260000111", .type = cfe::EFactura, .series = "A", .from = 1,
                                     .to = 10000, .expires = "2027-12-31"}}) {
    // Each CAE is added through AddCAE, as a real one would be, at the same time as the profile.
    auto added = l.AddCAE(base::Context::Background(), c, now);
    if (!added) return base::Fail(added.error());
  }
  return base::Ok();
}

base::Result<std::vector<int64_t>> RejectedSobres(const Ledger& l, int count, base::Time at) {
  const base::Context bg = base::Context::Background();
  // ids is sized first and each slot is filled in place by the insert's RETURNING id.
  std::vector<int64_t> ids(static_cast<size_t>(count));
  std::vector<duties::Alert> rejections;
  for (int64_t& id : ids) {
    // Each sobre is queued in its own write transaction.
    auto st = LedgerAccess::write(l, bg, [&](sys::Tx& tx) -> base::Status {
      return tx.QueryRow(bg,
                         "INSERT INTO exchange_outbox (kind, partner_ruc, xml, file_name, created_at) VALUES "
                         "('sobre', '210000000019', x'', 's.xml', ?) RETURNING id",
                         alertTime(at))
          .Scan(id);
    });
    if (!st) return base::Fail(st.error());
    // The subject "sobre <id>" is the key SettleSobre uses to settle this alert.
    rejections.push_back({"receptor_envelope_rejected", base::Format("sobre %d", id),
                          base::Format("RUC 210000000019 rejected sobre %d", id),
                          base::Format("El emisor de RUC 210000000019 rechazó el sobre %d. Los comprobantes no le "
                                       "llegaron.",
                                       id)});
  }
  // All alerts are recorded in one call once every sobre is queued; with count 0 the list is
  // empty.
  auto recorded = l.RecordAlerts(bg, "exchange", rejections, at);
  if (!recorded) return base::Fail(recorded.error());
  return ids;
}

base::Status SettleSobre(const Ledger& l, int64_t id, base::Time at) {
  // issuer_id is the outbox sobre's id, and the Settles pair repeats the kind and subject that
  // RejectedSobres gave that sobre's alert.
  auto taken = l.RecordAck(
      base::Context::Background(),
      ReceivedAck{.Ack = {.kind = "envelope_ack", .receiver_ruc = "210000000019", .issuer_ruc = "219999990016",
                          .response_id = 1, .issuer_id = id, .receiver_id = 1, .status = "AS"},
                  .XML = "<ACK/>",
                  .Channel = "mail",
                  .At = at,
                  .Settles = {{"receptor_envelope_rejected", base::Format("sobre %d", id)}}});
  if (!taken) return base::Fail(taken.error());
  return base::Ok();
}

}  // namespace tesk::ledger::testing
