/*
 * Builds the fictitious sales of each round of the certification test and judges how far a test
 * day has come. Originals and Notes each make one batch of `count` documents of a single type,
 * numbered from 1 and keyed by date, type and ordinal. Plan calls them type by type in a fixed
 * order and stops at the first error, after splitting the received originals by family for the
 * notes. Assess folds the day's tallies into the six combo types and picks the next step from a
 * fixed order of checks.
 */
#include "internal/trial/trial.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "internal/base/format.hpp"

namespace tesk::trial {

namespace {

// The internal id of the sale of ordinal `n` of `type`.
std::string internalID(cfe::Type type, int64_t n) { return base::Format("prueba-%d-%03d", type.code(), n); }

cfe::Item line(std::string name, int64_t quantity, int64_t price, std::string vat) {
  cfe::Item item;
  item.name = std::move(name);
  item.quantity = base::Decimal(quantity);
  item.unit_price = base::Decimal(price);
  item.vat = std::move(vat);
  return item;
}

cfe::Document document(cfe::Type type, std::string_view date, int64_t n) {
  cfe::Document d;
  d.type = type;
  d.issue_date = std::string(date);
  d.internal_id = internalID(type, n);
  d.payment = "cash";
  return d;
}

base::Error nothingReceived(cfe::Type type) {
  auto detail = std::make_shared<NothingReceivedError>(type);
  std::string message = detail->Error();
  return base::Error::WithDetail(std::move(detail), std::move(message));
}

}  // namespace

cfe::Receiver DefaultReceiver() {
  return {.doc_type = "rut",
          .country = "",
          .document = "214844360018",
          .name = "DIRECCION GENERAL IMPOSITIVA",
          .address = "Av. Daniel Fernández Crespo 1534",
          .city = "Montevideo",
          .department = "Montevideo",
          .country_name = ""};
}

std::string NothingReceivedError::Error() const {
  return base::Format("DGI has received no %s to reference", Type.String());
}

std::string key(std::string_view date, cfe::Type type, int64_t n) {
  return base::Format("prueba-%s-%d-%03d", date, type.code(), n);
}

base::Result<std::vector<Sale>> Originals(cfe::Type type, std::string_view date, int64_t count,
                                          const cfe::Receiver& receiver) {
  if (type != cfe::ETicket && type != cfe::EFactura) {
    return base::Fail(base::Error(base::Format("originals are e-Tickets or e-Facturas, not %s", type.String())));
  }
  std::vector<Sale> out;
  // A count of zero or less reserves nothing and the loop makes no sale.
  out.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
  for (int64_t n = 1; n <= count; ++n) {
    const int64_t i = n - 1;
    cfe::Document d = document(type, date, n);
    // e-Ticket prices include VAT; e-Facturas exclude it and carry the receiver.
    d.prices_include_vat = type == cfe::ETicket;
    if (type == cfe::EFactura) d.receiver = receiver;
    // Quantity cycles 1, 2, 3 and price rises by 10; even ordinals add a minimum-rate line at 49 +
    // n and an exempt line at 20, so sale 2 (i = 1) reads 2 x 110, 1 x 51, 1 x 20.
    d.items.push_back(line(base::Format("Artículo de prueba %d", n), i % 3 + 1, 100 + 10 * i, "basic"));
    if (n % 2 == 0) {
      d.items.push_back(line("Producto de tasa mínima", 1, 49 + n, "minimum"));
      d.items.push_back(line("Producto exento", 1, 20, "exempt"));
    }
    out.push_back({key(date, type, n), std::move(d)});
  }
  return out;
}

base::Result<std::vector<Sale>> Notes(cfe::Type type, std::string_view date, int64_t count,
                                      const std::vector<Original>& originals, const cfe::Receiver& receiver) {
  const int code = type.code();
  // Codes under 110 are the e-Ticket family and a last digit of 2 marks a credit note, so 113 is
  // an e-Factura debit note.
  if (code != 102 && code != 103 && code != 112 && code != 113) {
    return base::Fail(base::Error(base::Format("%s is not a credit or debit note", type.String())));
  }
  const cfe::Type family = code < 110 ? cfe::ETicket : cfe::EFactura;
  const bool credit = code % 10 == 2;
  if (originals.empty()) {
    return base::Fail(base::Error(
        base::Format("notes of type %d need %s that DGI received to reference", code, family.String())));
  }
  for (const Original& o : originals) {
    if (o.Type != family) {
      return base::Fail(base::Error(base::Format("a %s cannot reference a %s", type.String(), o.Type.String())));
    }
  }
  std::vector<Sale> out;
  out.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
  for (int64_t n = 1; n <= count; ++n) {
    const int64_t i = n - 1;
    // Originals are taken round-robin: with three of them, sales 1 to 5 use indexes 0, 1, 2, 0, 1,
    // and their amounts i + 5 run 5 to 9, each used as both the line's price and the reference
    // amount.
    const Original& original = originals[static_cast<size_t>(i) % originals.size()];
    const int64_t amount = i + 5;
    cfe::Document d = document(type, date, n);
    d.prices_include_vat = true;
    if (family == cfe::EFactura) d.receiver = receiver;
    d.items.push_back(line(base::Format(credit ? "Bonificación de prueba %d" : "Recargo de prueba %d", n), 1,
                           amount, "basic"));
    d.references.push_back(cfe::Reference{.type = original.Type,
                                          .series = original.Series,
                                          .number = original.Number,
                                          .date = original.IssueDate,
                                          .amount = base::Decimal(amount),
                                          .reason = credit ? "Bonificación" : "Recargo"});
    out.push_back({key(date, type, n), std::move(d)});
  }
  return out;
}

base::Result<std::vector<std::vector<Sale>>> Plan(std::string_view round, std::string_view date, int64_t count,
                                                  const std::vector<Original>& received, cfe::Receiver receiver) {
  std::vector<std::vector<Sale>> batches;
  // Round "originals" ignores `received`; any value other than these two, including one differing
  // only in case, is an error.
  if (round == "originals") {
    for (cfe::Type type : {cfe::ETicket, cfe::EFactura}) {
      auto sales = Originals(type, date, count, receiver);
      if (!sales) return base::Fail(sales.error());
      batches.push_back(std::move(*sales));
    }
    return batches;
  }
  if (round != "notes") {
    return base::Fail(base::Error(base::Format("the round is %q or %q, not %q", "originals", "notes", round)));
  }
  for (cfe::Type family : {cfe::ETicket, cfe::EFactura}) {
    std::vector<Original> originals;
    // A family with no received original fails with NothingReceivedError before any of its notes
    // are made, and e-Tickets are checked first.
    for (const Original& o : received) {
      if (o.Type == family) originals.push_back(o);
    }
    if (originals.empty()) return base::Fail(nothingReceived(family));
    // The family code plus 1 and plus 2 give its credit and debit notes, so 101 yields 102 and
    // 103.
    for (cfe::Type note : {cfe::Type(family.code() + 1), cfe::Type(family.code() + 2)}) {
      auto sales = Notes(note, date, count, originals, receiver);
      if (!sales) return base::Fail(sales.error());
      batches.push_back(std::move(*sales));
    }
  }
  return batches;
}

Status Assess(const Day& day) {
  Status status;
  int64_t to_send = 0;
  bool originals_missing = false, notes_missing = false;
  for (cfe::Type type : combo) {
    TypeStatus t;
    t.Type = type;
    for (const Tally& tally : day.Tallies) {
      // The tally's fields overwrite t's Tally base; a later tally of the same type replaces an
      // earlier one, and types outside combo never get here.
      if (tally.Type == type) static_cast<Tally&>(t) = tally;
    }
    // 49 received leaves 1 missing, 60 leaves 0.
    t.Missing = std::max<int64_t>(0, MinimumReceived - t.Received);
    to_send += t.ToSend;
    // A shortfall in 101 or 111 counts as missing originals, in any other combo type as missing
    // notes.
    if (t.Missing > 0) (type == cfe::ETicket || type == cfe::EFactura ? originals_missing : notes_missing) = true;
    status.Types.push_back(t);
  }
  // Pending CFE, unsent envelopes and awaited verdicts come before issuing more; a report is built
  // when none exists or the last was rejected ("BR"), sent when unanswered, and any other answer
  // ends the day.
  if (to_send > 0) {
    status.Next = StepBuildEnvelopes;
  } else if (day.EnvelopesToSend > 0) {
    status.Next = StepSendEnvelopes;
  } else if (day.AwaitingVerdicts > 0) {
    status.Next = StepFetchVerdicts;
  } else if (originals_missing) {
    status.Next = StepIssueOriginals;
  } else if (notes_missing) {
    status.Next = StepIssueNotes;
  } else if (!day.ReportBuilt || day.ReportStatus == "BR") {
    status.Next = StepBuildReport;
  } else if (day.ReportStatus.empty()) {
    status.Next = StepSendReport;
  } else {
    status.Next = StepProcessReport;
  }
  // Passed only when every check above fell through to processing the report.
  status.Passed = status.Next == StepProcessReport;
  return status;
}

}  // namespace tesk::trial
