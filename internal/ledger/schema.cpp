#include "internal/ledger/schema.hpp"

#include <map>

#include "internal/base/format.hpp"
#include "internal/ledger/note_references.hpp"
#include "internal/ledger/receptors.hpp"
#include "internal/ledger/reports.hpp"

namespace tesk::ledger {

namespace {

// Version 1: the fiscal core.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE profiles (
  version INTEGER PRIMARY KEY AUTOINCREMENT,
  data TEXT NOT NULL,
  recorded_at TEXT NOT NULL
);
CREATE TABLE caes (
  id TEXT PRIMARY KEY,
  type INTEGER NOT NULL,
  series TEXT NOT NULL,
  first INTEGER NOT NULL CHECK (first >= 1),
  last INTEGER NOT NULL CHECK (last >= first),
  expires TEXT NOT NULL,
  recorded_at TEXT NOT NULL
);
CREATE TABLE cfes (
  id INTEGER PRIMARY KEY,
  type INTEGER NOT NULL,
  series TEXT NOT NULL,
  number INTEGER NOT NULL,
  cae_id TEXT NOT NULL REFERENCES caes(id),
  key TEXT UNIQUE,
  sale_sha256 TEXT NOT NULL,
  issue_date TEXT NOT NULL,
  signed_at TEXT NOT NULL,
  signed_on TEXT NOT NULL,
  branch_code INTEGER NOT NULL,
  totals TEXT NOT NULL,
  over_ui INTEGER NOT NULL,
  must_send INTEGER NOT NULL,
  xml BLOB NOT NULL,
  UNIQUE (type, series, number)
);
CREATE TABLE annulments (
  type INTEGER NOT NULL,
  series TEXT NOT NULL,
  number INTEGER NOT NULL,
  annulled_on TEXT NOT NULL,
  reason TEXT NOT NULL,
  recorded_at TEXT NOT NULL,
  PRIMARY KEY (type, series, number)
);
CREATE TABLE envelopes (
  id INTEGER PRIMARY KEY,
  xml BLOB NOT NULL,
  recorded_at TEXT NOT NULL
);
CREATE TABLE envelope_cfes (
  envelope_id INTEGER NOT NULL REFERENCES envelopes(id),
  ordinal INTEGER NOT NULL,
  cfe_id INTEGER NOT NULL REFERENCES cfes(id),
  PRIMARY KEY (envelope_id, ordinal)
);
CREATE TABLE envelope_receipts (
  envelope_id INTEGER PRIMARY KEY REFERENCES envelopes(id),
  status TEXT NOT NULL,
  reception_id INTEGER,
  token TEXT,
  query_after TEXT,
  rejections TEXT NOT NULL,
  ack BLOB NOT NULL,
  recorded_at TEXT NOT NULL
);
CREATE TABLE verdicts (
  cfe_id INTEGER PRIMARY KEY REFERENCES cfes(id),
  envelope_id INTEGER NOT NULL REFERENCES envelopes(id),
  status TEXT NOT NULL,
  rejections TEXT NOT NULL,
  ack BLOB NOT NULL,
  recorded_at TEXT NOT NULL
);
)sql";

// Version 2: CAE files and daily reports.
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE caes ADD COLUMN document BLOB;
CREATE TABLE reports (
  id INTEGER PRIMARY KEY,
  date TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  xml BLOB NOT NULL,
  recorded_at TEXT NOT NULL
);
CREATE INDEX reports_by_date ON reports (date, id);
CREATE TABLE report_receipts (
  report_id INTEGER PRIMARY KEY REFERENCES reports(id),
  status TEXT NOT NULL,
  reception_id INTEGER,
  rejections TEXT NOT NULL,
  ack BLOB NOT NULL,
  recorded_at TEXT NOT NULL
);
)sql";

// Version 3: alerts; their rows change.
constexpr std::string_view kVersion3 = R"sql(
CREATE TABLE alerts (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  audience TEXT NOT NULL,
  message TEXT NOT NULL,
  notice TEXT NOT NULL,
  opened_at TEXT NOT NULL,
  seen_at TEXT NOT NULL,
  notified_at TEXT,
  resolved_at TEXT
);
CREATE UNIQUE INDEX alerts_open ON alerts (kind, subject) WHERE resolved_at IS NULL;
)sql";

