/*
 * Tests the trial package by calling Plan, Originals, Notes and Assess directly and comparing the
 * generated sales and chosen steps with literal expectations. Two helpers flatten results for
 * comparison: lines renders each item as quantity, price and VAT rate, and types lists the type
 * code of each batch's first sale. The refusal cases wrap each error before looking for a
 * NothingReceivedError in it. One test gives every generated sale a series and number and builds
 * it for a sample emisor.
 */
#include "internal/trial/trial.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"

namespace tesk::trial {
namespace {

using ::testing::ElementsAre;

// "quantity x price vat" per line.
std::vector<std::string> lines(const cfe::Document& d) {
  std::vector<std::string> out;
  // One entry per item, in document order, so ElementsAre also checks how many lines a sale has.
  for (const cfe::Item& i : d.items) {
    out.push_back(base::Format("%s x %s %s", i.quantity.String(), i.unit_price.String(), i.vat));
  }
  return out;
}

std::vector<int> types(const std::vector<std::vector<Sale>>& batches) {
  std::vector<int> out;
  // Takes each batch's type from its first sale, relying on every batch here holding at least one.
  for (const auto& b : batches) out.push_back(b.front().Document.type.code());
  return out;
}

TEST(Plan, OriginalsAreETicketsThenEFacturas) {
  auto plan = Plan("originals", "2026-10-10", 55, {}, DefaultReceiver());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_THAT(types(*plan), ElementsAre(101, 111));
  // Each batch holds exactly `count` sales, ordered by ordinal, which the first and last keys then
  // pin down.
  for (const auto& batch : *plan) ASSERT_EQ(batch.size(), 55u);
  const auto& tickets = (*plan)[0];
  const auto& facturas = (*plan)[1];
  EXPECT_EQ(tickets.front().Key, "prueba-2026-10-10-101-001");
  EXPECT_EQ(tickets.back().Key, "prueba-2026-10-10-101-055");
  EXPECT_EQ(facturas.front().Key, "prueba-2026-10-10-111-001");
  EXPECT_EQ(facturas.back().Key, "prueba-2026-10-10-111-055");
  // Index 6 is the seventh sale, so the internal id ends in 007 and, unlike the key, has no date.
  EXPECT_EQ(facturas[6].Document.internal_id, "prueba-111-007");

  // The first four e-Tickets cover the quantity cycle and the extra lines of even ordinals: sale 4
  // has i = 3, quantity 3 % 3 + 1 = 1, price 100 + 30 = 130 and minimum price 49 + 4 = 53.
  EXPECT_THAT(lines(tickets[0].Document), ElementsAre("1 x 100 basic"));
  EXPECT_THAT(lines(tickets[1].Document), ElementsAre("2 x 110 basic", "1 x 51 minimum", "1 x 20 exempt"));
  EXPECT_THAT(lines(tickets[2].Document), ElementsAre("3 x 120 basic"));
  EXPECT_THAT(lines(tickets[3].Document), ElementsAre("1 x 130 basic", "1 x 53 minimum", "1 x 20 exempt"));
  EXPECT_EQ(tickets[1].Document.items[0].name, "Artículo de prueba 2");

  // No generated sale has series or number yet, and no e-Ticket a receiver.
  for (const Sale& s : tickets) {
    EXPECT_TRUE(s.Document.prices_include_vat);
    EXPECT_FALSE(s.Document.receiver);
    EXPECT_EQ(s.Document.issue_date, "2026-10-10");
    EXPECT_EQ(s.Document.number, 0);
    EXPECT_TRUE(s.Document.series.empty());
  }
  for (const Sale& s : facturas) {
    EXPECT_FALSE(s.Document.prices_include_vat);
    EXPECT_EQ(s.Document.receiver, DefaultReceiver());
  }

  // The ordinal is written in full past three digits.
  auto big = Originals(cfe::ETicket, "2026-10-10", 1000, DefaultReceiver());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->back().Key, "prueba-2026-10-10-101-1000");
}

TEST(Plan, NotesCycleThroughTheOriginalsReceived) {
  std::vector<Original> received;
  // Three e-Tickets and two e-Facturas, so five notes per type wrap once over the tickets and
  // twice over the facturas.
  for (int64_t n = 1; n <= 3; ++n) received.push_back({cfe::ETicket, "A", n, "2026-10-10"});
  for (int64_t n = 1; n <= 2; ++n) received.push_back({cfe::EFactura, "B", n * 10, "2026-10-09"});
  auto plan = Plan("notes", "2026-10-10", 5, received, DefaultReceiver());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_THAT(types(*plan), ElementsAre(102, 103, 112, 113));
  auto refs = [](const std::vector<Sale>& batch) {
    std::vector<std::string> out;
    for (const Sale& s : batch) {
      const cfe::Reference& r = s.Document.references.at(0);
      out.push_back(base::Format("%d %s-%d %s %s %s", r.type.code(), r.series, r.number, r.date, r.amount->String(),
                                 r.reason));
    }
    return out;
  };
  // Amounts run 5 to 9 (i + 5) while the referenced number cycles 1, 2, 3, 1, 2.
  EXPECT_THAT(refs((*plan)[0]), ElementsAre("101 A-1 2026-10-10 5 Bonificación", "101 A-2 2026-10-10 6 Bonificación",
                                            "101 A-3 2026-10-10 7 Bonificación", "101 A-1 2026-10-10 8 Bonificación",
                                            "101 A-2 2026-10-10 9 Bonificación"));
  // Batch 3 is the e-Factura debit notes, alternating between numbers 10 and 20 with reason
  // "Recargo".
  EXPECT_THAT(refs((*plan)[3]), ElementsAre("111 B-10 2026-10-09 5 Recargo", "111 B-20 2026-10-09 6 Recargo",
                                            "111 B-10 2026-10-09 7 Recargo", "111 B-20 2026-10-09 8 Recargo",
                                            "111 B-10 2026-10-09 9 Recargo"));
  const cfe::Document& first = (*plan)[0][0].Document;
  EXPECT_THAT(lines(first), ElementsAre("1 x 5 basic"));
  EXPECT_EQ(first.items[0].name, "Bonificación de prueba 1");
  EXPECT_EQ((*plan)[1][1].Document.items[0].name, "Recargo de prueba 2");
  // Notes include VAT in their prices even in the e-Factura family, unlike e-Factura originals,
  // and only that family carries the receiver.
  EXPECT_TRUE(first.prices_include_vat);
  EXPECT_FALSE(first.receiver);
  EXPECT_EQ((*plan)[2][0].Document.receiver, DefaultReceiver());
  EXPECT_TRUE((*plan)[2][0].Document.prices_include_vat);
  EXPECT_EQ((*plan)[2][4].Key, "prueba-2026-10-10-112-005");
}

TEST(Plan, Refusals) {
  const std::vector<Original> tickets = {{cfe::ETicket, "A", 1, "2026-10-10"}};
  const std::vector<Original> facturas = {{cfe::EFactura, "A", 1, "2026-10-10"}};
  struct Case {
    std::string name;
    base::Result<std::vector<std::vector<Sale>>> got;
    std::string message;
    int nothing;  // the type of a NothingReceivedError, 0 for another error
  };
  // With only an e-Ticket received, Plan gets through the e-Ticket family and fails on e-Facturas;
  // with only an e-Factura it fails at once, on e-Tickets.
  const std::vector<Case> cases = {
      {"round in capitals", Plan("Originals", "2026-10-10", 5, {}, DefaultReceiver()),
       R"(the round is "originals" or "notes", not "Originals")", 0},
      {"no e-Factura", Plan("notes", "2026-10-10", 5, tickets, DefaultReceiver()),
       "DGI has received no e-Factura to reference", 111},
      {"no e-Ticket", Plan("notes", "2026-10-10", 5, facturas, DefaultReceiver()),
       "DGI has received no e-Ticket to reference", 101},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.message) << c.name;
    // Wrapping first shows that base::As finds the detail through another layer; any other error
    // yields null, which compares as 0.
    const auto* nothing = base::As<NothingReceivedError>(base::Errorf("wrapped: %w", c.got.error()));
    EXPECT_EQ(nothing ? nothing->Type.code() : 0, c.nothing) << c.name;
  }

