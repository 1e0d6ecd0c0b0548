/*
 * Implements the server tool's billing commands: `billing show`, `billing cancel`, and `billing
 * run` and `billing retry`. Each command has three parts: a Run function that turns the
 * invocation's flags into a Record, a Write function that renders that record as text, and an
 * Example record. Every command opens the billing database through openBilling, which gives a
 * missing directory its own failure code. Run and retry share runBilling, which validates the
 * issuer, builds the gateway client from the environment and takes the mailing lock. It then opens
 * the accounts database and, when their flags are set, the chat and ops databases and the SES
 * mailer, and hands all of them to billingrun::Runner. When a run fails after mailing a decline it
 * could not stamp, unstampedFailure rewrites the error so that its hint carries a ready sqlite3
 * command that writes the stamp by hand.
 */
#include "internal/cli/billing_commands.hpp"

#include <optional>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/certs/certs.hpp"
#include "internal/chatlog/chatlog.hpp"
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/chat_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/mail_settings.hpp"
#include "internal/cli/ops_commands.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/notify/ses.hpp"
#include "internal/opslog/opslog.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::cli {

namespace {

// The hint shared by both billing_unconfigured failures in dlocalFromEnvironment: a missing
// variable and an unusable address.
constexpr std::string_view kUnconfiguredHint = "on the server they are in /etc/tesk/dlocal.env, which the unit reads";

// Returns nothing for a valid RUC. Otherwise it returns a "usage" failure that names the flag,
// quotes the value and adds ruc::Fault's reason. The test shows `--issuer "123"` giving "is not a
// valid RUC: it must be 12 digits" and exit status 2. The caller's hint is attached unchanged.
std::optional<base::Error> checkRUC(std::string_view flag, const std::string& value, std::string_view hint) {
  if (ruc::Valid(value)) return std::nullopt;
  return Fail("usage", base::Format("--%s %q is not a valid RUC: %s", flag, value, ruc::Fault(value)),
              std::string(hint));
}

// The hint for every --ruc flag; the issuer check in runBilling passes its own hint instead.
constexpr std::string_view kRUCHint = "12 digits, the last one its check digit";

// The failure of a run that mailed a decline's notice and could not stamp
// it as told: its hint mends the file and has the stamp written by hand,
// since the next run, finding the decline untold, would mail it again.
base::Error unstampedFailure(const base::Error& err, const billingrun::UnstampedNotice& notice,
                             const std::string& billing) {
  // Makes an SQL string literal by wrapping the text in single quotes and doubling any single
  // quote inside it, so O'Brien becomes 'O''Brien'. Only the stamp and the order id pass through
  // it.
  const auto literal = [](const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return "'" + out + "'";
  };
  // The WHERE clause touches only a row still untold. Running the hint twice, or after a later run
  // has stamped the row, changes nothing.
  const std::string sql = base::Format("UPDATE attempts SET told_at = %s WHERE order_id = %s AND told_at IS NULL",
                                       literal(notice.Stamp), literal(notice.OrderID));
  // sqlite3 would take a file name starting with "-" for an option.
  const std::string file = billing.starts_with("-") ? "./" + billing : billing;
  // In double quotes, so that the SQL's own quotes read as they are; the
  // stamp and the order id hold nothing the shell reads there.
  const bool plain = sql.find_first_of("\"$`\\!") == std::string::npos;
  const std::string then = base::Format(
      "stamp it as told before any other run of billing run or retry, which would mail it again (`sqlite3 %s %s`), "
      "then run the same command again",
      base::ShellWord(file), plain ? "\"" + sql + "\"" : base::ShellWord(sql));
  // For an error DiskHint recognizes (the test's full disk yields "the disk holding ... is full"),
  // the hint leads with that advice and ends with `then`. An empty result means the error is not
  // one it handles, and the generic wording below is used instead.
  std::string hint = DiskHint(err, then);
  if (hint.empty()) hint = "mend what the message names, then " + then;
  // The code is always "internal", and the original message is kept so that the notice and the
  // order id still show in the error line.
  return Fail("internal", err.message(), std::move(hint));
}

}  // namespace

