#include "internal/billingrun/run.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/billing/billing.hpp"
#include "internal/billing/invoice.hpp"
#include "internal/billing/notices.hpp"
#include "internal/certs/certs.hpp"
#include "internal/cfe/json.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/room.hpp"

namespace tesk::billingrun {

namespace {

constexpr std::string_view kProduction = "production";

// The UTC date of `t`, AAAA-MM-DD: the day the gateway files a payment under.
std::string utcDay(base::Time t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return base::Format("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
}

bool isDuplicateOrder(const base::Error& err) {
  const auto* e = base::As<dlocal::APIError>(err);
  return e && e->Code == dlocal::CodeDuplicateOrder;
}

}  // namespace

Outcome Classify(const base::Result<dlocal::Payment>& answer) {
  if (!answer) {
    const base::Error& err = answer.error();
    if (dlocal::CardRefusal(err)) return {std::string(billing::StatusDeclined), err.message()};
    if (isDuplicateOrder(err)) return {std::string(billing::StatusUnknown), err.message()};
    if (base::Is(err, dlocal::ErrUnanswered)) return {std::string(billing::StatusUnknown), err.message()};
    if (base::As<dlocal::APIError>(err)) return {std::string(billing::StatusRefused), err.message()};
    return {std::string(billing::StatusUnknown), err.message()};
  }
  const dlocal::Payment& p = *answer;
  if (p.Status == "PAID") return {std::string(billing::StatusPaid), ""};
  if (p.Status == "EXPIRED" || p.Status == "REJECTED" || p.Status == "CANCELLED") {
    const std::string why = p.RejectedReason.empty() ? p.StatusDetail : p.RejectedReason;
    return {std::string(billing::StatusDeclined), std::string(base::TrimSpace(p.Status + " " + why))};
  }
  if (p.Status == "PENDING") return {std::string(billing::StatusPending), p.StatusDetail};
  return {std::string(billing::StatusUnknown), "dLocal answered status " + p.Status};
}

// The run of one emisor: what it reads and writes, the report it fills and
// the findings for the operators.
class emisorRun {
 public:
  emisorRun(const Runner& r, const billingdb::DB& db, const base::Context& ctx, base::Time now, const Options& opts,
            std::string ruc)
      : r_(r), db_(db), ctx_(ctx), now_(now), opts_(opts) {
    report_.RUC = std::move(ruc);
  }

  base::Status bill() {
    const std::string noted = firstIssued();
    noted_ = noted;
    bool more = true;
    for (int i = 0; i < maxSteps && more; ++i) {
      auto step = plan(i == 0 && opts_.ByHand);
      if (!step) return base::Fail(step.error());
      auto acted = act(*step);
      if (!acted) return base::Fail(acted.error());
      more = *acted;
    }
    auto last = plan(false);
    if (!last) return base::Fail(last.error());
    report_.Step = last->Kind;
    report_.PeriodStart = last->Period.Start;
    report_.RetryOn = last->RetryOn;
    if (auto st = invoice(); !st) return st;
    if (!opts_.DryRun && r_.ops_ != nullptr) {
      auto reported = r_.ops_->Report(ctx_, "billing", ruc(), findings_, now_);
      if (!reported) return base::Fail(reported.error());
    }
    return base::Ok();
  }

  EmisorReport take() { return std::move(report_); }

 private:
  const std::string& ruc() const { return report_.RUC; }
  bool dry() const { return opts_.DryRun; }
  const std::string& by() const {
    static const std::string kRun = "run";
    return opts_.By.empty() ? kRun : opts_.By;
  }

  void problem(std::string text) { report_.Problems.push_back(std::move(text)); }
  void find(const billing::Finding& f, std::string subject) {
    findings_.push_back(opslog::Found{f.Kind, std::move(subject), f.Message, f.Notice});
    problem(f.Message);
  }

