// The commands that deal with DGI for one ledger: the sobres and daily
// reports by hand, the scheduled sync, check and notify, the alerts, the
// RUC look-up and DGI's certification test.
#include <string>
#include <string_view>

#include "internal/cli/answer_commands.hpp"
#include "internal/cli/certification_commands.hpp"
#include "internal/cli/dgi_commands.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/scheduled_commands.hpp"
#include "internal/cli/table.hpp"
#include "internal/trial/trial.hpp"

namespace tesk::cli {

namespace {

// What `alerts` lists, in both tools.
constexpr std::string_view kAlertsListed =
    "Lists the alerts open in the ledger, oldest first: what tesk-server sync and tesk-server check found that a "
    "person must act on, who must (audience: emisor, orvalia or both), and whether tesk-server notify has mailed it. "
    "An alert about a state of things closes on the first run that no longer finds it; one about an event, once "
    "mailed.";

}  // namespace

// Builds the command table for working one emisor's ledger against DGI. It covers building and
// sending sobres and daily reports by hand, collecting verdicts, the scheduled sync, check and
// notify runs, the alert listing, the RUC look-up and the two commands of DGI's certification
// test. Each entry only wires help text, flags, examples and an effect tag to its run and
// write_text functions; nothing here contacts DGI. The by-hand envelope and report commands each
// do one step that sync does unattended, so their descriptions have to stay consistent with
// sync's. Two flag specs are prepared as locals before their entries because they differ from the
// shared ones.
std::vector<Command> DGICommands() {
  // Entries are appended in the order below and the vector is returned by value, so each call
  // yields a fresh table.
  std::vector<Command> out;

  // Effect is "ledger" because building only signs and records sobres and nothing reaches DGI yet.
  // That is why kDryRunFlag can be offered here, while envelope send has none. --cert is needed
  // because the sobres are signed. --out-dir only adds copies on disk for inspection; the record
  // in the ledger is what envelope send later reads.
  out.push_back({
      .name = "envelope build",
      .summary = "Put every CFE DGI must still receive into sobres",
      .description =
          "Puts every CFE that DGI must still receive and that no sobre holds yet, or only sobres DGI rejected, "
          "into as few signed sobres as DGI's limits allow, and records them. CFE that go only in the daily "
          "report are left out. tesk-server sync does the same unattended; this is for operators and DGI's "
          "certification test.",
      .effect = "ledger",
      .flags =
          {
              kLedgerFlag,
              kCertFlag,
              kEnvFlag,
              MakeString("out-dir", false, "Also write each sobre into this directory, to look at it."),
              kDryRunFlag,
          },
      .examples =
          {
              {"mkdir -p sobres && tesk envelope build --ledger 210000000019.testing.sqlite --cert empresa.p12 "
               "--out-dir sobres",
               "Put the CFE DGI must receive into sobres, with a copy of each in sobres/ to look at."},
          },
      .run = RunEnvelopeBuild,
      .write_text = WriteEnvelopeBuild,
  });

  // This command has no kDryRunFlag, and its description says why: what DGI receives cannot be
  // taken back. --id defaults to "0", which means every sobre DGI has not answered. A worked case:
  // --id 5 sends only sobre 5. The 24-hour hold on a sobre DGI said it already has applies only
  // without --id, so naming that sobre posts it again. A sobre DGI answered S08 for ends the run
  // with envelope_known instead of stopping the rest.
  out.push_back({
      .name = "envelope send",
      .summary = "Send the sobres built and not yet answered by DGI",
      .description =
          "Sends DGI the sobres it has not answered yet and records its receipts. A sobre whose answer is on "
          "record already is not sent again. A sobre DGI says it already has (S08: its first answer was lost) does "
          "not stop the others, and without --id one DGI said so of in the last 24 hours is not posted again; the "
          "command then ends with envelope_known naming it. It has no dry run: what DGI receives cannot be taken "
          "back.",
      .effect = "dgi",
      .flags =
          {
              kLedgerFlag,
              kCertFlag,
              MakeInt("id", "0", false, "Send only this sobre; 0 sends every one DGI has not answered."),
              kEnvFlag,
          },
      .examples =
          {
              {"tesk envelope send --ledger 210000000019.testing.sqlite --cert empresa.p12",
               "Send DGI every sobre it has not answered."},
          },
      .run = RunEnvelopeSend,
      .write_text = WriteEnvelopeSend,
  });

  // --id, --reception-id and --token combine into three cases. With --id 5 alone, sobre 5 is asked
  // about even before its query-after time. Adding --reception-id with no token records the number
  // as given, and DGI cannot be asked about that sobre until the same command is run again with
  // --token. With --token as well, DGI is asked first, and the number, token and verdicts are
  // recorded only if DGI's answer is about sobre 5. A reception number that another sobre already
  // holds is refused.
  out.push_back({
      .name = "envelope status",
      .summary = "Get DGI's verdict on each CFE of the sobres it received",
      .description =
          "Asks DGI for its verdict on each CFE of the sobres it received and records the verdicts. A sobre whose "
          "query time has not come is not asked and is listed as not yet. With --id and --reception-id it enters "
          "the reception number DGI gave for a sobre whose first answer was lost: with --token, DGI is asked "
          "first, and the number, the token and the verdicts are recorded only when DGI's answer is about that "
          "sobre; without, the number is recorded as it is and DGI cannot be asked until the same command gives "
          "it again with the token. Verdicts that do not fit their sobre set it aside, as the sync does (alert "
          "envelope_set_aside), and the other sobres are still asked. The command waits for a run sending this "
          "ledger's sobres to end.",
      .effect = "dgi",
      .flags =
          {
              kLedgerFlag,
              kCertFlag,
              MakeInt("id", "0", false,
                      "Ask only about this sobre, even before its query-after time; 0 asks about every one awaiting "
                      "verdicts."),
              MakeInt("reception-id", "0", false,
                      "With --id: DGI's reception number of that sobre, when DGI answered S08 (it already has the "
                      "sobre, its first answer was lost) and gave the number when asked; entered as the sobre's "
                      "receipt, so the sobre is no longer posted again. Its CFE get DGI's verdicts only once the "
                      "token is entered too: until then their mails wait (tesk-server deliver), the day's report "
                      "waits for them until its deadline is near, and the sobre's alert stays open. A number "
                      "another sobre holds is refused; one entered without --token is replaced when entered "
                      "again."),
              MakeString("token", false,
                         "With --reception-id: the token DGI gave to ask for the sobre's verdicts, which are then "
                         "asked for at once."),
              kEnvFlag,
          },
      .examples =
          {
              {"tesk envelope status --ledger 210000000019.testing.sqlite --cert empresa.p12",
               "Collect DGI's verdicts on the CFE of the sobres it received."},
          },
      .run = RunEnvelopeStatus,
      .write_text = WriteEnvelopeStatus,
  });

  // Each rebuild after DGI has received a report for the day produces the next sequence, the
  // correction, so rebuilding is not harmless once the report was sent. Without --allow-pending, a
  // day whose CFE still lack verdicts exits with verdicts_pending. With it, those CFE count as
  // issued in the report.
  out.push_back({
      .name = "report build",
      .summary = "Build and sign the daily report of a day from the ledger",
      .description =
          "Builds, signs and records the daily report (reporte diario) of --date from the ledger. Every day needs "
          "one, even without sales. Building again after DGI received a report makes the next sequence, the "
          "correction. While CFE of the day lack DGI's verdict it exits with verdicts_pending, unless "
          "--allow-pending.",
      .effect = "ledger",
      .flags =
          {
              kLedgerFlag,
              kDateFlag,
              kCertFlag,
              MakeBool("allow-pending",
                       "Build even if DGI has not judged some CFE of the day, which then count as issued."),
              MakeString("out-dir", false, "Also write the report into this directory, to look at it."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk report build --ledger 210000000019.testing.sqlite --date 2026-10-10 --cert empresa.p12",
               "Build and sign the daily report of 10 October 2026."},
          },
      .run = RunReportBuild,
      .write_text = WriteReportBuild,
  });

  // Sends the latest report built for --date, so report build must run first. There is no --id to
  // pick an older one. Like envelope send it has effect "dgi" and no kDryRunFlag, and a report
  // whose answer is already on record is skipped.
  out.push_back({
      .name = "report send",
      .summary = "Send the daily report of a day to DGI",
      .description =
          "Sends DGI the latest daily report built for --date and records its answer. A report whose answer is on "
          "record already is not sent again. It has no dry run.",
      .effect = "dgi",
      .flags = {kLedgerFlag, kDateFlag, kCertFlag, kEnvFlag},
      .examples =
          {
              {"tesk report send --ledger 210000000019.testing.sqlite --date 2026-10-10 --cert empresa.p12",
               "Send DGI the daily report of 10 October 2026."},
          },
      .run = RunReportSend,
      .write_text = WriteReportSend,
  });

  // sync accepts either one certificate file or a certificate directory, so it starts from a copy
  // of kCertFlag passed through Required with false rather than the shared spec. The flag list
  // then offers kCertsFlag next to it.
  FlagSpec syncCert = Required(kCertFlag, false);
  // syncCert is a local value, so appending here changes only sync's --cert help; every other
  // command that uses kCertFlag keeps the original text.
  syncCert.description += " Give --cert or --certs.";
  // Effect is "dgi" with no dry run, so every run may post to DGI. A worked deadline: a day's
  // report is due at 18:00 of the next day, and with the default --warn-before "6h" it waits for
  // DGI's verdicts until 12:00 of that next day, then goes anyway. Two exit statuses carry
  // different meanings. dgi_unavailable follows any call DGI refused and makes the unit fail.
  // attention_needed means a person must act. The two examples show the server layout, using
  // --certs with a production ledger, and a local run with one --cert.
  out.push_back({
      .name = "sync",
      .summary = "Do everything due with DGI for an emisor; meant to run every hour",
      .description =
          "Brings the emisor up to date with DGI: puts the CFE DGI must receive into sobres and sends them, "
          "collects the verdicts DGI should have by now, and builds and sends the daily report of every past day "
          "from the profile's reports_since on that DGI has not received. It also records the BCU's closing rates "
          "of the last days, for the dollar and the currencies the emisor used, which put CFE in other currencies "
          "into pesos in the reports, and accepts the CFE other emisores sent that nobody answered, two days "
          "before DGI's deadline (tesk received list), and sends other emisores the answers owed them: to the web "
          "service DGI's padrón gives each when the sobre came that way, otherwise by mail from the profile's "
          "exchange_mail through Amazon SES (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION); one that fails "
          "is tried every run for a day, then given up with an alert, as is one the other emisor rejects; a mail "
          "SES did not take for its own or the account's reason (a refused key, throttling, no answer) counts no "
          "try, ends the run's mailing and is listed in data.unavailable. Each CFE "
          "DGI accepted whose receptor is a RUC that DGI's padrón lists as an emisor electrónico goes to it in a "
          "sobre, those of a run together, the same way and with the same retries; in Testing none goes, and each "
          "such CFE is set aside as testing, so that no CFE of Testing reaches a real company. A day's report "
          "waits for DGI's verdicts until --warn-before its deadline, then goes anyway, and is corrected later if "
          "DGI rejects one of its CFE. The deadline is taken as 18:00 of the next day. A call DGI does not answer "
          "is listed in data.unavailable and retried next run. After one DGI refuses (a SOAP client fault: the "
          "certificate, the environment or the clock) the run sends DGI no more sobres, verdict queries or reports, "
          "but still asks DGI's padrón for the copies to queue for receptors and the answers to send, and the rest "
          "of the run goes on; each call refused, a look-up of the padrón too, is listed in data.refused, and the "
          "run then ends with dgi_unavailable, so that its unit fails; what was refused is sent once mended. It "
          "exits with attention_needed when a person must "
          "act: a report at risk or late, a rejection by DGI, or a sobre DGI has given no usable answer for a day. "
          "It also annuls what expired CAEs left unused. "
          "Alerts are recorded in the ledger, where tesk alerts lists them and tesk-server notify mails them. Safe "
          "to run as often as wanted. It talks to the DGI environment the ledger belongs to.",
      .effect = "dgi",
      .flags =
          {
              kLedgerFlag,
              syncCert,
              kCertsFlag,
              kEnvFlag,
              MakeString("warn-before", false,
                         "How long before a report's deadline a day without it received becomes an alert, e.g. 6h.",
                         "6h"),
              kAlertsOKFlag,
          },
      .examples =
          {
              {"tesk-server sync --ledger /data/emisores/210000000019.production.sqlite --certs /data/certs",
               "One run, as the hourly timer does."},
              {"tesk-server sync --ledger 210000000019.testing.sqlite --cert empresa.p12",
               "One run with a certificate at hand."},
          },
      .example_output = SyncExample,
      .run = RunSync,
      .write_text = WriteSync,
  });

  // --cert is built in place here, optional and with its own password help, instead of using
  // kCertFlag, because the certificate is only checked for expiry. The CAE and certificate windows
  // are separate. With the defaults (30 and 60 days), a certificate ending in 45 days is reported,
  // while a CAE type whose last in-force CAE ends in 45 days is not, since 45 is past 30. Alerts
  // no longer found are closed in the ledger, and dry run skips that recording.
  out.push_back({
      .name = "check",
      .summary = "Look ahead for what will stop the emisor from issuing; meant to run daily",
      .description =
          "Checks the emisor's CAEs and, with --cert or --certs, its certificate, and lists what a person must act "
          "on before it stops the emisor from issuing: a type without numbers left, numbers running out within "
          "--days at the pace of the last 30 days, no CAE of a type in force past --days, an expired CAE with "
          "numbers to annul, or the certificate expiring within --cert-days, which is longer because a new "
          "certificate takes a visit in person to the certification authority. It exits with attention_needed "
          "when there is any, and records them in the ledger, closing those no longer found; tesk-server notify "
          "mails them.",
      .effect = "ledger",
      .flags =
          {
              kLedgerFlag,
              MakeString("cert", false,
                         "Also check this PKCS#12 certificate's expiry. Its password comes from TESK_CERT_PASSWORD, or "
                         "from the file TESK_CERT_PASSWORD_FILE names."),
              kCertsFlag,
              MakeInt("days", "30", false, "How many days ahead to look at the CAEs."),
              MakeInt("cert-days", "60", false, "How many days ahead to look at the certificate's end."),
              kAlertsOKFlag,
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server check --ledger /data/emisores/210000000019.production.sqlite --certs /data/certs",
               "The daily look ahead, as the timer does."},
          },
      .example_output = CheckExample,
      .run = RunCheck,
      .write_text = WriteCheck,
  });

