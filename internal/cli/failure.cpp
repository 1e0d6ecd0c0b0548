#include "internal/cli/failure.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/room.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::cli {

namespace {

constexpr std::array<ExitCodeRow, 8> kExitCodes{{
    {0, "Success. In json mode, ok is true."},
    {1, "Unexpected failure: a bug, a broken installation (such as libcurl missing), an interrupt (Ctrl-C), or a file, folder or disk that fails the command, such as a ledger another process holds or that is damaged, a full or read-only disk, or a folder that is missing or may not be written. The message says what failed and the hint what to do.",
     "Unexpected failure: a bug, a broken installation (such as libcurl missing), an interrupt (Ctrl-C), a file, folder or disk of this machine that fails the command (the saved login, an output file), or a failure of Orvalia's server that the tesk API tells as internal. The message says what failed and the hint what to do."},
    {2, "Wrong command, flags or arguments, or a value the command cannot take, such as a reception number and token DGI refuses for the sobre. Nothing was recorded.",
     "Wrong command, flags or arguments, or a value the command cannot take. Nothing was recorded."},
    {3, "An input could not be read, or an output or ledger is not where it must be."},
    {4, "The command ran and the answer is no: an input failed its checks, DGI rejected something, or the ledger refused the operation. data or the message says why."},
    {5, "A required external tool, setting or folder is missing; the message names it."},
    {6, "The command was held up outside its inputs: DGI, the tesk API, SES, SQS or Uruguay's PKI could not be reached, refused the call or gave no usable result; another run was sending the ledger's sobres and reports to DGI past this one's wait (a second run that mails waits for the first instead, and never fails for it); or deliver met a fault that stops every mail, such as a profile the CFE cannot be printed with. The hint says whether running it again later may work or what must be mended first.",
     "The tesk API could not be reached, or a service behind it (DGI, SES, Uruguay's PKI) refused the call, gave no usable result or was busy with another run. The hint says whether running the command again later may work or what must be mended first."},
    {7, "Not allowed: not logged in to the tesk API, the token expired or was revoked, the role on the emisor is short of what the command needs, or the command would reach DGI Production from a machine not set up for it.",
     "Not allowed: not logged in to the tesk API, the token expired or was revoked, or the role on the emisor is short of what the command needs."},
}};

constexpr std::array<ErrorCodeRow, 59> kErrorCodes{{
    {"usage", 2, "Unknown command or flag, a missing or extra argument, or a bad flag value."},
    {"input_unreadable", 3, "A file named as an argument could not be read."},
    {"input_malformed", 3, "A JSON input is not valid JSON of the expected shape; unknown fields count as errors."},
    {"credentials_unusable", 3, "The --cert file could not be read or decrypted, or neither TESK_CERT_PASSWORD nor TESK_CERT_PASSWORD_FILE gives its password.", false,
     "Neither TESK_CERT_PASSWORD nor TESK_CERT_PASSWORD_FILE gives the password of the certificate given to tesk cert install, or that file could not be read."},
    {"output_exists", 3, "The output file already exists. tesk never overwrites a file."},
    {"ledger_not_found", 3, "There is no ledger at --ledger. Only tesk-server ledger create makes one: check the path and that its disk is mounted.", false,
     "Orvalia's server holds no ledger of the emisor for the DGI environment asked for: ask Orvalia."},
    {"ledger_exists", 3, "tesk-server ledger create was given the path of a file that exists.", true},
    {"not_on_record", 3, "The CFE, CAE, application, sobre or report asked for is not in the ledger, or not in a state that allows the step (a sobre DGI rejected has no verdicts); or the emisor, user or token is not in the --accounts database; or the emisor has no certificate on the server.", false,
     "The CFE, CAE, application, sobre or report asked for is not in the ledger, or not in a state that allows the step (a sobre DGI rejected has no verdicts); or the emisor, user or token is not on record at the tesk API; or the emisor has no certificate on the server."},
    {"accounts_not_found", 3, "There is no database at --accounts. Only tesk-server accounts create makes one: check the path and that its disk is mounted.", true},
    {"finding_not_on_record", 3, "The doubt or 👎 given to tesk-server chat review is not in the --chat database: tesk-server chat inbox lists them.", true},
    {"signup_not_on_record", 3, "The signup given to tesk-server signup done or discard is not in the --accounts database: tesk-server signup list --all lists them.", true},
    {"signup_closed", 4, "The signup was closed before, as done or discarded, and cannot be closed again.", true},
    {"event_not_on_record", 3, "The event given to tesk-server ops review is not in the --ops database: tesk-server ops list --days 0 lists them all.", true},
    {"ops_directory_missing", 5, "The directory of the --ops database does not exist: check the path and that its disk is mounted (on the server, /data/ops).", true},
    {"billing_directory_missing", 5, "The directory of the --billing database does not exist: check the path and that its disk is mounted (on the server, /data/billing).", true},
    {"billing_unconfigured", 5, "Charging needs DLOCAL_API_URL, DLOCAL_API_KEY and DLOCAL_SECRET_KEY in the environment: dLocal Go's host and Orvalia's keys (on the server, /etc/tesk/dlocal.env).", true},
    {"chat_not_found", 3, "There is no chat database at --chat. tesk-api --chat makes one: check the path and that its disk is mounted.", true},
    {"accounts_exists", 3, "tesk-server accounts create was given the path of a file that exists.", true},
    {"invalid_document", 4, "At least one document does not conform to the DGI schema. data lists every violation."},
    {"sale_invalid", 4, "The sale cannot become a valid CFE. data.problems lists every problem with the JSON path of its field. No number was used."},
    {"profile_invalid", 4, "The emisor's profile cannot be used. data.problems lists every problem with the JSON path of its field."},
    {"profile_incomplete", 4, "The emisor's profile lacks data the step needs, such as what the printed CFE shows. The message names the field."},
    {"profile_missing", 4, "The ledger has no profile yet; set it with tesk profile set."},
    {"cae_invalid", 4, "A CAE file cannot be recorded: not a CAE tesk can use, granted to another RUC, or overlapping a CAE on record."},
    {"logo_invalid", 4, "A logo cannot be used: not a PNG or JPEG, too large or too small, or with it the emisor's identification no longer fits the top of the printed CFE. The message says why."},
    {"cae_in_force", 4, "The CAE has not expired, so its numbers are not annulled unless --in-force says the emisor closes or stops paying the tax.", true},
    {"no_numbers", 4, "No CAE in force for the CFE's type has numbers left. Import a new CAE."},
    {"key_reused", 4, "The --key was used before for a different sale. A retry must send the same sale."},
    {"exchange_rate_unknown", 4, "A CFE in another currency needs a rate the ledger lacks: the sale gave none and the BCU's close of the day before is not on record. Give exchange_rate, or let tesk-server sync record the BCU's rates.", false,
     "A CFE in another currency needs a rate the ledger lacks: the sale gave none and the BCU's close of the day before is not on record. Give exchange_rate, or try again once Orvalia's server has recorded the BCU's rates."},
    {"verdicts_pending", 4, "CFE of the day still lack DGI's verdict, so the step cannot run yet."},
    {"report_invalid", 4, "The day cannot make a valid daily report. The message names the CFE or rule."},
    {"provider_report_invalid", 4, "The Informe de Proveedores breaks a DGI rule. data.problems lists every problem with the JSON path of its field."},
    {"cfe_not_signable", 4, "The file is not an unsigned CFE: its root is not <CFE> in the DGI namespace, or it is signed already."},
    {"envelope_invalid", 4, "The CFE waiting cannot make a sobre DGI would accept: usually one was signed with another certificate than --cert's; otherwise a CFE on record is not one a sobre can carry. The message names the CFE.", true},
    {"dgi_rejected", 4, "DGI rejected a sobre (BS), a CFE (BE) or a report (BR). data has DGI's codes and reasons. tesk mail answers it for a CFE DGI rejected, which must not reach the buyer, and tesk apply for one that takes part in the application, which is void."},
    {"application_invalid", 4, "tesk apply was given a pair that cannot make an application: not a collection and an e-Factura or e-Ticket of the same buyer, --rate missing between pesos and another currency or given within one, an amount that is not positive cents, or a CFE whose balance cannot be told. The message says which."},
    {"application_exceeds", 4, "tesk apply was given more than the collection has left to apply (its unapplied) or than the invoice owes (its owed). The message gives both figures; tesk show gives them too."},
    {"already_answered", 4, "The CFE received already has its commercial answer, which went or is going to its emisor and cannot be changed."},
    {"envelope_known", 4, "DGI says it already has a sobre whose first answer was lost. Do not resend its CFE; see the hint."},
    {"environment_mismatch", 4, "The ledger belongs to another DGI environment than the command asked for (--env, or a ledger's file name), or --env names another one than the agent token in TESK_TOKEN is bound to. A ledger is created for Testing or for Production and talks to no other, so the CFE of one never reach the other."},
    {"environment_required", 4, "With --ruc, the emisor has a ledger in Testing and one in Production and nothing said which: pass --env testing or --env production. Production is never chosen by default."},
    {"last_admin", 4, "The change would leave the emisor without an admin, who is the only one who can give roles on it. Make someone else admin first."},
    {"attention_needed", 4, "A scheduled command (sync, check, month mail) found something a person must act on. data.alerts lists each, with what to do."},
    {"monthly_mail_unset", 4, "Nobody gets the monthly mail: the profile's monthly_mail has no recipients, or the ledger is of DGI's Testing and the profile has no testing_mail_to."},
    {"mail_unconfigured", 5, "Sending mail needs TESK_MAIL_FROM, TESK_OPS_EMAILS, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the environment."},
    {"mail_failed", 6, "SES did not take a mail, or did not confirm it, so that it may have gone: the alerts in a mail not taken stay due and go on the next run, those in one that may have gone wait the reminder; the monthly summary asked for with month mail --month is on record as failed, so try again, unless it may have gone: then it is held a day; deliver stopped at a failure that is not one mail's own (SES refusing the key, the host's clock or the account, an unverified sender, SES throttling or not answering, an answer that is not SES's, a profile the CFE cannot be printed with), gave no mail up, and mails them on a later run once the hint's fix is done, or SES's sandbox refused some buyers' addresses, whose mails wait while the others went; or the tesk API could not mail a login link, so try again."},
    {"xmllint_not_found", 5, "xmllint (libxml2) is not on PATH; validation needs it.", true},
    {"dgi_unavailable", 6, "No usable result from DGI: a network failure, timeout, server SOAP fault or HTTP error, after which whether DGI got the call is unknown; DGI refusing the call with a client SOAP fault, so that it took nothing and waiting mends nothing until the certificate, the environment or the clock is set right; an answer set aside, being about another sobre or report or with verdicts that do not fit the sobre; a sobre DGI is still judging; a certificate of DGI's this machine refuses, so that the call never reached DGI; or another run sending the ledger's sobres and reports. The message says which.", false,
     "DGI gave Orvalia's server no usable result: a network failure, timeout, SOAP fault or HTTP error, or a certificate of DGI's the server refuses, so that the call never reached DGI. The message says which."},
    {"unauthenticated", 7, "The tesk API does not know the token: not logged in, or the login or TESK_TOKEN expired or was revoked."},
    {"forbidden", 7, "The token's role on the emisor is short of what the command needs, or an agent token tried to make tokens."},
    {"production_disabled", 7, "The command would create a ledger for DGI Production, or call DGI for one, on a machine not set up to reach Production. Only the server is.", true},
    {"login_invalid", 4, "The login expired before the person confirmed it from the mailed link."},
    {"too_many_requests", 6, "Too many logins started for the email or from this address. Try again in an hour."},
    {"certificate_unavailable", 4, "The emisor's certificate is missing, expired or unusable on Orvalia's server, so the API cannot sign."},
    {"certificate_rejected", 4, "tesk cert install was given a certificate that cannot sign for the emisor: wrong password, no private key, another RUC's, out of its dates, not for signing, or not vouched for by Uruguay's PKI. data.reason says which and data.notice, in Spanish, what to do. Nothing was changed."},
    {"pki_unavailable", 6, "Uruguay's PKI could not be asked about the certificate tesk cert install was given. Nothing was changed; try again later."},
    {"queue_unavailable", 6, "No answer from Amazon SQS, or SQS refused the call. The reports stay in the queue for the next run.", true},
    {"server_unavailable", 6, "No answer from the tesk API: network failure, or what answered is not the API."},
    {"internal", 1, "Anything else, as exit status 1 tells: the message says what failed, and the hint what to do."},
}};

}  // namespace