  // The emisor's Production ledger, read-only; none when it has no file.
  // What stands at its name is judged as the listing judges it, so that a
  // link to nothing is no quiet "none".
  base::Result<std::optional<ledger::Ledger>> productionLedger() const {
    auto path = ledger::Path(r_.config_.LedgersDir, ruc(), kProduction);
    if (!path) return base::Fail(base::Errorf("its Production ledger: %w", path.error()));
    auto file = ledger::LedgerFileAt(*path);
    if (!file && base::Is(file.error(), ledger::ErrNoLedgerFile)) {
      return base::Fail(base::Errorf("its Production ledger: %s: %w", *path, file.error()));
    }
    if (!file) return base::Fail(base::Errorf("its Production ledger: %w", file.error()));
    if (!*file) return std::optional<ledger::Ledger>();
    auto l = ledger::OpenReadOnly(*path);
    if (!l) return base::Fail(base::Errorf("its Production ledger: %w", l.error()));
    return std::optional<ledger::Ledger>(std::move(*l));
  }

  // Notes the Montevideo day the first CFE of the Production ledger was
  // signed; empty when there is none. Failures are problems only.
  std::string firstIssued() {
    auto l = productionLedger();
    if (!l) {
      problem(l.error().message());
      return "";
    }
    if (!*l) return "";
    auto first = (*l)->FirstIssued(ctx_);
    (void)(*l)->Close();
    if (!first) {
      problem(first.error().message());
      return "";
    }
    if (!first->First) return "";
    std::string day = billing::Day(first->First->SignedAt);
    if (auto st = db_.NoteFirstIssued(ctx_, ruc(), day); !st) problem(st.error().message());
    return day;
  }

  base::Result<billing::Step> plan(bool by_hand) const {
    auto account = db_.Account(ctx_, ruc());
    if (!account) return base::Fail(account.error());
    if (account->FirstIssued.empty()) account->FirstIssued = noted_;
    return billing::Plan(*account, billing::Day(now_), by_hand);
  }

  // Acts on `step`; whether planning again may do more now.
  base::Result<bool> act(const billing::Step& step) {
    if (step.Kind == billing::StepCharge) return dry() ? base::Result<bool>(false) : charge(step);
    if (step.Kind == billing::StepSettle) return dry() ? base::Result<bool>(false) : settle(step);
    if (step.Kind == billing::StepNoCard) {
      find(billing::OpsNoCard(ruc(), step.Period), "period " + step.Period.Start);
      return false;
    }
    if (step.Kind == billing::StepWait || step.Kind == billing::StepExhausted) {
      if (auto st = tell(step); !st) return base::Fail(st.error());
      return false;
    }
    return false;
  }

  base::Result<bool> charge(const billing::Step& step) {
    auto card = db_.CurrentCard(ctx_, ruc());
    if (!card) return base::Fail(card.error());
    billingdb::Attempt a;
    a.Number = step.Attempt;
    a.OrderID = step.OrderID;
    a.Status = std::string(billing::StatusUnknown);
    a.StartedAt = now_;
    a.RUC = ruc();
    a.PeriodStart = step.Period.Start;
    a.Amount = billing::MonthlyPrice().Total;
    a.CardID = card->ID;
    a.StartedBy = by();
    if (auto st = db_.StartAttempt(ctx_, a, now_); !st) return base::Fail(st.error());
    auto answer = r_.dlocal_->Charge(ctx_, dlocal::ChargeRequest{card->Token, a.Amount, a.OrderID,
                                                                 billing::ChargeDescription(ruc(), step.Period),
                                                                 r_.config_.NotificationURL});
    return record(a, answer);
  }

  base::Result<bool> settle(const billing::Step& step) {
    auto a = db_.AttemptByOrder(ctx_, step.Settle.OrderID);
    if (!a) return base::Fail(a.error());
    if (!a->PaymentID.empty()) {
      // A failed look-up says nothing of the payment: the attempt keeps its
      // status until the gateway tells.
      auto p = r_.dlocal_->Payment(ctx_, a->PaymentID);
      if (!p) return unsettled(*a, p.error().message());
      return record(*a, p);
    }
    auto found = search(*a);
    if (!found) return unsettled(*a, found.error().message());
    if (*found) return record(*a, base::Result<dlocal::Payment>(**found));
    if (now_ - a->StartedAt < settleAfter) return false;  // the request may still be on its way
    auto card = db_.CardByID(ctx_, a->CardID);
    if (!card) return base::Fail(card.error());
    auto period = periodOf(a->PeriodStart);
    if (!period) return base::Fail(period.error());
    auto answer = r_.dlocal_->Charge(ctx_, dlocal::ChargeRequest{card->Token, a->Amount, a->OrderID,
                                                                 billing::ChargeDescription(ruc(), *period),
                                                                 r_.config_.NotificationURL});
    // Sent again, a refusal that is not the card's nor the order id's says
    // nothing of the first request: it may still have been paid.
    if (!answer && !dlocal::CardRefusal(answer.error()) && !isDuplicateOrder(answer.error()) &&
        base::As<dlocal::APIError>(answer.error()) != nullptr) {
      return unsettled(*a, answer.error().message());
    }
    // The gateway has the order id: the payment may have been filed since
    // the search above, so look for it before calling the month unknown.
    if (!answer && isDuplicateOrder(answer.error())) {
      auto again = search(*a);
      if (again && *again) return record(*a, base::Result<dlocal::Payment>(**again));
    }
    return record(*a, answer);
  }