  // Both texts start from kAlertsListed, so the shared wording is kept in one place. It is
  // converted to std::string because a string_view cannot be joined to a literal with +. The
  // client variant adds that alerts meant only for the operators are hidden through the API.
  // EmisorFlags() supplies both ways of naming the emisor, as the two examples show, through --ruc
  // or through --ledger.
  out.push_back({
      .name = "alerts",
      .summary = "List the emisor's open alerts",
      .description = std::string(kAlertsListed),
      // Through the tesk API.
      .client_description =
          std::string(kAlertsListed) + " Those for Orvalia alone are not shown: Orvalia acts on them.",
      .effect = "read",
      .flags = EmisorFlags(),
      .examples =
          {
              {"tesk alerts --ruc 210000000019", "What needs a person now."},
              {"tesk alerts --ledger /data/emisores/210000000019.production.sqlite", "What needs a person now."},
          },
      .example_output = AlertsExample,
      .run = RunAlerts,
      .write_text = WriteAlerts,
  });

  // Effect is "email". --ops changes where the operators' share goes: into the operations database
  // instead of a mail to TESK_OPS_EMAILS. --remind-every defaults to "24h". For example, an alert
  // mailed at 09:00 and still open is mailed again by the first run at or after 09:00 the next
  // day. A mail whose SES answer was lost still marks the alert mailed, but the alert stays open
  // and returns with the reminder.
  out.push_back({
      .name = "notify",
      .summary = "Tell the emisor's due alerts to whoever must act on them",
      .description =
          "Mails, in Spanish, the alerts due: new ones, and open ones last mailed --remind-every ago. The emisor's "
          "alert_emails get those for the emisor. Those for Orvalia, and the emisor's too when its profile has no "
          "alert_emails, go with --ops to the operation's database, every one open in the ledger, where "
          "tesk-server ops notify tells them; without --ops, Orvalia's operators (TESK_OPS_EMAILS) get them by "
          "mail. It sends through Amazon SES with AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_REGION (default "
          "us-east-1), from TESK_MAIL_FROM, with replies to TESK_MAIL_REPLY_TO if set. An alert is marked mailed "
          "when every mail it goes in was sent or may have gone (SES's answer lost); one that may have gone stays "
          "open, a one-off event's alert too, and goes again with the reminder. When SES refuses one of an alert's "
          "mails, the alert goes again on the next run in every mail it goes in, also to the side that got it. A "
          "run stopped once the emisor's mail went marks what it told and sends nothing more. While another notify "
          "run "
          "mails from the ledger it waits for that one to end, saying so on stderr; a dry run waits for none.",
      .effect = "email",
      .flags =
          {
              kLedgerFlag,
              MakeString("ops", false,
                         "The operation's database, where Orvalia's part goes instead of a mail (tesk-server ops)."),
              MakeString("remind-every", false, "How often an alert still open is mailed again.", "24h"),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server notify --ledger /data/emisores/210000000019.production.sqlite --ops /data/ops/ops.sqlite",
               "Tell what sync and check found, as the timers do."},
          },
      .example_output = NotifyExample,
      .run = RunNotify,
      .write_text = WriteNotify,
  });

  // The RUC to look up is the one positional argument, while the emisor asking is named through
  // EmisorFlags(). With() adds kCertsOrRemoteFlag, since the call is signed with the emisor's
  // certificate. Effect is "read" because nothing is recorded. The examples use 219999830019, the
  // one RUC the description says the Testing padrón lists, so they give an answer in Testing. A
  // part DGI does not answer appears in unanswered, and only with neither part answered does the
  // command end with dgi_unavailable.
  out.push_back({
      .name = "rut",
      .summary = "Look a RUC up at DGI: its RUT registry and its padrón of emisores electrónicos",
      .description =
          "Asks DGI, signed with the emisor's certificate and in the DGI environment of its ledger, two things at "
          "once of the RUC given. Its RUT registry (registry): the name, the domicilio fiscal of the main premises "
          "and whether its business activity is in force (active); from it, receiver is the buyer as a sale takes "
          "it, with each field cut to what a CFE holds (shortened names what was cut). found false is a RUC the "
          "registry gave no data of, with DGI's code and notice saying why. Its padrón of emisores electrónicos "
          "(padron): whether it is an emisor electrónico today (electronic) and since when, and the exchange "
          "mailbox and web service where the CFE made out to it go; listed false is a RUC the padrón does not "
          "have. A part DGI does not answer, or refuses (a SOAP client fault: the certificate, the environment or the "
          "clock), is absent and named in unanswered; with neither, dgi_unavailable. In "
          "Testing, the registry answers only for DGI's test RUCs (code 14 for any other) and the padrón lists "
          "only 219999830019; that says nothing of Production. Nothing is recorded. On the server, a ledger of "
          "Production needs this machine's consent to reach DGI, as every command that calls it.",
      .effect = "read",
      .args = {{"ruc", "The RUC to look up, 12 digits.", true, false}},
      .flags = With(EmisorFlags(), {kCertsOrRemoteFlag}),
      .examples =
          {
              {"tesk rut 219999830019 --ruc 210000000019", "What DGI says of a buyer, asked as the emisor."},
              {"tesk rut 219999830019 --ledger /data/emisores/210000000019.production.sqlite --certs /data/certs",
               "What DGI says of a buyer, asked as the emisor."},
          },
      .example_output = RUTExample,
      .run = RunRUT,
      .write_text = WriteRUT,
  });

  // The default is rendered from trial::DefaultCount, so the help and schema show whatever the
  // trial code issues by default. The counts written in testing issue's example text do not follow
  // that constant automatically.
  FlagSpec testingCount =
      MakeInt("count", std::to_string(trial::DefaultCount), false, "How many CFE of each type to issue.");
  // --round is required and takes originals or notes. Notes must wait until DGI has received the
  // originals, and testing status names the sobre and report commands to run between the two
  // rounds. Issuing goes through the ledger's ordinary issue, so a dry run exercises the same
  // path. --receiver defaults to DGI itself as the buyer of the e-Facturas.
  out.push_back({
      .name = "testing issue",
      .summary = "Issue the CFE of DGI's Prueba de Testing",
      .description =
          "Issues the test CFE of one round of DGI's certification test (Prueba de Testing) on a ledger of DGI's "
          "testing environment, through the ledger's ordinary issue: the originals (e-Tickets and e-Facturas) "
          "first, then, once DGI received them, the notes. Between rounds, send them with the sobre and report "
          "commands that tesk-server testing status names.",
      .effect = "ledger",
      .flags =
          {
              kLedgerFlag,
              kCertFlag,
              MakeString("round", true, "The round to issue: originals or notes."),
              testingCount,
              MakeString("receiver", false,
                         "A JSON file with the receiver of the e-Facturas. Default: DGI itself."),
              kUiValueFlag,
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server testing issue --round originals --ledger 210000000019.testing.sqlite --cert empresa.p12",
               "Issue the 55 e-Tickets and 55 e-Facturas."},
              {"tesk-server testing issue --round notes --ledger 210000000019.testing.sqlite --cert empresa.p12",
               "Issue the notes, once DGI received the originals."},
          },
      .example_output = TestingIssueExample,
      .run = RunTestingIssue,
      .write_text = WriteTestingIssue,
  });

  // --date is built here as an optional string defaulting to today in Montevideo, instead of the
  // shared kDateFlag the report commands use. Being read-only, it can be run at any point of the
  // test to learn the next command.
  out.push_back({
      .name = "testing status",
      .summary = "Show how far the Prueba de Testing has come and the next step",
      .description =
          "Reads the test day of DGI's certification test (Prueba de Testing) from the ledger, judges how far it "
          "has come, and names the command to run next.",
      .effect = "read",
      .flags =
          {
              kLedgerFlag,
              MakeString("date", false, "The test day, AAAA-MM-DD. Default: today in Montevideo."),
          },
      .examples =
          {
              {"tesk-server testing status --ledger 210000000019.testing.sqlite",
               "See what is missing and what to run next."},
          },
      .example_output = TestingStatusExample,
      .run = RunTestingStatus,
      .write_text = WriteTestingStatus,
  });

  // The finished table is returned by value.
  return out;
}

}  // namespace tesk::cli