base::Error Fail(std::string code, std::string message, std::string hint) {
  std::string text = message;
  return base::Error::WithDetail(
      std::make_shared<const Failure>(std::move(code), std::move(message), std::move(hint)),
      std::move(text));
}

base::Error FailRecorded(std::string code, std::string message, std::string hint) {
  std::string text = message;
  auto failure = std::make_shared<Failure>(std::move(code), std::move(message), std::move(hint));
  failure->told_recorded = true;
  return base::Error::WithDetail(std::move(failure), std::move(text));
}

const Failure* FailureOf(const base::Error& err) { return base::As<Failure>(err); }

std::string OpenedBy(const std::string& file) {
  // `find` follows each descriptor's link (-L) to the file it has open, a
  // file since moved or removed among them; what it may not follow (another
  // user's process, one ended meanwhile) is noise on its standard error,
  // and its exit status tells nothing of what it found.
  const std::string word = file.empty() ? std::string("<database>")
                                        : base::ShellWord(file.starts_with("-") ? "./" + file : file);
  return base::Format("as root, `find -L /proc/[0-9]*/fd -maxdepth 1 -samefile %s 2>/dev/null` prints "
                      "/proc/<process id>/fd/<n> for every process that has it open, and nothing once none has; run "
                      "by another user, it shows only that user's processes",
                      word);
}

namespace {

// " 'a' 'b'": `files` as the words of a shell command.
std::string shellWords(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) out += " " + base::ShellWord(f);
  return out;
}