base::Result<billingdb::DB> openBilling(const std::string& path) {
  auto db = billingdb::Open(path);
  // Only ErrNoDirectory is remapped; base::Is also matches it when it is wrapped. The test shows a
  // path under a nonexistent directory exiting with status 5. Any other open error is returned
  // untouched by the line below.
  if (!db && base::Is(db.error(), billingdb::ErrNoDirectory)) {
    return base::Fail(Fail("billing_directory_missing", db.error().message(),
                           "check the --billing path and that its disk is mounted; on the server the directory is "
                           "/data/billing"));
  }
  return db;
}

// All three variables are checked before any file is opened, so a misconfigured environment leaves
// no billing file behind, as the first test asserts. The messages name the variables and never
// their values, so the key and the secret cannot leak into the output.
base::Result<dlocal::Client> dlocalFromEnvironment(const Dependencies& deps) {
  const std::string url = deps.getenv("DLOCAL_API_URL");
  const std::string key = deps.getenv("DLOCAL_API_KEY");
  const std::string secret = deps.getenv("DLOCAL_SECRET_KEY");
  if (url.empty() || key.empty() || secret.empty()) {
    return base::Fail(Fail("billing_unconfigured",
                           "dLocal Go is not configured: DLOCAL_API_URL, DLOCAL_API_KEY and DLOCAL_SECRET_KEY must "
                           "be set",
                           std::string(kUnconfiguredHint)));
  }
  auto client = dlocal::Client::New(url, key, secret);
  if (!client) {
    return base::Fail(Fail("billing_unconfigured",
                           "dLocal Go is not configured: DLOCAL_API_URL must be an https address",
                           std::string(kUnconfiguredHint)));
  }
  return client;
}

// ---- billing show ----

base::json::Value BillingShowResult::ToJSON() const {
  // Encodes each Status through base::record in the order held. With no emisores the result is
  // {"emisores":[]} rather than a null.
  base::json::Value list = base::json::Value::Array();
  for (const auto& s : emisores) list.Push(base::record::Encode(s));
  base::json::Value v = base::json::Value::Object();
  v.Add("emisores", std::move(list));
  return v;
}

// With --ruc, only that RUC is described, even if the database has never seen it: the test shows
// an unknown one as "not_started  no card". Without it, every emisor the database lists is
// described. The first Describe failure aborts the command with no partial record.
RunOutcome RunBillingShow(const base::Context& ctx, const Invocation& inv, Streams&) {
  auto db = openBilling(inv.StringFlag("billing"));
  if (!db) return {nullptr, db.error()};
  std::vector<std::string> rucs;
  const std::string only = inv.StringFlag("ruc");
  // Given rather than emptiness decides, so an explicit `--ruc ""` goes through checkRUC and is
  // refused instead of meaning "all".
  if (inv.Given("ruc")) {
    if (auto bad = checkRUC("ruc", only, kRUCHint)) return {nullptr, *bad};
    rucs = {only};
  } else {
    auto all = db->Emisores(ctx);
    if (!all) return {nullptr, all.error()};
    rucs = std::move(*all);
  }
  // One clock reading serves every emisor, so each state and next-charge date in one listing is
  // judged at the same instant.
  const base::Time now = inv.deps->now();
  auto result = std::make_shared<BillingShowResult>();
  for (const auto& r : rucs) {
    auto s = billingrun::Describe(ctx, *db, r, now);
    if (!s) return {nullptr, s.error()};
    result->emisores.push_back(std::move(*s));
  }
  return {result, std::nullopt};
}

