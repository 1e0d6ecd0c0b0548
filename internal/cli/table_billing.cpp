// The back office's commands on the service's own business: the clients'
// billing, the signup funnel and the monthly Informe de Proveedores.
#include "internal/cli/answer_commands.hpp"
#include "internal/cli/billing_commands.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/funnel_commands.hpp"
#include "internal/cli/table.hpp"

namespace tesk::cli {

// Builds this group's records afresh on each call, in push_back order. As in the accounts group,
// the designated initializers must keep Command's field order, and each record whose effect is not
// "read" carries kDryRunFlag.
std::vector<Command> BillingCommands() {
  std::vector<Command> out;

  // Read-only over --billing alone. With --ruc it shows one emisor, and without it every emisor in
  // the billing database. The card is shown only by brand, last four digits, expiry and holder's
  // email.
  out.push_back({
      .name = "billing show",
      .summary = "Show where an emisor's billing stands: its card, its charges and Orvalia's invoices",
      .description =
          "Tells, from the --billing database, the price of a month, the card on file (brand, last four digits, "
          "expiry and the holder's email; never its number, which Orvalia never has), the day the emisor's first "
          "CFE in Production was signed, from which its months count, where it stands (not_started, current, due, "
          "settling, failing, exhausted, no_card or cancelled), the next charge, every attempt and Dornel's "
          "invoice of each month paid. Without --ruc, every emisor in the database.",
      .effect = "read",
      .flags = {kBillingFlag, MakeString("ruc", false, "Only this emisor. Default: every one in --billing.")},
      .examples =
          {
              {"tesk-server billing show --billing /data/billing/billing.sqlite --ruc 211111110015",
               "Where the charges of an emisor stand."},
          },
      .example_output = BillingShowExample,
      .run = RunBillingShow,
      .write_text = WriteBillingShow,
  });

  // The flag line shared by the billing run and billing retry examples, joined on as "tesk-server
  // billing run " + runLine. It neither starts nor ends with a space: the prefix supplies the
  // space before it, and retry's suffix " --ruc ..." brings its own. --issuer names the emisor
  // that issues the invoices, the one the run leaves out when charging.
  const std::string runLine =
      "--billing /data/billing/billing.sqlite --accounts /data/accounts/accounts.sqlite --ledgers /data/emisores "
      "--certs /data/certs --issuer 217777770013 --chat /data/chat/chat.sqlite --ops /data/ops/ops.sqlite";

  // Flags are BillingRunFlags() extended by With with an optional --ruc and kDryRunFlag; retry
  // takes the same base with kRucFlag instead. The price in the description checks out as 999 ×
  // 1.22 = 1218.78, written with a decimal comma. A failed month is tried again 1, 3 and 7 days
  // after its first failure, so a first failure on the 10th brings retries on the 11th, 13th and
  // 17th. Per-attempt order_ids and a key against double invoices let the hourly timer repeat the
  // run.
  out.push_back({
      .name = "billing run",
      .summary = "Charge what each emisor owes, issue Orvalia's invoice of each month paid, and tell of what failed",
      .description =
          "The billing's run, which tesk-billing.timer starts every hour of the day. For each emisor "
          "with a Production ledger in --ledgers or in the --billing database, but the --issuer: notes the day "
          "its first CFE in Production was signed, from which its months count; charges the month owed to the "
          "card on file through dLocal Go, $999 + IVA = $1.218,78, the first on that day and then on the same day "
          "of each month, each attempt with its own order_id, which dLocal never takes twice; asks dLocal how an "
          "attempt with no answer ended before trying anything else; tries a failed month again 1, 3 and 7 days "
          "after its first failure, telling the emisor each time by mail, to the card's email, and in the chat of "
          "its people, and after the last leaves it to Orvalia; issues, for each month paid, the --issuer's "
          "e-Factura contado to the emisor from its Production ledger, under a key that keeps it from being "
          "issued twice, mailed to the card's email; and reports to --ops what Orvalia must know, closing what is "
          "solved. Charging needs DLOCAL_API_URL, DLOCAL_API_KEY and DLOCAL_SECRET_KEY; the mail, those of "
          "tesk-server notify (without them the emisor is told in the chat alone). Running it again does nothing "
          "twice.",
      .effect = "billing",
      .flags = With(BillingRunFlags(),
                    {MakeString("ruc", false, "Only this emisor. Default: every one."), kDryRunFlag}),
      .examples = {{"tesk-server billing run " + runLine, "Charge what is owed, as the timer does."}},
      .example_output = BillingRunExample,
      .run = RunBillingRun,
      .write_text = writeBillingReport,
  });

  // Shares its flag base, its example output (BillingRunExample) and its text writer
  // (writeBillingReport) with billing run, so a change to any of them shows in both commands. It
  // differs by ignoring the retry schedule for the one emisor named by --ruc: it charges that
  // emisor's oldest owed month at once, then does the rest of a run for it. Its example is runLine
  // with " --ruc 211111110015" appended.
  out.push_back({
      .name = "billing retry",
      .summary = "Charge the oldest month an emisor owes now, by hand",
      .description =
          "Orvalia's retry: charges the emisor --ruc's oldest month owed now, whatever the schedule of "
          "retries and also after the last one failed, as a new attempt with its own order_id recorded as the "
          "operator's; then does the rest of a run for that emisor. For an emisor that loaded another card after "
          "its charges failed. A month paid is never charged again, and an attempt whose outcome dLocal has not "
          "told is asked about first.",
      .effect = "billing",
      .flags = With(BillingRunFlags(), {kRucFlag, kDryRunFlag}),
      .examples = {{"tesk-server billing retry " + runLine + " --ruc 211111110015",
                    "Charge again an emisor that changed its card."}},
      .example_output = BillingRunExample,
      .run = RunBillingRetry,
      .write_text = writeBillingReport,
  });

  // Cancelling has two steps that may come in one call or separately. The first records the date
  // in --billing. The second, with the --remove-certificate bool, deletes the certificate and its
  // password from the directory given by this record's own --certs flag, built here with
  // MakeString. Cancelling again keeps the first date. The two examples show the steps in that
  // order.
  out.push_back({
      .name = "billing cancel",
      .summary = "Cancel an emisor (la baja): stop charging after its month in course, and delete its certificate when told",
      .description =
          "Records the cancellation the emisor asked for in the chat in the --billing database, on "
          "today's date: its month in course is the last charged and is not refunded, and no later one is. "
          "Cancelling one cancelled already keeps the first date. With --remove-certificate, which may come in "
          "the same command or later, it deletes the emisor's certificate and its password from --certs, so that "
          "the server signs nothing more in its name; the copies in the secrets' backup go as their versions "
          "expire. Its ledgers and their export (GET /v1/emisores/{ruc}/export) stay: the CFE are the emisor's. "
          "The portal has no download of the certificate, on purpose.",
      .effect = "billing",
      .flags =
          {
              kBillingFlag,
              kRucFlag,
              MakeString("note", false, "Why, or what the emisor said."),
              MakeBool("remove-certificate", "Also delete the emisor's certificate and its password from --certs."),
              MakeString("certs", false,
                         "With --remove-certificate: the directory of the certificates (/data/certs on the server)."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server billing cancel --billing /data/billing/billing.sqlite --ruc 211111110015 --note \"pidió "
               "la baja por el chat\"",
               "Stop charging after the month in course."},
              {"tesk-server billing cancel --billing /data/billing/billing.sqlite --ruc 211111110015 "
               "--remove-certificate --certs /data/certs",
               "Then delete its certificate."},
          },
      .example_output = BillingCancelExample,
      .run = RunBillingCancel,
      .write_text = WriteBillingCancel,
  });

  // Read-only. Its sources come from FunnelSourceFlags(true), with --ops, --since and --until
  // added. The span defaults to seven days ending today, both ends included: with --until
  // 2026-09-10 and no --since, --since is 2026-09-04, six days earlier, which counts the 4th
  // through the 10th. A missing database or directory counts as zero and is mentioned in the
  // notes.
  out.push_back({
      .name = "funnel",
      .summary =
          "Count how many took each step of a client's journey in a span of days, and where each open signup waits",
      .description =
          "Counts each step of the client's journey taken from --since to --until, Montevideo days both "
          "included (the last 7 days, today among them, when left out): the visitors' conversations with the "
          "public chat and their messages, the conversations in which the chat asked for the signup, the signups "
          "asked for (by the chat, the form or the chat without the model), confirmed and discarded, and, of the "
          "emisores that came by a signup, the first certificate uploaded, the first card saved, the first ledger "
          "made, the signups closed with signup done, the first CFE signed in Production and the first charge "
          "paid. It also says what each signup open now waits for: confirmation (the mailed link), certificate, "
          "card, ledger (Orvalia makes it) or close (tesk-server signup done). It only reads: a database or "
          "directory that is not there counts zero, and the notes say so, as they say what the chat's purge left "
          "uncounted. The emisores Orvalia added by hand are not in the funnel.",
      .effect = "read",
      .flags = With(FunnelSourceFlags(true),
                    {
                        MakeString("ops", true,
                                   "The operation's database: the signups asked for that the master database "
                                   "deleted after a week (on the server, /data/ops/ops.sqlite)."),
                        MakeString("since", false, "The first day, AAAA-MM-DD in Montevideo. Default: 6 days before --until."),
                        MakeString("until", false, "The last day, included, AAAA-MM-DD in Montevideo. Default: today."),
                    }),
      .examples =
          {
              {"tesk-server funnel --accounts /data/accounts/accounts.sqlite --chat /data/chat/chat.sqlite --billing "
               "/data/billing/billing.sqlite --ledgers /data/emisores --certs /data/certs --ops /data/ops/ops.sqlite "
               "-o text",
               "The last 7 days."},
          },
      .example_output = FunnelExample,
      .run = RunFunnel,
      .write_text = WriteFunnel,
  });

  // Names no service database. Its inputs are the positional report argument, a JSON file or - for
  // stdin, and the --cert PKCS#12 file, whose password comes from TESK_CERT_PASSWORD rather than a
  // flag. The certificate's RUC must equal the report's provider_ruc. The signed file goes to
  // --out-dir, where it must not already exist, and the example runs mkdir -p first. A report that
  // breaks DGI's rules exits with provider_report_invalid and lists every problem in
  // data.problems.
  out.push_back({
      .name = "provider-report build",
      .summary = "Build and sign the monthly Informe de Proveedores",
      .description =
          "Builds the Informe de Proveedores a software provider owes DGI every month (Res. 167/2021) from a JSON "
          "file with what changed in the month: solutions and clients added, removed, or unchanged with changes "
          "in their processes (an example: scripts/demo-files/informe-proveedores.json in tesk's sources). It checks "
          "DGI's rules, signs the report with "
          "the provider's certificate and writes it to --out-dir under the file name DGI requires. A report DGI "
          "would reject exits with provider_report_invalid and lists every problem in data.problems. What was "
          "declared in earlier months is not kept yet: the file must say what changed. How to send it to DGI is "
          "not known yet.",
      .effect = "write",
      .args = {{"report", "JSON file with the month's changes, or - for stdin.", true, false}},
      .flags =
          {
              MakeString("cert", true,
                         "PKCS#12 file with the provider's own certificate: its RUC must be the report's "
                         "provider_ruc. Its password comes from TESK_CERT_PASSWORD."),
              MakeString("out-dir", true, "Directory to write the signed report to; the file must not exist."),
              kDryRunFlag,
          },
      .examples =
          {
              {"mkdir -p informes && tesk-server provider-report build informe-2026-09.json --cert orvalia.p12 "
               "--out-dir informes/",
               "Build the report of September 2026."},
          },
      .example_output = ProviderReportExample,
      .run = RunProviderReport,
      .write_text = WriteProviderReport,
  });

  // Returned by value; the caller owns the vector.
  return out;
}

}  // namespace tesk::cli