// The shell command that does `actions` ("chgrp <group>", "chmod g+rw":
// each a command that takes a name last, after "--") to each of `words`
// (names as shell words), through no symbolic link, which chgrp, chmod
// and chown follow, and which whoever may write in a folder, its owner
// among them, may have put at a name since a refusal looked: one name is
// checked first (`test ! -L F && chmod g+rw -- F`); several, each in turn,
// so that one at which a link stands, or that is missing (which the
// command tells), stops none of the others (`for f in A B; do test -L "$f"
// || chmod g+rw -- "$f"; done`).
std::string throughNoLink(const std::vector<std::string>& words, const std::vector<std::string>& actions) {
  if (words.size() == 1) {
    std::string out = "test ! -L " + words.front();
    for (const std::string& a : actions) out += " && " + a + " -- " + words.front();
    return out;
  }
  std::vector<std::string> each;
  for (const std::string& a : actions) each.push_back(a + " -- \"$f\"");
  const std::string done = each.size() == 1 ? each.front() : "{ " + base::Join(each, " && ") + "; }";
  return base::Format("for f in %s; do test -L \"$f\" || %s; done", base::Join(words, " "), done);
}

// `files` as shell words, each its own.
std::vector<std::string> wordsOf(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const std::string& f : files) out.push_back(base::ShellWord(f));
  return out;
}

const char* thoseFiles(size_t n) { return n > 1 ? "those files" : "that file"; }

// `path` as a starting point of `find`, which takes a word that begins with
// "-" for an option, even after "--".
std::string findStart(const std::string& path) {
  return base::ShellWord(path.starts_with("-") ? "./" + path : path);
}

// The command that removes the -wal at `wal` only while it is empty, as a
// run may have written pages in it since a refusal found it so, and never
// through a symbolic link: `find` judges the name itself, and removes what
// it judged.
std::string emptyWalRemoval(const std::string& wal) {
  return base::Format("find %s -maxdepth 0 -type f -empty -delete", findStart(wal));
}

// When the steps that follow may be done: once no command has `database`
// open (empty when its path is not known).
std::string noneOpen(const std::string& database) {
  return "once no command has the database open (" + OpenedBy(database) + ")";
}

// Who may remove or move a file in a folder this user may not write in,
// whose owner is `owner`: "as root, " or "as root or as ana, the folder's
// owner, "; "" when this user may (`owner` empty).
std::string inFolderBy(const std::string& owner) {
  if (owner.empty()) return "";
  if (owner == "root") return "as root, ";
  return base::Format("as root or as %s, the folder's owner, ", owner);
}

// Who may change the permissions of a file of `owner`'s: "as root, " or
// "as root or as ana, ".
std::string ownerOrRoot(const std::string& owner) {
  if (owner.empty() || owner == "root") return "as root, ";
  return base::Format("as root or as %s, ", owner);
}

// "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  if (items.size() < 2) return items.empty() ? std::string() : items[0];
  return base::Join({items.begin(), items.end() - 1}, ", ") + " and " + items.back();
}

// The files `files` beside `database`, as steps name them: "the -wal, the
// -shm and the lock file".
std::string besideNames(const std::vector<std::string>& files, const std::string& database) {
  std::vector<std::string> names;
  size_t locks = 0;
  for (const std::string& f : files) {
    if (f == database + "-wal") {
      names.emplace_back("the -wal");
    } else if (f == database + "-shm") {
      names.emplace_back("the -shm");
    } else {
      ++locks;
    }
  }
  if (locks > 0) names.emplace_back(locks > 1 ? "the lock files" : "the lock file");
  return listed(names);
}

// A user's or group's name as a word of a command: the number of one the
// system knows no name for ("uid 1001").
std::string idWord(const std::string& name) {
  if (name.starts_with("uid ") || name.starts_with("gid ")) return name.substr(4);
  return base::ShellWord(name);
}

// The step by which root makes a folder for a database alone, of `owner`
// and the group `word` (a word of a command, or "<group>"), that the
// group's members may reach, `where` (", outside /home/ana") told of the
// path to choose.
std::string aloneFolderStep(const std::string& owner, const std::string& word, const std::string& where) {
  return base::Format("as root, make a folder for the database alone that the group's members may reach (`mkdir -m "
                      "0700 -- <folder> && %s`, <folder> a new path of your choosing%s: mkdir refuses one that exists, "
                      "whose files the group could then replace)",
                      throughNoLink({"<folder>"}, {"chown " + idWord(owner) + ":" + word, "chmod 2770"}), where);
}

// The step by which `by` moves `database` with its -wal and -shm into the
// folder made for it, once no command has it open.
std::string moveStep(const std::string& database, const std::string& by) {
  const std::string name = database.substr(database.rfind('/') + 1);
  return base::Format("%s, %smove the database with its -wal and -shm into it (`mv --%s <folder>/`; one that is not "
                      "there is told missing, and the others are moved), and name <folder>/%s in every command from "
                      "then on",
                      noneOpen(database), by, shellWords({database, database + "-wal", database + "-shm"}), name);
}

// The steps that let a group make files in the folder of `database`,
// where this user may not: the group `group` ("<group>" for one to be
// made; by default the database's). `by`, the folder's owner or root,
// gives the group a folder that holds nothing but the database's own
// files; any other is never given to a group, which could replace
// another's file there (a home folder's .ssh): root makes a folder for the
// database alone, into which the database moves with its -wal and -shm.
std::vector<std::string> folderSteps(const sys::DiskFault& fault, const std::string& database, const std::string& by,
                                     std::string group = "") {
  const std::string folder = sys::DirName(database);
  const std::string locks =
      fault.takers.empty() ? std::string() : " and " + listed(fault.takers) + " make their lock files";
  if (!fault.folder) {
    return {base::Format("%sgive a group this user is of write permission on the folder %s, where SQLite makes the "
                         "files beside the database that it lacks%s, never others (`ls -ld -- %s` shows its owner, "
                         "group and mode)",
                         by, folder, locks, base::ShellWord(folder))};
  }
  if (group.empty()) group = fault.folder->database_group;
  const std::string word = group == "<group>" ? group : idWord(group);
  const std::string& owner = fault.folder->database_owner;
  if (fault.folder->alone) {
    std::vector<std::string> actions{"chmod g+rwxs"};
    if (group != fault.folder->group) actions.insert(actions.begin(), "chgrp " + word);
    return {base::Format("%sgive the group %s write permission on the folder %s, which holds nothing but the "
                         "database's files, where SQLite makes the files beside the database that it lacks%s, and "
                         "what is made there the group (`%s`)",
                         by, group, folder, locks, throughNoLink({base::ShellWord(folder)}, actions))};
  }
  return {base::Format("the folder %s holds other files than the database's, which a group let write there could "
                       "replace (in a home folder, the owner's .ssh, whose keys ssh then refuses): rather, %s",
                       folder, aloneFolderStep(owner, word, "")),
          moveStep(database, fault.folder->owner_moves ? ownerOrRoot(owner) : "as root, ")};
}