// Version 4: deliveries of CFE to their buyers; their rows change.
constexpr std::string_view kVersion4 = R"sql(
CREATE TABLE deliveries (
  id INTEGER PRIMARY KEY,
  cfe_id INTEGER NOT NULL REFERENCES cfes(id),
  address TEXT NOT NULL,
  requested_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  tried_at TEXT,
  failure TEXT,
  sent_at TEXT,
  message_id TEXT,
  given_up_at TEXT
);
CREATE INDEX deliveries_pending ON deliveries (id) WHERE sent_at IS NULL AND given_up_at IS NULL;
CREATE INDEX deliveries_by_cfe ON deliveries (cfe_id);
)sql";

// Version 5: what the mail service reported after taking a mail.
constexpr std::string_view kVersion5 = R"sql(
ALTER TABLE deliveries ADD COLUMN bounced_at TEXT;
ALTER TABLE deliveries ADD COLUMN bounce TEXT;
ALTER TABLE deliveries ADD COLUMN complained_at TEXT;
CREATE INDEX deliveries_by_message ON deliveries (message_id) WHERE message_id IS NOT NULL;
)sql";

// Version 6: the exchange with other emisores.
constexpr std::string_view kVersion6 = R"sql(
CREATE TABLE inbound_envelopes (
  id INTEGER PRIMARY KEY,
  issuer_ruc TEXT NOT NULL,
  issuer_id INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  xml BLOB NOT NULL,
  received_at TEXT NOT NULL,
  status TEXT NOT NULL,
  rejections TEXT NOT NULL
);
CREATE UNIQUE INDEX inbound_envelopes_received ON inbound_envelopes (issuer_ruc, issuer_id)
  WHERE status = 'AS';
CREATE TABLE inbound_cfes (
  id INTEGER PRIMARY KEY,
  envelope_id INTEGER NOT NULL REFERENCES inbound_envelopes(id),
  ordinal INTEGER NOT NULL,
  issuer_ruc TEXT NOT NULL,
  type INTEGER NOT NULL,
  series TEXT NOT NULL,
  number INTEGER NOT NULL,
  issue_date TEXT NOT NULL,
  signed_at TEXT NOT NULL,
  total TEXT NOT NULL,
  xml BLOB NOT NULL,
  adenda BLOB,
  UNIQUE (envelope_id, ordinal)
);
CREATE TABLE exchange_outbox (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  partner_ruc TEXT NOT NULL,
  envelope_id INTEGER REFERENCES inbound_envelopes(id),
  xml BLOB NOT NULL,
  created_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  tried_at TEXT,
  failure TEXT,
  sent_at TEXT,
  given_up_at TEXT
);
CREATE INDEX exchange_outbox_pending ON exchange_outbox (id) WHERE sent_at IS NULL AND given_up_at IS NULL;
)sql";

// Version 7: the central bank's closing rates.
constexpr std::string_view kVersion7 = R"sql(
CREATE TABLE exchange_rates (
  currency TEXT NOT NULL,
  date TEXT NOT NULL,
  rate TEXT NOT NULL,
  source TEXT NOT NULL,
  recorded_at TEXT NOT NULL,
  PRIMARY KEY (currency, date)
);
)sql";

// Version 8: what the CFE received say, and the answers to them.
constexpr std::string_view kVersion8 = R"sql(
ALTER TABLE inbound_cfes ADD COLUMN issuer_name TEXT NOT NULL DEFAULT '';
ALTER TABLE inbound_cfes ADD COLUMN currency TEXT NOT NULL DEFAULT '';
CREATE TABLE inbound_answers (
  cfe_id INTEGER PRIMARY KEY REFERENCES inbound_cfes(id),
  status TEXT NOT NULL,
  rejections TEXT NOT NULL,
  answered_by TEXT NOT NULL,
  outbox_id INTEGER NOT NULL REFERENCES exchange_outbox(id),
  recorded_at TEXT NOT NULL
);
)sql";

// Version 9: where each outbox item went.
constexpr std::string_view kVersion9 = R"sql(
ALTER TABLE exchange_outbox ADD COLUMN sent_to TEXT;
ALTER TABLE exchange_outbox ADD COLUMN reply TEXT;
)sql";