  // The gateway's payment of attempt `a`, searched for among the payments
  // filed from the UTC day it started through the day after today: a
  // resend of a later day is filed on that day, and a charge sent just
  // before midnight may be filed after it.
  base::Result<std::optional<dlocal::Payment>> search(const billingdb::Attempt& a) const {
    return r_.dlocal_->FindOrder(ctx_, a.OrderID, utcDay(a.StartedAt),
                                 utcDay(std::max(now_, a.StartedAt) + std::chrono::hours(24)));
  }

  // The period that holds `start`, counted from the emisor's first-issued
  // day on record.
  base::Result<billing::Period> periodOf(const std::string& start) const {
    auto e = db_.EmisorOf(ctx_, ruc());
    if (!e) return base::Fail(e.error());
    auto p = billing::PeriodOn(e->FirstIssued, start);
    if (!p) return base::Fail(p.error());
    if (!*p) return base::Fail(base::Errorf("no period from %q holds %s", e->FirstIssued, start));
    return **p;
  }

  base::Result<bool> record(const billingdb::Attempt& a, const base::Result<dlocal::Payment>& answer) {
    Outcome o = Classify(answer);
    if (o.Status == billing::StatusUnknown && !answer && isDuplicateOrder(answer.error())) {
      o.Detail = "dLocal has this order_id already: " + o.Detail;
    }
    const std::string payment_id = answer ? answer->ID : "";
    if (auto st = db_.SettleAttempt(ctx_, a.OrderID, o.Status, payment_id, o.Detail, now_); !st) {
      return base::Fail(st.error());
    }
    report_.Charges.push_back(ChargeReport{a.PeriodStart, a.Number, a.OrderID, o.Status,
                                           payment_id.empty() ? a.PaymentID : payment_id, o.Detail});
    if (o.Status == billing::StatusPaid || o.Status == billing::StatusDeclined) return true;
    if (o.Status == billing::StatusRefused) {
      find(billing::OpsRefused(ruc(), a.OrderID, o.Detail), "order " + a.OrderID);
      return false;
    }
    return unsettled(a, o.Detail.empty() ? o.Status : o.Detail);
  }

  // An attempt still without a final outcome: a problem, and for the
  // operators once it is an hour old. Nothing more is done for it now.
  base::Result<bool> unsettled(const billingdb::Attempt& a, const std::string& detail) {
    if (now_ - a.StartedAt >= unsettledAfter) {
      find(billing::OpsUnsettled(ruc(), a.OrderID, detail), "order " + a.OrderID);
    } else {
      problem(base::Format("the outcome of %s is not known yet: %s", a.OrderID, detail));
    }
    return false;
  }