// The steps that mend the files of `fault` (kStrayCompanion, or a member's
// kDenied, kOnlyReads or kOthersDatabase) beside `database` that this user
// may not use, each by whom it may be done, narrowest first, in an order
// they can be done in. `owner`, the database's, or root gives the group
// read and write permission on the database, when `member` (a member's
// refusal), and on the files of its own that are `shared`, which keeps
// them as they are and may be done while commands run. Of the others, a
// -wal that holds pages is kept, given the database's owner, group and
// permissions once root has seen it is SQLite's (a file of another's at
// its name is moved away, never exposed); an -shm, which has no mark to
// tell SQLite's by, is moved away, never removed; lock files and an empty
// -wal, which hold nothing, are removed: where this user may not, by the
// folder's owner or root. When this user may not write in the folder, its
// owner or root lets it, as SQLite makes there again the files it lacks,
// and the commands that take a lock beside the database their lock files.
// The steps that move or remove files are done once no command has the
// database open, after `lead` when there is one.
std::vector<std::string> besideSteps(const sys::DiskFault& fault, const std::string& database, const std::string& lead,
                                     bool member, const std::string& owner) {
  const std::string wal = database + "-wal";
  const std::string shm = database + "-shm";
  std::vector<std::string> kept, moved, cleared;
  for (const std::string& f : fault.files) {
    if (std::find(fault.shared.begin(), fault.shared.end(), f) != fault.shared.end()) continue;
    if (f == wal && !fault.removable) {
      kept.push_back(f);
    } else {
      (f == shm ? moved : cleared).push_back(f);
    }
  }
  // Named in full once, then only as whom.
  std::string by = inFolderBy(fault.folder_owner);
  if (fault.sticky) {
    by = by.substr(0, by.size() - 2) + " (its sticky bit keeps others from moving or removing a file there), ";
  }
  const auto byWhom = [&] {
    std::string now = by;
    if (!by.empty()) by = ownerOrRoot(fault.folder_owner);
    return now;
  };
  std::vector<std::string> steps;
  for (const std::string& f : kept) {
    const std::string word = base::ShellWord(f);
    // Root acts on the -wal by its name, which whoever may write in the
    // folder could turn into a symbolic link between root's look and its
    // change, and `od` and `chmod` follow one: the folder is closed to all
    // but its owner first (when others may write there), and given back
    // the mode it had after.
    const std::string folder = base::ShellWord(sys::DirName(database));
    std::string closed;
    std::string reopened;
    if (fault.folder_mode == 0 || (fault.folder_mode & 022) != 0) {
      closed = base::Format(
          "first take the group's and others' write permission off the folder, so that no one else may put a file at "
          "the -wal's name meanwhile (`%s`%s); then ",
          throughNoLink({folder}, {"chmod go-w"}),
          fault.folder_mode == 0 ? base::Format(", after `ls -ld -- %s` shows the mode to give it back", folder)
                                 : std::string());
      reopened = fault.folder_mode == 0
                     ? base::Format("; then give the folder back the mode `ls -ld -- %s` showed", folder)
                     : base::Format("; then give the folder back its mode (`%s`)",
                                    throughNoLink({folder}, {base::Format("chmod %o", static_cast<int64_t>(
                                                                                        fault.folder_mode))}));
    }
    // The owner, group and permissions as this refusal found them: read
    // again from the database's name, they could be those of whatever a
    // member of its group put there since, a symbolic link's target among
    // them.
    std::string give;
    std::string found;
    if (const auto& db = fault.database_status) {
      found = " as this refusal found them";
      give = base::Format("test ! -L %[1]s && chown -h %[2]d:%[3]d -- %[1]s && chmod %[4]o -- %[1]s", word,
                          static_cast<int64_t>(db->uid), static_cast<int64_t>(db->gid),
                          static_cast<int64_t>(db->mode & 0777));
    } else {
      const std::string reference = base::ShellWord(database);
      give = base::Format("test ! -L %[2]s && test ! -L %[1]s && chown -h --reference=%[2]s -- %[1]s && chmod "
                          "--reference=%[2]s -- %[1]s",
                          word, reference);
    }
    steps.push_back(base::Format(
        "as root, %[2]scheck that the -wal is SQLite's and no symbolic link: `test ! -L %[1]s && od -An -tx1 -N4 -- "
        "%[1]s` shows 37 7f 06 82 or 37 7f 06 83 when it is; if so, give it the database's owner, group and "
        "permissions%[5]s, which keeps the pages it holds (`%[4]s`); if not, move it out of the database's folder, "
        "as it may be another's own file%[3]s",
        word, closed, reopened, give, found));
  }
  if (!moved.empty()) {
    steps.push_back(base::Format("%smove the -shm out of the database's folder rather than remove it: it has no mark "
                                 "that tells SQLite's, so it may be another's own file, and SQLite makes its own "
                                 "again (`ls -l --%s` shows whose it is)",
                                 byWhom(), shellWords(moved)));
  }
  if (!cleared.empty() && cleared.front() == wal) {
    // Empty when refused; a run between the refusal and the step may have
    // written pages in it, which its removal would lose.
    steps.push_back(base::Format("%sremove the -wal, which holds nothing the database needs while it is empty, as it "
                                 "was at this refusal (`%s` removes it only then; if a run has written pages in it "
                                 "since, it is kept, and the same command run again tells what to do with it)",
                                 byWhom(), emptyWalRemoval(wal)));
    cleared.erase(cleared.begin());
  }
  if (!cleared.empty()) {
    steps.push_back(base::Format("%sremove %s, which hold%s nothing the database needs (`rm --%s`)", byWhom(),
                                 cleared.size() > 1 ? "the lock files" : "the lock file",
                                 cleared.size() > 1 ? "" : "s", shellWords(cleared)));
  }
  // Removing a file a command has open, or a lock a run holds or waits
  // for, lets the next run work beside it.
  const std::string once = lead.empty() ? noneOpen(database) : lead + "; then, " + noneOpen(database);
  if (!steps.empty()) {
    steps.front() = once + ", " + steps.front();
  } else if (!lead.empty()) {
    steps.push_back(lead);
  }
  if (member || !fault.shared.empty()) {
    std::vector<std::string> files;
    if (member) files.push_back(database);
    files.insert(files.end(), fault.shared.begin(), fault.shared.end());
    std::string on = member ? "it" : besideNames(fault.shared, database) + " beside the database";
    if (member && !fault.shared.empty()) on += " and on " + besideNames(fault.shared, database) + " beside it";
    const std::string who = member || owner == "root" || owner.empty()
                                ? ownerOrRoot(owner)
                                : base::Format("as root or as %s, the database's owner, ", owner);
    steps.insert(steps.begin(), base::Format("%sgive the group read and write permission on %s (`%s`)", who, on,
                                             throughNoLink(wordsOf(files), {"chmod g+rw"})));
  }
  if (!fault.folder_owner.empty() && !fault.sticky) {
    for (std::string& step : folderSteps(fault, database, byWhom())) {
      steps.push_back(std::move(step));
    }
  }
  return steps;
}

// The steps of `steps` one after the other, then `then`.
std::string inTurn(const std::vector<std::string>& steps, std::string_view then) {
  return base::Join(steps, "; ") + ", then " + std::string(then);
}

// What a `find` that lists the names of the first of `fault`'s linked
// files tells when this user runs it: only the names in the folders it may
// read, so how many the file has, and that root's `find` lists them all;
// and that more paths than that are a folder it reaches through two
// mounts (a bind mount on the same disk, which -xdev enters), where a path
// of one file name in folders that are one is one name.
std::string namesReached(const sys::DiskFault& fault) {
  if (fault.names < 2 || fault.linked.empty()) return "";
  const std::string twice = "a folder is mounted twice (as `mount --bind` does), and the paths of one file name in "
                            "folders that are one (`test <folder> -ef <other folder>` tells) are one name";
  if (::geteuid() == 0) {
    return base::Format("; where it lists more paths than the %d names %s has, %s", fault.names,
                        fault.linked.front(), twice);
  }
  return base::Format("; run by this user, it lists only the names in the folders this user may read: %s has %d, "
                      "and only a `find` run as root lists them all; where it lists more paths than %d, %s",
                      fault.linked.front(), fault.names, fault.names, twice);
}

