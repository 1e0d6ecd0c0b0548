// The commands that make and print CFE: issue, build, sign, print, preview
// and profile logo.
#include "internal/cli/build_commands.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/print_commands.hpp"
#include "internal/cli/table.hpp"

namespace tesk::cli {

// Builds the table entries for the six CFE commands and returns them by value, in the order issue,
// print, preview, profile logo, build, sign. Each entry pairs help text and flag specs with a run
// function and a text writer, so what a command actually does lives in those functions, not in
// this table.
std::vector<Command> IssueCommands() {
  // Each push_back below appends one Command, so the returned vector lists the commands in exactly
  // the order they are pushed here.
  std::vector<Command> out;

  // Starts from a copy of EmisorFlags(), so the issue-only flags appended below extend this local
  // vector and leave the shared list untouched. The order of the pushes is the order of the flags
  // in the entry.
  std::vector<FlagSpec> issueFlags = EmisorFlags();
  // The certificate flag is wrapped twice here, first by Required with false and then by
  // ServerOnly, whereas sign further down uses kCertFlag as it is.
  issueFlags.push_back(ServerOnly(Required(kCertFlag, false)));
  // The second argument is false here, as it is for issue's out. The help promises that the same
  // key and sale give back the CFE already issued, but nothing in this table keeps that promise;
  // it rests on what RunIssue does with the value.
  issueFlags.push_back(MakeString(
      "key", false, "Your own identifier of the sale, such as an order number. It makes retries safe: the same key "
                    "and sale give back the CFE already issued instead of a second one."));
  // This flag shares the name "out" with print's flag, but print passes true where issue passes
  // false, and here the help makes the file an extra copy beside the one the ledger keeps.
  issueFlags.push_back(MakeString("out", false, "Also write the signed CFE to this new file; the ledger keeps it either way."));
  // kUiValueFlag is a shared constant that issue, preview and build all add, each right before
  // kDryRunFlag.
  issueFlags.push_back(kUiValueFlag);
  // kDryRunFlag ends every flag list in this file, in the hand-built vectors and the With calls
  // alike.
  issueFlags.push_back(kDryRunFlag);

  // Designated initializers must follow Command's member order, so a field here cannot be moved
  // without matching the struct. Fields left out, such as args in print or example_output in build
  // and sign, take Command's defaults. In each args entry the third field is true for a sale the
  // command cannot run without, and false where the help lets it be left out.
  out.push_back({
      .name = "issue",
      .summary = "Issue a CFE: number it from the ledger, sign it and record it",
      .description =
          "Turns one sale into a CFE with fiscal effect: the ledger takes the next number of the CAE in force for "
          "the sale's type, has the CFE built and signed, and records it, all at once, so that either the whole "
          "CFE is on record or nothing is and no number is used. A sale that cannot become a valid CFE exits with "
          "sale_invalid, every problem listed, and uses no number. With --key, running the same sale again gives "
          "back the CFE already issued, so a retry after any failure is safe. Issuing sends nothing to DGI: the "
          "CFE reaches it later, in a sobre or only in the daily report, as must_send says.",
      .effect = "ledger",
      .args = {{"sale",
                "JSON file with the sale, without series and number, or - for stdin. Its keys: «Sale and profile "
                "files» in tesk's README; examples in scripts/demo-files/.",
                true, false}},
      .flags = issueFlags,
      .examples =
          {
              {"tesk issue venta.json --ledger 210000000019.testing.sqlite --cert empresa.p12 --key pedido-1001",
               "Issue the CFE of order 1001."},
              {"tesk issue venta.json --ledger 210000000019.testing.sqlite --cert empresa.p12 --dry-run",
               "Check a sale and see the number it would get."},
              {"tesk issue venta.json --ruc 210000000019 --key pedido-1001",
               "Issue through the tesk API, with the saved login or the agent token."},
              {"tesk issue venta.json --ruc 210000000019 --env production --key pedido-1001",
               "Issue in Production, for an emisor with a ledger in each environment."},
              {"tesk issue cobro.json --ruc 210000000019 --key cobro-A-3497",
               "Your own sale file for an e-Factura Cobranza: a sale with collection true and the invoice in its "
               "references, for the amount paid."},
              {"tesk issue exportacion.json --ruc 210000000019 --key export-2026-17",
               "Your own sale file for an e-Factura de exportación (type 121): export clause, mode and transport, "
               "items with vat export, the buyer's full address and country."},
              {"tesk issue remito.json --ruc 210000000019 --key entrega-1001",
               "Your own sale file for an e-Remito (type 181): a shipment, items without prices, no payment."},
              {"tesk issue resguardo.json --ruc 210000000019 --key retencion-4521",
               "Your own sale file for an e-Resguardo (type 182): items with retentions by DGI code, referencing the "
               "supplier's CFE."},
              {"tesk issue consignacion.json --ruc 210000000019 --key consignacion-88",
               "Your own sale file for an e-Factura Venta por Cuenta Ajena (type 141): an e-Factura's sale with a "
               "principal."},
              {"tesk issue boleta.json --ruc 210000000019 --key compra-usados-12",
               "Your own sale file for an e-Boleta de entrada (type 151): the seller as receiver and items with vat "
               "non_taxpayer."},
          },
      .example_output = IssueExample,
      .run = RunIssue,
      .write_text = WriteIssue,
  });

  // The list is copied from EmisorFlags(), then every flag CFENameFlags() returns is appended.
  // These are the flags the description uses to name a CFE, by --key or by --type, --series and
  // --number.
  std::vector<FlagSpec> printFlags = EmisorFlags();
  // The range-for binds the temporary vector CFENameFlags() returns and keeps it alive for the
  // whole loop, copying each flag into printFlags.
  for (auto& f : CFENameFlags()) printFlags.push_back(f);
  // True is passed here where issue passes false for its own out, matching a description in which
  // the PDF file is the only thing the command produces.
  printFlags.push_back(MakeString("out", true, "Write the PDF to this new file."));
  // Dry run comes last, after out, as in the other hand-built lists of this file.
  printFlags.push_back(kDryRunFlag);

  // print has no .args entry, so it takes no positional argument, and the CFE is picked out by
  // flags alone.
  out.push_back({
      .name = "print",
      .summary = "Make the PDF a buyer receives for a CFE, with its QR code",
      .description =
          "Writes the printed representation of a CFE on record, as DGI requires it: A4, with the emisor, the "
          "CFE's identification, the receptor, the lines and totals, and the sello digital (a QR code linking to "
          "DGI's check of the CFE and the security code), with what the emisor's profile adds: its logo, the "
          "contacts of its appearance, the constancia \"I.V.A. al día\" and the CFE's adenda; in Spanish and "
          "English for a sale with language en. Name the CFE by the --key it was issued with, or by --type, "
          "--series and --number. The footer needs regime_entry in the emisor's profile, and an e-Ticket also "
          "verification_url; without them it exits with profile_incomplete.",
      .effect = "write",
      .flags = printFlags,
      .examples =
          {
              {"tesk print --type 111 --series A --number 12 --ruc 210000000019 --out A-12.pdf",
               "Print e-Factura A-12 through the tesk API."},
              {"tesk print --key pedido-1001 --ledger 210000000019.testing.sqlite --out pedido-1001.pdf",
               "Print the CFE of order 1001."},
              {"tesk print --type 111 --series A --number 12 --ledger 210000000019.testing.sqlite --out A-12.pdf",
               "Print e-Factura A-12."},
          },
      .example_output = PrintExample,
      .run = RunPrint,
      .write_text = WritePrint,
  });

  // preview's sale argument has false as its third field, where issue's and build's have true.
  // This matches the description's sample e-Factura when no sale is given. Its flags are built
  // with With over a fresh EmisorFlags() instead of a vector of pushes.
  out.push_back({
      .name = "preview",
      .summary = "Work a sale out as issuing would, its totals and its PDF, without issuing it",
      .description =
          "Builds the sale as tesk issue would, with the profile, the fiscal rates, logo and adenda in force, and "
          "returns what it would become: its type, its totals with the currency and the exchange rate it would "
          "take (the sale's, or the BCU's of the business day before its issue date, which the ledger may still "
          "lack: exchange_rate_unknown), each line with its amount, and what a note or a collection references, "
          "completed from the CFE on record. With --out it also writes the PDF it would print as, marked across "
          "every page \"VISTA PREVIA - SIN VALOR\", with \"(al emitir)\" where the number, the CAE and the "
          "security code go and an empty box for the QR code. It is not a CFE: it takes no number, uses no CAE, "
          "is not signed, needs no certificate and records nothing. A sale with problems exits with sale_invalid, "
          "as tesk issue would. Without a sale, it previews a sample e-Factura, to see how the emisor's CFE look. "
          "Without a CAE in force for the type, the series printed is A and no_cae is true: issuing it would fail "
          "until a CAE of the type is loaded.",
      .effect = "write",
      .args = {{"sale", "JSON file with the sale, as tesk issue takes it, or - for stdin. Without it, a sample e-Factura.",
                false, false}},
      .flags = With(EmisorFlags(), {kUiValueFlag, MakeString("out", false, "Also write the PDF to this new file."),
                                    kDryRunFlag}),
      .examples =
          {
              {"tesk preview venta.json --ruc 210000000019", "What a sale would add up to, before issuing it."},
              {"tesk preview venta.json --ledger 210000000019.testing.sqlite --out vista.pdf",
               "See how a sale would print before issuing it."},
              {"tesk preview --ruc 210000000019 --out ejemplo.pdf",
               "See how the emisor's CFE look, through the tesk API, with a sample e-Factura."},
          },
      .example_output = PreviewExample,
      .run = RunPreview,
      .write_text = WritePreview,
  });

  // The name holds a space, like "profile set" and "ledger show" elsewhere in the tables. The
  // image argument has false as its third field because the help says it is left out with
  // --remove, the boolean flag made by MakeBool.
  out.push_back({
      .name = "profile logo",
      .summary = "Set or remove the logo printed on the emisor's CFE",
      .description =
          "Records a PNG or JPEG as the emisor's logo, which its CFE print in the top-left corner from now on, "
          "those already issued included when printed again; --remove takes it away. The image must be at most "
          "512 KB, at most 2000 pixels a side and at least 100 on its longer side, and not a CMYK JPEG; "
          "otherwise, or when beside it the profile's appearance no longer fits the top of the page, it exits "
          "with logo_invalid. Each ledger has its own: to keep Testing and Production alike, set it in each.",
      .effect = "ledger",
      .args = {{"image", "PNG or JPEG file, or - for stdin. Left out with --remove.", false, false}},
      .flags = With(EmisorFlags(), {MakeBool("remove", "Remove the logo instead of setting one."), kDryRunFlag}),
      .examples =
          {
              {"tesk profile logo logo.png --ledger 210000000019.testing.sqlite", "Set the emisor's logo."},
              {"tesk profile logo logo.png --ruc 210000000019 --env production",
               "Set the emisor's logo in the Production ledger."},
              {"tesk profile logo --remove --ruc 210000000019", "Print the CFE without a logo from now on."},
          },
      .example_output = ProfileLogoExample,
      .run = RunProfileLogo,
      .write_text = WriteProfileLogo,
  });

  // build lists its flags directly, without EmisorFlags(), and takes the emisor's profile and CAEs
  // from the --issuer file instead. Its sale must carry a series and number, unlike issue's, and
  // it has no example_output.
  out.push_back({
      .name = "build",
      .summary = "Turn the data of a sale (JSON) into an unsigned CFE, to check it",
      .description =
          "Turns a sale and an emisor's profile into an unsigned CFE, to try the sale out: nothing is numbered or "
          "recorded, and the series and number are the ones written in the sale. A sale that cannot become a "
          "valid CFE exits with sale_invalid and lists every problem.",
      .effect = "write",
      .args = {{"sale",
                "JSON file with the sale, with its series and number, or - for stdin. Its keys: «Sale and profile "
                "files» in tesk's README; examples in scripts/demo-files/.",
                true, false}},
      .flags =
          {
              MakeString("issuer", true, "JSON file with the emisor's profile and its CAEs."),
              MakeString("out", true, "Path to write the CFE to, which must not exist."),
              kUiValueFlag,
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk build venta-numerada.json --issuer emisor.json --out cfe.xml",
               "Build the unsigned CFE of a sale that carries its series and number, to look at it."},
          },
      .run = RunBuild,
      .write_text = WriteBuild,
  });

  // sign also skips EmisorFlags() and takes kCertFlag without the Required and ServerOnly wrapping
  // issue gives it. Because the description allows no change but the added signature, the unsigned
  // input must already hold its final data, as build produces it.
  out.push_back({
      .name = "sign",
      .summary = "Sign a CFE with the emisor's certificate",
      .description =
          "Adds the emisor's signature to an unsigned CFE whose root is the CFE element in DGI's namespace. "
          "Nothing in the document is changed but the added signature, so the CFE must already carry its final "
          "data.",
      .effect = "write",
      .args = {{"file", "The unsigned CFE, or - for stdin.", true, false}},
      .flags =
          {
              kCertFlag,
              MakeString("out", true, "Path to write the signed CFE to, which must not exist."),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk sign cfe.xml --cert empresa.p12 --out cfe-firmado.xml", "Sign the CFE built with tesk build."},
          },
      .run = RunSign,
      .write_text = WriteSign,
  });

  // The caller receives the whole list, and nothing here removes duplicate names or checks them
  // against the other command tables.
  return out;
}

}  // namespace tesk::cli