  base::Status tell(const billing::Step& step) {
    auto attempts = db_.Attempts(ctx_, ruc());
    if (!attempts) return base::Fail(attempts.error());
    const billingdb::Attempt* last = nullptr;
    for (const auto& a : *attempts) {
      if (a.PeriodStart == step.Period.Start && a.Status == billing::StatusDeclined) last = &a;
    }
    if (last == nullptr) return base::Ok();
    auto card = db_.CardByID(ctx_, last->CardID);
    if (!card) return base::Fail(card.error());
    auto who = receiver();
    std::string portal = r_.config_.PortalURL;
    while (!portal.empty() && portal.back() == '/') portal.pop_back();
    billing::Failure f;
    f.RUC = ruc();
    f.Name = who ? who->Name : "";
    f.Period = step.Period;
    f.Failed = step.Failed;
    f.RetryOn = step.Kind == billing::StepExhausted ? "" : step.RetryOn;
    f.Brand = card->Brand;
    f.Last4 = card->Last4;
    f.Reason = last->Detail;
    f.CardURL = portal + "/emisor/configuracion/?ruc=" + ruc() + "#tarjeta";
    findings_.push_back([&] {
      const billing::Finding found = billing::OpsFailure(f);
      return opslog::Found{found.Kind, "order " + last->OrderID, found.Message, found.Notice};
    }());
    if (dry() || last->ToldAt != base::Time{}) return base::Ok();
    const Telling telling = tellEmisor(f, *card, *last);
    if (!telling.failures.empty()) {
      std::string joined;
      for (const auto& e : telling.failures) joined += (joined.empty() ? "" : "\n") + e;
      problem("telling the emisor: " + joined);
    }
    const std::string notice =
        telling.by_mail ? base::Format("the notice of the decline of %s to %s", last->OrderID, card->Email)
                       : base::Format("the chat posts of the decline of %s", last->OrderID);
    if (telling.unsent) return base::Fail(base::Errorf("%s %w", notice, *telling.unsent));
    if (!telling.told) return base::Ok();
    // Once the notice went, or may have gone, its stamp is written whatever
    // stops the run now: the next run must not tell it again.
    const sys::RecordWait wait{.file = r_.config_.BillingPath, .message = notice, .say = r_.config_.Say};
    if (auto st = sys::RecordAfterSend(
            [&](const base::Context& bg) { return db_.MarkTold(bg, last->OrderID, now_); }, wait);
        !st) {
      // The posts need no stamp to go once: the chat file has them.
      if (!telling.mailed) return st;
      auto detail = std::make_shared<UnstampedNotice>();
      detail->OrderID = last->OrderID;
      detail->Stamp = billingdb::stamp(now_);
      return base::Fail(base::Error::WithDetail(
          detail,
          base::Format("%s %s, but the billing file could not stamp it as told, so the next run mails it again: %s",
                       notice, telling.may_have_gone ? "may have gone" : "went", st.error().message()),
          {st.error()}));
    }
    report_.Told = true;
    if (auto st = ctx_.Err(); !st) {
      return base::Fail(base::Errorf("stopped once the emisor was told of the decline of %s%s, which is recorded as "
                                     "told and not told again: %w",
                                     last->OrderID, telling.may_have_gone ? " (its mail may have gone)" : "",
                                     st.error()));
    }
    return base::Ok();
  }

  // What telling the emisor came to.
  struct Telling {
    // The decline counts as told: its mail went or may have gone, or,
    // without mail, every member has the post.
    bool told = false;
    bool by_mail = false;               // the notice is mailed
    bool mailed = false;                // the mail went or may have gone
    bool may_have_gone = false;         // SES's answer to the mail was lost or late
    std::vector<std::string> failures;  // one line per channel that failed
    // Why the mail was not sent, said after the notice's name: the billing
    // file's disk lacks the room its stamp needs, or its told stamp could
    // not be written first.
    std::optional<base::Error> unsent;
  };