// Version 10: the exchange by mail.
constexpr std::string_view kVersion10 = R"sql(
ALTER TABLE inbound_envelopes ADD COLUMN channel TEXT NOT NULL DEFAULT 'ws';
ALTER TABLE inbound_envelopes ADD COLUMN file_name TEXT NOT NULL DEFAULT '';
ALTER TABLE inbound_envelopes ADD COLUMN sender_mail TEXT NOT NULL DEFAULT '';
ALTER TABLE inbound_envelopes ADD COLUMN created_at TEXT NOT NULL DEFAULT '';
ALTER TABLE exchange_outbox ADD COLUMN file_name TEXT NOT NULL DEFAULT '';
)sql";

// Version 11: how many CFE of its day DGI had rejected when each report was
// built. Existing reports count the rejections recorded no later than the
// report, compared as instants.
constexpr std::string_view kVersion11 = R"sql(
ALTER TABLE reports ADD COLUMN rejected_known INTEGER NOT NULL DEFAULT 0;
UPDATE reports SET rejected_known = (
  SELECT count(*)
  FROM verdicts JOIN cfes ON cfes.id = verdicts.cfe_id
  WHERE verdicts.status = 'BE'
    AND cfes.signed_on = reports.date
    AND julianday(verdicts.recorded_at) <= julianday(reports.recorded_at)
);
)sql";

// Version 12: the CFE this emisor sends its receptors that are electronic
// emisores.
constexpr std::string_view kVersion12 = R"sql(
ALTER TABLE exchange_outbox ADD COLUMN service_url TEXT;
CREATE TABLE outbound_cfes (
  cfe_id INTEGER PRIMARY KEY REFERENCES cfes(id),
  partner_ruc TEXT NOT NULL,
  outbox_id INTEGER REFERENCES exchange_outbox(id),
  ordinal INTEGER,
  skipped TEXT,
  recorded_at TEXT NOT NULL
);
CREATE UNIQUE INDEX outbound_cfes_in_sobre ON outbound_cfes (outbox_id, ordinal) WHERE outbox_id IS NOT NULL;
CREATE TABLE outbound_acks (
  id INTEGER PRIMARY KEY,
  outbox_id INTEGER NOT NULL REFERENCES exchange_outbox(id),
  kind TEXT NOT NULL,
  response_id INTEGER NOT NULL,
  receiver_id INTEGER NOT NULL,
  status TEXT NOT NULL,
  rejections TEXT NOT NULL,
  channel TEXT NOT NULL,
  xml BLOB NOT NULL,
  received_at TEXT NOT NULL,
  UNIQUE (outbox_id, kind, response_id)
);
CREATE TABLE outbound_answers (
  ack_id INTEGER NOT NULL REFERENCES outbound_acks(id),
  cfe_id INTEGER NOT NULL REFERENCES cfes(id),
  status TEXT NOT NULL,
  rejections TEXT NOT NULL,
  PRIMARY KEY (ack_id, cfe_id)
);
)sql";

// Version 13: the DGI environment the ledger belongs to for its whole life.
// A ledger made before it has a profile and belongs to testing, the only
// environment there was; a new ledger has no profile yet and gets its row
// from Create.
constexpr std::string_view kVersion13 = R"sql(
CREATE TABLE dgi_environment (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL CHECK (name IN ('testing', 'production')),
  recorded_at TEXT NOT NULL
);
CREATE TRIGGER dgi_environment_never_updated BEFORE UPDATE ON dgi_environment
BEGIN
  SELECT RAISE(ABORT, 'a ledger''s DGI environment never changes');
END;
CREATE TRIGGER dgi_environment_never_deleted BEFORE DELETE ON dgi_environment
BEGIN
  SELECT RAISE(ABORT, 'a ledger''s DGI environment never changes');
END;
INSERT INTO dgi_environment (id, name, recorded_at)
  SELECT 1, 'testing', recorded_at FROM profiles ORDER BY version LIMIT 1;
)sql";

// Version 14: one row per reference of each note on record.
constexpr std::string_view kVersion14 = R"sql(
CREATE TABLE note_references (
  note_id INTEGER NOT NULL REFERENCES cfes(id),
  line INTEGER NOT NULL,
  global INTEGER NOT NULL,
  type INTEGER,
  series TEXT,
  number INTEGER,
  date TEXT,
  amount TEXT,
  currency TEXT,
  reason TEXT NOT NULL,
  PRIMARY KEY (note_id, line)
);
CREATE INDEX note_references_by_cfe ON note_references (type, series, number) WHERE global = 0;
)sql";