// The removal of `<other name>`, a name of a database's file other than
// `<the name kept>`, with the -shm beside it, and the -wal beside it only
// while it is empty or is the kept name's under another name: `find`
// judges the -wal by its name, through no link, and stops at once when the
// file given to -samefile is missing, so it is given only when there; the
// name itself goes only once no -wal is beside it. Run on a path `find`
// lists for the kept name itself, the kept one or the same through another
// mount of its folder (one folder, one file name), it removes nothing.
constexpr std::string_view kOtherNameRemoval =
    "test \"$(dirname -- <other name>)\" -ef \"$(dirname -- <the name kept>)\" && test \"$(basename -- <other "
    "name>)\" = \"$(basename -- <the name kept>)\" || { if test -e <the name kept>-wal; then find <other name>-wal "
    "-maxdepth 0 -type f \\( -empty -o -samefile <the name kept>-wal \\) -delete; else find <other name>-wal "
    "-maxdepth 0 -type f -empty -delete; fi; test -e <other name>-wal || rm -f -- <other name> <other name>-shm; }";

// What to do about the companions of `fault` (kForeignCompanion): move
// away those that are not SQLite's; never those that are, under another
// name too, whose other name is removed instead. A database's file under
// more than one name keeps one, the one beside which the -wal holds pages,
// as what was written through a name is in the -wal beside it alone: this
// process sees only the -wal beside the name it was given, so a command
// shows the -wal beside each. Names that hold the same (no -wal holds
// pages, or theirs is one file) keep the one the service runs on, never a
// backup's: its commands would find no database at their path. When more
// than one holds pages, none is removed; of the others, each -wal goes only
// while it is empty or is the kept one under another name, which its
// command judges when it is run.
std::string foreignHint(const sys::DiskFault& fault, std::string_view then) {
  const std::vector<std::string> files = fault.files.empty() ? std::vector<std::string>{fault.path} : fault.files;
  std::vector<std::string> strange;
  for (const std::string& f : files) {
    if (std::find(fault.linked.begin(), fault.linked.end(), f) == fault.linked.end()) strange.push_back(f);
  }
  std::vector<std::string> steps;
  if (!strange.empty()) {
    steps.push_back(base::Format("move %s out of the database's folder: %s not SQLite's and may be another's own "
                                 "file (`ls -l --%s` shows whose), and SQLite makes its own again",
                                 thoseFiles(strange.size()), strange.size() > 1 ? "they are" : "it is",
                                 shellWords(strange)));
  }
  if (!fault.linked.empty()) {
    const std::string fileSystem = findStart(fault.file_system.empty() ? std::string("/") : fault.file_system);
    const bool database = !fault.database.empty() && fault.linked.front() == fault.database;
    const bool one = fault.linked.size() == 1;
    if (database) {
      const std::string name = fault.database;
      const std::string beside = one ? ""
                                 : fault.linked.size() == 3 ? ", and so are the -wal and the -shm beside it"
                                 : fault.linked.back().ends_with("-wal") ? ", and so is the -wal beside it"
                                                                          : ", and so is the -shm beside it";
      const std::string kept =
          fault.wal_pages ? base::Format(", as beside %s, with the -wal and -shm beside it", name)
                          : base::Format(", with the -wal and -shm beside it, and run the commands on the name kept: "
                                         "not %s, whose -wal holds none, where another's does",
                                         name);
      // Where there is a command that reads it, what each copy holds; and
      // the copy that keeps, of the name kept, which may not be the one
      // this command was given.
      const bool ledger = fault.identity == sys::LedgerID;
      steps.push_back(base::Format(
          "%[1]s is one file under several names, not a database and its copy%[2]s, and SQLite keeps a -wal beside "
          "each name, which holds what was written through that name alone until SQLite copies it into the database "
          "(`find %[3]s -xdev -samefile %[4]s -exec ls -lni -- {}-wal \\;` shows the -wal beside each name, its "
          "inode number first and its size after its owner and group%[5]s): keep the name beside which the -wal "
          "holds pages (its size is not 0)%[6]s; where no -wal holds pages, every name holds the same, and so do the "
          "names whose -wal is one file (of one inode number): of those, keep the one the service's commands and "
          "units run on (the others are backups or links made by hand); when the -wal beside more than one "
          "name holds pages and they are not one file, each holds writes the others lack: "
          "remove nothing, and look at each apart, each name copied with its -wal, not linked, into a folder of its "
          "own (`mkdir -- <folder> && cp -- <name> <name>-wal <folder>/`)%[7]s; else, %[8]s, remove every other name "
          "with the -shm beside it, and the -wal beside it only while it is empty or is the kept one under another "
          "name (`%[10]s`, run for each path `find` lists, keeps a -wal that holds pages of its own, and the name "
          "beside it, and leaves the name kept as it is wherever `find` lists it)%[9]s",
          name, beside, fileSystem, base::ShellWord(name), namesReached(fault), kept,
          ledger ? "; `tesk-server list --ledger <folder>/<its file name>` lists the CFE each copy holds" : "",
          noneOpen(name),
          ledger ? "; once that is done, `tesk-server export --ledger <the name kept> --out <new file>` makes a copy "
                   "of the ledger that keeps"
                 : "",
          kOtherNameRemoval));
    } else {
      std::vector<std::string> same;
      for (const std::string& f : fault.linked) same.push_back("-samefile " + base::ShellWord(f));
      const std::string find = base::Format("`find %s -xdev %s`", fileSystem, base::Join(same, " -o "));
      const bool log = std::any_of(fault.linked.begin(), fault.linked.end(),
                                   [](const std::string& f) { return f.ends_with("-wal"); });
      steps.push_back(base::Format(
          "never move %[1]s away: %[2]s SQLite's own, and %[3]s; remove %[4]s other name instead (%[5]s lists every "
          "name of %[6]s%[7]s), which is safe while commands run",
          one ? (log ? "the -wal" : "the -shm") : "the -wal and the -shm", one ? "it is" : "they are",
          log ? "a -wal holds pages the database may not have yet"
              : "the commands that have the database open share its index",
          one ? "its" : "each one's", find, one ? "it" : "them", namesReached(fault)));
    }
  }
  return base::Join(steps, "; ") + "; then " + std::string(then);
}

// The hint of `fault`, a refusal of the database `file` to a member of its
// group: whom to run the command as, or every step that lets the group's
// members write it, the database's own permission first.
std::string memberHint(const sys::DiskFault& fault, const std::string& file, std::string_view then) {
  return base::Format("run the command as %s, the user %s belongs to; or, for the members of its group %s to write "
                      "it: %s",
                      fault.owner, file, fault.group, inTurn(besideSteps(fault, file, "", true, fault.owner), then));
}

