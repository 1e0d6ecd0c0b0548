// The chat assistant's records, kept by the operators and their timers:
// chat purge, inbox, review, overdue, post and spend.
#include "internal/cli/chat_commands.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/table.hpp"

namespace tesk::cli {

// Builds the command table for the chat assistant's records, as a vector of Command entries kept
// in the order they are pushed. Each entry ties a name, help texts, an effect tag, flag specs and
// examples to the run function that does the work and the write_text function that renders its
// result as text. Nothing runs here: the schema command's own help says the CLI's description is
// generated from the same tables that parse the command line, so any change to these values shows
// up in help, parsing and the JSON schema alike. Shared flags such as kChatFlag, kOpsFlag and
// kDryRunFlag come from flags.hpp, while each command's own flags are built in place with MakeInt,
// MakeString and MakeBool.
std::vector<Command> ChatCommands() {
  std::vector<Command> out;

  // Fields are designated in Command's declaration order, as C++20 designated initializers
  // require, so a field moved out of that order fails to compile. Purge is the only entry here
  // with effect "chat", and it has no kDryRunFlag, so every run can wipe content. Its two day
  // limits both default to 7 but govern different things: --max-delay-days caps how long a deleted
  // history's content may wait for its record, and --visitor-days decides when an idle visitor
  // thread is deleted in the first place. The promise that content goes after the delay, record or
  // not, must stay true of RunChatPurge.
  out.push_back({
      .name = "chat purge",
      .summary =
          "Keep an anonymized record of each chat history people deleted, then wipe its content; meant to run daily",
      .description =
          "Goes through the histories people deleted from their chat with the assistant whose content is still in "
          "the --chat database. For each, Anthropic's API (with ANTHROPIC_API_KEY) writes an anonymized record of "
          "what helps improve the service: what was asked, which tools ran and how, what failed or went "
          "unanswered, and the comments of the thumbs down, without names, RUCs, cédulas, addresses, emails, "
          "phones or amounts, which are also stripped in code before and after. The record is kept and the "
          "history's content wiped for good. When the record cannot be written, because the call failed or there "
          "is no key, the history waits for the next run, and once --max-delay-days have passed since it was "
          "deleted it is wiped without a record: the deletion always holds. Lists in data.waiting what is left for "
          "later, with its deadline. First it deletes the threads of the public page's visitors "
          "with no message in --visitor-days days, which the same run then records and wipes.",
      .effect = "chat",
      .flags =
          {
              kChatFlag,
              MakeInt("max-delay-days", "7", false, "The most days a deleted history's content stays, record or not."),
              MakeInt("visitor-days", "7", false,
                      "The days without a message after which a visitor's thread is deleted."),
          },
      .examples = {{"tesk-server chat purge --chat /data/chat/chat.sqlite", "One run, as the timer does."}},
      .example_output = ChatPurgeExample,
      .run = RunChatPurge,
      .write_text = WriteChatPurge,
  });

  // Read-only (effect "read"), so it has no dry run. --all is its only switch and widens the
  // listing to findings already reviewed. The ids it prints are the values chat review expects in
  // --doubt and --feedback, and the examples show the same database path the other chat commands
  // use.
  out.push_back({
      .name = "chat inbox",
      .summary = "List the doubts the assistant recorded and the 👎 people gave that Orvalia has not reviewed yet",
      .description =
          "Lists, oldest first, the doubts the assistant recorded and the thumbs down people gave in the --chat "
          "database that nobody reviewed yet, each with its emisor, DGI environment, thread and message, what the "
          "person last asked and what the assistant answered (both empty once the person deleted the history), "
          "and the doubt's question and what was missing or the 👎's comment. Their ids are the ones the alerts "
          "name. --all lists the reviewed ones too, with their review. Mark each with tesk-server chat review once "
          "it led somewhere.",
      .effect = "read",
      .flags = {kChatFlag, MakeBool("all", "Also list the reviewed ones, with who reviewed them and what came of it.")},
      .examples = {{"tesk-server chat inbox --chat /data/chat/chat.sqlite", "What is left to review."}},
      .example_output = ChatInboxExample,
      .run = RunChatInbox,
      .write_text = WriteChatInbox,
  });

  // --doubt and --feedback both default to empty and are built with false, so the parser accepts
  // either one; the flag help asks for one of the two. --by and --outcome are built with true,
  // where every optional flag in this table passes false. A second review of the same finding
  // replaces the first, so running it again is a way to correct an outcome. Its effect,
  // "chat-review", is its own tag, separate from the purge's "chat" and from posting's
  // "chat-post".
  out.push_back({
      .name = "chat review",
      .summary = "Mark a doubt or a 👎 of the chat as reviewed, with who did and what came of it",
      .description =
          "Records in the --chat database that the doubt --doubt, or the thumbs down --feedback (the ids the "
          "alerts and tesk-server chat inbox give), was reviewed by --by, and what came of it in --outcome: "
          "usually the change to the master prompt and the case added to the test set, or why nothing changes. "
          "One reviewed before gets the new review in place of the old one. It leaves tesk-server chat inbox.",
      .effect = "chat-review",
      .flags =
          {
              kChatFlag,
              MakeInt("doubt", "", false, "The doubt's id. Give this or --feedback."),
              MakeInt("feedback", "", false, "The 👎's id. Give this or --doubt."),
              MakeString("by", true, "Who reviewed it."),
              MakeString("outcome", true,
                         "What came of it, such as \"prompt v4, case exportar-01\" or why nothing changes."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server chat review --chat /data/chat/chat.sqlite --feedback 1 --by renzo --outcome \"prompt v4 "
               "(5.5, 5.6), cases exportar-01 to 03\"",
               "The first 👎, done."},
          },
      .example_output = ChatReviewExample,
      .run = RunChatReview,
      .write_text = WriteChatReview,
  });

  // It reads the chat database but writes only to the operations database, hence effect "ops" and
  // the need for both kChatFlag and kOpsFlag. All overdue findings become one chat_review_overdue
  // event, however many there are. That event closes only on a run that finds none, so the timer
  // has to keep running this after the reviews catch up. For example, with the default --days 7, a
  // doubt recorded eight days ago and still unreviewed keeps the event open until chat review
  // marks it.
  out.push_back({
      .name = "chat overdue",
      .summary =
          "Tell Orvalia, in the operation's database, of the chat's doubts and 👎 left unreviewed too long; meant to "
          "run daily",
      .description =
          "Looks in the --chat database for the doubts the assistant recorded and the thumbs down people gave that "
          "nobody reviewed and that are more than --days old, and reports them to the --ops database as one event "
          "of kind chat_review_overdue (source chat-review), which the daily summary carries with how many there "
          "are and since when. The event stays open while any is overdue and closes on the first run that finds "
          "none, once they were reviewed with tesk-server chat review. Each finding was already told once, the "
          "day it was recorded, as its own alert: this is the reminder that the weekly review fell behind.",
      .effect = "ops",
      .flags =
          {
              kChatFlag,
              kOpsFlag,
              MakeInt("days", "7", false, "How many days a finding may wait for its review."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server chat overdue --chat /data/chat/chat.sqlite --ops /data/ops/ops.sqlite",
               "One run, as the timer does."},
          },
      .example_output = ChatOverdueExample,
      .run = RunChatOverdue,
      .write_text = WriteChatOverdue,
  });

  // Recipients come from the accounts database, hence kAccountsFlag alongside kChatFlag and
  // kRucFlag. --environment defaults to empty, which picks the thread of an emisor in alta. For an
  // emisor that already has ledgers, that default reaches a thread its people may not use, so the
  // description asks for testing or production there. --email narrows the message to a single
  // person. The 4000-character limit on --text is stated only in the flag's help.
  out.push_back({
      .name = "chat post",
      .summary = "Put a message of Orvalia in the chat of an emisor's people",
      .description =
          "Adds --text, Markdown, as a message of Orvalia to the chat with the assistant of each person with a "
          "role on the emisor --ruc (only --email, if given), as the --accounts database lists them, starting the "
          "thread of anyone who never chatted. A person has a thread per emisor and DGI environment: without "
          "--environment the message goes in the thread of an emisor in alta, with no ledger yet, the one the "
          "portal shows it; for an emisor with ledgers, give the environment its people work in, usually "
          "production. The portal shows it as Orvalia's, not the assistant's, and the assistant reads it, as "
          "Orvalia's and not as its own words, in the context of the session that follows: posting closes each "
          "thread's session in course. Deleting the history deletes it too.",
      .effect = "chat-post",
      .flags =
          {
              kChatFlag,
              kAccountsFlag,
              kRucFlag,
              MakeString("text", true, "The message, in Markdown, up to 4000 characters."),
              MakeString("environment", false,
                         "testing or production: the threads of an emisor with ledgers. Default: those of an emisor "
                         "in alta."),
              MakeString("email", false, "Only this person's thread. Default: every person with a role on the emisor."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server chat post --chat /data/chat/chat.sqlite --accounts /data/accounts/accounts.sqlite --ruc "
               "211111110015 --text \"Hola, soy Renzo de Orvalia. Ya vimos tu certificado: te escribimos mañana para "
               "elegir el día de corte.\"",
               "Tell an emisor in alta what comes next."},
          },
      .example_output = ChatPostExample,
      .run = RunChatPost,
      .write_text = WriteChatPost,
  });

  // --budget-usd is a string flag with default "1", passed as MakeString's fourth argument, and is
  // meant to mirror tesk-api's --visitor-budget-usd. A mismatch between the two makes this report
  // judge the visitors against a budget the API does not apply. --day defaults to empty, meaning
  // today in Montevideo. For example, if the visitors' spend for the day passes 1 USD, their chat
  // answers without the model until midnight, and fixed_answers counts those answers.
  out.push_back({
      .name = "chat spend",
      .summary = "Show what the chat's model cost in a day, the visitors' against their daily budget",
      .description =
          "Adds up, from the --chat database, the tokens of the model's answers of the Montevideo day --day (today "
          "when left out), deleted ones too, apart for the public page's visitors and for the emisores' people, "
          "and prices them at Anthropic's list prices (assistant/cost). The visitors' spend is what their daily "
          "budget counts: past --budget-usd (tesk-api's --visitor-budget-usd, 1 unless it was given another) their "
          "chat answers without the model until midnight, and fixed_answers counts those answers. The anonymized "
          "records of the purge, which also call the model, are not counted.",
      .effect = "read",
      .flags =
          {
              kChatFlag,
              MakeString("day", false, "The day, AAAA-MM-DD in Montevideo. Default: today."),
              MakeString("budget-usd", false,
                         "The visitors' daily budget in US dollars, as tesk-api --visitor-budget-usd has it.", "1"),
          },
      .examples = {{"tesk-server chat spend --chat /data/chat/chat.sqlite -o text", "Today's spend."}},
      .example_output = ChatSpendExample,
      .run = RunChatSpend,
      .write_text = WriteChatSpend,
  });

  // The vector is returned by value, so each call builds a fresh table.
  return out;
}

}  // namespace tesk::cli