// Version 15: what a delivery is, said outright.
constexpr std::string_view kVersion15 = R"sql(
ALTER TABLE deliveries ADD COLUMN requested_by TEXT CHECK (requested_by IN ('sale', 'person', 'agent'));
ALTER TABLE deliveries ADD COLUMN withheld_at TEXT;
ALTER TABLE deliveries ADD COLUMN withheld_reason TEXT;
ALTER TABLE deliveries ADD COLUMN instead_of TEXT;
)sql";

// Version 16: each attempt to mail a month's summary to the accountant.
constexpr std::string_view kVersion16 = R"sql(
CREATE TABLE monthly_mails (
  id INTEGER PRIMARY KEY,
  month TEXT NOT NULL,
  final INTEGER NOT NULL,
  requested_by TEXT NOT NULL,
  recipients TEXT NOT NULL,
  detail TEXT NOT NULL,
  tried_at TEXT NOT NULL,
  message_id TEXT,
  failure TEXT
);
CREATE INDEX monthly_mails_by_month ON monthly_mails (month, id);
)sql";

// Version 17: the emisor's logo and the adenda of each CFE.
constexpr std::string_view kVersion17 = R"sql(
CREATE TABLE logos (
  id INTEGER PRIMARY KEY,
  image BLOB,
  content_type TEXT,
  width INTEGER,
  height INTEGER,
  recorded_at TEXT NOT NULL
);
ALTER TABLE cfes ADD COLUMN adenda TEXT;
ALTER TABLE cfes ADD COLUMN emisor_adenda TEXT;
)sql";

// Version 18: the mail service's reports on the outbox's mails.
constexpr std::string_view kVersion18 = R"sql(
ALTER TABLE exchange_outbox ADD COLUMN message_id TEXT;
ALTER TABLE exchange_outbox ADD COLUMN bounced_at TEXT;
ALTER TABLE exchange_outbox ADD COLUMN bounce TEXT;
CREATE INDEX exchange_outbox_by_message ON exchange_outbox (message_id) WHERE message_id IS NOT NULL;
)sql";

// Version 19: the receptor of each CFE by its document.
constexpr std::string_view kVersion19 = R"sql(
ALTER TABLE cfes ADD COLUMN receptor_document TEXT;
CREATE INDEX cfes_by_receptor ON cfes (receptor_document, signed_on) WHERE receptor_document IS NOT NULL;
)sql";

// Version 20: the applications of collections to the invoices they pay,
// never changed or removed: undoing one is a reversal.
constexpr std::string_view kVersion20 = R"sql(
CREATE TABLE applications (
  id INTEGER PRIMARY KEY,
  collection_id INTEGER NOT NULL REFERENCES cfes(id),
  invoice_id INTEGER NOT NULL REFERENCES cfes(id),
  amount TEXT NOT NULL,
  invoice_amount TEXT NOT NULL,
  rate TEXT,
  recorded_by TEXT NOT NULL,
  recorded_at TEXT NOT NULL
);
CREATE INDEX applications_by_collection ON applications (collection_id);
CREATE INDEX applications_by_invoice ON applications (invoice_id);
CREATE TABLE application_reversals (
  application_id INTEGER PRIMARY KEY REFERENCES applications(id),
  recorded_by TEXT NOT NULL,
  recorded_at TEXT NOT NULL
);
CREATE TRIGGER applications_never_updated BEFORE UPDATE ON applications
BEGIN
  SELECT RAISE(ABORT, 'an application is never changed: reverse it');
END;
CREATE TRIGGER applications_never_deleted BEFORE DELETE ON applications
BEGIN
  SELECT RAISE(ABORT, 'an application is never removed: reverse it');
END;
CREATE TRIGGER application_reversals_never_updated BEFORE UPDATE ON application_reversals
BEGIN
  SELECT RAISE(ABORT, 'a reversal is never changed');
END;
CREATE TRIGGER application_reversals_never_deleted BEFORE DELETE ON application_reversals
BEGIN
  SELECT RAISE(ABORT, 'a reversal is never removed');
END;
)sql";

// Version 21: the receptor of each CFE by its name.
constexpr std::string_view kVersion21 = R"sql(
ALTER TABLE cfes ADD COLUMN receptor_name TEXT;
ALTER TABLE cfes ADD COLUMN receptor_name_key TEXT;
CREATE INDEX cfes_by_receptor_name ON cfes (receptor_name_key, signed_on) WHERE receptor_name_key IS NOT NULL;
)sql";

// Version 22: the language beside Spanish of a CFE's printout and mail.
constexpr std::string_view kVersion22 = R"sql(
ALTER TABLE cfes ADD COLUMN language TEXT;
)sql";

