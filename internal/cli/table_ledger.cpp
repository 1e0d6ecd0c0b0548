// The commands that start and look after an emisor's ledger and its CAEs:
// ledger create, profile set, ledger show, cae import, cae add, cae annul.
#include "internal/cli/flags.hpp"
#include "internal/cli/ledger_commands.hpp"
#include "internal/cli/table.hpp"

namespace tesk::cli {

// Builds the entries for the six commands that create and maintain an emisor's ledger and its
// CAEs, in the order ledger create, profile set, ledger show, cae import, cae add, cae annul. Each
// entry binds help text and flags to a run function and a text writer.
std::vector<Command> LedgerCommands() {
  // Commands appear in the returned vector in the order they are pushed below.
  std::vector<Command> out;

  // ledger create builds its flags by hand: a --ledger string naming the file to create, which the
  // help says must not exist, instead of EmisorFlags(). env is given a fourth argument, "testing",
  // the only flag in this list given one. Its text writer is writeProfileSet, the same one profile
  // set uses, so a change to that writer shows in both commands.
  out.push_back({
      .name = "ledger create",
      .summary = "Create an emisor's ledger with its profile",
      .description =
          "Creates the ledger file of one emisor for one DGI environment, with the emisor's first profile. It is "
          "the only command that creates a ledger, and it refuses a path where a file exists, so that a disk that "
          "is not mounted cannot silently start the numbering again from 1. The environment is the ledger's for "
          "good; a ledger for Production needs this machine to be set up for it (TESK_DGI_PRODUCTION).",
      .effect = "ledger",
      .flags =
          {
              MakeString("ledger", true, "The new ledger: the SQLite file to create, which must not exist."),
              MakeString("profile", true, kProfileFlagDescription),
              MakeString("env", false,
                         "The DGI environment the ledger belongs to for good: testing or production.", "testing"),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server ledger create --ledger /data/emisores/210000000019.testing.sqlite --profile perfil.json",
               "Start the ledger of RUC 210000000019 for DGI's Testing."},
              {"tesk-server ledger create --env production --ledger /data/emisores/210000000019.production.sqlite "
               "--profile perfil.json",
               "Start its ledger for Production beside it, on the server."},
          },
      .example_output = LedgerCreateExample,
      .run = RunLedgerCreate,
      .write_text = writeProfileSet,
  });

  // Adding " Or - for stdin." compiles only because kProfileFlagDescription is a string type with
  // operator+, since two character arrays cannot be added. ledger create uses the same text
  // without this suffix for its --profile flag.
  out.push_back({
      .name = "profile set",
      .summary = "Change the profile of an emisor's ledger",
      .description =
          "Records a new version of the emisor's profile for the CFE issued from now on, such as a new branch or "
          "a new address. The RUC never changes and earlier versions stay on record. A profile lists no CAEs: "
          "import DGI's CAE files with tesk cae import.",
      .effect = "ledger",
      .args = {{"profile", kProfileFlagDescription + " Or - for stdin.", true, false}},
      .flags = With(EmisorFlags(), {kDryRunFlag}),
      .examples =
          {
              {"tesk profile set perfil.json --ledger 210000000019.testing.sqlite", "Update the emisor's address."},
              {"tesk profile set perfil.json --ruc 210000000019",
               "Update the emisor's address, as an admin of the emisor."},
          },
      .run = RunProfileSet,
      .write_text = writeProfileSet,
  });

  // ledger show takes EmisorFlags() alone and is the only entry in this file that adds no
  // kDryRunFlag; its effect is "read" and it has no example_output.
  out.push_back({
      .name = "ledger show",
      .summary = "Show an emisor's profile, CAEs and what is pending with DGI",
      .description =
          "Shows where the emisor stands: its profile and the DGI environment of its ledger, each CAE with the "
          "numbers used and left, the CFE still to put in a sobre, the sobres to send and the sobres awaiting "
          "DGI's verdicts.",
      .effect = "read",
      .flags = EmisorFlags(),
      .examples =
          {
              {"tesk ledger show --ledger 210000000019.testing.sqlite", "See where the emisor stands, on the server."},
              {"tesk ledger show --ruc 210000000019", "See where the emisor stands."},
          },
      .run = RunLedgerShow,
      .write_text = WriteLedgerShow,
  });