void WriteBillingShow(Writer& w, const Record& result) {
  // Any other record type writes nothing; the cast guards against a command table that pairs the
  // wrong writer with a record.
  const auto* r = dynamic_cast<const BillingShowResult*>(&result);
  if (!r) return;
  if (r->emisores.empty()) {
    (void)w.Write("no emisores in the billing database\n");
    return;
  }
  std::string out;
  for (const auto& s : r->emisores) {
    std::string card = "no card";
    if (s.Card) {
      card = base::Format("card %s %s, until %02d/%d, %s", base::EscapeControls(s.Card->Brand),
                          base::EscapeControls(s.Card->Last4), s.Card->ExpiryMonth, s.Card->ExpiryYear,
                          base::EscapeControls(s.Card->Email));
    }
    // RUC and State go out unescaped; they come from the database's own validated values. Two
    // spaces separate the columns, and the optional dates follow in the same way.
    out += base::Format("%s  %s  %s", s.RUC, s.State, card);
    if (!s.NextChargeOn.empty()) out += "  next charge " + s.NextChargeOn;
    if (!s.RetryOn.empty()) out += "  retry on " + s.RetryOn;
    out += "\n";
    // One line per attempt. Detail is escaped because it can hold the gateway's own text: the
    // test's "Card\nnot found" prints as a literal backslash-n on the same line.
    for (const auto& c : s.Charges) {
      out += base::Format("  %s attempt %d  %s  %s  %s %s\n", c.PeriodStart, c.Attempt, c.Status, c.Amount,
                          base::EscapeControls(c.OrderID), base::EscapeControls(c.Detail));
    }
    for (const auto& i : s.Invoices) {
      // An empty IssuedAt means the invoice was never issued; then the last error is shown
      // instead. An issued one prints as type and series-number, e.g. "111 A-7".
      if (!i.IssuedAt.empty()) {
        out += base::Format("  invoice of %s: %d %s-%d\n", i.PeriodStart, i.Type, base::EscapeControls(i.Series),
                            i.Number);
      } else {
        out += base::Format("  invoice of %s not issued: %s\n", i.PeriodStart, base::EscapeControls(i.LastError));
      }
    }
  }
  (void)w.Write(out);
}

// The sample record the command table shows as `billing show` output: one current emisor with one
// paid first attempt and its issued invoice.
RecordPtr BillingShowExample() {
  auto r = std::make_shared<BillingShowResult>();
  billingrun::Status s;
  s.RUC = "211111110015";
  s.Price = {"999.00", "219.78", "1218.78", "UYU"};
  s.Card = billingrun::CardInfo{"VI", "1111", 12, 2030, "pagos@example.com", "2026-11-10T12:00:00-03:00",
                                "admin@example.com"};
  s.FirstIssued = "2026-11-15";
  s.State = "current";
  s.NextChargeOn = "2026-12-15";
  const billingrun::ChargeInfo paid{"2026-11-15", 1, "tesk-211111110015-20261115-1", "1218.78", "paid",
                                    "2026-11-15T09:00:04-03:00", "run", "D-4-3f2a", ""};
  s.LastCharge = paid;
  s.Charges = {paid};
  s.Invoices = {{"2026-11-15", 111, "A", 1043, "2026-11-15T09:00:06-03:00", ""}};
  r->emisores.push_back(std::move(s));
  return r;
}

// ---- billing cancel ----

base::json::Value BillingCancelResult::ToJSON() const {
  // last_month appears only when it was computed and dry_run only when it is true. removed_files
  // is always present, as "[]" when nothing was removed, which the cancel test checks.
  base::json::Value v = base::json::Value::Object();
  v.Add("ruc", base::json::Value::String(ruc));
  v.Add("cancelled_on", base::json::Value::String(cancelled_on));
  v.Add("cancelled_by", base::json::Value::String(cancelled_by));
  if (last_month) v.Add("last_month", base::record::Encode(*last_month));
  base::json::Value files = base::json::Value::Array();
  for (const auto& f : removed_files) files.Push(base::json::Value::String(f));
  v.Add("removed_files", std::move(files));
  if (dry_run) v.Add("dry_run", base::json::Value::Bool(true));
  return v;
}