// Version 23: what each report says of its day's numbers, to tell when the
// day has changed since; DGI's answers that it already has a sobre whose
// first answer was lost; receipts an operator entered by hand.
constexpr std::string_view kVersion23 = R"sql(
ALTER TABLE reports ADD COLUMN numbers TEXT;
CREATE TABLE envelopes_known (
  envelope_id INTEGER PRIMARY KEY REFERENCES envelopes(id),
  first_at TEXT NOT NULL,
  last_at TEXT NOT NULL,
  answers INTEGER NOT NULL CHECK (answers >= 1)
);
ALTER TABLE envelope_receipts ADD COLUMN entered_by TEXT;
)sql";

// Version 24: no new column; its fill makes the receptors' name keys again,
// now that the key skips combining marks.
constexpr std::string_view kVersion24 = R"sql(
-- receptor_name_key made again from receptor_name
)sql";

// Version 25: each DGI answer to a query kept once, and what a sync has to
// do found without reading the whole ledger.
//
// verdict_acks holds each ACKCFE once; a verdict names the one it came in
// (ack_id) instead of holding a copy. The rows of verdicts are moved into a
// table of the new shape: each distinct answer (its sobre, its recording
// time and its bytes) becomes one verdict_acks row, the first of each sobre
// and time first, then any other one (an answer is compared with those
// already kept, not with every verdict). Dropping the old table leaves its pages free in the file, for
// later writes; a copy of the ledger (export) or a VACUUM returns them.
//
// The work lists below are kept by triggers on the fiscal tables (whose
// rows are only added), so that every writer keeps them; each holds a
// superset of what is due, which the readers narrow with the full rule:
//   cfes_to_send    must-send CFE that no sobre carries or whose sobre DGI
//                   rejected whole
//   envelopes_open  sobres without receipt, or received with CFE still
//                   without verdict (RecordVerdicts takes judged ones out)
//   outbound_due    CFE accepted by DGI not yet considered for a sobre to
//                   their receptor
//   day_currencies  the currencies the CFE signed each day are in
// cfes.receptor_ruc is the receptor's RUC when the CFE names its receptor
// by RUC (written at issue; the fill reads it from the CFE already signed).
// The index finds the sobres of a CFE without reading every row.
constexpr std::string_view kVersion25 = R"sql(
CREATE TABLE verdict_acks (
  id INTEGER PRIMARY KEY,
  envelope_id INTEGER NOT NULL REFERENCES envelopes(id),
  ack BLOB NOT NULL,
  recorded_at TEXT NOT NULL
);
CREATE INDEX envelope_cfes_by_cfe ON envelope_cfes (cfe_id);

ALTER TABLE cfes ADD COLUMN receptor_ruc TEXT;

CREATE TABLE cfes_to_send (cfe_id INTEGER PRIMARY KEY REFERENCES cfes(id));
INSERT INTO cfes_to_send (cfe_id)
  SELECT c.id FROM cfes c WHERE c.must_send = 1 AND NOT EXISTS (
    SELECT 1 FROM envelope_cfes e LEFT JOIN envelope_receipts r ON r.envelope_id = e.envelope_id
    WHERE e.cfe_id = c.id AND (r.status IS NULL OR r.status <> 'BS'));
CREATE TRIGGER cfes_to_send_issued AFTER INSERT ON cfes WHEN NEW.must_send = 1 BEGIN
  INSERT OR IGNORE INTO cfes_to_send (cfe_id) VALUES (NEW.id);
END;
CREATE TRIGGER cfes_to_send_packed AFTER INSERT ON envelope_cfes BEGIN
  DELETE FROM cfes_to_send WHERE cfe_id = NEW.cfe_id;
END;
CREATE TRIGGER cfes_to_send_rejected AFTER INSERT ON envelope_receipts WHEN NEW.status = 'BS' BEGIN
  INSERT OR IGNORE INTO cfes_to_send (cfe_id)
    SELECT e.cfe_id FROM envelope_cfes e JOIN cfes c ON c.id = e.cfe_id
    WHERE e.envelope_id = NEW.envelope_id AND c.must_send = 1;
END;

