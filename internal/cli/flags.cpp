/*
 * Holds the table of command effects and the flag records that commands share, plus small builders
 * that make or adjust flag records. The effect table is built once in a function-local static
 * vector, and Effects and EffectNamed hand out a span and pointers into it that stay valid for the
 * rest of the program. Flag records are plain aggregates filled as name, type, default, required,
 * description, side. The builders return copies, so commands can join them with With and change
 * one copy through Required or ServerOnly without touching the shared constants.
 */
#include "internal/cli/flags.hpp"

#include <array>

#include "internal/base/text.hpp"
#include "internal/notify/ops.hpp"

namespace tesk::cli {

namespace {

using Road = EffectPart::Road;

// Sentences that several effects share are kept as one constant each, so the rows that use them
// read the same word for word. They are constexpr views of literals, so they never dangle.
constexpr std::string_view kNoNetwork = "It never contacts the network.";
constexpr std::string_view kDryRunWrites = "--dry-run does everything but write.";
constexpr std::string_view kDryRunUndoes = "--dry-run does all the work, then undoes it.";

// Each EffectPart is filled positionally as text, road, flag, only, except, general, and fields
// left out keep their defaults (road kAny, views empty). For example, the third part of "read" is
// local, needs no flag, holds only for the command rut, and gives its own wording for the tool's
// list. The vector is built on first call (static initialisation is thread-safe since C++11) and
// never changed afterwards. Every view in it points at a string literal.
const std::vector<EffectRow>& effectRows() {
  static const std::vector<EffectRow> rows = {
      {"read",
       {
           {"Changes nothing."},
           {"It reads only the inputs it is given and never contacts the network.", Road::kLocal, "", "", "rut"},
           {"It reads only the inputs it is given, and asks DGI over the network, as the emisor.", Road::kLocal, "",
            "rut", "", "Only rut contacts the network: it asks DGI, as the emisor."},
           {"It reads through the tesk API, with your login (tesk login) or TESK_TOKEN.", Road::kRemote},
       }},
      {"write",
       {
           {"Writes only the files it is told to, never overwriting one."},
           {kNoNetwork, Road::kLocal},
           {"It reads what it needs through the tesk API.", Road::kRemote},
           {kDryRunWrites, Road::kAny, "dry-run"},
       }},
      {"ledger",
       {
           {"Adds records to the emisor's ledger, never changing or removing a fiscal one (alerts open and close), and "
            "writes only the files it is told to, never overwriting one."},
           {kNoNetwork, Road::kLocal},
           {"It makes the change through the tesk API.", Road::kRemote},
           {kDryRunUndoes, Road::kAny, "dry-run"},
       }},
      {"accounts",
       {
           {"Changes Orvalia's master database: emisores, users, roles and tokens, and adds to its audit log."},
           {kNoNetwork, Road::kLocal},
           {"It makes the change through the tesk API, within the caller's roles.", Road::kRemote},
           {kDryRunUndoes, Road::kAny, "dry-run"},
       }},
      {"login",
       {
           {"Starts or ends a login with the tesk API, and keeps or removes its token in the user's configuration "
            "directory. login mails a link and waits for the person to confirm."},
       }},
      {"email",
       {
           {"Sends email through Amazon SES and records what was sent in the --ledger database.", Road::kLocal,
            "ledger"},
           {"With --ops it records the alerts for Orvalia it holds in the --ops database instead.", Road::kLocal, "ops",
            "notify", "", "notify with --ops records the alerts for Orvalia it holds in the --ops database instead."},
           {"Sends email through Amazon SES and records what was sent in the --ops database: the events told, the "
            "failed units that ran fine again.",
            Road::kLocal, "", "ops notify", "",
            "ops notify records what it sent in the --ops database: the events told, the failed units that ran fine "
            "again."},
           {"It has the tesk API send the mail through Amazon SES and record what was sent in the emisor's ledger.",
            Road::kRemote},
           {"--dry-run shows the mail without sending or recording it.", Road::kAny, "dry-run"},
       }},
      {"ses-events",
       {
           {"Reads and removes SES's reports on mails from an Amazon SQS queue, and records them in the ledgers under "
            "--ledgers."},
           {"--dry-run records and removes nothing; what it read comes back to the queue within two minutes.",
            Road::kAny, "dry-run"},
       }},
      {"mail-inbox",
       {
           {"Reads and removes SES's notices of mails received from an Amazon SQS queue, reads the mails from Amazon "
            "S3, and records the sobres they carry in the ledgers under --ledgers."},
           {"--dry-run records and removes nothing.", Road::kAny, "dry-run"},
       }},
      {"certificate",
       {
           {"Replaces the certificate an emisor signs with, in both its ledgers, and adds to the audit log."},
           {"It writes the --certs directory and the --accounts database, and asks Uruguay's PKI about the "
            "certificate over the network.",
            Road::kLocal},
           {"It makes the change through the tesk API, as an admin of the emisor.", Road::kRemote},
           {"The password comes from the environment, never a flag, and is not kept."},
           {"--dry-run checks everything and changes nothing.", Road::kAny, "dry-run"},
       }},
      {"chat",
       {
           {"Sends the text of the chat histories people deleted from the --chat database to Anthropic's API, with "
            "ANTHROPIC_API_KEY, keeps the anonymized record it writes of each, and wipes their content for good; "
            "without the key, or when the call fails, it only wipes those past their deadline. It has no dry run: a "
            "dry run would have to call the API."},
       }},
      {"chat-review",
       {
           {"Records in the --chat database Orvalia's review of a doubt the assistant recorded or a 👎 a person gave: "
            "who reviewed it, when and what came of it, replacing an earlier review of it. It never contacts the "
            "network."},
           {kDryRunWrites, Road::kAny, "dry-run"},
       }},
      {"signup",
       {
           {"Closes a signup in the --accounts database, Orvalia's master one, as done or discarded (which takes "
            "every role on its emisor away), and adds to its audit log.",
            Road::kAny, "", "", "signup purge"},
           {"With --ops it closes the signup's events in the operation's database.", Road::kAny, "ops", "",
            "signup purge"},
           {"Deletes from the --accounts database, Orvalia's master one, the signups never confirmed, with their "
            "logins and audit lines.",
            Road::kAny, "", "signup purge", "",
            "signup purge deletes the signups never confirmed, with their logins and audit lines."},
           {kNoNetwork},
           {kDryRunWrites, Road::kAny, "dry-run"},
       }},
      {"chat-post",
       {
           {"Adds a message of Orvalia to threads of the --chat database, those of an emisor's people as the "
            "--accounts database lists them, and closes their sessions in course. It never contacts the network."},
           {kDryRunWrites, Road::kAny, "dry-run"},
       }},
      {"billing",
       {
           {"Charges the emisores' cards on file through dLocal Go (DLOCAL_API_URL, with Orvalia's keys) and records "
            "it in the --billing database; issues Orvalia's e-Factura for each month paid in the --issuer's "
            "Production ledger, under a key that keeps it from being issued twice; tells the emisor of a failed "
            "charge by mail through Amazon SES and in the --chat database; and reports what Orvalia must know to the "
            "--ops database.",
            Road::kAny, "", "", "billing cancel"},
           {"Records the cancellation in --billing and, with --remove-certificate, deletes the emisor's certificate "
            "from --certs.",
            Road::kAny, "", "billing cancel", "",
            "billing cancel records the cancellation in --billing and, with --remove-certificate, deletes the "
            "emisor's certificate from --certs."},
           {"--dry-run contacts nothing and writes nothing.", Road::kAny, "dry-run"},
       }},
      {"ops",
       {
           {"Records events in the --ops database, the operation's: opens, updates or closes them, or adds Orvalia's "
            "review of one. It never contacts the network."},
           {kDryRunWrites, Road::kAny, "dry-run"},
       }},
      {"dgi",
       {
           {"Calls DGI in the environment the --ledger belongs to (tesk ledger show says which), signed with the "
            "given certificate, and records DGI's answers in the ledger."},
           {"It also sends other emisores the answers owed them, to their web services or mailboxes.", Road::kAny, "",
            "sync", "", "sync also sends other emisores the answers owed them, to their web services or mailboxes."},
           {"In Testing nothing has fiscal effect. In Production what DGI receives has fiscal effect and cannot be "
            "undone; a ledger belongs to Production only if it was created for it, and only a machine set up for it "
            "reaches Production."},
       }},
  };
  // Returned by reference, so every caller sees this one vector and EffectNamed can return
  // pointers into it.
  return rows;
}

}  // namespace

// The vector converts to a span over the same static storage, holding all 16 rows in table order.
std::span<const EffectRow> Effects() { return effectRows(); }

// A linear scan by exact, case-sensitive comparison. The 16 names in the table are distinct, so
// the first match is the only one. The returned pointer refers into the static vector and stays
// valid for the program's life.
const EffectRow* EffectNamed(std::string_view name) {
  for (const auto& e : effectRows()) {
    if (e.name == name) return &e;
  }
  // No row has an empty name, so an empty or unknown name ends here.
  return nullptr;
}

// Records are listed as name, type, default, required, description, side, the order the Make
// builders use. Some pairs share a name but not a required mark or wording: --ruc is optional in
// kRemoteRUCFlag and required in kClientRUCFlag, and --ledger is optional in kLedgerOrRUCFlag and
// required in kServerLedgerFlag. The same holds for --accounts and --certs.
const FlagSpec kRemoteRUCFlag{"ruc", "string", "", false, "The emisor's RUC, to act on it through the tesk API with your login (tesk login) or TESK_TOKEN. Give --ruc or --ledger.", Side::kBoth};
const FlagSpec kClientRUCFlag{"ruc", "string", "", true, "The emisor's RUC. tesk acts on it through the tesk API, with your login (tesk login) or TESK_TOKEN.", Side::kBoth};
const FlagSpec kLedgerOrRUCFlag{"ledger", "string", "", false, "The emisor's ledger, for Orvalia on the server: the SQLite file made by tesk-server ledger create. Give --ledger or --ruc.", Side::kBoth};
const FlagSpec kServerLedgerFlag{"ledger", "string", "", true, "The emisor's ledger: the SQLite file made by tesk-server ledger create.", Side::kBoth};
// The three --env records differ only in their descriptions. All are optional with an empty
// default, so leaving --env out is the ordinary case.
const FlagSpec kEmisorEnvFlag{"env", "string", "", false, "The DGI environment to work in: testing or production. With --ruc it picks which of the emisor's ledgers the tesk API uses (its Tesk-Environment header): left out, the emisor's only one, and with one in each the command fails with environment_required, so that Production is never reached by default; an agent token (TESK_TOKEN) is bound to one, and naming the other fails with environment_mismatch. With --ledger it only confirms: the ledger must belong to it, or the command fails with environment_mismatch.", Side::kBoth};
const FlagSpec kClientEnvFlag{"env", "string", "", false, "The DGI environment to work in: testing or production, which picks which of the emisor's ledgers the tesk API uses (its Tesk-Environment header). Left out, the emisor's only one; with one in each the command fails with environment_required, so that Production is never reached by default. An agent token (TESK_TOKEN) is bound to one, and naming the other fails with environment_mismatch.", Side::kBoth};
const FlagSpec kServerEnvFlag{"env", "string", "", false, "The DGI environment the ledger must belong to, testing or production; it only confirms, and a ledger of the other fails with environment_mismatch.", Side::kBoth};
const FlagSpec kAccountsOrRemoteFlag{"accounts", "string", "", false, "Orvalia's master database, for Orvalia on the server. Without it, the command goes through the tesk API with your login (tesk login) or TESK_TOKEN.", Side::kBoth};
const FlagSpec kServerAccountsFlag{"accounts", "string", "", true, "Orvalia's master database (/data/accounts/accounts.sqlite on the server).", Side::kBoth};
const FlagSpec kCertsOrRemoteFlag{"certs", "string", "", false, "The directory of the emisores' certificates, for Orvalia on the server (/data/certs). Without it, the command goes through the tesk API with your login (tesk login) or TESK_TOKEN.", Side::kBoth};
const FlagSpec kServerCertsFlag{"certs", "string", "", true, "The directory of the emisores' certificates (/data/certs on the server).", Side::kBoth};
// Every record in this file is declared with Side::kBoth; ServerOnly is the way to narrow a copy
// of one.
const FlagSpec kLedgerFlag{"ledger", "string", "", true, "The emisor's ledger: the SQLite file made by tesk-server ledger create. It must exist; only ledger create makes one.", Side::kBoth};
const FlagSpec kEnvFlag{"env", "string", "", false, "DGI environment the ledger must belong to: testing or production. Empty, the default, takes the one the ledger was created for (tesk-server ledger create --env), which is the only one a ledger ever talks to; another fails with environment_mismatch. Production is reached only on a machine set up for it, the server (TESK_DGI_PRODUCTION).", Side::kBoth};
const FlagSpec kDateFlag{"date", "string", "", true, "The day reported, AAAA-MM-DD: CFE count on the day they were signed, in Montevideo.", Side::kBoth};
const FlagSpec kCertFlag{"cert", "string", "", true, "PKCS#12 file (.p12 or .pfx) with the emisor's certificate and private key. Its password comes from TESK_CERT_PASSWORD, or from the file TESK_CERT_PASSWORD_FILE names.", Side::kBoth};
const FlagSpec kCertsFlag{"certs", "string", "", false, "Instead of --cert: the directory with each emisor's certificate as <RUC>.p12 and its password as <RUC>.password (/data/certs on the server), where the one of the ledger's RUC is taken from.", Side::kBoth};
const FlagSpec kDryRunFlag{"dry-run", "bool", "false", false, "Do everything except write files; data shows what would be written.", Side::kBoth};
const FlagSpec kUiValueFlag{"ui-value", "string", "", false, "Unidad Indexada at the close of the year before the issue date, e.g. 6.4234, when tesk does not know it yet (INE publishes it).", Side::kBoth};
const FlagSpec kMonthFlag{"month", "string", "", true, "The calendar month, AAAA-MM: its CFE are those with an issue date in it.", Side::kBoth};
const FlagSpec kAlertsOKFlag{"alerts-ok", "bool", "false", false, "Exit 0 even when there are alerts: they are recorded in the ledger and tesk-server notify mails them. For schedulers.", Side::kBoth};
const FlagSpec kAccountsFlag{"accounts", "string", "", true, "Orvalia's master database of emisores, users, roles and tokens: the SQLite file made by tesk-server accounts create.", Side::kBoth};
const FlagSpec kEmailFlag{"email", "string", "", true, "The user's email address: the identity its logins prove.", Side::kBoth};
const FlagSpec kRucFlag{"ruc", "string", "", true, "The emisor's RUC, as added with tesk-server emisor add.", Side::kBoth};
const FlagSpec kBillingFlag{"billing", "string", "", true, "The billing database; created when absent in a directory that exists (on the server, /data/billing/billing.sqlite).", Side::kBoth};
const FlagSpec kChatFlag{"chat", "string", "", true, "The chat's database, as tesk-api --chat has it.", Side::kBoth};
const FlagSpec kOpsFlag{"ops", "string", "", true, "The operation's database; created when absent in a directory that exists (on the server, /data/ops/ops.sqlite).", Side::kBoth};
const FlagSpec kLedgersFlag{"ledgers", "string", "", true, "The directory with each emisor's ledgers as <RUC>.<environment>.sqlite.", Side::kBoth};
// Two --certs and two --ops records coexist. kSignupCertsFlag is required while kCertsFlag is
// optional, and kSignupOpsFlag is optional while kOpsFlag is required, each with its own
// description.
const FlagSpec kSignupCertsFlag{"certs", "string", "", true, "The directory with each emisor's certificate as <RUC>.p12 (/data/certs on the server).", Side::kBoth};
const FlagSpec kSignupOpsFlag{"ops", "string", "", false, "The operation's database, whose events of the signup close (on the server, /data/ops/ops.sqlite).", Side::kBoth};

// Returns fresh copies in the order ledger, ruc, env. Both ledger and ruc are optional, so nothing
// in these records makes a command take exactly one of them.
std::vector<FlagSpec> EmisorFlags() { return {kLedgerOrRUCFlag, kRemoteRUCFlag, kEmisorEnvFlag}; }

// The builders' parameter orders differ: MakeString takes required before the description and the
// default last, while MakeInt takes the default second. Swapping MakeInt's two string arguments
// still compiles, so check the order at each call. The by-value arguments are moved into the
// record.
FlagSpec MakeString(std::string name, bool required, std::string description, std::string default_value) {
  return {std::move(name), "string", std::move(default_value), required, std::move(description), Side::kBoth};
}

// A bool flag built here is never required, and its default is the text "false" unless another is
// given.
FlagSpec MakeBool(std::string name, std::string description, std::string default_value) {
  return {std::move(name), "bool", std::move(default_value), false, std::move(description), Side::kBoth};
}

// The type is the text "int", and the default stays text too (e.g. "0"); turning it into a number
// is left to whatever reads the record.
FlagSpec MakeInt(std::string name, std::string default_value, bool required, std::string description) {
  return {std::move(name), "int", std::move(default_value), required, std::move(description), Side::kBoth};
}

// The initializer_list's elements are const, so they are copied onto the end of the by-value
// vector, which is then moved out. Duplicates are kept: With(EmisorFlags(), {kDryRunFlag}) gives
// ledger, ruc, env, dry-run, and adding a second ledger record would give five.
std::vector<FlagSpec> With(std::vector<FlagSpec> flags, std::initializer_list<FlagSpec> more) {
  flags.insert(flags.end(), more);
  return flags;
}

// All four flags are optional and the int ones default to "0". Nothing in these records enforces
// the choice between --key and the other three.
std::vector<FlagSpec> CFENameFlags() {
  return {
      MakeString("key", false, "The key the CFE was issued with (tesk issue --key)."),
      MakeInt("type", "0", false, "The CFE's type, e.g. 101, with --series and --number, instead of --key."),
      MakeString("series", false, "The CFE's series, with --type and --number."),
      MakeInt("number", "0", false, "The CFE's number, with --type and --series."),
  };
}

// Works on a copy taken by value and changes only required. The name, type, default, description
// and side carry over.
FlagSpec Required(FlagSpec flag, bool required) {
  flag.required = required;
  return flag;
}

// Like Required, this returns a copy with only the side changed. ServerOnly(kDryRunFlag) is
// therefore the dry-run flag limited to the server tools, with the same required mark.
FlagSpec ServerOnly(FlagSpec flag) {
  flag.side = Side::kServerOnly;
  return flag;
}

// One description built from adjacent string literals, which the compiler joins into a single
// string.
const std::string kProfileFlagDescription =
    "The emisor's profile, a JSON file: RUC, legal name (razón social), the branch issuing and its "
    "address as in DGI's RUT registry; reports_since for the sync; alert_emails for the alert mails; "
    "mail_from and mail_reply_to for mailing CFE to buyers; testing_mail_to for that mailing in DGI's "
    "testing environment; exchange_mail for the exchange with other emisores by mail; monthly_mail "
    "(to, detail one of summary, spreadsheet or pdfs, include_collections, include_purchases) for the "
    "monthly mail; regime_entry and verification_url for printing. Every key: «Sale and profile files» in "
    "tesk's README; an example in scripts/demo-files/perfil.json.";

// Builds the description anew at each call from notify::ServerKinds(), so adding a kind there
// changes this help with no edit here.
FlagSpec OpsSourceFlag(std::string default_source) {
  // The kinds of each source, in the server kinds' fixed order.
  auto kinds = [](std::string_view source) {
    // Keeps the kinds whose Source matches exactly, in the order ServerKinds returns them, and
    // joins them with a comma and a blank. A source with no kinds yields an empty list, leaving
    // "kinds: )" in the text.
    std::vector<std::string> out;
    for (const notify::ServerKind& k : notify::ServerKinds()) {
      if (k.Source == source) out.emplace_back(k.Kind);
    }
    return base::Join(out, ", ");
  };
  std::string description = "What found it: unit (a unit failed; kinds: " + kinds("unit") +
                            ") or host-check (the daily check-up; kinds: " + kinds("host-check") + ").";
  // The caller's default_source becomes the default as given, without a check, and the flag is
  // never required.
  return {"source", "string", std::move(default_source), false, std::move(description), Side::kBoth};
}

// One bool sets both each record's required mark and its wording. Required flags keep the bare
// descriptions, while optional ones add a sentence to --accounts and to --ledgers. So
// FunnelSourceFlags(true) gives five required flags, and FunnelSourceFlags(false) gives five
// optional ones with the longer text on those two.
std::vector<FlagSpec> FunnelSourceFlags(bool required) {
  std::string accounts =
      "Orvalia's master database: the signups and the certificates uploaded (on the server, "
      "/data/accounts/accounts.sqlite).";
  if (!required) accounts += " With --digest and --accounts, the summary carries the funnel of the day before.";
  std::string ledgers =
      "The directory with each emisor's ledgers: when each was made and its first CFE in Production (on the "
      "server, /data/emisores).";
  if (!required) {
    ledgers += " The events of ledger alerts that a receptor's later answer settled are closed before the mail, "
               "not told as open.";
  }
  // The five records come back in the order accounts, chat, billing, ledgers, certs, each with an
  // empty default.
  return {
      {"accounts", "string", "", required, accounts, Side::kBoth},
      {"chat", "string", "", required,
       "The chat's database: the visitors' conversations (on the server, /data/chat/chat.sqlite).", Side::kBoth},
      {"billing", "string", "", required,
       "The billing's database: the cards and the charges (on the server, /data/billing/billing.sqlite).",
       Side::kBoth},
      {"ledgers", "string", "", required, ledgers, Side::kBoth},
      {"certs", "string", "", required,
       "The directory with each emisor's certificate: which has one now (on the server, /data/certs).",
       Side::kBoth},
  };
}

// Nine records: the first five are required (billing, accounts, ledgers, certs, issuer) and the
// last four optional (chat, ops, portal-url, notification-url). The first three reuse shared
// records, while --certs here is its own record whose description speaks of the issuer's signing.
std::vector<FlagSpec> BillingRunFlags() {
  // The two URL defaults are built at each call from the service addresses: portal-url copies
  // kServicePortalURL, and notification-url appends "/v1/billing/dlocal" to kServiceAPIURL.
  return {
      kBillingFlag,
      kAccountsFlag,
      kLedgersFlag,
      {"certs", "string", "", true,
       "The directory with each emisor's certificate as <RUC>.p12: the --issuer's signs its invoices "
       "(/data/certs on the server).",
       Side::kBoth},
      {"issuer", "string", "", true,
       "Orvalia's own emisor, which issues the invoices from its Production ledger and is never charged: "
       "Dornel, 217777770013.",
       Side::kBoth},
      {"chat", "string", "", false,
       "The chat's database, where the emisor's people are told of a failed charge. Default: they are told "
       "by mail only.",
       Side::kBoth},
      {"ops", "string", "", false,
       "The operation's database, where Orvalia is told what the run found. Default: only in the output.",
       Side::kBoth},
      {"portal-url", "string", std::string(kServicePortalURL), false,
       "The portal, whose page of the card the notices link to.", Side::kBoth},
      {"notification-url", "string", std::string(kServiceAPIURL) + "/v1/billing/dlocal", false,
       "Where dLocal Go tells of each charge's changes: the API's route.", Side::kBoth},
  };
}

// extern gives these const namespace-scope objects external linkage, which a namespace-scope const
// otherwise lacks, so the header's declarations can reach them. Their text comes from the build
// macros TESK_API_URL and TESK_PORTAL_URL.
extern const std::string_view kServiceAPIURL = TESK_API_URL;
extern const std::string_view kServicePortalURL = TESK_PORTAL_URL;

}  // namespace tesk::cli