// Validates the RUC and the flag pairing before the database is opened. It then cancels (on a
// dry-run twin when asked), derives the last month charged, and optionally deletes the certificate
// files and records their removal.
RunOutcome RunBillingCancel(const base::Context& ctx, const Invocation& inv, Streams&) {
  const std::string ruc = inv.StringFlag("ruc");
  if (auto bad = checkRUC("ruc", ruc, kRUCHint)) return {nullptr, *bad};
  const bool remove = inv.BoolFlag("remove-certificate");
  const std::string certs_dir = inv.StringFlag("certs");
  // True exactly when one of --remove-certificate and --certs is given without the other. The test
  // shows both cases refused with status 2 and no billing file created.
  if (remove != !certs_dir.empty()) {
    return {nullptr, Fail("usage", "--certs goes with --remove-certificate, and only with it",
                          "pass --certs /data/certs with --remove-certificate")};
  }
  const bool dry = inv.BoolFlag("dry-run");
  auto owner = openBilling(inv.StringFlag("billing"));
  if (!owner) return {nullptr, owner.error()};
  std::optional<billingdb::DB> twin;
  // In a dry run, every write goes to the twin from DryRun, and `db` below refers to it. The test
  // confirms that a following show still says "not_started".
  if (dry) twin.emplace(owner->DryRun());
  const billingdb::DB& db = twin ? *twin : *owner;

  const base::Time now = inv.deps->now();
  // The operator's actor string, e.g. "operator:<user>" from deps.user_name. It is recorded as the
  // canceller and the remover of the certificate.
  const std::string actor = operatorCaller(*inv.deps).Actor();
  // The calendar day of now, e.g. "2026-11-15" for the test's 15:00 UTC clock.
  const std::string day = billing::Day(now);
  const std::string note(base::TrimSpace(inv.StringFlag("note")));
  // CancelledOn and CancelledBy come back from the database rather than from day and actor. The
  // test's repeat, made 48 hours later by another user, still reports the first cancellation's day
  // and actor.
  auto cancelled = db.Cancel(ctx, ruc, day, actor, note);
  if (!cancelled) return {nullptr, cancelled.error()};
  auto result = std::make_shared<BillingCancelResult>();
  result->ruc = ruc;
  result->cancelled_on = cancelled->CancelledOn;
  result->cancelled_by = cancelled->CancelledBy;
  result->dry_run = dry;
  // Read through the owner, not the twin. Nothing is added when the emisor has never issued, since
  // no month was ever charged.
  if (auto e = owner->EmisorOf(ctx, ruc); e && !e->FirstIssued.empty()) {
    // The outer check is PeriodOn's success, the inner one whether a period covers the
    // cancellation day. Both must hold, or last_month stays empty.
    if (auto p = billing::PeriodOn(e->FirstIssued, result->cancelled_on); p && *p) result->last_month = **p;
  }
  if (remove) {
    // With dry set, Remove lists the files without deleting them; the test's .p12 is still there
    // afterward. The names are kept before the status is checked, so a partial removal still
    // reports what went.
    certs::Removal removal = certs::Remove(certs_dir, ruc, dry);
    result->removed_files = std::move(removal.Names);
    // The record travels with the error, so the output still lists the files already removed.
    if (!removal.Status) return {result, removal.Status.error()};
    // The removal is recorded only after every file operation succeeded, and in a dry run only in
    // the twin.
    if (auto st = db.RecordCertificateRemoved(ctx, ruc, actor, now); !st) return {result, st.error()};
  }
  return {result, std::nullopt};
}

void WriteBillingCancel(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const BillingCancelResult*>(&result);
  if (!r) return;
  // For example, "would cancel 211111110015 on 2026-11-15" in a dry run, "cancelled ..."
  // otherwise. The last month follows only when it is known.
  std::string out = base::Format("%s %s on %s", r->dry_run ? "would cancel" : "cancelled", r->ruc, r->cancelled_on);
  if (r->last_month) out += base::Format(": its last month charged is %s to %s", r->last_month->Start, r->last_month->End);
  out += "\n";
  // File names are escaped, since the certificates directory can hold any name.
  for (const auto& f : r->removed_files) out += "  removed " + base::EscapeControls(f) + "\n";
  (void)w.Write(out);
}

// The sample record for `billing cancel`, including the optional last month and two removed files.
RecordPtr BillingCancelExample() {
  auto r = std::make_shared<BillingCancelResult>();
  r->ruc = "211111110015";
  r->cancelled_on = "2026-12-20";
  r->cancelled_by = "operator:renzo";
  r->last_month = billing::Period{1, "2026-12-15", "2027-01-14"};
  r->removed_files = {"211111110015.p12", "211111110015.password"};
  return r;
}

