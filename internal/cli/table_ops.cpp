// The operations commands of the server tools, on the operation's database
// of events: ops list, raise, report, notify and review.
#include "internal/cli/flags.hpp"
#include "internal/cli/ops_commands.hpp"
#include "internal/cli/table.hpp"

namespace tesk::cli {

// OpsCommands returns the operations commands in push order, and that order counts: the table test
// compares AllCommands index by index against a fixed help order, where these five sit in this
// same sequence (list, raise, report, notify and then the record that marks an event with who
// handled it). Each summary and effect must also match that test's row word for word, so editing
// either here means editing the row too.
std::vector<Command> OpsCommands() {
  std::vector<Command> out;

  // A read-only record. --days is an optional int whose default is the string "7"; per its own
  // description 0 widens the listing to every closed event. It shares OpsEventsExample and
  // writeOpsEvents with three of the other ops commands, so a change to that output shape reaches
  // all four.
  out.push_back({
      .name = "ops list",
      .summary = "List what Orvalia must know about how the system runs: the open events and the recent ones",
      .description =
          "Lists the events of the operation's database that are open, and those closed in the last --days days.",
      .effect = "read",
      .flags = {kOpsFlag, MakeInt("days", "7", false, "How many days back the closed events are listed; 0 for all.")},
      .examples = {{"tesk-server ops list --ops /data/ops/ops.sqlite", "What is open, and what happened this week."}},
      .example_output = OpsEventsExample,
      .run = RunOpsList,
      .write_text = writeOpsEvents,
  });

  // --kind and --subject are required, because together they pick the open event to update rather
  // than add a second one. OpsSourceFlag("unit") gives --source the default the table test checks,
  // "unit", so an alert script that leaves it out still raises under that source. --dry-run comes
  // last, after the event's fields.
  out.push_back({
      .name = "ops raise",
      .summary = "Record in the operation's database that something is wrong, such as a unit that failed",
      .description =
          "Records in the operation's database that something is wrong, as an event of --kind about --subject, "
          "or updates the open event of the same kind and subject. The server's alert script runs it when a unit "
          "fails.",
      .effect = "ops",
      .flags =
          {
              kOpsFlag,
              OpsSourceFlag("unit"),
              MakeString("kind", true, "The event's kind, one that --source raises."),
              MakeString("subject", true, "What it is about: the unit, the database, the name."),
              MakeString("message", false, "The technical detail, in English."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server ops raise --ops /data/ops/ops.sqlite --kind unit_failed --subject user@example.com "
               "--message \"$(journalctl -u user@example.com -n 60 -o cat)\"",
               "What the alert script does."},
          },
      .example_output = OpsEventsExample,
      .run = RunOpsRaise,
      .write_text = writeOpsEvents,
  });

  // The run reads stdin, one finding a line with tab-separated kind, subject and message, and
  // closes the open events of --source missing from that input. A run must therefore pipe in every
  // current finding, or the ones left out close. --source defaults to "host-check", which the
  // table test checks.
  out.push_back({
      .name = "ops report",
      .summary = "Record in the operation's database everything one run of a check found, closing what it no longer finds",
      .description =
          "Records in the operation's database everything one run of a check found, read from stdin one finding a "
          "line (kind, subject and message separated by tabs), and closes the open events of --source that it no "
          "longer finds. The server's daily check-up pipes its findings into it.",
      .effect = "ops",
      .flags = {kOpsFlag, OpsSourceFlag("host-check"), kDryRunFlag},
      .examples =
          {
              {"printf 'disk_filling\\t/data\\tthe data disk is 83%% full\\n' | tesk-server ops report --ops "
               "/data/ops/ops.sqlite --source host-check",
               "One problem found; whatever the check found before and not now closes."},
          },
      .example_output = OpsEventsExample,
      .run = RunOpsReport,
      .write_text = writeOpsEvents,
  });

  // The flag list is built apart because the funnel's source flags are appended after --dry-run.
  // The table test checks that --accounts on ops notify is optional while funnel requires it.
  std::vector<FlagSpec> notifyFlags = {
      kOpsFlag,
      MakeBool("digest", "Mail the daily summary instead of the urgent events."),
      kDryRunFlag,
  };
  // Each flag from FunnelSourceFlags(false) is pushed in turn, so these flags keep their own order
  // behind --dry-run.
  for (auto& f : FunnelSourceFlags(false)) notifyFlags.push_back(f);
  // Its effect is "email", not "ops", and it pairs OpsNotifyExample with WriteOpsNotify instead of
  // the event output the other four share. Both examples carry their own full descriptions, which
  // matters because a tool may show only one of them.
  out.push_back({
      .name = "ops notify",
      .summary = "Mail Orvalia's operators what the operation's database holds for them: the urgent at once, the rest daily",
      .description =
          "Closes the events of failed units that run fine again, then mails Orvalia's operators (TESK_OPS_EMAILS) "
          "the urgent events not told yet. With --digest it mails instead the daily summary of what is open and "
          "what happened, with the funnel of the day before when the sources are given. With --ledgers it first "
          "closes the events of ledger alerts that a receptor's later answer settled, so that no mail tells them "
          "as open; a ledger it cannot read is left out, the rest is mailed, and the run ends in a failure naming "
          "it. It sends through Amazon SES from TESK_MAIL_FROM. Events in a mail SES refused go on the next "
          "run; in one that may have gone (SES's answer lost) they count as told, and the digest lists those still "
          "open. While another ops notify run (with --digest or without) mails from the same --ops file it waits "
          "for that one to end, saying so on stderr; a dry run waits for none.",
      .effect = "email",
      .flags = notifyFlags,
      .examples =
          {
              {"tesk-server ops notify --ops /data/ops/ops.sqlite", "What runs every five minutes."},
              {"tesk-server ops notify --ops /data/ops/ops.sqlite --digest --accounts /data/accounts/accounts.sqlite "
               "--chat /data/chat/chat.sqlite --billing /data/billing/billing.sqlite --ledgers /data/emisores --certs "
               "/data/certs",
               "The daily summary, with the funnel of the day before."},
          },
      .example_output = OpsNotifyExample,
      .run = RunOpsNotify,
      .write_text = WriteOpsNotify,
  });

  // --event is a required int with an empty default, so the command cannot fall back to some
  // event; --by and --outcome are required strings.
  out.push_back({
      .name = "ops review",
      .summary = "Mark an event of the operation's database as reviewed, with who did and what came of it",
      .description =
          "Records in the operation's database that the event --event was reviewed by --by, and what came of it "
          "in --outcome.",
      .effect = "ops",
      .flags =
          {
              kOpsFlag,
              MakeInt("event", "", true, "The event's number."),
              MakeString("by", true, "Who reviewed it."),
              MakeString("outcome", true, "What came of it, such as \"grew the disk to 40 GB\"."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server ops review --ops /data/ops/ops.sqlite --event 3 --by renzo --outcome \"Litestream "
               "restarted; the copy caught up\"",
               "Event 3, done."},
          },
      .example_output = OpsEventsExample,
      .run = RunOpsReview,
      .write_text = writeOpsEvents,
  });

  return out;
}

}  // namespace tesk::cli
