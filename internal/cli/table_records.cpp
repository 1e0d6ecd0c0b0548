// The commands that read or annotate what an emisor has on record: list,
// show, export, apply, unapply, items, the received CFE and the
// certificate.
#include "internal/cli/answer_commands.hpp"
#include "internal/cli/cert_commands.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/list_commands.hpp"
#include "internal/cli/table.hpp"

namespace tesk::cli {

// RecordCommands returns these records in push order. Most build their flags as
// With(EmisorFlags(), {...}): the shared emisor flags first, then the command's own. Examples are
// written for both tools in one list, the --ruc ones and the --ledger ones. The table test expects
// each tool's copy to keep only examples naming that tool and the command, and forbids a first
// kept example described as "The same…". That is why paired examples each repeat a full
// description here.
std::vector<Command> RecordCommands() {
  std::vector<Command> out;

  // --date, --key, --receptor, --receptor-name, --from and --to are all optional at the flag
  // level. How they combine (a day, a buyer over a span, or one key) is left to RunList. Per its
  // own help, --from and --to only apply with --receptor or --receptor-name. The summary must
  // equal the table test's row for "list".
  out.push_back({
      .name = "list",
      .summary = "List the CFE signed on a day or made out to a buyer, or find one by its key",
      .description =
          "Lists the CFE the emisor signed on --date (today when left out), those made out to a buyer by its "
          "document (--receptor) or by words of its name (--receptor-name), between --from and --to when given, "
          "or the one issued with --key; in the order they were signed, each with its totals and DGI's verdict.",
      .effect = "read",
      .flags = With(EmisorFlags(),
                    {
                        MakeString("date", false, "The day the CFE were signed, AAAA-MM-DD in Montevideo. Default: today."),
                        MakeString("key", false, "The key a CFE was issued with (tesk issue --key)."),
                        MakeString("receptor", false,
                                   "The buyer's document as the CFE carries it: a RUC or a C.I. in digits, or a "
                                   "foreign document as given."),
                        MakeString("receptor-name", false, "Words of the buyer's name."),
                        MakeString("from", false,
                                   "The first day signed, AAAA-MM-DD, with --receptor or --receptor-name."),
                        MakeString("to", false,
                                   "The last day signed, included, AAAA-MM-DD, with --receptor or --receptor-name."),
                    }),
      .examples =
          {
              {"tesk list --ledger /data/emisores/210000000019.production.sqlite --date 2026-10-10",
               "What the emisor issued that day."},
              {"tesk list --ruc 210000000019 --date 2026-10-10", "What the emisor issued that day."},
              {"tesk list --ruc 210000000019 --key pedido-1001", "Find the CFE of order 1001."},
              {"tesk list --ruc 210000000019 --receptor 219999990016 --from 2026-10-01 --to 2026-10-31",
               "What the emisor made out to one buyer in October."},
              {"tesk list --ruc 210000000019 --receptor-name \"cliente de prueba\"",
               "Everything made out to the buyers whose name has those words."},
              {"tesk list --ledger /data/emisores/210000000019.production.sqlite --receptor 219999990016",
               "Everything made out to one buyer, on the server."},
          },
      .run = RunList,
      .write_text = WriteList,
  });

  // A CFE is named either by --key or by the triple --type, --series and --number. --type and
  // --number default to "0", and no flag is required, so the choice between the two ways is
  // checked by RunShow, not by the parser.
  out.push_back({
      .name = "show",
      .summary = "Show one CFE with its sale, verdict, mails and corrections",
      .description =
          "Shows one CFE whole: its sale, DGI's verdict and reasons, its mails to the buyer, and the notes, "
          "collections and applications that name it, with its balance. Name it by --key, or by --type, --series "
          "and --number.",
      .effect = "read",
      .flags = With(EmisorFlags(),
                    {
                        MakeString("key", false, "The key the CFE was issued with (tesk issue --key)."),
                        MakeInt("type", "0", false, "The CFE's type, e.g. 111, with --series and --number."),
                        MakeString("series", false, "The CFE's series, with --type and --number."),
                        MakeInt("number", "0", false, "The CFE's number, with --type and --series."),
                    }),
      .examples =
          {
              {"tesk show --type 111 --series A --number 12 --ruc 210000000019",
               "e-Factura A-12, with its sale and its notes."},
              {"tesk show --key pedido-1001 --ruc 210000000019", "The CFE of order 1001."},
              {"tesk show --type 111 --series A --number 12 --ledger /data/emisores/210000000019.production.sqlite",
               "e-Factura A-12, with its sale and its notes."},
          },
      .run = RunShow,
      .write_text = WriteShow,
  });

  // The effect is "write", not "ledger": it creates a new file and leaves the ledger untouched.
  // --out is required, and --dry-run lets the copy be planned without writing. The two examples
  // differ only in naming the emisor by --ledger or by --ruc, so each tool shows the form it
  // accepts.
  out.push_back({
      .name = "export",
      .summary = "Save a copy of the emisor's whole ledger, as a SQLite file",
      .description =
          "Writes a consistent copy of the emisor's whole ledger into a new file that only its owner can read.",
      .effect = "write",
      .flags = With(EmisorFlags(), {MakeString("out", true, "The new file to write the copy to."), kDryRunFlag}),
      .examples =
          {
              {"tesk export --ledger /data/emisores/210000000019.production.sqlite --out empresa-2026-10.sqlite",
               "Keep a copy of the emisor's data."},
              {"tesk export --ruc 210000000019 --out empresa-2026-10.sqlite", "Keep a copy of the emisor's data."},
          },
      .run = RunExport,
      .write_text = WriteExport,
  });

  // --amount is a string, not an int, so amounts with cents reach RunApply as written. --rate is
  // optional and, by its help, only for a pair in different currencies. In the second example
  // 40250 pesos at 40.25 pesos per dollar is 40250 / 40.25 = 1000, the USD 1000.00 its description
  // gives. The effect is "ledger", since the application is recorded in the ledger only, and it
  // shares writeApplication with unapply.
  out.push_back({
      .name = "apply",
      .summary = "Apply a collection's payment to an invoice it pays (afectar una cobranza)",
      .description =
          "Records that part of a collection (a cobranza: a CFE issued with collection true) pays an invoice of "
          "the same buyer, an e-Factura or an e-Ticket, whichever was issued first: a deposit collected before "
          "its invoice existed, or a payment applied to invoices issued before it. From then on the invoice's "
          "owed counts it and the collection's unapplied leaves it out. It is a record of the ledger, not a CFE: "
          "nothing of it goes to DGI. A wrong application is undone with tesk unapply and applied again.",
      .effect = "ledger",
      .flags = With(EmisorFlags(),
                    {
                        MakeString("collection", true, "The collection, as TYPE/SERIES/NUMBER."),
                        MakeString("invoice", true, "The invoice it pays, as TYPE/SERIES/NUMBER."),
                        MakeString("amount", true, "What of the collection is applied, in the collection's currency."),
                        MakeString("rate", false,
                                   "Only when one of the two CFE is in pesos and the other is not: the rate agreed "
                                   "with the buyer, in pesos per unit of the other currency."),
                        kDryRunFlag,
                    }),
      .examples =
          {
              {"tesk apply --collection 111/A/7 --invoice 111/A/12 --amount 20000 --ruc 210000000019",
               "Apply a deposit of 20000.00 pesos to the invoice made at delivery."},
              {"tesk apply --collection 111/A/7 --invoice 111/A/12 --amount 40250 --rate 40.25 --ruc 210000000019",
               "40250.00 pesos to an invoice in dollars at the rate agreed: USD 1000.00 of it."},
              {"tesk apply --collection 111/A/7 --invoice 111/A/12 --amount 20000 --ledger "
               "/data/emisores/210000000019.production.sqlite",
               "Apply a deposit of 20000.00 pesos to the invoice made at delivery."},
          },
      .run = RunApply,
      .write_text = writeApplication,
  });

  // --id is a required int with no default, the number apply and show report. It writes through
  // the same writeApplication as apply, but only this record sets an example_output
  // (UnapplyExample).
  out.push_back({
      .name = "unapply",
      .summary = "Undo an application of a collection to an invoice",
      .description =
          "Records that an application is undone: it stays on record with who undid it and when, and counts for "
          "nothing from then on.",
      .effect = "ledger",
      .flags = With(EmisorFlags(),
                    {MakeInt("id", "", true, "The application's id, as tesk apply and tesk show give it."),
                     kDryRunFlag}),
      .examples =
          {
              {"tesk unapply --id 3 --ruc 210000000019", "Undo application 3."},
              {"tesk unapply --id 3 --ledger /data/emisores/210000000019.production.sqlite",
               "Undo application 3."},
          },
      .example_output = UnapplyExample,
      .run = RunUnapply,
      .write_text = writeApplication,
  });

  // "words" is the only positional argument, and so the last. The table test's rule that only the
  // last argument may be repeated therefore holds for it. With no words every line is listed, per
  // the argument's help. --receptor narrows the sales to one buyer's document as the CFE carries
  // it.
  out.push_back({
      .name = "items",
      .summary = "Find the lines already invoiced: their latest price and VAT, how often and to whom",
      .description =
          "Finds the lines the emisor has already invoiced, among its own sales read back from the CFE on record: "
          "for each distinct line its latest price and VAT, how many sales had it, and the CFE and buyer it was "
          "last in. tesk keeps no products and no price lists: this tells what a line was charged the last time, "
          "and what is usually invoiced to a buyer.",
      .effect = "read",
      .args = {{"words", "Words of the line's name or description; none for every item.", false, true}},
      .flags = With(EmisorFlags(),
                    {MakeString("receptor", false,
                                "Only the sales made out to the buyer with this document, as the CFE carries it.")}),
      .examples =
          {
              {"tesk items consultoria --ruc 210000000019", "The price and VAT the consulting was last invoiced at."},
              {"tesk items --receptor 219999990016 --ruc 210000000019", "What is usually invoiced to one buyer."},
              {"tesk items consultoria --ledger /data/emisores/210000000019.production.sqlite",
               "The price and VAT the consulting was last invoiced at."},
          },
      .run = RunItems,
      .write_text = WriteItems,
  });

  // --unanswered is a bool that replaces the day filter with every CFE still waiting, whatever its
  // day. --date otherwise defaults to today in Montevideo. The output carries each CFE's id, which
  // received answer then takes as --id.
  out.push_back({
      .name = "received list",
      .summary = "List the CFE other emisores sent, and the answer to each",
      .description =
          "Lists the CFE that arrived on --date from other emisores, or with --unanswered every one still without "
          "its commercial answer. Each has an id, which tesk received answer takes, answer_by (DGI's deadline, 20 "
          "days after it arrived) and accepts_at, when tesk-server sync accepts it if nobody answered before.",
      .effect = "read",
      .flags = With(EmisorFlags(),
                    {
                        MakeString("date", false, "The day they arrived, AAAA-MM-DD in Montevideo. Default: today."),
                        MakeBool("unanswered", "List every CFE without its answer instead, whatever its day."),
                    }),
      .examples =
          {
              {"tesk received list --unanswered --ledger /data/emisores/210000000019.production.sqlite",
               "What is waiting for an answer."},
              {"tesk received list --unanswered --ruc 210000000019", "What is waiting for an answer."},
          },
      .example_output = ReceivedListExample,
      .run = RunReceivedList,
      .write_text = WriteReceivedList,
  });

  // --accept and --reject are both optional at the flag level, so choosing exactly one is up to
  // RunReceivedAnswer. --reject takes 1 to 10 comma-separated codes, and --detail, up to 500
  // characters, applies to every code. --cert is wrapped in ServerOnly, as --accounts is on cert
  // install, whose server copy the table test finds holding it and whose client copy lacks it.
  out.push_back({
      .name = "received answer",
      .summary = "Accept or reject a CFE another emisor sent",
      .description =
          "Gives the commercial answer to the CFE received with --id: --accept, or --reject with DGI's codes for "
          "why (E02 to E07, E10 to E12, E20 to E26; E24 is Diferencia precios y/o descuentos, E23 Contraprestación "
          "no recibida). The answer, signed with the emisor's certificate, goes to the CFE's emisor and cannot be "
          "changed. Rejecting does not void the CFE: it tells its emisor to correct it with a note. One nobody "
          "answers is accepted by tesk-server sync two days before DGI's deadline.",
      .effect = "ledger",
      .flags = With(EmisorFlags(),
                    {
                        ServerOnly(MakeString("cert", false,
                                              "The PKCS#12 file with the emisor's certificate, its password in "
                                              "TESK_CERT_PASSWORD or the file TESK_CERT_PASSWORD_FILE names.")),
                        MakeInt("id", "", true, "The CFE received, as tesk received list gives it."),
                        MakeBool("accept", "Accept it."),
                        MakeString("reject", false,
                                   "Reject it, for these codes, from 1 to 10 separated by commas, e.g. E24 or "
                                   "E24,E26."),
                        MakeString("detail", false,
                                   "With --reject: what in particular, up to 500 characters; it goes with every "
                                   "code."),
                        kDryRunFlag,
                    }),
      .examples =
          {
              {"tesk received answer --id 4 --accept --ledger /data/emisores/210000000019.production.sqlite --cert "
               "/data/certs/210000000019.p12",
               "Accept one before tesk-server sync does, signed with the emisor's certificate."},
              {"tesk received answer --id 3 --reject E24 --detail \"el precio no es el acordado\" --ruc 210000000019",
               "Reject a price that is not the one agreed."},
              {"tesk received answer --id 4 --accept --ruc 210000000019", "Accept one before tesk-server sync does."},
          },
      .example_output = ReceivedAnswerExample,
      .run = RunReceivedAnswer,
      .write_text = WriteReceivedAnswer,
  });

  // Unlike the other records, its flags are not EmisorFlags() but kCertsOrRemoteFlag and kRucFlag.
  // The table test shows for cert install that the server's copy of such a record has --certs,
  // required, and the client's has none.
  out.push_back({
      .name = "cert show",
      .summary = "Show the certificate an emisor signs with",
      .description =
          "Shows the certificate the emisor signs with on the server, which both its ledgers use: whose it is, "
          "who issued it, its serial number, when it is in force and how many days it has left.",
      .effect = "read",
      .flags = {kCertsOrRemoteFlag, kRucFlag},
      .examples =
          {
              {"tesk cert show --ruc 210000000019", "The emisor's certificate and the days it has left."},
              {"tesk cert show --certs /data/certs --ruc 210000000019",
               "The emisor's certificate and the days it has left."},
          },
      .example_output = CertShowExample,
      .run = RunCertShow,
      .write_text = WriteCertShow,
  });

  // It carries a server_description beside the description, so each tool's help tells its own
  // story: the server's adds the --accounts audit log and running as the service user. The single
  // required "file" argument takes "-" for stdin. The password is deliberately not a flag, only
  // TESK_CERT_PASSWORD or the file TESK_CERT_PASSWORD_FILE names. The table test checks the
  // server's --certs is required and its --accounts optional.
  out.push_back({
      .name = "cert install",
      .summary = "Make a .pfx or .p12 the certificate an emisor signs with",
      .description =
          "Replaces the certificate the emisor signs with by the one in a PKCS#12 file (.pfx or .p12, as the "
          "certification authority delivers it), after checking that it can sign for the emisor: its password, "
          "its private key, the emisor's RUC, its dates, its use for signing, and that Uruguay's PKI vouches for "
          "it. A certificate that fails exits with certificate_rejected, with data.reason and, in Spanish, "
          "data.notice, and nothing changes. The password comes from TESK_CERT_PASSWORD, or from the file "
          "TESK_CERT_PASSWORD_FILE names, never from a flag. Through the tesk API it needs the admin role on the "
          "emisor.",
      .server_description =
          "Replaces the certificate the emisor signs with by the one in a PKCS#12 file (.pfx or .p12, as the "
          "certification authority delivers it), after checking that it can sign for the emisor: its password, "
          "its private key, the emisor's RUC, its dates, its use for signing, and that Uruguay's PKI vouches for "
          "it, and records the replacement in the --accounts audit log. A certificate that fails exits with "
          "certificate_rejected, with data.reason and, in Spanish, data.notice, and nothing changes. The password "
          "comes from TESK_CERT_PASSWORD, or from the file TESK_CERT_PASSWORD_FILE names, never from a flag. Run "
          "it as the service user (sudo -u tesk).",
      .effect = "certificate",
      .args = {{"file", "The .pfx or .p12 file, or - for stdin.", true, false}},
      .flags =
          {
              kCertsOrRemoteFlag,
              ServerOnly(MakeString("accounts", false,
                                    "Orvalia's master database, whose audit log records the replacement.")),
              kRucFlag,
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk cert install empresa.pfx --ruc 210000000019",
               "Sign with the certificate in empresa.pfx from now on; its password in TESK_CERT_PASSWORD."},
              {"tesk cert install empresa.pfx --certs /data/certs --accounts /data/accounts/accounts.sqlite --ruc "
               "210000000019",
               "Sign with the certificate in empresa.pfx from now on; its password in TESK_CERT_PASSWORD."},
          },
      .example_output = CertInstallExample,
      .run = RunCertInstall,
      .write_text = WriteCertInstall,
  });

  // The records are returned by value, so a caller gets its own vector.
  return out;
}

}  // namespace tesk::cli