CREATE TABLE envelopes_open (envelope_id INTEGER PRIMARY KEY REFERENCES envelopes(id));
INSERT INTO envelopes_open (envelope_id)
  SELECT e.id FROM envelopes e LEFT JOIN envelope_receipts r ON r.envelope_id = e.id
  WHERE r.status IS NULL OR (r.status = 'AS' AND EXISTS (
    SELECT 1 FROM envelope_cfes x WHERE x.envelope_id = e.id
    AND NOT EXISTS (SELECT 1 FROM verdicts v WHERE v.cfe_id = x.cfe_id)));
CREATE TRIGGER envelopes_open_built AFTER INSERT ON envelopes BEGIN
  INSERT OR IGNORE INTO envelopes_open (envelope_id) VALUES (NEW.id);
END;
CREATE TRIGGER envelopes_open_rejected AFTER INSERT ON envelope_receipts WHEN NEW.status <> 'AS' BEGIN
  DELETE FROM envelopes_open WHERE envelope_id = NEW.envelope_id;
END;

CREATE TABLE outbound_due (cfe_id INTEGER PRIMARY KEY REFERENCES cfes(id));
INSERT INTO outbound_due (cfe_id)
  SELECT v.cfe_id FROM verdicts v WHERE v.status = 'AE'
  AND NOT EXISTS (SELECT 1 FROM outbound_cfes o WHERE o.cfe_id = v.cfe_id);
CREATE TRIGGER outbound_due_considered AFTER INSERT ON outbound_cfes BEGIN
  DELETE FROM outbound_due WHERE cfe_id = NEW.cfe_id;
END;

CREATE TABLE day_currencies (
  date TEXT NOT NULL,
  currency TEXT NOT NULL,
  PRIMARY KEY (date, currency)
) WITHOUT ROWID;
INSERT OR IGNORE INTO day_currencies (date, currency)
  SELECT signed_on, json_extract(totals, '$.currency') FROM cfes
  WHERE json_extract(totals, '$.currency') IS NOT NULL;
CREATE TRIGGER day_currencies_issued AFTER INSERT ON cfes
  WHEN json_extract(NEW.totals, '$.currency') IS NOT NULL BEGIN
  INSERT OR IGNORE INTO day_currencies (date, currency)
    VALUES (NEW.signed_on, json_extract(NEW.totals, '$.currency'));
END;

)sql";

// The move of version 25's verdicts into the new shape, run by its fill
// (fillVersion25), after the script: the old table's pages are freed, and
// SQLite built to overwrite freed pages would write all of them again.
constexpr std::string_view kVersion25Verdicts = R"sql(
CREATE INDEX verdicts_moving ON verdicts (envelope_id, recorded_at);
INSERT INTO verdict_acks (envelope_id, ack, recorded_at)
  SELECT v.envelope_id, v.ack, v.recorded_at FROM verdicts v
  WHERE v.cfe_id IN (SELECT MIN(cfe_id) FROM verdicts GROUP BY envelope_id, recorded_at)
  ORDER BY v.cfe_id;
CREATE INDEX verdict_acks_moving ON verdict_acks (envelope_id, recorded_at);
INSERT INTO verdict_acks (envelope_id, ack, recorded_at)
  SELECT v.envelope_id, v.ack, v.recorded_at FROM verdicts v
  WHERE NOT EXISTS (SELECT 1 FROM verdict_acks a WHERE a.envelope_id = v.envelope_id
                    AND a.recorded_at = v.recorded_at AND a.ack = v.ack)
  AND NOT EXISTS (SELECT 1 FROM verdicts w WHERE w.envelope_id = v.envelope_id
                  AND w.recorded_at = v.recorded_at AND w.cfe_id < v.cfe_id AND w.ack = v.ack)
  ORDER BY v.cfe_id;
CREATE TABLE verdicts_v25 (
  cfe_id INTEGER PRIMARY KEY REFERENCES cfes(id),
  envelope_id INTEGER NOT NULL REFERENCES envelopes(id),
  status TEXT NOT NULL,
  rejections TEXT NOT NULL,
  ack_id INTEGER NOT NULL REFERENCES verdict_acks(id),
  recorded_at TEXT NOT NULL
);
INSERT INTO verdicts_v25 (cfe_id, envelope_id, status, rejections, ack_id, recorded_at)
  SELECT v.cfe_id, v.envelope_id, v.status, v.rejections,
         (SELECT a.id FROM verdict_acks a WHERE a.envelope_id = v.envelope_id
          AND a.recorded_at = v.recorded_at AND a.ack = v.ack),
         v.recorded_at
  FROM verdicts v ORDER BY v.cfe_id;