  // Posts in each enabled member's Production thread that lacks the post
  // of this decline, then mails the card's e-mail; both are tried. The
  // chat file is the posts' own record, so a decline told again (its mail
  // refused, or its stamp lost) posts to nobody twice. The mail goes only
  // while the billing file's disk has the room a stamp needs and once the
  // file has taken a trial of its told stamp, so that a disk that cannot
  // keep the stamp does not send it every run; a mail that went or may
  // have gone tells the decline, and one SES refused leaves it untold, to
  // be mailed by the next run. Nothing tells which mail SES holds
  // while the run is killed: the billing file has no place for a mark of
  // one on its way, and stamping it told first could leave a decline
  // untold for good, so such a mail goes again.
  Telling tellEmisor(const billing::Failure& f, const billingdb::Card& card, const billingdb::Attempt& decline) {
    Telling out;
    bool posted = true;
    if (r_.chat_ != nullptr && r_.accounts_ != nullptr) {
      // The posts of this decline are made once it is declined.
      const base::Time since = decline.SettledAt != base::Time{} ? decline.SettledAt : decline.StartedAt;
      if (auto st = post(billing::ChatPost(f), since); !st) {
        posted = false;
        out.failures.push_back("chat: " + st.error().message());
      }
    }
    if (r_.mailer_ == nullptr || r_.config_.MailFrom.empty() || card.Email.empty()) {
      out.told = posted;
      return out;
    }
    out.by_mail = true;
    if (!ctx_.Err()) return out;  // stopped: the next run mails it
    // A disk that takes the trial may still not take the stamp after the
    // mail, and a disk that stays so would see the mail go again at every
    // run: nothing is mailed while the billing file's disk lacks the room
    // a stamp needs.
    // Another emisor's notice may have gone before it in this run.
    if (auto room = sys::RoomToRecord(r_.config_.BillingPath, "this notice was not mailed"); !room) {
      out.unsent = base::Errorf("was not mailed: %w", room.error());
      return out;
    }
    if (auto st = db_.TryTold(ctx_, decline.OrderID, now_); !st) {
      out.unsent = base::Errorf("was not mailed, as its told stamp could not be written first: %w", st.error());
      return out;
    }
    const billing::Mail m = billing::EmisorMail(f);
    notify::Mail mail;
    mail.From = r_.config_.MailFrom;
    mail.To = {card.Email};
    mail.Subject = m.Subject;
    mail.Text = m.Text;
    auto sent = r_.mailer_->Send(ctx_, mail);
    if (sent) {
      out.mailed = true;
    } else if (notify::mayHaveGone(sent.error())) {
      out.mailed = true;
      out.may_have_gone = true;
      out.failures.push_back("mail: " + sent.error().message() +
                             "; it may have gone, so it counts as told and is not mailed again");
    } else {
      out.failures.push_back("mail: " + sent.error().message());
    }
    out.told = out.mailed;
    return out;
  }

  // Posts `text` in the Production thread of each enabled member who has no
  // such post since `since`, in one write: all of them or none.
  base::Status post(const std::string& text, base::Time since) const {
    auto members = r_.accounts_->Members(ctx_, accounts::Operator("billing"), ruc());
    if (!members) return base::Fail(members.error());
    std::vector<int64_t> users;
    for (const auto& m : *members) {
      if (!m.Disabled) users.push_back(m.UserID);
    }
    if (users.empty()) return base::Ok();
    auto posted = r_.chat_->PostEachMissing(ctx_, users, ruc(), kProduction, text, "billing", since, now_);
    if (!posted) return base::Fail(posted.error());
    return base::Ok();
  }

  // The emisor as the invoice's receiver, from its Production ledger's profile.
  base::Result<billing::Receiver> receiver() const {
    auto l = productionLedger();
    if (!l) return base::Fail(l.error());
    if (!*l) return base::Fail(base::Errorf("its Production ledger: %w", ledger::ErrNotFound));
    auto profile = (*l)->Profile(ctx_);
    (void)(*l)->Close();
    if (!profile) return base::Fail(base::Errorf("its Production ledger's profile: %w", profile.error()));
    return billing::Receiver{ruc(), profile->name, profile->address, profile->city, profile->department};
  }

  base::Status invoice() {
    auto paid = db_.Uninvoiced(ctx_, ruc());
    if (!paid) return base::Fail(paid.error());
    for (const auto& a : *paid) {
      InvoiceReport r{.PeriodStart = a.PeriodStart, .Key = billing::InvoiceKey(ruc(), a.PeriodStart)};
      auto issued = issue(a, r.Key);
      if (!issued) {
        r.Problem = issued.error().message();
        if (!dry()) {
          if (auto st = db_.RecordInvoiceFailure(ctx_, ruc(), a.PeriodStart, r.Problem); !st) return st;
        }
        billing::Period period{.Start = a.PeriodStart};
        if (auto p = periodOf(a.PeriodStart)) period = *p;
        find(billing::OpsInvoiceFailed(ruc(), period, r.Problem), "period " + period.Start);
      } else if (*issued) {
        const ledger::Issued& cfe = **issued;
        r.Type = cfe.Type.code();
        r.Series = cfe.Series;
        r.Number = cfe.Number;
        r.Replayed = cfe.Replayed;
        if (auto st = db_.RecordInvoiceIssued(ctx_, ruc(), a.PeriodStart, r.Type, r.Series, r.Number, now_); !st) {
          return st;
        }
      }
      report_.Invoices.push_back(std::move(r));
    }
    return base::Ok();
  }