// The users `members` of a group, as a hint names them: the first eight,
// then how many others.
std::string someOf(const std::vector<std::string>& members) {
  constexpr size_t kNamed = 8;
  std::vector<std::string> names(members.begin(),
                                 members.begin() + static_cast<ptrdiff_t>(std::min(kNamed, members.size())));
  if (members.size() > kNamed) names.push_back(base::Format("%d others", members.size() - kNamed));
  return listed(names);
}

// What a group `shared` that the system lists both `owner` and `user` in
// is to the database: no group for it, whose group is one made for its
// users alone. One the system lists others in holds them (`adduser` puts
// every user in Debian's users), named as the system lists them; one it
// lists no one else in may hold users it does not list all the same, as a
// directory service leaves its own out of the listing of every user, and
// may leave out its groups' members too.
std::string sharedGroup(const sys::GroupMembers& shared, const std::string& owner, const std::string& user) {
  std::vector<std::string> others;
  for (const std::string& m : shared.members) {
    if (m != owner && m != user) others.push_back(m);
  }
  const std::string getent = "getent group " + idWord(shared.name);
  if (others.empty()) {
    return base::Format("the group %s they share is no group for it, though the system lists no other user in "
                        "it: it may hold users the system does not list, as a directory service may leave them "
                        "out (`%s` names those it lists, but for those whose own group it is)",
                        shared.name, getent);
  }
  return base::Format("the group %s they share is no group for it, as it holds others too: the system lists %s in "
                      "it (`%s` names them, but for those whose own group it is, and a directory service may list "
                      "fewer)",
                      shared.name, someOf(shared.members), getent);
}

// The step by which root makes a group for the users of a database of
// `owner`'s alone, with `owner` and `user` in it, and what each group
// `common` of those the system lists both in is to it.
std::string groupStep(const std::string& owner, const std::string& user, const std::vector<sys::GroupMembers>& common) {
  const bool root = owner == "root";
  // A group takes its users by name: an owner the system knows none for
  // is given one first.
  const bool unnamed = owner.starts_with("uid ");
  std::string add = "groupadd <group>";
  if (unnamed) add += " && useradd -u " + idWord(owner) + " <name> && usermod -aG <group> <name>";
  if (!root && !unnamed) add += " && usermod -aG <group> " + idWord(owner);
  add += " && usermod -aG <group> " + idWord(user);
  std::string step = base::Format(
      "as root, make a group for the users of this database alone, with %s in it (`%s`, <group> a name of your "
      "choosing%s), and let %s log in again (or, for a command a systemd unit runs, restart that unit): a group "
      "counts for a user from its next login",
      root ? user : owner + " and " + user, add,
      unnamed ? base::Format(", and <name> one for %s, which the system knows no name for", owner) : std::string(),
      root ? user : "each");
  for (const sys::GroupMembers& shared : common) step += "; " + sharedGroup(shared, owner, user);
  return step;
}

// The hint of `fault`, a refusal of its database to a user outside the
// database's group (sys::DiskFault::outsider): whom to run the command as,
// or every step that lets this user write it through a group made for the
// database's users, never through others' permission: as root, the group,
// which each logs in again to be of (or, when the system lists this user
// in the database's group already, its login again); the group given the
// database and the files beside it, through no symbolic link; and, where
// this user may not write in the folder, the group let make files there
// (folderSteps). A user the system knows no name for is told to be given
// one first, as no group takes it before, and its next refusal tells
// these steps.
std::string outsiderHint(const sys::DiskFault& fault, std::string_view then) {
  const std::string& owner = fault.database_owner;
  const std::string& database = fault.database;
  if (fault.unnamed) {
    return base::Format("run the command as %[1]s, the user %[2]s belongs to; or, for %[3]s, a user the system knows "
                        "no name for, who is not of its group %[4]s, to write it too: as root, give %[3]s a name "
                        "first (a passwd entry, as `useradd -u %[5]s <name>` makes, <name> a name of your choosing), "
                        "as a group takes its users by name; then, as that user, run the same command again, which "
                        "tells every step that lets it write the database through a group for the database's users "
                        "and never through others' permission",
                        owner, database, fault.user, fault.group, idWord(fault.user));
  }
  const bool root = owner == "root";
  std::vector<std::string> steps;
  std::string group = "<group>";
  if (fault.relogin) {
    group = fault.group;
    steps.push_back(base::Format("log in again as %[1]s (or, for a command a systemd unit runs, restart that unit): "
                                 "the system lists %[1]s in the database's group %[2]s already, but this run's "
                                 "process is not of it, as its login began before",
                                 fault.user, fault.group));
  } else {
    steps.push_back(groupStep(owner, fault.user, fault.common));
  }
  std::vector<std::string> files{database};
  files.insert(files.end(), fault.beside.begin(), fault.beside.end());
  const std::string word = group == "<group>" ? group : idWord(group);
  const std::string who = root            ? "as root, "
                          : fault.relogin ? ownerOrRoot(owner)
                                          : base::Format("as root, or as %s once logged in again, ", owner);
  const std::string beside =
      fault.beside.empty() ? std::string() : " and " + besideNames(fault.beside, database) + " beside it";
  // The database's own group needs only its permission.
  std::vector<std::string> actions{"chmod g+rw"};
  if (!fault.relogin) actions.insert(actions.begin(), "chgrp " + word);
  steps.push_back(base::Format("%sgive the group %s read and write permission on the database%s (`%s`)", who, group,
                               beside, throughNoLink(wordsOf(files), actions)));
  if (!fault.folder_owner.empty() && !fault.sticky) {
    // Only root, or an owner of the folder who is of the group, may give
    // the folder the group.
    const std::string by = fault.folder_owner == owner && !root && !fault.relogin
                               ? base::Format("as root, or as %s, the folder's owner, once logged in again, ", owner)
                           : fault.folder_owner == owner || fault.relogin ? inFolderBy(fault.folder_owner)
                                                                          : std::string("as root, ");
    for (std::string& step : folderSteps(fault, database, by, group)) steps.push_back(std::move(step));
  }
  return base::Format("run the command as %s, the user %s belongs to; or, for %s, who is not of its group %s, to "
                      "write it too, through a group for the database's users and never through others' "
                      "permission: %s",
                      owner, database, fault.user, fault.group, inTurn(steps, then));
}

// The group `name`, whose users are `members`, as a hint names it, with
// its members: "staff, whose members are ana and eva (...)".
std::string groupNamed(const std::string& name, const std::vector<std::string>& members) {
  const std::string getent = "getent group " + idWord(name);
  if (members.empty()) return base::Format("%s, which the system lists no user in (`%s`)", name, getent);
  return base::Format("%s, whose members are %s (`%s` names them, but for those whose own group it is)", name,
                      someOf(members), getent);
}