DROP INDEX verdict_acks_moving;
DROP TABLE verdicts;
ALTER TABLE verdicts_v25 RENAME TO verdicts;
CREATE TRIGGER outbound_due_accepted AFTER INSERT ON verdicts WHEN NEW.status = 'AE' BEGIN
  INSERT OR IGNORE INTO outbound_due (cfe_id) VALUES (NEW.cfe_id);
END;
)sql";

// Version 25's fill: the verdicts moved (with freed pages left as they are,
// whatever the build's default, then that default back), and the
// receptors' RUCs.
base::Status fillVersion25(const base::Context& ctx, sys::Tx& tx) {
  int64_t secure = 0;
  if (auto st = tx.QueryRow(ctx, "PRAGMA secure_delete").Scan(secure); !st) return st;
  if (auto r = tx.Exec(ctx, "PRAGMA secure_delete = FAST"); !r) return base::Fail(r.error());
  auto moved = tx.Exec(ctx, kVersion25Verdicts);
  if (auto r = tx.Exec(ctx, base::Format("PRAGMA secure_delete = %d", secure)); !r) return base::Fail(r.error());
  if (!moved) return base::Fail(base::Errorf("move the verdicts: %w", moved.error()));
  return backfillReceptorRUCs(ctx, tx);
}


// Version 26: the receptor's name and document exactly as signed, blanks
// kept, which the month's summary and workbook show without reading the
// signed CFE.
constexpr std::string_view kVersion26 = R"sql(
ALTER TABLE cfes ADD COLUMN receptor_name_signed TEXT;
ALTER TABLE cfes ADD COLUMN receptor_document_signed TEXT;
)sql";

// Version 27: what each day's report lists, kept by triggers as the rows
// are added, so that judging whether a report still matches its day reads
// one row per type and series instead of the day's CFE: per day of signing
// (or of annulling), type and series, the CFE signed, those of them DGI
// rejected, and the unused numbers annulled.
constexpr std::string_view kVersion27 = R"sql(
CREATE TABLE day_numbers (
  date TEXT NOT NULL,
  type INTEGER NOT NULL,
  series TEXT NOT NULL,
  cfes INTEGER NOT NULL,
  rejected INTEGER NOT NULL,
  annulled INTEGER NOT NULL,
  PRIMARY KEY (date, type, series)
) WITHOUT ROWID;
INSERT INTO day_numbers (date, type, series, cfes, rejected, annulled)
  SELECT date, type, series, SUM(cfes), SUM(rejected), SUM(annulled) FROM (
    SELECT c.signed_on AS date, c.type AS type, c.series AS series, COUNT(*) AS cfes,
           COALESCE(SUM(v.status = 'BE'), 0) AS rejected, 0 AS annulled
    FROM cfes c LEFT JOIN verdicts v ON v.cfe_id = c.id GROUP BY c.signed_on, c.type, c.series
    UNION ALL
    SELECT annulled_on, type, series, 0, 0, COUNT(*) FROM annulments GROUP BY annulled_on, type, series)
  GROUP BY date, type, series;
CREATE TRIGGER day_numbers_issued AFTER INSERT ON cfes BEGIN
  INSERT INTO day_numbers (date, type, series, cfes, rejected, annulled)
    VALUES (NEW.signed_on, NEW.type, NEW.series, 1, 0, 0)
    ON CONFLICT (date, type, series) DO UPDATE SET cfes = cfes + 1;
END;
CREATE TRIGGER day_numbers_rejected AFTER INSERT ON verdicts WHEN NEW.status = 'BE' BEGIN
  UPDATE day_numbers SET rejected = rejected + 1
    WHERE (date, type, series) = (SELECT signed_on, type, series FROM cfes WHERE id = NEW.cfe_id);
END;
CREATE TRIGGER day_numbers_annulled AFTER INSERT ON annulments BEGIN
  INSERT INTO day_numbers (date, type, series, cfes, rejected, annulled)
    VALUES (NEW.annulled_on, NEW.type, NEW.series, 0, 0, 1)
    ON CONFLICT (date, type, series) DO UPDATE SET annulled = annulled + 1;
END;
)sql";

// Version 28: the serial of the certificate that signed each CFE, written
// at issue, so that packing sobres need not read the signature out of the
// CFE (rows signed before it keep NULL and are read from their XML); and the
// received CFE not yet answered, a work list kept by triggers, so that the
// automatic acceptance reads what waits for it, not every CFE received.
constexpr std::string_view kVersion28 = R"sql(
ALTER TABLE cfes ADD COLUMN signer_serial TEXT;