// ---- billing run and retry ----

base::json::Value BillingRunResult::ToJSON() const { return base::record::Encode(report); }

// The order matters. The issuer and the environment are checked before the billing file is opened,
// so a misconfigured call creates nothing. The lock comes before the accounts, chat and ops
// databases are opened, and everything is opened before the runner starts.
RunOutcome runBilling(const base::Context& ctx, const Invocation& inv, Streams& streams,
                      const billingrun::Options& options) {
  const Dependencies& deps = *inv.deps;
  const std::string issuer = inv.StringFlag("issuer");
  // The issuer gets its own hint naming the RUC expected there, instead of kRUCHint.
  if (auto bad = checkRUC("issuer", issuer, "Dornel's is 217777770013")) return {nullptr, *bad};
  auto client = dlocalFromEnvironment(deps);
  if (!client) return {nullptr, client.error()};
  auto db = openBilling(inv.StringFlag("billing"));
  if (!db) return {nullptr, db.error()};
  // One run at a time bills from one billing file: a second would find a
  // decline the first is telling still untold, and tell it again.
  auto billing = mailLock(ctx, inv.StringFlag("billing"), Mailing::Billing, options.DryRun, deps, streams.Stderr);
  // The lock stays in `billing` for the rest of this function, so it spans runner.Run. DryRun is
  // passed along; the tests show a dry run succeeding while another party holds the lock.
  if (!billing) return {nullptr, billing.error()};
  auto people = openAccounts(inv.StringFlag("accounts"), false, deps);
  if (!people) return {nullptr, people.error()};
  std::optional<chatlog::DB> chat;
  // Only a non-empty --chat opens the chat database. The test shows a missing file failing as
  // chat_not_found with status 3 and not being created.
  if (const std::string path = inv.StringFlag("chat"); !path.empty()) {
    // The chat's database is the API server's: never made here.
    auto c = openChat(path);
    if (!c) return {nullptr, c.error()};
    chat.emplace(std::move(*c));
  }
  std::optional<opslog::DB> ops;
  if (const std::string path = inv.StringFlag("ops"); !path.empty()) {
    auto o = openOps(path);
    if (!o) return {nullptr, o.error()};
    ops.emplace(std::move(*o));
  }
  // The mailer exists only when a sender and both AWS keys are set. The test with SES reachable
  // but no TESK_MAIL_FROM sends no mail at all.
  const std::string from(base::TrimSpace(deps.getenv("TESK_MAIL_FROM")));
  const notify::AWSAccess access = awsFromEnvironment(deps);
  std::optional<notify::SES> mailer;
  if (!from.empty() && !access.AccessKeyID.empty() && !access.SecretAccessKey.empty()) {
    mailer.emplace(sesFromEnvironment(deps, access));
  }
  // Null is passed for each missing optional database and for the mailer. The optionals are
  // declared before the runner, so they outlive it. Say writes each progress line to stderr with
  // control characters escaped.
  const billingrun::Runner runner(
      billingrun::Config{.MailFrom = from,
                         .LedgersDir = inv.StringFlag("ledgers"),
                         .CertsDir = inv.StringFlag("certs"),
                         .IssuerRUC = issuer,
                         .PortalURL = inv.StringFlag("portal-url"),
                         .NotificationURL = inv.StringFlag("notification-url"),
                         .BillingPath = inv.StringFlag("billing"),
                         .Say = [&streams](const std::string& line) {
                           (void)streams.Stderr.Write(base::EscapeControls(line) + "\n");
                         }},
      *db, *client, &**people, chat ? &*chat : nullptr, ops ? &*ops : nullptr, mailer ? &*mailer : nullptr);
  auto result = std::make_shared<BillingRunResult>();
  // The runner fills result->report even when it fails. The failing-emisor test relies on this to
  // report the emisores billed before the failure.
  auto st = runner.Run(ctx, deps.now(), options, result->report);
  // The ops log is closed even when the run failed, and its close error is dropped so it cannot
  // mask the run's own.
  if (ops) (void)ops->Close();
  if (!st) {
    result->failed = true;
    // A notice that was mailed but not stamped needs the hand-written stamp; any other error is
    // passed on as is.
    if (const auto* notice = base::As<billingrun::UnstampedNotice>(st.error())) {
      return {result, unstampedFailure(st.error(), *notice, inv.StringFlag("billing"))};
    }
    return {result, st.error()};
  }
  return {result, std::nullopt};
}