// The hint of `fault`, a refusal behind another's folder that this user
// may not enter (sys::DiskFault::closed), which nothing beyond can be
// looked at: to a member of the folder's group, that group by name and
// what it lacks; behind the owner's home folder, which is never opened to
// a group (the group could read every file of the owner's that others may
// read), the database refused moved into a folder of its own for a group
// made for its users, every step at once, or, for another file, a path
// outside the home; behind another folder, its group and members, so that
// root may decide whether this user belongs with them. "" when none of
// these tells why.
std::string closedHint(const sys::DiskFault& fault, std::string_view then) {
  const sys::DiskFault::Closed& closed = *fault.closed;
  const std::string& folder = fault.path;
  const std::string& owner = fault.owner;
  const std::string& user = fault.user;
  const std::string word = base::ShellWord(folder);
  const std::string group = groupNamed(closed.group, closed.members);
  const bool enters = (closed.mode & 0010) != 0;
  const std::string enter = base::Format("%sgive the group %s permission to enter it, never others (`%s`)",
                                         ownerOrRoot(owner), closed.group, throughNoLink({word}, {"chmod g+x"}));
  const std::string asOwner = base::Format(", or run the command as %s, then %s", owner, then);
  const std::string belongs = base::Format("this user may not enter the folder %s, which belongs to %s and to %s %s",
                                           folder, owner, closed.owners_group ? "its own group" : "the group", group);
  if (closed.of_group || closed.listed) {
    std::vector<std::string> steps;
    if (!closed.of_group) {
      steps.push_back(base::Format("log in again as %s (or, for a command a systemd unit runs, restart that unit)",
                                   user));
    }
    if (!enters) steps.push_back(enter);
    // Else something the mode does not show refuses (an ACL).
    if (steps.empty()) return "";
    return base::Format("%s; %s%s: %s%s", belongs,
                        closed.of_group ? "this user is of that group"
                                        : "the system lists this user in that group, but this run's process is not of "
                                          "it, as its login began before",
                        !enters ? std::string(closed.of_group ? ", which" : ", and the group") + " may not enter it"
                                : std::string(),
                        base::Join(steps, "; "), asOwner);
  }
  const std::string lead = closed.home ? base::Format("this user may not enter the folder %s, the home folder of %s",
                                                      folder, owner)
                                       : belongs;
  if (user.starts_with("uid ")) {
    return base::Format("%[1]s; this user, %[2]s, is one the system knows no name for, which no group can take in: "
                        "run the command as %[3]s; or, as root, give %[2]s a name first (a passwd entry, as `useradd "
                        "-u %[4]s <name>` makes, <name> a name of your choosing); then, as that user, %[5]s, which "
                        "tells every step that lets it reach the file",
                        lead, user, owner, idWord(user), then);
  }
  if (closed.home) {
    const std::string opened = base::Format("a home folder is never opened to a group, which could then read every "
                                            "file of %s's that others may read",
                                            owner);
    if (fault.database.empty()) {
      return base::Format("%s, so it may not reach %s; %s: run the command as %s, or name a path outside %s that this "
                          "user may reach (for a file the command reads, a copy of it that %s or root puts there), "
                          "then %s",
                          lead, closed.refused, opened, owner, folder, owner, then);
    }
    const std::string& database = fault.database;
    const std::string name = database.substr(database.rfind('/') + 1);
    std::vector<std::string> each;
    for (const std::string& f : {name, name + "-wal", name + "-shm"}) each.push_back("<folder>/" + base::ShellWord(f));
    const std::string who = owner == "root" ? "as root, " : base::Format("as root, or as %s once logged in again, ",
                                                                          owner);
    const std::vector<std::string> steps{
        groupStep(owner, user, fault.common),
        aloneFolderStep(owner, "<group>", ", outside " + folder),
        moveStep(database, ownerOrRoot(owner)),
        base::Format("%sgive the group <group> read and write permission on the database and on its -wal and -shm "
                     "there (`%s`; one that is not there is told missing, and the others are given it)",
                     who, throughNoLink(each, {"chgrp <group>", "chmod g+rw"}))};
    return base::Format("%s, so it may not reach the database %s, and %s: run the command as %s; or, for %s to write "
                        "it too, move the database out of the home into a folder of its own for a group made for the "
                        "database's users: %s",
                        lead, database, opened, owner, user, inTurn(steps, then));
  }
  if (closed.owners_group) {
    return base::Format("%s: %sgive a group this user is of permission to enter it, never others (`ls -ld -- %s` "
                        "shows its owner, group and mode)%s",
                        lead, ownerOrRoot(owner), word, asOwner);
  }
  std::vector<std::string> steps{base::Format(
      "as root, if %[1]s belongs with them, add %[1]s to the group %[2]s (`usermod -aG %[3]s %[4]s`) and let %[1]s "
      "log in again (or, for a command a systemd unit runs, restart that unit)",
      user, closed.group, idWord(closed.group), idWord(user))};
  if (!enters) steps.push_back(enter);
  return base::Format("%s%s: %s%s", lead, enters ? "" : "; the group may not enter it either",
                      base::Join(steps, "; "), asOwner);
}

}  // namespace

std::string FolderHint(const sys::DiskFault& fault, std::string_view then) {
  if (fault.outsider) return outsiderHint(fault, then);
  // The owner's permission is the one that counts for its owner (a folder
  // looked at whose owner is not named is this user's).
  if (fault.owner.empty() && fault.folder) {
    return base::Format("give its owner write permission on it (`%s`), then %s",
                        throughNoLink({base::ShellWord(fault.path)}, {"chmod u+wx"}), then);
  }
  if (!fault.database.empty() && fault.folder) {
    return inTurn(folderSteps(fault, fault.database, inFolderBy(fault.owner)), then);
  }
  return base::Format("%sgive a group this user is of write permission there, never others (`ls -ld -- %s` shows "
                      "its owner, group and mode), then %s",
                      inFolderBy(fault.owner), base::ShellWord(fault.path), then);
}