  // Issues the month of the paid attempt `a` under `key` from the issuer's
  // Production ledger; none in a dry run.
  base::Result<std::optional<ledger::Issued>> issue(const billingdb::Attempt& a, const std::string& key) const {
    using None = std::optional<ledger::Issued>;
    if (dry()) return None();
    if (r_.config_.IssuerRUC.empty()) return base::Fail(base::Error("no issuer: tesk-server billing run takes it in --issuer"));
    auto who = receiver();
    if (!who) return base::Fail(who.error());
    auto card = db_.CardByID(ctx_, a.CardID);
    if (!card) return base::Fail(card.error());
    auto period = periodOf(a.PeriodStart);
    if (!period) return base::Fail(period.error());
    const std::string issued_on = billing::Day(a.SettledAt != base::Time{} ? a.SettledAt : now_);
    const std::string built = cfe::Marshal(billing::InvoiceSale(*who, *period, issued_on, card->Email));
    auto row = db_.PrepareInvoice(ctx_, ruc(), a.PeriodStart, key, built, now_);
    if (!row) return base::Fail(row.error());
    // The sale first stored, so that every try issues the very same one.
    cfe::Document sale;
    if (auto st = cfe::Unmarshal(row->Sale, &sale); !st) {
      return base::Fail(base::Errorf("the stored sale: %w", st.error()));
    }
    auto path = ledger::Path(r_.config_.LedgersDir, r_.config_.IssuerRUC, kProduction);
    if (!path) return base::Fail(base::Errorf("the issuer's Production ledger: %w", path.error()));
    auto l = ledger::Open(*path);
    if (!l) return base::Fail(base::Errorf("the issuer's Production ledger: %w", l.error()));
    auto creds = certs::Load(r_.config_.CertsDir, r_.config_.IssuerRUC, now_);
    if (!creds) {
      (void)l->Close();
      return base::Fail(base::Errorf("the issuer's certificate: %w", creds.error()));
    }
    auto issued = l->Issue(ctx_, ledger::IssueRequest{.Sale = sale, .Key = key, .Credentials = *creds, .SignedAt = now_});
    (void)l->Close();
    if (!issued) return base::Fail(base::Errorf("issuing: %w", issued.error()));
    return None(std::move(*issued));
  }

  const Runner& r_;
  const billingdb::DB& db_;
  const base::Context& ctx_;
  base::Time now_;
  const Options& opts_;
  EmisorReport report_;
  std::vector<opslog::Found> findings_;
  std::string noted_;
};

base::Status Runner::Run(const base::Context& ctx, base::Time now, const Options& options, Report& report) const {
  report = Report{};
  if (options.ByHand && options.RUC.empty()) {
    return base::Fail(base::Error("billingrun: a retry by hand is for one emisor"));
  }
  std::optional<billingdb::DB> twin;
  if (options.DryRun) twin.emplace(db_->DryRun());
  const billingdb::DB& db = twin ? *twin : *db_;

  auto known = db.Emisores(ctx);
  if (!known) return base::Fail(known.error());
  auto listed = ledger::List(config_.LedgersDir);
  if (!listed) return base::Fail(listed.error());
  std::set<std::string> rucs(known->begin(), known->end());
  for (const auto& l : listed->Ledgers) {
    if (l.Environment == kProduction) rucs.insert(l.RUC);
  }
  // A Production name that holds no ledger's file still names an emisor to
  // bill: its first-issued day cannot be noted, a problem of its own.
  for (const auto& odd : listed->LeftOut) {
    if (odd.Environment == kProduction) rucs.insert(odd.RUC);
  }
  rucs.erase(config_.IssuerRUC);

  report.DryRun = options.DryRun;
  for (const auto& ruc : rucs) {
    if (!options.RUC.empty() && ruc != options.RUC) continue;
    if (auto st = ctx.Err(); !st) return base::Fail(base::Errorf("stopped before %s: %w", ruc, st.error()));
    emisorRun one(*this, db, ctx, now, options, ruc);
    if (auto st = one.bill(); !st) return base::Fail(base::Errorf("%s: %w", ruc, st.error()));
    report.Emisores.push_back(one.take());
  }
  // A run stopped after its last write did all it had to, and says it was
  // stopped all the same.
  if (auto st = ctx.Err(); !st) return base::Fail(base::Errorf("stopped once every emisor was billed: %w", st.error()));
  return base::Ok();
}

}  // namespace tesk::billingrun