  // Each of Originals' and Notes' own checks is reached directly: a note as an original, an
  // original as a note, no originals, and an e-Ticket referenced by an e-Factura credit note.
  auto notOriginal = Originals(cfe::ETicketCreditNote, "2026-10-10", 1, DefaultReceiver());
  ASSERT_FALSE(notOriginal);
  EXPECT_EQ(notOriginal.error().message(), "originals are e-Tickets or e-Facturas, not Nota de Crédito de e-Ticket");
  auto notNote = Notes(cfe::EFactura, "2026-10-10", 1, facturas, DefaultReceiver());
  ASSERT_FALSE(notNote);
  EXPECT_EQ(notNote.error().message(), "e-Factura is not a credit or debit note");
  auto none = Notes(cfe::ETicketDebitNote, "2026-10-10", 1, {}, DefaultReceiver());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "notes of type 103 need e-Ticket that DGI received to reference");
  auto mixed = Notes(cfe::EFacturaCreditNote, "2026-10-10", 1, tickets, DefaultReceiver());
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "a Nota de Crédito de e-Factura cannot reference a e-Ticket");
}

// Every generated sale is a CFE the emisor can issue.
TEST(Plan, SalesBuildForASampleEmisor) {
  // One original per family suffices, so all twelve notes of each type reference the same one.
  std::vector<Original> received = {{cfe::ETicket, "A", 1, "2026-10-10"}, {cfe::EFactura, "A", 2, "2026-10-10"}};
  std::vector<std::vector<Sale>> all;
  for (const char* round : {"originals", "notes"}) {
    auto plan = Plan(round, "2026-10-10", 12, received, DefaultReceiver());
    ASSERT_TRUE(plan) << plan.error().message();
    all.insert(all.end(), plan->begin(), plan->end());
  }
  for (const auto& batch : all) {
    for (const Sale& s : batch) {
      // Series and number are set on a copy, as the ledger would before issuing, since the
      // generated sales leave them empty.
      cfe::Document d = s.Document;
      d.series = "A";
      d.number = 1;
      auto built = cfe::Build(d, cfe::samples::Emisor(), {.signed_at = cfe::samples::SignedAt()});
      EXPECT_TRUE(built) << s.Key << ": " << built.error().message();
    }
  }
}

