// The back office's commands on the master database: accounts, emisores,
// users and roles, agent tokens and signups; and the list of every
// emisor's ledgers.
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/ledger_list_command.hpp"
#include "internal/cli/signup_commands.hpp"
#include "internal/cli/table.hpp"
#include "internal/cli/token_commands.hpp"

namespace tesk::cli {

// Builds this group's records afresh on each call, in a local vector it returns; the order of the
// push_back calls below is the order the records come out in. Each record uses C++20 designated
// initializers, so the fields it names must follow the order Command declares them in. Every field
// left out takes its default, which is why only a few records carry client_description and
// server_description.
std::vector<Command> AccountsCommands() {
  // Filled one record at a time. No record here reads another, but moving one changes where it
  // sits in the returned list.
  std::vector<Command> out;

  // Takes kAccountsFlag alone, not kAccountsOrRemoteFlag, and its one example runs tesk-server, so
  // it has no form through the tesk API. Every record in these files whose effect is not "read"
  // carries kDryRunFlag, and no read-only one does.
  out.push_back({
      .name = "accounts create",
      .summary = "Create Orvalia's master database of emisores, users, roles and tokens",
      .description =
          "Creates the master database, readable only by its owner. It fails if the file exists, and no other "
          "command creates one. Next, add the emisores with tesk-server emisor add and give each its first admin "
          "with tesk user grant.",
      .effect = "accounts",
      .flags = {kAccountsFlag, kDryRunFlag},
      .examples = {{"tesk-server accounts create --accounts /data/accounts/accounts.sqlite", "Start the master database."}},
      .example_output = AccountsCreateExample,
      .run = RunAccountsCreate,
      .write_text = WriteAccountsCreate,
  });

  // The RUC flag is built here with MakeString rather than taken from kRucFlag, so its help can
  // state the format: 12 digits ending in a check digit, as in the example's 210000000019. The
  // description promises that adding the same RUC twice is harmless.
  out.push_back({
      .name = "emisor add",
      .summary = "Record that Orvalia serves an emisor, so roles can be given on it",
      .description =
          "Adds the emisor with the given RUC to the master database. Adding it again is harmless. It does not "
          "create the emisor's ledger: that is tesk-server ledger create.",
      .effect = "accounts",
      .flags =
          {
              kAccountsFlag,
              MakeString("ruc", true, "The emisor's RUC: 12 digits with a right check digit."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server emisor add --accounts /data/accounts/accounts.sqlite --ruc 210000000019",
               "Serve a new emisor."},
          },
      .example_output = EmisorAddExample,
      .run = RunEmisorAdd,
      .write_text = WriteEmisorAdd,
  });

  // Works both ways: kAccountsOrRemoteFlag, one example with --accounts reading the master
  // database and one without it going through the tesk API. The two ways answer differently, all
  // emisores against only those you have a role on. So besides the combined description, the
  // record holds client_description and server_description, each telling only its own way.
  out.push_back({
      .name = "emisor list",
      .summary = "List the emisores Orvalia serves, or yours",
      .description =
          "Lists the emisores in the master database, by RUC; through the tesk API, those you have a role on, with "
          "the role and the DGI environments each has a ledger in.",
      .client_description =
          "Lists the emisores you have a role on, by RUC, with the role and the DGI environments each has a "
          "ledger in.",
      .server_description = "Lists the emisores in the master database, by RUC.",
      .effect = "read",
      .flags = {kAccountsOrRemoteFlag},
      .examples =
          {
              {"tesk emisor list --accounts /data/accounts/accounts.sqlite", "Which emisores there are."},
              {"tesk emisor list", "Yours, through the tesk API."},
          },
      .example_output = EmisorListExample,
      .run = RunEmisorList,
      .write_text = WriteEmisorList,
  });

  // The two examples grant the same role to the same user, one through the API as an existing
  // admin and one against the database to give an emisor its first admin. A grant replaces any
  // earlier role on that emisor, so two grants with different --role leave the last. The roles in
  // the description build on each other: issue includes view, and admin includes issue.
  out.push_back({
      .name = "user grant",
      .summary = "Give a person a role on an emisor",
      .description =
          "Gives the user with --email the --role on the emisor, replacing the role it had there, and adds the "
          "user if it is new. The user then logs in with a link mailed to that address. Roles: view (see its CFE, "
          "reports, alerts and settings, and export them), issue (also issue and print CFE) or admin (also change "
          "its profile and CAEs, and give and take roles on it).",
      .effect = "accounts",
      .flags =
          {
              kAccountsOrRemoteFlag,
              kEmailFlag,
              kRucFlag,
              MakeString("role", true, "view, issue or admin."),
              MakeString("name", false, "The person's name, when it is new or changed."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk user grant --email noemi@example.com --ruc 210000000019 --role admin --name 'Noemi Olmedo'",
               "Make Noemi Olmedo an admin of the emisor, as one of its admins."},
              {"tesk user grant --accounts /data/accounts/accounts.sqlite --email noemi@example.com --ruc "
               "210000000019 --role admin --name 'Noemi Olmedo'",
               "Give an emisor its first admin, who then brings in the rest from the portal."},
          },
      .example_output = UserGrantExample,
      .run = RunUserGrant,
      .write_text = WriteUserGrant,
  });

  // Has user grant's flags without --role and --name, and takes away only the role on the emisor
  // named by --ruc. Unlike user disable, it also works through the tesk API, as both examples
  // show.
  out.push_back({
      .name = "user revoke",
      .summary = "Take a person's role on an emisor away",
      .description =
          "Removes the role of the user with --email on the emisor. The user keeps its roles on other emisores; "
          "to stop it everywhere, use tesk-server user disable.",
      .effect = "accounts",
      .flags = {kAccountsOrRemoteFlag, kEmailFlag, kRucFlag, kDryRunFlag},
      .examples =
          {
              {"tesk user revoke --email contador@example.com --ruc 210000000019", "The emisor changed accountants."},
              {"tesk user revoke --accounts /data/accounts/accounts.sqlite --email contador@example.com --ruc "
               "210000000019",
               "The emisor changed accountants."},
          },
      .example_output = UserRevokeExample,
      .run = RunUserRevoke,
      .write_text = WriteUserRevoke,
  });

  // Read-only, so it has no kDryRunFlag. Disabled users are listed too, so someone stopped by user
  // disable still shows here with the roles they kept.
  out.push_back({
      .name = "user list",
      .summary = "List who has a role on an emisor",
      .description = "Lists the users with a role on the emisor, by email, disabled ones included.",
      .effect = "read",
      .flags = {kAccountsOrRemoteFlag, kRucFlag},
      .examples =
          {
              {"tesk user list --ruc 210000000019", "Who can see or issue for the emisor."},
              {"tesk user list --accounts /data/accounts/accounts.sqlite --ruc 210000000019",
               "Who can see or issue for the emisor."},
          },
      .example_output = UserListExample,
      .run = RunUserList,
      .write_text = WriteUserList,
  });

  // Takes kAccountsFlag and no --ruc, because disabling acts on the user across every emisor, not
  // on one role. The user's roles stay on record; taking away a single role is user revoke.
  out.push_back({
      .name = "user disable",
      .summary = "Stop a person from logging in or using tokens, on every emisor",
      .description =
          "Disables the user with --email: its logins and all its tokens, its agents' included, stop working at "
          "once, on every emisor. Its roles stay on record. For someone who left, or an account that may be in "
          "other hands.",
      .effect = "accounts",
      .flags = {kAccountsFlag, kEmailFlag, kDryRunFlag},
      .examples =
          {
              {"tesk-server user disable --accounts /data/accounts/accounts.sqlite --email noemi@example.com",
               "Noemi's mailbox was compromised."},
          },
      .example_output = UserDisableExample,
      .run = RunUserDisable,
      .write_text = WriteUserDisable,
  });

  // Text shared by all three descriptions of token create. It starts with a space so it can follow
  // a sentence directly. It is a std::string so that the literals around it can be joined with +,
  // since two bare string literals cannot be added.
  const std::string tokenCommon =
      " The program sets it as TESK_TOKEN in its environment, never as an argument. The token does what its user "
      "may, limited by --ruc and --role, and never more: if the user loses a role, so does the token. It does not "
      "expire unless --expires says when; tesk token revoke cuts it off. It works in one DGI environment, --env, "
      "for good: every command it runs with --ruc uses the emisor's ledger there. To move a program from Testing "
      "to Production, make a token with --env production and swap TESK_TOKEN; nothing else changes.";
  // Opening sentence for the combined and server wordings, where the token is for the user named
  // by --email. The client wording has its own first sentence, which says the token is for you.
  const std::string tokenForEmail =
      "Makes an agent token for the user with --email and prints its secret, which is not kept and cannot be "
      "shown again.";
  // The three descriptions are built from the strings above. description is tokenForEmail +
  // tokenCommon + a note on both ways of running it. client_description is its own first sentence
  // + tokenCommon + a note on tesk login; its two adjacent literals join at compile time, then +
  // with tokenCommon gives a std::string. server_description is tokenForEmail + tokenCommon + one
  // sentence. --email is wrapped in ServerOnly, and only the combined and server wordings mention
  // it.
  out.push_back({
      .name = "token create",
      .summary = "Make an agent token for a person, for a program to act as it",
      .description = tokenForEmail + tokenCommon +
                     " With --accounts Orvalia makes one for anyone (--email); without it, a person makes one for "
                     "itself through the tesk API, logged in with tesk login (an agent token cannot make tokens).",
      .client_description = "Makes an agent token for you and prints its secret, which is not kept and cannot be shown "
                            "again." +
                            tokenCommon + " You make it logged in with tesk login: an agent token cannot make tokens.",
      .server_description = tokenForEmail + tokenCommon + " Orvalia makes one here for anyone.",
      .effect = "accounts",
      .flags =
          {
              kAccountsOrRemoteFlag,
              ServerOnly(MakeString("email", false, "The user the token is for.")),
              MakeString("name", true, "What the token is for, e.g. \"facturador de la tienda\"."),
              MakeString("ruc", false, "Limit it to this emisor. Default: every emisor of the user."),
              MakeString("role", false, "Limit it to this role: view, issue or admin. Default: the user's role."),
              MakeString("env", true,
                         "The DGI environment the token works in, for good: testing, where nothing has fiscal "
                         "effect, or production."),
              MakeString("expires", false,
                         "Last day it works, AAAA-MM-DD, any day from today on. Default: it never expires."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk token create --accounts /data/accounts/accounts.sqlite --email noemi@example.com --name tienda "
               "--ruc 210000000019 --role issue --env testing",
               "A token the shop's server issues CFE with in Testing, made by Orvalia."},
              {"tesk token create --name tienda --ruc 210000000019 --role issue --env production",
               "One for Production, made by Noemi for herself through the tesk API."},
          },
      .example_output = TokenCreateExample,
      .run = RunTokenCreate,
      .write_text = WriteTokenCreate,
  });

  // Holds a combined description and one per tool, like emisor list. The database form filters by
  // the optional --email or lists everyone's, and the API form lists only the caller's own.
  // Secrets are never listed, matching token create, which prints a secret once and does not keep
  // it.
  out.push_back({
      .name = "token list",
      .summary = "List people's and agents' tokens, without their secrets",
      .description =
          "Lists the tokens of the user with --email, or everyone's, newest first, in force or not. Through the "
          "tesk API (without --accounts), your own.",
      .client_description = "Lists your tokens, newest first, in force or not.",
      .server_description =
          "Lists the tokens of the user with --email, or everyone's, newest first, in force or not.",
      .effect = "read",
      .flags = {kAccountsOrRemoteFlag, MakeString("email", false, "Only this user's tokens. Default: everyone's.")},
      .examples =
          {
              {"tesk token list", "Your own tokens, through the tesk API."},
              {"tesk token list --accounts /data/accounts/accounts.sqlite --email noemi@example.com",
               "Noemi's tokens and when each was last used."},
          },
      .example_output = TokenListExample,
      .run = RunTokenList,
      .write_text = WriteTokenList,
  });

  // The --id comes from token list. The description makes revoking repeatable: revoking a token
  // already revoked does nothing, so running the command twice is harmless.
  out.push_back({
      .name = "token revoke",
      .summary = "Revoke a token at once and for good",
      .description =
          "Revokes the token with --id: the next request with it fails. Revoking a revoked token does nothing.",
      .effect = "accounts",
      .flags = {kAccountsOrRemoteFlag, MakeString("id", true, "The token's ID, from tesk token list."), kDryRunFlag},
      .examples =
          {
              {"tesk token revoke --id 7", "The shop's server was replaced: revoke its token."},
              {"tesk token revoke --accounts /data/accounts/accounts.sqlite --id 7", "The shop's server was replaced."},
          },
      .example_output = TokenRevokeExample,
      .run = RunTokenRevoke,
      .write_text = WriteTokenRevoke,
  });

  // Reads three places: the master database (--accounts), the ledger directory (--ledgers) and the
  // certificate directory (kSignupCertsFlag, --certs in the example), so each signup can be shown
  // with its certificate and ledgers. By default only pending and in_progress signups appear,
  // oldest first; the --all bool adds lapsed, done and discarded ones. The description ends with
  // the next steps, in order: ledger create, then signup done.
  out.push_back({
      .name = "signup list",
      .summary = "List the businesses that signed up from the public chat, with where each stands",
      .description =
          "Lists, oldest first, the open signups of the --accounts database: pending (the link went out and was "
          "neither confirmed nor expired) and in_progress (confirmed: its emisor and admin are on record, waiting "
          "for Orvalia). --all lists every one, lapsed, done and discarded too. Each says who asked, the razón "
          "social DGI gave, whether DGI's padrón listed it as an emisor electrónico (so it migrates from another "
          "provider), the certificate its admin uploaded, from --certs, and the ledgers it has, from --ledgers. "
          "Once its certificate is uploaded and the path known, make its ledger with tesk-server ledger create and "
          "close the signup with tesk-server signup done.",
      .effect = "read",
      .flags = {kAccountsFlag, kLedgersFlag, kSignupCertsFlag,
                MakeBool("all", "Also list the lapsed, done and discarded ones.")},
      .examples =
          {
              {"tesk-server signup list --accounts /data/accounts/accounts.sqlite --ledgers /data/emisores --certs "
               "/data/certs",
               "The signups waiting for Orvalia."},
          },
      .example_output = SignupListExample,
      .run = RunSignupList,
      .write_text = WriteSignupList,
  });

  // Closes only a confirmed signup, and fails with ledger_not_found until ledger create has made
  // the emisor's ledger in --ledgers; that is why --ledgers is among its flags and not among
  // signup discard's. The operation's database is optional through kSignupOpsFlag. Its text comes
  // from writeSignupClose, the writer signup discard also uses, so a change there shows in both.
  out.push_back({
      .name = "signup done",
      .summary = "Close a signup whose emisor has its ledger: the business is set up",
      .description =
          "Closes the confirmed signup --id of the --accounts database as done, once its emisor has a ledger in "
          "--ledgers (tesk-server ledger create makes it), and with --ops closes its events in the operation's "
          "database. From then on the emisor is one like any other. It fails with ledger_not_found while the "
          "emisor has no ledger.",
      .effect = "signup",
      .flags =
          {
              kAccountsFlag,
              kLedgersFlag,
              MakeInt("id", "", true, "The signup's id, as tesk-server signup list gives it."),
              MakeString("note", false, "What was done, e.g. \"testing ledger, migrates from Quelvar\"."),
              kSignupOpsFlag,
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server signup done --accounts /data/accounts/accounts.sqlite --ledgers /data/emisores --ops "
               "/data/ops/ops.sqlite --id 3 --note \"testing ledger\"",
               "The business's ledger is made."},
          },
      .example_output = SignupDoneExample,
      .run = RunSignupDone,
      .write_text = writeSignupClose,
  });

