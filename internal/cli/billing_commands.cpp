#include "internal/cli/billing_commands.hpp"

#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/text.hpp"
#include "internal/certs/certs.hpp"
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::cli {

using base::json::Value;

namespace {

base::Error notARUC(std::string_view flag, std::string_view value) {
  return Fail("usage", base::Format("--%s %q is not a RUC", flag, value), "12 digits, the last one its check digit");
}

}  // namespace

base::Result<billingdb::DB> openBilling(const std::string& path) {
  auto db = billingdb::Open(path);
  if (!db && base::Is(db.error(), billingdb::ErrNoDirectory)) {
    return base::Fail(Fail("billing_directory_missing", db.error().message(),
                           "check the --billing path and that its disk is mounted; on the server the directory is "
                           "/data/billing"));
  }
  return db;
}

// ---- billing show ----

Value BillingShowResult::ToJSON() const {
  Value list = Value::Array();
  for (const billingrun::Status& s : emisores) list.Push(base::record::Encode(s));
  Value out = Value::Object();
  out.Add("emisores", std::move(list));
  return out;
}

RunOutcome RunBillingShow(const base::Context& ctx, const Invocation& inv, Streams&) {
  // Opened first, so that a missing file is made even when a flag is wrong.
  auto db = openBilling(inv.StringFlag("billing"));
  if (!db) return {nullptr, db.error()};
  std::vector<std::string> rucs;
  if (const std::string ruc = inv.StringFlag("ruc"); !ruc.empty()) {
    if (!ruc::Valid(ruc)) return {nullptr, notARUC("ruc", ruc)};
    rucs.push_back(ruc);
  } else {
    auto all = db->Emisores(ctx);
    if (!all) return {nullptr, all.error()};
    rucs = std::move(*all);
  }
  const base::Time now = inv.deps->now();
  auto result = std::make_shared<BillingShowResult>();
  for (const std::string& ruc : rucs) {
    auto status = billingrun::Describe(ctx, *db, ruc, now);
    if (!status) return {nullptr, status.error()};
    result->emisores.push_back(std::move(*status));
  }
  return {result, std::nullopt};
}

void WriteBillingShow(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const BillingShowResult*>(&result);
  if (!r) return;
  if (r->emisores.empty()) {
    (void)w.Write("no emisores in the billing database\n");
    return;
  }
  std::string out;
  for (const billingrun::Status& s : r->emisores) {
    std::string card = "no card";
    if (s.Card) {
      card = base::Format("card %s %s, until %02d/%d, %s", base::EscapeControls(s.Card->Brand),
                          base::EscapeControls(s.Card->Last4), s.Card->ExpiryMonth, s.Card->ExpiryYear,
                          base::EscapeControls(s.Card->Email));
    }
    out += base::Format("%s  %s  %s", s.RUC, s.State, card);
    if (!s.NextChargeOn.empty()) out += "  next charge " + s.NextChargeOn;
    if (!s.RetryOn.empty()) out += "  retry on " + s.RetryOn;
    out += "\n";
    for (const billingrun::ChargeInfo& c : s.Charges) {
      out += base::Format("  %s attempt %d  %s  %s  %s %s\n", c.PeriodStart, c.Attempt, c.Status, c.Amount,
                          base::EscapeControls(c.OrderID), base::EscapeControls(c.Detail));
    }
    for (const billingrun::InvoiceInfo& i : s.Invoices) {
      if (!i.IssuedAt.empty()) {
        out += base::Format("  invoice of %s: %d %s-%d\n", i.PeriodStart, i.Type, i.Series, i.Number);
      } else {
        out += base::Format("  invoice of %s not issued: %s\n", i.PeriodStart, base::EscapeControls(i.LastError));
      }
    }
  }
  (void)w.Write(out);
}

RecordPtr BillingShowExample() {
  auto r = std::make_shared<BillingShowResult>();
  const billing::Price price = billing::MonthlyPrice();
  billingrun::Status s;
  s.RUC = "211111110015";
  s.Price = {price.Net.StringFixed(2), price.VAT.StringFixed(2), price.Total.StringFixed(2), "UYU"};
  s.Card = billingrun::CardInfo{.Brand = "VI",
                                .Last4 = "1111",
                                .ExpiryMonth = 12,
                                .ExpiryYear = 2030,
                                .Email = "pagos@ejemplo.com.uy",
                                .SavedAt = "2026-11-10T09:12:40-03:00",
                                .SavedBy = "ana@ejemplo.com.uy"};
  s.FirstIssued = "2026-11-15";
  s.State = "current";
  s.NextChargeOn = "2026-12-15";
  s.Charges.push_back({.PeriodStart = "2026-11-15",
                       .Attempt = 1,
                       .OrderID = "tesk-211111110015-20261115-1",
                       .Amount = price.Total.StringFixed(2),
                       .Status = "paid",
                       .At = "2026-11-15T06:00:03-03:00",
                       .By = "run",
                       .PaymentID = "D-4-80ca3fe3-2c6e-4a52-b2e1-4d2d5b0a7bfe"});
  s.LastCharge = s.Charges.back();
  s.Invoices.push_back({.PeriodStart = "2026-11-15",
                        .Type = 111,
                        .Series = "A",
                        .Number = 1043,
                        .IssuedAt = "2026-11-15T06:00:09-03:00"});
  r->emisores.push_back(std::move(s));
  return r;
}

// ---- billing cancel ----

Value BillingCancelResult::ToJSON() const {
  Value out = Value::Object();
  out.Add("ruc", Value::String(ruc));
  out.Add("cancelled_on", Value::String(cancelled_on));
  out.Add("cancelled_by", Value::String(cancelled_by));
  if (last_month) out.Add("last_month", base::record::Encode(*last_month));
  Value files = Value::Array();
  for (const std::string& f : removed_files) files.Push(Value::String(f));
  out.Add("removed_files", std::move(files));
  if (dry_run) out.Add("dry_run", Value::Bool(true));
  return out;
}

RunOutcome RunBillingCancel(const base::Context& ctx, const Invocation& inv, Streams&) {
  const std::string ruc = inv.StringFlag("ruc");
  if (!ruc::Valid(ruc)) return {nullptr, notARUC("ruc", ruc)};
  const bool remove = inv.BoolFlag("remove-certificate");
  const std::string certs_dir = inv.StringFlag("certs");
  if (remove != !certs_dir.empty()) {
    return {nullptr, Fail("usage", "--certs goes with --remove-certificate, and only with it",
                          "pass --certs /data/certs with --remove-certificate")};
  }
  auto owner = openBilling(inv.StringFlag("billing"));
  if (!owner) return {nullptr, owner.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  std::optional<billingdb::DB> twin;
  if (dry_run) twin.emplace(owner->DryRun());
  const billingdb::DB& db = twin ? *twin : *owner;

  const base::Time now = inv.deps->now();
  const std::string actor = operatorCaller(*inv.deps).Actor();
  const std::string day = billing::Day(now);
  auto cancelled = db.Cancel(ctx, ruc, day, actor, base::TrimSpace(inv.StringFlag("note")));
  if (!cancelled) return {nullptr, cancelled.error()};
  auto result = std::make_shared<BillingCancelResult>();
  result->ruc = ruc;
  result->cancelled_on = cancelled->CancelledOn;
  result->cancelled_by = cancelled->CancelledBy;
  result->dry_run = dry_run;
  if (auto row = owner->EmisorOf(ctx, ruc); row && !row->FirstIssued.empty()) {
    if (auto period = billing::PeriodOn(row->FirstIssued, result->cancelled_on); period && *period) {
      result->last_month = **period;
    }
  }
  if (remove) {
    certs::Removal removal = certs::Remove(certs_dir, ruc, dry_run);
    result->removed_files = std::move(removal.Names);
    if (!removal.Status) return {result, removal.Status.error()};
    if (auto st = db.RecordCertificateRemoved(ctx, ruc, actor, now); !st) return {result, st.error()};
  }
  return {result, std::nullopt};
}

void WriteBillingCancel(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const BillingCancelResult*>(&result);
  if (!r) return;
  std::string out = base::Format("%s %s on %s", r->dry_run ? "would cancel" : "cancelled", r->ruc, r->cancelled_on);
  if (r->last_month) out += base::Format(": its last month charged is %s to %s", r->last_month->Start, r->last_month->End);
  out += "\n";
  for (const std::string& f : r->removed_files) out += base::Format("  removed %s\n", base::EscapeControls(f));
  (void)w.Write(out);
}

RecordPtr BillingCancelExample() {
  auto r = std::make_shared<BillingCancelResult>();
  r->ruc = "211111110015";
  r->cancelled_on = "2026-12-20";
  r->cancelled_by = "operator:renzo";
  r->last_month = billing::Period{.Index = 1, .Start = "2026-12-15", .End = "2027-01-14"};
  r->removed_files = {"211111110015.p12", "211111110015.password"};
  return r;
}

}  // namespace tesk::cli