TEST(Assess, StepsInOrder) {
  // One tally per combo type, in combo order, all with the same received count.
  auto all = [](int64_t received) {
    std::vector<Tally> out;
    for (cfe::Type t : combo) out.push_back({.Type = t, .Received = received});
    return out;
  };
  struct Case {
    std::string name;
    Day day;
    Step next;
  };
  // shortNote leaves the e-Ticket credit note (index 1) one short, toSend marks one e-Factura
  // credit note pending, and outsideCombo adds pending sales of a type Assess ignores.
  std::vector<Tally> shortNote = all(50);
  shortNote[1].Received = 49;
  std::vector<Tally> toSend = all(60);
  toSend[4].ToSend = 1;
  std::vector<Tally> outsideCombo = all(50);
  outsideCombo.push_back({.Type = cfe::EFacturaExport, .ToSend = 3});
  // "one to send" outranks a received report, "sobres to send" outranks awaited verdicts, and
  // "verdicts awaited" outranks a missing note, following Assess's order of checks.
  const std::vector<Case> cases = {
      {"empty day", {}, StepIssueOriginals},
      {"all received, no report", {.Tallies = all(50)}, StepBuildReport},
      {"report unanswered", {.Tallies = all(50), .ReportBuilt = true}, StepSendReport},
      {"report rejected", {.Tallies = all(50), .ReportBuilt = true, .ReportStatus = "BR"}, StepBuildReport},
      {"report received", {.Tallies = all(50), .ReportBuilt = true, .ReportStatus = "AR"}, StepProcessReport},
      {"a note short", {.Tallies = shortNote}, StepIssueNotes},
      {"one to send", {.Tallies = toSend, .ReportBuilt = true, .ReportStatus = "AR"}, StepBuildEnvelopes},
      {"sobres to send", {.Tallies = all(50), .EnvelopesToSend = 1, .AwaitingVerdicts = 1}, StepSendEnvelopes},
      {"verdicts awaited", {.Tallies = shortNote, .AwaitingVerdicts = 2}, StepFetchVerdicts},
      {"types outside the combo", {.Tallies = outsideCombo}, StepBuildReport},
  };
  for (const Case& c : cases) {
    const Status s = Assess(c.day);
    EXPECT_EQ(s.Next, c.next) << c.name;
    EXPECT_EQ(s.Passed, c.next == StepProcessReport) << c.name;
    // Types always holds the six combo entries, whatever the day's tallies.
    ASSERT_EQ(s.Types.size(), 6u);
  }

  // An empty day lists every combo type, in order, with all 50 missing.
  const Status empty = Assess({});
  for (size_t i = 0; i < combo.size(); ++i) {
    EXPECT_EQ(empty.Types[i].Type, combo[i]);
    EXPECT_EQ(empty.Types[i].Missing, 50);
  }
  EXPECT_EQ(Assess({.Tallies = shortNote}).Types[1].Missing, 1);
  EXPECT_EQ(Assess({.Tallies = all(60)}).Types[0].Missing, 0);
  // The last tally of a type counts.
  std::vector<Tally> twice = {{.Type = cfe::ETicket, .Received = 10}, {.Type = cfe::ETicket, .Received = 20}};
  EXPECT_EQ(Assess({.Tallies = twice}).Types[0].Received, 20);
}

}  // namespace
}  // namespace tesk::trial