std::string DiskHint(const base::Error& err, std::string_view then) {
  const auto fault = sys::DiskFaultOf(err);
  if (!fault) return "";
  const std::string file = fault->path.empty() ? std::string("the file") : fault->path;
  switch (fault->kind) {
    case sys::DiskFault::Kind::kFull:
      if (sys::OutOfInodes(file)) {
        // A disk that has room takes no new file all the same: df alone
        // would not show why.
        struct stat st {};
        const std::string shown = ::stat(file.c_str(), &st) == 0 ? file : sys::DirName(file);
        return base::Format("the disk holding %s is full: `df` shows room on it, but `df -i %s` shows no inode free, "
                            "and each file takes one: remove files on it that nothing needs, then %s",
                            file, base::ShellWord(shown), then);
      }
      return base::Format("the disk holding %s is full: free space on it, then %s", file, then);
    case sys::DiskFault::Kind::kFailing:
      return base::Format(
          "the disk holding %s failed to read or write: check the disk and how it is mounted (the system's log "
          "tells more), then %s",
          file, then);
    case sys::DiskFault::Kind::kReadOnly:
      return base::Format(
          "%s cannot be written: its disk is mounted read-only or the file is; check the mount and the file's "
          "permissions, then %s",
          file, then);
    case sys::DiskFault::Kind::kReadOnlyDisk:
      return base::Format(
          "the disk holding the folder %s is mounted read-only, and SQLite writes beside a database even to read "
          "it: mount the disk read-write, then %s",
          file, then);
    case sys::DiskFault::Kind::kReadOnlyFolder:
      return base::Format(
          "this user may not write in the folder %s, and SQLite writes beside a database even to read it: %s",
          file, FolderHint(*fault, then));
    case sys::DiskFault::Kind::kDenied: {
      if (fault->member) return memberHint(*fault, file, then);
      if (fault->outsider) return outsiderHint(*fault, then);
      if (fault->closed) {
        if (std::string hint = closedHint(*fault, then); !hint.empty()) return hint;
      }
      // A folder on the way that may not be entered, or the one that may
      // not take the file: this user's own is given its owner's
      // permission, another's a group's, never others'.
      const bool own = fault->owner.empty();
      std::string lacking = own ? "give its owner read and write permission on it"
                                : "give a group this user is of read and write permission on it, never others";
      if (auto folder = sys::IsDirectory(file); folder && *folder) {
        const bool enter = ::access(file.c_str(), X_OK) == 0;
        std::string_view need = !enter ? "permission to enter it" : "write permission on it";
        // A folder listed needs reading too.
        if (fault->listing && ::access(file.c_str(), R_OK) != 0) {
          need = enter ? "permission to read it" : "permission to read and enter it";
        }
        lacking = own ? base::Format("give its owner %s", need)
                      : base::Format("give a group this user is of %s, never others", need);
      }
      if (fault->owner.empty()) {
        return base::Format("this user may not read or write %s: %s (`ls -ld -- %s` shows its owner, group and "
                            "mode), then %s",
                            file, lacking, base::ShellWord(file), then);
      }
      return base::Format(
          "this user may not read or write %s, which belongs to %s: %s%s (`ls -ld -- %s` shows its owner, group and "
          "mode), or run the command as %s, then %s",
          file, fault->owner, ownerOrRoot(fault->owner), lacking, base::ShellWord(file), fault->owner, then);
    }
    case sys::DiskFault::Kind::kOnlyReads:
      if (fault->member) return memberHint(*fault, file, then);
      if (fault->outsider) return outsiderHint(*fault, then);
      return base::Format("run the command as %s, the user %s belongs to, or give a group this user is of write "
                          "permission on it, never others (`ls -l %s` shows its owner and mode), then %s",
                          fault->owner, file, base::ShellWord(file), then);
    case sys::DiskFault::Kind::kOthersDatabase:
      if (fault->member) return memberHint(*fault, file, then);
      if (fault->outsider) return outsiderHint(*fault, then);
      return base::Format("run the command as %s, the user %s belongs to", fault->owner, file);
    case sys::DiskFault::Kind::kStrayCompanion: {
      // The database's own name: given, else the file's less "-wal" or
      // "-shm".
      const std::string database = !fault->database.empty()
                                       ? fault->database
                                       : file.substr(0, file.size() - std::min<size_t>(file.size(), 4));
      sys::DiskFault strays = *fault;
      if (strays.files.empty()) strays.files = {file};
      // Until its owner is of the database's group, the files of one stop
      // the other again after every mend.
      std::string lead;
      if (!fault->group.empty() && fault->relogin) {
        // The system lists the owner in the group already: only a process
        // begun since takes it.
        lead = base::Format("log in again as %[1]s (or, for a command a systemd unit runs, restart that unit), so "
                            "that its runs are of the group %[2]s the system already lists %[1]s in",
                            fault->database_owner, fault->group);
      } else if (!fault->group.empty() && fault->unnamed) {
        // A group takes its users by name.
        lead = base::Format("as root, give %[1]s, the database's owner, a name (a passwd entry, as `useradd -u %[2]s "
                            "<name>` makes, <name> a name of your choosing) and add it to the group %[3]s (`usermod "
                            "-aG %[4]s <name>`), so that the files its runs make beside the database take that group "
                            "and it may open those of the group's members",
                            fault->database_owner, idWord(fault->database_owner), fault->group,
                            base::ShellWord(fault->group));
      } else if (!fault->group.empty()) {
        lead = base::Format("as root, add %[1]s to the group %[2]s (`usermod -aG %[3]s %[4]s`), so that the files "
                            "%[1]s's runs make beside the database take that group and %[1]s may open those of the "
                            "group's members",
                            fault->database_owner, fault->group, base::ShellWord(fault->group),
                            base::ShellWord(fault->database_owner));
      }
      return inTurn(besideSteps(strays, database, lead, false, fault->database_owner), then);
    }
    case sys::DiskFault::Kind::kForeignCompanion:
      return foreignHint(*fault, then);
  }
  return "";
}

std::string InterruptedHint(const base::Error& err) {
  const auto* by = base::As<base::CanceledBySignal>(err);
  if (by == nullptr || by->signal == SIGINT) return std::string(kInterruptedHint);
  return base::Format("the command was stopped by %s", base::SignalName(by->signal));
}

namespace {

// What to do about a database SQLite finds damaged (`unknown`: or not a
// database at all): restore its backup, with no -wal or -shm of the
// damaged file beside it, which SQLite would take for the backup's own and
// write into it.
std::string damagedHint(const base::Error& err, bool unknown) {
  const auto* e = base::As<sys::SqliteError>(err);
  const std::string file = e != nullptr && !e->path.empty() ? e->path : std::string("the database");
  const std::string restore = base::Format(
      "check the disk holding it (the system's log tells of failing reads), then, %[1]s, move %[2]s away together "
      "with the %[2]s-wal and %[2]s-shm beside it, and put its backup in its place with no -wal or -shm beside it "
      "(SQLite would write the damaged file's -wal into the backup), then run the same command again",
      noneOpen(e != nullptr ? e->path : std::string()), file);
  if (unknown) {
    return base::Format("check the path: %s is not a database, or it is damaged; if it is the database, %s", file,
                        restore);
  }
  return base::Format("%s is damaged: %s", file, restore);
}

}  // namespace

std::string DamagedHint(const base::Error& err) {
  const int code = sys::SqliteCode(err);
  if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) return "";
  return damagedHint(err, code == SQLITE_NOTADB);
}

Failure InternalFailure(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) return {"internal", err.message(), InterruptedHint(err)};
  if (base::Is(err, sys::ErrURIMarks)) {
    return {"usage", err.message(), "name the database's file without ? or #"};
  }
  if (base::Is(err, sys::ErrNotThisKind)) {
    return {"internal", err.message(),
            "check the path: the file there is not the database the command needs, or it is damaged"};
  }
  if (std::string hint = DamagedHint(err); !hint.empty()) return {"internal", err.message(), std::move(hint)};
  if (base::Is(err, sys::ErrNewerSchema)) {
    return {"internal", err.message(), "a newer tesk wrote this file: install that version on this machine"};
  }
  if (std::string hint = DiskHint(err); !hint.empty()) return {"internal", err.message(), std::move(hint)};
  if (const auto* busy = base::As<sys::SqliteError>(err); busy && busy->code == SQLITE_BUSY) {
    return {"internal", err.message(),
            base::Format("another process is writing %s and held it past this command's wait of 10 s: run the "
                         "same command again when that one ends",
                         busy->path.empty() ? std::string("the database") : busy->path)};
  }
  return {"internal", err.message(), std::string(kInternalHint)};
}

std::span<const ExitCodeRow> ExitCodes() { return kExitCodes; }

std::span<const ErrorCodeRow> ErrorCodes() { return kErrorCodes; }

int ExitCodeOf(std::string_view code) {
  for (const auto& row : kErrorCodes) {
    if (row.code == code) return row.exit_code;
  }
  return 1;
}

}  // namespace tesk::cli