RunOutcome RunBillingRun(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const std::string only = inv.StringFlag("ruc");
  // For `billing run`, --ruc is optional and empty means every emisor; a non-empty value must
  // still be a valid RUC.
  if (!only.empty()) {
    if (auto bad = checkRUC("ruc", only, kRUCHint)) return {nullptr, *bad};
  }
  // By "run" marks the attempts this starts as the scheduled run's. The retry test shows an
  // attempt keeping StartedBy "run" after a retry settled it.
  return runBilling(ctx, inv, streams, {.RUC = only, .ByHand = false, .By = "run", .DryRun = inv.BoolFlag("dry-run")});
}

RunOutcome RunBillingRetry(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const std::string only = inv.StringFlag("ruc");
  // Unlike run, retry validates even an empty --ruc, so `--ruc ""` is refused rather than billing
  // everyone.
  if (auto bad = checkRUC("ruc", only, kRUCHint)) return {nullptr, *bad};
  // ByHand marks the run as the operator's, and By carries the operator's actor.
  return runBilling(ctx, inv, streams,
                    {.RUC = only, .ByHand = true, .By = operatorCaller(*inv.deps).Actor(),
                     .DryRun = inv.BoolFlag("dry-run")});
}

void writeBillingReport(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const BillingRunResult*>(&result);
  if (!r) return;
  std::string out;
  // "no emisores to bill" appears only when the report is empty and the run did not fail, so a
  // failed empty run prints nothing on stdout.
  if (r->report.Emisores.empty() && !r->failed) out += "no emisores to bill\n";
  for (const auto& e : r->report.Emisores) {
    // Step is the runner's next action for the emisor; the tests show charge, none, wait and
    // settle. Month and retry dates are added when the runner set them.
    out += base::Format("%s  %s", e.RUC, e.Step);
    if (!e.PeriodStart.empty()) out += "  month of " + e.PeriodStart;
    if (!e.RetryOn.empty()) out += "  retry on " + e.RetryOn;
    out += "\n";
    for (const auto& c : e.Charges) {
      // For example, "  charge tesk-211111110015-20261115-1: paid " ends with a space when Detail
      // is empty, which the tests match exactly.
      out += base::Format("  charge %s: %s %s\n", c.OrderID, c.Status, base::EscapeControls(c.Detail));
    }
    for (const auto& i : e.Invoices) {
      if (!i.Problem.empty()) {
        out += base::Format("  invoice of %s failed: %s\n", i.PeriodStart, base::EscapeControls(i.Problem));
      } else {
        out += base::Format("  invoice of %s: %d %s-%d\n", i.PeriodStart, i.Type, i.Series, i.Number);
      }
    }
    for (const auto& p : e.Problems) out += "  problem: " + base::EscapeControls(p) + "\n";
  }
  // Printed last, after every emisor, whenever the report says it was a dry run.
  if (r->report.DryRun) out += "dry run: nothing was charged, written, mailed or issued\n";
  (void)w.Write(out);
}

// The sample record for the run and retry reports: one emisor already paid and invoiced, so its
// step is "none".
RecordPtr BillingRunExample() {
  auto r = std::make_shared<BillingRunResult>();
  billingrun::EmisorReport e;
  e.RUC = "211111110015";
  e.Step = "none";
  e.Charges = {{"2026-11-15", 1, "tesk-211111110015-20261115-1", "paid", "D-4-3f2a", ""}};
  e.Invoices = {{"2026-11-15", "billing-211111110015-2026-11-15", 111, "A", 1043, false, ""}};
  r->report.Emisores.push_back(std::move(e));
  return r;
}

}  // namespace tesk::cli