  // The file argument here is the only one in this file with both booleans true, and the first
  // example passes two CAE files, cae-101.xml and cae-111.xml, in one run.
  out.push_back({
      .name = "cae import",
      .summary = "Record the CAE files DGI granted the emisor",
      .description =
          "Records the CAE files that DGI's portal gives the emisor, each together with the file itself. A CAE "
          "must be of the emisor's RUC and of a type tesk issues, and must not overlap a CAE on record; importing "
          "the same file again changes nothing. DGI's signature on the file is not verified.",
      .effect = "ledger",
      .args = {{"file", "A CAE file from DGI's portal, or - for stdin.", true, true}},
      .flags = With(EmisorFlags(), {kDryRunFlag}),
      .examples =
          {
              {"tesk cae import cae-101.xml cae-111.xml --ruc 210000000019 --env production",
               "Record the CAEs for e-Tickets and e-Facturas in the Production ledger, as an admin of the emisor."},
              {"tesk cae import cae-101.xml cae-111.xml --ledger 210000000019.testing.sqlite",
               "Record the CAEs for e-Tickets and e-Facturas."},
          },
      .example_output = CAEImportExample,
      .run = RunCAEImport,
      .write_text = WriteCAEImport,
  });

  // cae add and cae annul take kLedgerFlag instead of EmisorFlags(), and their examples run
  // through tesk-server. The accepted types appear only in the help text; nothing in this table
  // limits the integer. from and to bound an inclusive range, so the example's 1 and 1000 cover
  // 1000 numbers.
  out.push_back({
      .name = "cae add",
      .summary = "Record a CAE typed in by hand, when there is no file from DGI",
      .description =
          "Records a CAE typed in by hand: one that DGI shows only on its portal's screen, as happens in its "
          "testing environment, or one moved from another system. It is checked as an imported one is.",
      .effect = "ledger",
      .flags =
          {
              kLedgerFlag,
              MakeString("id", true, "DGI's 11-digit authorisation number."),
              MakeInt("type", "", true,
                      "The CFE type: one of 101, 102, 103, 111, 112, 113, 121, 122, 123, 124, 131, 132, 133, 141, "
                      "142, 143, 151, 152, 153, 181, 182."),
              MakeString("series", true, "The series."),
              MakeInt("from", "", true, "The first number."),
              MakeInt("to", "", true, "The last number, inclusive."),
              MakeString("expires", true, "The expiry date, AAAA-MM-DD."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server cae add --id 90260000001 --type 101 --series A --from 1 --to 1000 --expires 2028-10-08 "
               "--ledger 210000000019.testing.sqlite",
               "Record the e-Ticket CAE shown in DGI's portal."},
          },
      .example_output = CAEAddExample,
      .run = RunCAEAdd,
      .write_text = WriteCAEAdd,
  });

  // in-force is a boolean from MakeBool, and the help ties it to the emisor closing or stopping a
  // tax. The second example pairs it with --dry-run to show what closing would annul.
  out.push_back({
      .name = "cae annul",
      .summary = "Annul the numbers of a CAE that will not be used",
      .description =
          "Annuls, as of today, every number of the CAE that no CFE used, so that today's daily report informs "
          "them as annulled; before the profile's reports_since, as of that day, whose report is the first DGI "
          "gets. DGI requires it when a CAE expires, for every CAE when the emisor closes, and for "
          "the CAE of a tax the emisor stops paying; a CAE that has not expired is annulled only with --in-force.",
      .effect = "ledger",
      .flags =
          {
              kLedgerFlag,
              MakeString("cae", true, "DGI's 11-digit number of the CAE."),
              MakeString("reason", true, "Why, for the ledger; DGI does not receive it."),
              MakeBool("in-force",
                       "Allow annulling a CAE that has not expired, because the emisor closes or stops paying the "
                       "tax."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server cae annul --cae 90260000001 --reason expired --ledger 210000000019.testing.sqlite",
               "Annul what is left of an expired CAE."},
              {"tesk-server cae annul --cae 90260000001 --reason closure --in-force --ledger "
               "210000000019.testing.sqlite --dry-run",
               "See what closing would annul."},
          },
      .example_output = CAEAnnulExample,
      .run = RunCAEAnnul,
      .write_text = WriteCAEAnnul,
  });

  // The six entries go back in push order.
  return out;
}

}  // namespace tesk::cli
