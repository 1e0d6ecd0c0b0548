// Measure: the six sources read in a fixed order, one database open at a
// time, into the facts that Assess counts.
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/billingdb/billingdb.hpp"
#include "internal/certs/certs.hpp"
#include "internal/chatlog/chatlog.hpp"
#include "internal/dgienv/dgienv.hpp"
#include "internal/funnel/funnel.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/opslog/opslog.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sys/files.hpp"

namespace tesk::funnel {

namespace {

// The tool whose use in an answer is the chat offering the signup.
constexpr std::string_view kSignUpTool = "sign_up";

// Whether the source at `path` is there to read. A source not given, or
// that the file system says does not exist, is not: its note is added. Any
// other answer of the file system is left to the reading to report.
bool present(std::string_view name, const std::string& path, std::vector<std::string>& notes) {
  // An empty path means the source was left out on purpose; the note says so, and the step's
  // counts stay zero rather than the measure failing.
  if (path.empty()) {
    notes.push_back(base::Format("%s was not given: its steps count zero", name));
    return false;
  }
  auto there = sys::Exists(path);
  // Only a successful answer of "no such file" skips the source. An error from sys::Exists falls
  // through to true, so the open that follows reports it.
  if (there && !*there) {
    notes.push_back(base::Format("%s %s does not exist: its steps count zero", name, path));
    return false;
  }
  return true;
}

// Prefixes the error with the source's name, as in "the chat's database: …". FailuresEndTheMeasure
// checks these prefixes.
std::unexpected<base::Error> failed(std::string_view source, const base::Error& err) {
  return base::Fail(base::Errorf("%s: %w", source, err));
}

// The signup id of an operations event's subject ("signup 12" or "12"), as
// a decimal integer with an optional sign; nothing for any other subject.
std::optional<int64_t> signupID(std::string_view subject) {
  // Strips the word, so "signup 12" and "12" both reach the number parse.
  if (subject.starts_with("signup ")) subject.remove_prefix(7);
  // std::from_chars takes a leading '-' but not '+', so a '+' is dropped here. "+-3" is refused so
  // that only one sign is accepted. For example, "+7" gives 7, "-3" gives -3 and "+-3" gives
  // nothing.
  if (subject.starts_with('+')) {
    subject.remove_prefix(1);
    if (subject.starts_with('-')) return std::nullopt;
  }
  int64_t id = 0;
  const char* end = subject.data() + subject.size();
  auto [ptr, ec] = std::from_chars(subject.data(), end, id);
  // ptr != end refuses trailing text such as "12a". An ec error covers "abc" and values too large
  // for int64_t.
  if (subject.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

// Each public method reads one source into facts. index_ ties every RUC to its Emisor. master must
// run before certificates, billing and ledgers, because those three only visit the emisors that
// master added.
class Measurer {
 public:
  // Only references to ctx and sources are kept, so both must outlive the Measurer.
  Measurer(const base::Context& ctx, const Sources& sources, base::Time from, base::Time now)
      : ctx_(ctx), sources_(sources), from_(from), now_(now) {}

  base::Status chat(base::Time to);
  base::Status master();
  base::Status operations();
  base::Status certificates();
  base::Status billing();
  base::Status ledgers();

  Facts facts;

 private:
  // The emisor of `ruc`, made when the RUC is new to the set.
  Emisor& emisor(const std::string& ruc);
  base::Status ledgerSteps(Emisor& e) const;

  const base::Context& ctx_;
  const Sources& sources_;
  base::Time from_;
  base::Time now_;
  std::unordered_map<std::string, size_t> index_;  // RUC to its place in facts.Emisores
};

// Closes the database before storing anything. A close failure therefore fails the measure even
// though the activity was read, and facts.Visitors keeps its earlier value.
base::Status Measurer::chat(base::Time to) {
  constexpr std::string_view kName = "the chat's database";
  if (!present(kName, sources_.Chat, facts.Notes)) return base::Ok();
  auto db = chatlog::DB::Open(sources_.Chat);
  if (!db) return failed(kName, db.error());
  auto activity = db->VisitorActivityBetween(ctx_, from_, to, kSignUpTool);
  if (!activity) return failed(kName, activity.error());
  if (auto st = db->Close(); !st) return failed(kName, st.error());
  facts.Visitors = {activity->Threads, activity->Messages, activity->SignUps};
  // The wording follows the count. With Wiped = 1 it reads "1 visitor's conversation of the span
  // was wiped … asked for its signup … leaves it out", as the Journey test expects.
  if (activity->Wiped > 0) {
    facts.Notes.push_back(base::Format(
        "%s of the span %s wiped by the chat purge: whether the chat asked for %s signup is not known, and "
        "visitor_sign_ups leaves %s out",
        base::Count(activity->Wiped, "visitor's conversation", "visitors' conversations"),
        activity->Wiped == 1 ? "was" : "were", activity->Wiped == 1 ? "its" : "their",
        activity->Wiped == 1 ? "it" : "them"));
  }
  return base::Ok();
}

// try_emplace records the next position only for a new RUC, and the push_back then fills that
// position, so index_ and facts.Emisores stay in step. For example, the first RUC gets 0 and the
// vector grows to size 1, while a repeated RUC returns its existing Emisor.
Emisor& Measurer::emisor(const std::string& ruc) {
  auto [it, added] = index_.try_emplace(ruc, facts.Emisores.size());
  if (added) facts.Emisores.push_back({.RUC = ruc});
  return facts.Emisores[it->second];
}

base::Status Measurer::master() {
  constexpr std::string_view kName = "the master database";
  if (!present(kName, sources_.Accounts, facts.Notes)) return base::Ok();
  const base::Time now = now_;
  // The accounts database gets a clock that always returns the measure's now, so its answers are
  // fixed at that instant.
  auto db = accounts::Open(sources_.Accounts, [now] { return now; });
  if (!db) return failed(kName, db.error());
  const accounts::Caller op = accounts::Operator("funnel");
  auto signups = db->Signups(ctx_, op, true);
  if (!signups) return failed(kName, signups.error());
  facts.Signups.reserve(signups->size());
  for (const accounts::Signup& s : *signups) {
    facts.Signups.push_back({.ID = s.ID,
                             .RUC = s.RUC,
                             .Name = s.Name,
                             .StartedAt = s.StartedAt,
                             .ConfirmedAt = s.ConfirmedAt,
                             .ClosedAt = s.ClosedAt,
                             .Outcome = s.Outcome,
                             .Pending = s.Status(now_) == "pending"});
    // Only a confirmed signup becomes an emisor. An unconfirmed RUC therefore gets no certificate,
    // card or ledger lookup, and two confirmed signups with one RUC share a single emisor.
    if (s.ConfirmedAt != base::Time{}) emisor(s.RUC);
  }
  auto installed = db->EventsByAction(ctx_, op, "certificate_installed");
  if (!installed) return failed(kName, installed.error());
  for (const accounts::Event& ev : *installed) {
    auto it = index_.find(ev.RUC);
    // Events for RUCs that are not emisors are ignored, and so are replacements, marked by
    // "replacing" in the detail. FirstCertificate keeps the first remaining event in the order
    // EventsByAction returns.
    if (it == index_.end() || ev.Detail.find("replacing") != std::string::npos) continue;
    Emisor& e = facts.Emisores[it->second];
    if (e.FirstCertificate == base::Time{}) e.FirstCertificate = ev.At;
  }
  if (auto st = db->Close(); !st) return failed(kName, st.error());
  return base::Ok();
}

base::Status Measurer::operations() {
  constexpr std::string_view kName = "the operation's database";
  if (!present(kName, sources_.Ops, facts.Notes)) return base::Ok();
  auto db = opslog::DB::Open(sources_.Ops);
  if (!db) return failed(kName, db.error());
  // Reads events from from_ on, with no upper bound. The list is closed over before it is
  // filtered, and any subject that signupID refuses is dropped.
  auto events = db->Events(ctx_, from_);
  if (!events) return failed(kName, events.error());
  if (auto st = db->Close(); !st) return failed(kName, st.error());
  for (const opslog::Event& ev : *events) {
    if (ev.Source != "signup" || ev.Kind != "signup_requested") continue;
    if (auto id = signupID(ev.Subject)) facts.Requests.push_back({*id, ev.OpenedAt});
  }
  return base::Ok();
}

// Reads no database, only the directory. An emisor whose RUC is not valid keeps HasCertificate at
// its default, and an error from OnFile ends the measure.
base::Status Measurer::certificates() {
  if (!present("the certificates' directory", sources_.Certs, facts.Notes)) return base::Ok();
  for (Emisor& e : facts.Emisores) {
    // The API server stores a signup's RUC unchecked: one that is not valid
    // names no file, so it has no certificate.
    if (!ruc::Valid(e.RUC)) continue;
    auto on_file = certs::OnFile(sources_.Certs, e.RUC);
    if (!on_file) return base::Fail(base::Errorf("the certificate of %s: %w", e.RUC, on_file.error()));
    e.HasCertificate = *on_file;
  }
  return base::Ok();
}

base::Status Measurer::billing() {
  constexpr std::string_view kName = "the billing's database";
  if (!present(kName, sources_.Billing, facts.Notes)) return base::Ok();
  auto db = billingdb::Open(sources_.Billing);
  if (!db) return failed(kName, db.error());
  auto milestones = db->AllMilestones(ctx_);
  if (!milestones) return failed(kName, milestones.error());
  if (auto st = db->Close(); !st) return failed(kName, st.error());
  for (const billingdb::Milestones& m : *milestones) {
    auto it = index_.find(m.RUC);
    // Milestones of RUCs that were never confirmed are skipped. Each field is copied as given,
    // zero instants included.
    if (it == index_.end()) continue;
    Emisor& e = facts.Emisores[it->second];
    e.FirstCard = m.FirstCardAt;
    e.HasCard = m.HasCard;
    e.FirstCharge = m.FirstPaidAt;
  }
  return base::Ok();
}

base::Status Measurer::ledgerSteps(Emisor& e) const {
  // An RUC that is not valid is skipped here too, with every ledger field left at zero.
  if (!ruc::Valid(e.RUC)) return base::Ok();
  auto environments = ledger::Environments(sources_.Ledgers, e.RUC);
  if (!environments) return base::Fail(base::Errorf("the ledgers of %s: %w", e.RUC, environments.error()));
  for (const std::string& env : *environments) {
    auto fail = [&](const base::Error& err) {
      return base::Fail(base::Errorf("the %s ledger of %s: %w", env, e.RUC, err));
    };
    auto path = ledger::Path(sources_.Ledgers, e.RUC, env);
    if (!path) return fail(path.error());
    auto l = ledger::OpenReadOnly(*path);
    if (!l) return fail(l.error());
    auto made = l->CreatedAt(ctx_);
    if (!made) return fail(made.error());
    // FirstLedger is the earliest creation across every environment. For example, a production
    // ledger made 10-25 and a testing ledger made 11-04 give 10-25.
    if (e.FirstLedger == base::Time{} || *made < e.FirstLedger) e.FirstLedger = *made;
    // Only the production ledger gives the first invoice. An empty FirstIssued result leaves
    // FirstInvoice untouched.
    if (env == dgienv::Production) {
      auto first = l->FirstIssued(ctx_);
      if (!first) return fail(first.error());
      if (first->First) e.FirstInvoice = first->First->SignedAt;
    }
    if (auto st = l->Close(); !st) return fail(st.error());
  }
  return base::Ok();
}

base::Status Measurer::ledgers() {
  if (!present("the ledgers' directory", sources_.Ledgers, facts.Notes)) return base::Ok();
  for (Emisor& e : facts.Emisores) {
    // The context is checked between emisors, so a cancelled measure stops before opening the next
    // RUC's ledgers.
    if (auto st = ctx_.Err(); !st) return st;
    if (auto st = ledgerSteps(e); !st) return st;
  }
  return base::Ok();
}

}  // namespace

// Steps run in a fixed order. chat runs first, and master comes before the steps that walk its
// emisors. The first failure returns before Assess, so no partial report is made. Only chat is
// bounded by `to`; the later steps read from `from` on, or everything, and leave the span to
// Assess.
base::Result<Report> Measure(const base::Context& ctx, const Sources& sources, base::Time from, base::Time to,
                             base::Time now) {
  Measurer m(ctx, sources, from, now);
  if (auto st = m.chat(to); !st) return base::Fail(st.error());
  if (auto st = m.master(); !st) return base::Fail(st.error());
  if (auto st = m.operations(); !st) return base::Fail(st.error());
  if (auto st = m.certificates(); !st) return base::Fail(st.error());
  if (auto st = m.billing(); !st) return base::Fail(st.error());
  if (auto st = m.ledgers(); !st) return base::Fail(st.error());
  return Assess(m.facts, from, to);
}

}  // namespace tesk::funnel