  // Unlike signup done, it also closes pending or lapsed signups and requires a --reason. It takes
  // every role on the emisor away so that the same RUC can sign up again, and leaves any ledger
  // already made in place. It shares kSignupOpsFlag and writeSignupClose with signup done.
  out.push_back({
      .name = "signup discard",
      .summary = "Close a signup that does not go on, taking every role on its emisor away",
      .description =
          "Closes the signup --id of the --accounts database as discarded, with --reason: a business signed up by "
          "someone who is not of it, or one that will not go on. Every role on its emisor is taken away, so that "
          "the RUC may sign up again, and with --ops its events in the operation's database close. It also closes "
          "a pending or lapsed one. Its emisor's ledger, if one was made, stays as it is.",
      .effect = "signup",
      .flags =
          {
              kAccountsFlag,
              MakeInt("id", "", true, "The signup's id, as tesk-server signup list gives it."),
              MakeString("reason", true, "Why it does not go on."),
              kSignupOpsFlag,
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server signup discard --accounts /data/accounts/accounts.sqlite --ops /data/ops/ops.sqlite --id 4 "
               "--reason \"the business says it is not theirs\"",
               "Free a RUC someone else signed up."},
          },
      .example_output = SignupDiscardExample,
      .run = RunSignupDiscard,
      .write_text = writeSignupClose,
  });

  // Meant for a daily timer, as the example's note says. Only signups never confirmed and started
  // more than --days days ago go, together with their logins and audit lines, and one audit line
  // records how many were deleted. MakeInt gets "7" here, where the two ids get "". Its --ops is
  // built here with MakeString and its own help, not the kSignupOpsFlag that done and discard
  // share, so changing that shared flag leaves purge as it is.
  out.push_back({
      .name = "signup purge",
      .summary = "Delete the signups never confirmed after --days days, with their logins and audit lines; meant to run daily",
      .description =
          "Deletes from the --accounts database every signup started more than --days days ago whose link was "
          "never confirmed (pending until it lapsed, or discarded before it was confirmed), with the login that "
          "mailed the link and its lines of the audit log, which hold the email, the RUC and the razón social; the "
          "audit log gets one line with how many went. Confirmed signups stay: they are the record of who asked "
          "for what. With --ops, the operation's database follows: the signup_requested events of "
          "the signups deleted lose their email and razón social, and those of the signups whose link is no "
          "longer pending (confirmed, lapsed or closed) close.",
      .effect = "signup",
      .flags =
          {
              kAccountsFlag,
              MakeInt("days", "7", false, "How many days after it started a signup never confirmed is deleted."),
              MakeString("ops", false,
                         "The operation's database, whose signup_requested events follow the signups (on the "
                         "server, /data/ops/ops.sqlite)."),
              kDryRunFlag,
          },
      .examples = {{"tesk-server signup purge --accounts /data/accounts/accounts.sqlite", "One run, as the timer does."}},
      .example_output = SignupPurgeExample,
      .run = RunSignupPurge,
      .write_text = WriteSignupPurge,
  });

  // Sits in this group but reads only the ledger directory: --ledgers is its one flag, and no
  // accounts database is named. For each emisor it gives the CFE count and the first CFE with
  // DGI's verdict, which is what shows when charging begins.
  out.push_back({
      .name = "ledger list",
      .summary = "List every emisor's ledgers with how many CFE each signed and its first one",
      .description =
          "Lists the ledgers in --ledgers, by RUC, with the emisor's name, how many CFE each signed and the first "
          "one, with when it was signed and DGI's verdict. Orvalia charges an emisor from its first CFE in "
          "Production, by hand: this is where to see who began and when. TESK keeps no state of "
          "payments.",
      .effect = "read",
      .flags = {kLedgersFlag},
      .examples = {{"tesk-server ledger list --ledgers /data/emisores", "Who has issued, and since when."}},
      .example_output = LedgerListExample,
      .run = RunLedgerList,
      .write_text = WriteLedgerList,
  });

  // Returned by value, so each caller gets its own vector of these records.
  return out;
}

}  // namespace tesk::cli