CREATE TABLE inbound_unanswered (cfe_id INTEGER PRIMARY KEY REFERENCES inbound_cfes(id));
INSERT INTO inbound_unanswered (cfe_id)
  SELECT c.id FROM inbound_cfes c WHERE NOT EXISTS (SELECT 1 FROM inbound_answers a WHERE a.cfe_id = c.id);
CREATE TRIGGER inbound_unanswered_received AFTER INSERT ON inbound_cfes BEGIN
  INSERT OR IGNORE INTO inbound_unanswered (cfe_id) VALUES (NEW.id);
END;
CREATE TRIGGER inbound_unanswered_answered AFTER INSERT ON inbound_answers BEGIN
  DELETE FROM inbound_unanswered WHERE cfe_id = NEW.cfe_id;
END;
)sql";

// Version 29: the sobres whose posting or verdict query DGI has not
// answered usably: at which of the two steps, the first and the last
// failure and how many there were, and what the last one said, so that a
// sobre left without an answer for a day is told. A usable answer deletes
// the row; a row whose sobre has moved past its step no longer counts.
constexpr std::string_view kVersion29 = R"sql(
CREATE TABLE envelopes_unanswered (
  envelope_id INTEGER PRIMARY KEY REFERENCES envelopes(id),
  step TEXT NOT NULL CHECK (step IN ('send', 'query')),
  first_at TEXT NOT NULL,
  last_at TEXT NOT NULL,
  failures INTEGER NOT NULL,
  last_error TEXT NOT NULL
);
)sql";

// Version 30: when a receptor's later answer settled an alert it
// contradicts (a rejection, a sobre given up that it acknowledged). One
// settled before it was told is resolved then; one already told may have a
// mirror among the operators' events, still untold, that the next
// mirroring settles.
constexpr std::string_view kVersion30 = R"sql(
ALTER TABLE alerts ADD COLUMN settled_at TEXT;
)sql";

// The fills run after a version's script, in its transaction, for rows that
// existed before the version. Each belongs to the code that owns its
// columns and is added here when that code is written:
//   14  backfillNoteReferences     note_references of every note already signed
//   19  backfillReceptorDocuments  cfes.receptor_document of every CFE already signed
//   21  backfillReceptorNames      cfes.receptor_name and receptor_name_key likewise
//   23  backfillReportNumbers      reports.numbers of every report already built
//   24  rekeyReceptorNames         cfes.receptor_name_key again, from receptor_name
//   25  fillVersion25              verdicts moved to their answers; cfes.receptor_ruc likewise
//   26  backfillSignedReceptors    cfes.receptor_name_signed and receptor_document_signed likewise
// A new ledger has no rows for them to fill.
std::map<int, sys::Fill> backfills() {
  return {
      {14, backfillNoteReferences},
      {19, backfillReceptorDocuments},
      {21, backfillReceptorNames},
      {23, backfillReportNumbers},
      {24, rekeyReceptorNames},
      {25, fillVersion25},
      {26, backfillSignedReceptors},
  };
}

}  // namespace

const std::vector<std::string_view>& schemaScripts() {
  static const std::vector<std::string_view> scripts = {
      "",         kVersion1,  kVersion2,  kVersion3,  kVersion4,  kVersion5,  kVersion6,  kVersion7,
      kVersion8,  kVersion9,  kVersion10, kVersion11, kVersion12, kVersion13, kVersion14, kVersion15,
      kVersion16, kVersion17, kVersion18, kVersion19, kVersion20, kVersion21, kVersion22,
      kVersion23, kVersion24, kVersion25, kVersion26, kVersion27, kVersion28, kVersion29, kVersion30,
  };
  return scripts;
}

const sys::Schema& schema() {
  static const sys::Schema s = [] {
    sys::Schema out;
    out.name = "ledger";
    out.application_id = sys::LedgerID;
    out.version1_tables = {"profiles", "caes", "cfes", "annulments",
                           "envelopes", "envelope_cfes", "envelope_receipts", "verdicts"};
    // Only Create makes a ledger: an empty file given to Open is none.
    out.empty_file_is_new = false;
    out.scripts = schemaScripts();
    out.fills = backfills();
    return out;
  }();
  static_assert(SchemaVersion == 30);
  return s;
}

}  // namespace tesk::ledger
