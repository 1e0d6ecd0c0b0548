// The commands of the command-line frame itself (schema, version, validate)
// and the three of the client's login (login, logout, whoami).
#include "internal/cli/flags.hpp"
#include "internal/cli/frame_commands.hpp"
#include "internal/cli/login_commands.hpp"
#include "internal/cli/table.hpp"

namespace tesk::cli {

// Builds the table for the CLI frame's own commands, schema, version and validate, and for the
// client's login, logout and whoami. As in the other table files, each entry only attaches help
// text, an effect tag, arguments, flags and examples to its run and write_text functions. Schema
// reads these same tables, so whatever is declared here appears in its JSON. Some entries carry
// client_ or server_ variants where the two tools differ in what they show.
std::vector<Command> FrameCommands() {
  // Filled in push order and returned by value.
  std::vector<Command> out;

  // Takes one optional positional argument: given a command name it describes only that command,
  // and without one it describes everything. It has no flags of its own, and its help says it
  // prints JSON whatever output mode is asked for.
  out.push_back({
      .name = "schema",
      .summary = "Describe this CLI as JSON: commands, flags, exit and error codes",
      .description =
          "Prints a machine-readable description of tesk, or of one command: arguments, flags with types and "
          "defaults, effects, examples, a sample of each command's output, exit statuses and error codes. It is "
          "generated from the same tables that parse the command line, so it is always current. Prints JSON in "
          "both output modes.",
      .effect = "read",
      .args = {{"command", "Describe only this command.", false, false}},
      .examples =
          {
              {"tesk schema", "Describe everything."},
              {"tesk schema issue", "Describe one command."},
          },
      .run = RunSchema,
      .write_text = WriteSchema,
  });

  // The server tool reports one more item than the client, the xmllint that validate would run, so
  // this entry carries server_description. It also has client_example_output, giving the client a
  // sample of its own.
  out.push_back({
      .name = "version",
      .summary = "Show the tesk version and the DGI schema version",
      .description = "Shows the tesk version and the version of the DGI XSD set embedded in it.",
      .server_description =
          "Shows the tesk version, the version of the DGI XSD set embedded in it, and the xmllint that validate "
          "would run.",
      .effect = "read",
      .examples = {{"tesk version", "Show versions."}},
      .example_output = VersionExample,
      .client_example_output = ClientVersionExample,
      .run = RunVersion,
      .write_text = WriteVersion,
  });

  // The file argument accepts "-" for stdin, and the examples pass several paths to get one
  // result. --max-violations only trims the list, not the count. For example, a document with 35
  // violations lists 20 under the default and still reports violation_count 35, while 0 lists all
  // 35.
  out.push_back({
      .name = "validate",
      .summary = "Check DGI XML documents against the official schemas",
      .description =
          "Checks each document against the DGI XML schema for its kind, recognised from the root element: a CFE, "
          "a sobre (EnvioCFE or EnvioCFE_entreEmpresas), a reporte diario, a CAE or an Informe de Proveedores. It "
          "checks structure and data types only: it does not verify signatures, totals, numbering or any other "
          "DGI rule outside the XSD.",
      .effect = "read",
      .args = {{"file", "Path of an XML document, or - to read one from stdin.", true, true}},
      .flags =
          {
              MakeInt("max-violations", "20", false,
                      "List at most this many violations per document; 0 lists all. violation_count always has the "
                      "total."),
          },
      .examples =
          {
              {"tesk-server validate scripts/demo-files/eticket.xml", "Check one CFE."},
              {"tesk-server validate -o json sobres/*.xml", "Check several documents and get one JSON result."},
              {"cat cfe.xml | tesk-server validate -", "Check a document read from stdin."},
          },
      .example_output = ValidateExample,
      .run = RunValidate,
      .write_text = WriteValidate,
  });

  // --server defaults to kServiceAPIURL, so pointing the client at another API needs only the
  // flag. The link and code go to stderr in both output modes because a person has to compare them
  // with the mailed page. The command waits up to 15 minutes for that confirmation.
  out.push_back({
      .name = "login",
      .summary = "Log in to the tesk API, to use the commands with --ruc",
      .description =
          "Asks the tesk API for a login: it mails a link to --email and gives a code. Open the link and confirm "
          "only if the page shows the same code; meanwhile tesk waits, up to 15 minutes. The token is then kept "
          "in your configuration directory, readable only by you, and the commands with --ruc use it. The link "
          "and code go to stderr, in both output modes, so that whoever runs it can see them: it is for people. "
          "Agents use TESK_TOKEN instead.",
      .effect = "login",
      .flags =
          {
              MakeString("email", true, "Your email address, the one Orvalia or your emisor's admin gave the role to."),
              MakeString("server", false, "The tesk API.", std::string(kServiceAPIURL)),
          },
      .examples = {{"tesk login --email noemi@example.com", "Log in, then confirm from the mailed link."}},
      .example_output = LoginExample,
      .run = RunLogin,
      .write_text = WriteLogin,
  });

  // It has no flags and acts only on the token that login saved. A token supplied through
  // TESK_TOKEN is left alone and has to be revoked with tesk token revoke.
  out.push_back({
      .name = "logout",
      .summary = "Log out of the tesk API: revoke the saved token and forget it",
      .description =
          "Revokes the token tesk login saved, so it stops working everywhere, and removes it. TESK_TOKEN is not "
          "touched: revoke an agent token with tesk token revoke.",
      .effect = "login",
      .examples = {{"tesk logout", "End the login on this computer."}},
      .example_output = LogoutExample,
      .run = RunLogout,
      .write_text = WriteLogout,
  });

  // TESK_TOKEN takes precedence over the saved login, so with both present this reports the agent
  // token's identity. That makes it the check to run before relying on --ruc.
  out.push_back({
      .name = "whoami",
      .summary = "Show who the tesk API takes you for, and your role on each emisor",
      .description =
          "Asks the tesk API who the token in use is (TESK_TOKEN, or else the one tesk login saved) and what it "
          "may do on each emisor.",
      .effect = "read",
      .examples = {{"tesk whoami", "Check the login before using --ruc."}},
      .example_output = WhoamiExample,
      .run = RunWhoami,
      .write_text = WriteWhoami,
  });

  // The finished table is returned by value.
  return out;
}

}  // namespace tesk::cli
