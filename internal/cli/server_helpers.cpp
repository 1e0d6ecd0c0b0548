/*
 * Turns failures of the ledger, the input files, the certificate, DGI's network calls and the lock
 * files into Fail errors. Each carries a code, a message and a hint that tells the user what to do
 * next. Input goes through readInput and then decodeJSON, which refuses bad encodings and shapes
 * before the caller's decoder sees a value. Credentials go through loadCredentials, then signsFor
 * or emisorCredentials, and are checked against the ledger profile's RUC. ledgerError maps named
 * sentinels through the ordered kLedgerRows table, and lockBeside takes locks on the resolved path
 * so every name of a file shares one lock file. The path checks near the end return nullopt when
 * they find nothing to tell.
 */
#include "internal/cli/server_helpers.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/certs/certs.hpp"
#include "internal/certs/emisor.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/collections.hpp"
#include "internal/cli/failure.hpp"
#include "internal/relay/relay.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sign/pkcs12.hpp"
#include "internal/sys/beside.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/http.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::cli {

namespace json = base::json;

// ---- records ----

// ---- the day and the ledger ----

std::string today(const Dependencies& deps) { return calendar::Day(deps.now()); }

// The dry-run twin is reset before the owner is closed, so the owner outlives it. Any failure from
// closing the owner is dropped.
void OpenLedger::Close() {
  twin.reset();
  (void)owner.Close();
}

// A failed open goes through besideRefused and then ledgerError. A refused file is told with the
// lock-taking commands beside it, and a named ledger error gets its own code and hint. Without
// dry_run the twin stays empty.
base::Result<OpenLedger> openLedger(const std::string& path, bool dry_run) {
  auto opened = ledger::Open(path);
  if (!opened) return base::Fail(ledgerError(besideRefused(path, kLedgerFile, opened.error())));
  OpenLedger out{std::move(*opened), std::nullopt};
  // The twin is made from out.owner after the move, so DryRun works on the ledger that out holds.
  if (dry_run) out.twin.emplace(out.owner.DryRun());
  return out;
}

namespace {

// The hint of the ErrDGIUnavailable row: a rerun repeats only what DGI has not yet answered.
constexpr std::string_view kDGIUnavailableHint =
    "run the same command again later: what DGI already answered is not sent again";

// One error mapping. A row matches when the error is `named`, or `or_named` when that is set;
// `code` and `hint` then become the Fail's.
struct ledgerRow {
  const base::Sentinel* named;
  const base::Sentinel* or_named;  // a second error of the same row, or null
  std::string_view code;
  std::string_view hint;
};

// The named errors in the order they are tested; the first match decides.
const ledgerRow kLedgerRows[] = {
    {&ledger::ErrNotFound, nullptr, "ledger_not_found",
     "check the --ledger path and that its disk is mounted; to start a new emisor, run `tesk-server ledger create`"},
    {&ledger::ErrNoProfile, nullptr, "profile_missing", "run `tesk-server profile set <profile.json> --ledger <file>`"},
    {&ledger::ErrNoNumbers, nullptr, "no_numbers",
     "request a CAE for the type in DGI's portal and import it with `tesk cae import`; `tesk ledger show` lists what "
     "is left of each"},
    {&ledger::ErrKeyReused, nullptr, "key_reused",
     "a retry must send the same sale; for a different sale use a different --key"},
    {&relay::ErrDGIUnavailable, nullptr, "dgi_unavailable", kDGIUnavailableHint},
    // DGI answered, refusing the call: waiting mends nothing (dgiRefused).
    {&relay::ErrDGIRefused, nullptr, "dgi_unavailable", ""},
    {&ledger::ErrNoSuchEnvelope, &ledger::ErrNoReport, "not_on_record",
     "`tesk ledger show` lists the sobres pending; build the day's report with `tesk-server report build` before "
     "sending it"},
    {&ledger::ErrNoSuchCAE, nullptr, "not_on_record", "`tesk ledger show` lists the CAEs on record with their numbers"},
    {&ledger::ErrCAEInForce, nullptr, "cae_in_force",
     "wait until the CAE expires, or pass --in-force if the emisor closes or stops paying the tax the CAE is for"},
    {&ledger::ErrNoSuchCFE, nullptr, "not_on_record",
     "check the key, or the type, series and number, that `tesk issue` returned"},
    {&ledger::ErrNoExchangeRate, nullptr, "exchange_rate_unknown",
     "give the sale's exchange_rate, or run tesk-server sync, which records the BCU's rates; the BCU publishes a "
     "day's close that evening"},
    {&ledger::ErrNoSuchReceived, nullptr, "not_on_record", "`tesk received list` gives each CFE received its id"},
    {&ledger::ErrAnswered, nullptr, "already_answered",
     "the answer went to the CFE's emisor and cannot be taken back; talk to them"},
    {&ledger::ErrEnvironmentMismatch, nullptr, "environment_mismatch",
     "a ledger's file is named <RUC>.<environment>.sqlite for the DGI environment it belongs to: fix the name by "
     "hand"},
    {&relay::ErrOtherEnvironment, nullptr, "environment_mismatch",
     "a ledger talks only to the DGI environment it was created for"},
    {&cfe::ErrRejected, nullptr, "dgi_rejected",
     "a rejected CFE is void: issue it again, which gets another number, and apply the collection to that one"},
    {&cfe::ErrNotApplicable, nullptr, "application_invalid",
     "apply a collection (cobranza) to an e-Factura or e-Ticket of the same buyer; give --rate only between pesos and "
     "another currency"},
    {&cfe::ErrOverApplied, nullptr, "application_exceeds",
     "`tesk show` gives the invoice's owed and the collection's unapplied: apply at most both"},
    {&ledger::ErrNoSuchApplication, nullptr, "not_on_record",
     "`tesk show` lists the applications of a CFE with their id"},
};

}  // namespace

// `message` gets the profile field's name appended. `profile_set` is the command the hint shows
// for correcting reports_since, so each caller can name its own command.
base::Error beforeReports(std::string_view message, std::string_view profile_set) {
  return Fail("profile_incomplete", base::Format("%s (reports_since in the emisor's profile)", message),
              base::Format("the emisor's profile says DGI expects its daily reports from reports_since on, so no CFE "
                           "is signed before that day; if the day is wrong, correct reports_since with %s",
                           profile_set));
}

// ErrBeforeReports is tested first, then the rows in table order, and the first match decides. An
// error that no row names is returned unchanged, so callers may pass any error through this
// function.
base::Error ledgerError(const base::Error& err) {
  // The emisor's own setting, not a fault: told as the sync tells a
  // missing reports_since.
  if (base::Is(err, ledger::ErrBeforeReports)) {
    return beforeReports(err.message(), "`tesk profile set <profile.json> --ledger <file>`");
  }
  for (const auto& row : kLedgerRows) {
    // A row is skipped unless the error is `named`, or `or_named` is set and the error is that.
    // For example, ErrNoReport matches only through the ErrNoSuchEnvelope row and comes out as
    // not_on_record.
    if (!base::Is(err, *row.named) && (row.or_named == nullptr || !base::Is(err, *row.or_named))) continue;
    // The two DGI rows are told apart by the sentinel's address, because both share the code
    // "dgi_unavailable". Each is handed to its own builder instead of a plain Fail.
    if (row.named == &relay::ErrDGIUnavailable) return dgiUnavailable(err, row.hint);
    if (row.named == &relay::ErrDGIRefused) {
      // The refused row's empty hint is never read here; dgiRefused builds the whole hint from the
      // two phrases.
      return dgiRefused(err, "DGI took nothing, and nothing was recorded", "run the same command again");
    }
    return Fail(std::string(row.code), err.message(), std::string(row.hint));
  }
  // No row matched, so the error keeps its own message and any code it already had.
  return err;
}

// Gives one result per awaiting envelope, in the same order. `processing` is always false here,
// and QueryAfter is formatted through calendar::Instant.
std::vector<AwaitingVerdictResult> describeAwaiting(const std::vector<ledger::AwaitingVerdict>& awaiting) {
  std::vector<AwaitingVerdictResult> out;
  out.reserve(awaiting.size());
  for (const auto& a : awaiting) {
    out.push_back({.envelope_id = a.EnvelopeID,
                   .cfe_count = a.CFECount,
                   .query_after = calendar::Instant(a.QueryAfter),
                   .processing = false});
  }
  return out;
}

// Flattens the validation problems into field and message pairs, keeping their order; an error
// with no problems gives an empty vector.
std::vector<ProblemResult> problemResults(const cfe::ValidationError& err) {
  std::vector<ProblemResult> out;
  out.reserve(err.problems.size());
  for (const auto& p : err.problems) out.push_back({p.field, p.message});
  return out;
}

// The first problem whose message cfe::UnknownUIYear recognises decides. If it is the only
// problem, the hint is the cure plus "run the same command again". Otherwise `otherwise` follows
// the cure: with two problems and the year 2023, the hint is "pass --ui-value ... close of 2023
// (its value in pesos); <otherwise>". If no problem names a year, the result is `otherwise` alone.
std::string refusedSaleHint(const std::vector<ProblemResult>& problems, std::string_view otherwise) {
  for (const auto& p : problems) {
    const std::optional<int> year = cfe::UnknownUIYear(p.message);
    if (!year) continue;
    const std::string cure =
        base::Format("pass --ui-value with INE's Unidad Indexada at the close of %d (its value in pesos)", *year);
    if (problems.size() == 1) return cure + " and run the same command again";
    return cure + "; " + std::string(otherwise);
  }
  return std::string(otherwise);
}

// Builds the whole block first and writes it with a single call, whose result is ignored. The
// input, fields and messages pass through base::EscapeControls, and an empty field is shown as
// "(document)".
void writeProblems(Writer& w, std::string_view input, const std::vector<ProblemResult>& problems) {
  std::string out = base::Format("%s: cannot use it\n", base::EscapeControls(input));
  for (const auto& p : problems) {
    out += base::Format("  %s: %s\n", p.field.empty() ? std::string("(document)") : base::EscapeControls(p.field),
                        base::EscapeControls(p.message));
  }
  (void)w.Write(out);
}

// ---- inputs and outputs ----

base::Result<std::string> readInput(const base::Context& ctx, const std::string& source, Streams& streams) {
  // "-" reads stdin; any other source is a path. Both reads are capped at kMaxInput.
  auto data = source == "-" ? ReadAll(ctx, streams.Stdin, kMaxInput) : sys::ReadFile(ctx, source, kMaxInput);
  if (data) return data;
  // An interrupt is no fault of the input: the run ends as interrupted.
  if (ctx.Done()) return base::Fail(base::Errorf("read %s: %w", source, data.error()));
  // Every other failure becomes input_unreadable, with the cause formatted in by %v.
  return base::Fail(Fail("input_unreadable", base::Format("read %s: %v", source, data.error()),
                         "check the path; use - to read from stdin"));
}

// Shared by refuseExistingOutput and writeNewFile, so a path found before the write and one found
// during it are told alike.
base::Error outputExists(const std::string& path) {
  return Fail("output_exists", path + " already exists", "choose another path, or move the existing file away first");
}

// Only a definite "exists" refuses the path. An error from sys::Exists lets the call pass.
base::Status refuseExistingOutput(const std::string& path) {
  auto exists = sys::Exists(path);
  if (exists && *exists) return base::Fail(outputExists(path));
  return base::Ok();
}

base::Status writeNewFile(const std::string& path, std::string_view data, sys::Env& env) {
  // The process's file-creation mask, read by setting it and putting it back
  // (commands run on one thread).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mode is 0644 with the umask's bits taken away: a mask of 022 gives 0644, and 077 gives
  // 0600.
  auto st = sys::WriteNewFile(path, data, 0644 & ~mask, env);
  if (st) return st;
  // A file that appeared after any earlier check still comes out as output_exists, not as a bare
  // system error.
  if (base::Is(st.error(), sys::ErrExist)) return base::Fail(outputExists(path));
  // The failure names the file asked for, not the hidden one it is written
  // through first.
  if (const auto* system = base::As<sys::SystemError>(st.error()); system != nullptr && system->err != 0) {
    return base::Fail(sys::PathError("write", path, system->err));
  }
  // Errors that are not a SystemError, or that carry errno 0, are returned as they came.
  return st;
}

// The hint always starts with `recorded` and "; ". After that comes, in order of preference, the
// disk hint, then the failure's own hint with ", then " and `write`, then `write` alone. For
// example, with a failure hint "check the path", the result reads "<recorded>; check the path,
// then <write>". Without a Failure, the code is "internal" and the message is err's own.
base::Error copyNotWritten(const base::Error& err, std::string_view recorded, std::string_view write) {
  const Failure* f = FailureOf(err);
  std::string hint = std::string(recorded) + "; ";
  if (std::string disk = DiskHint(err, write); !disk.empty()) {
    hint += disk;
  } else if (f != nullptr && !f->hint.empty()) {
    hint += f->hint + ", then " + std::string(write);
  } else {
    hint += write;
  }
  return FailRecorded(f != nullptr ? f->code : "internal", f != nullptr ? f->message : err.message(), hint);
}

// Builds a sqlite3 command line that writes each row's xml column to its path. There is one SELECT
// per (id, path), joined with "; ", and each single quote in a path is doubled: O'Neil.xml becomes
// 'O''Neil.xml'. `table` and `id` are formatted in as given.
std::string writeCopiesWith(const std::string& ledger, std::string_view table,
                            const std::vector<std::pair<int64_t, std::string>>& copies) {
  std::string sql;
  for (const auto& [id, path] : copies) {
    if (!sql.empty()) sql += "; ";
    std::string literal;
    for (char c : path) literal += c == '\'' ? std::string("''") : std::string(1, c);
    sql += base::Format("SELECT writefile('%s', xml) FROM %s WHERE id = %d", literal, table, id);
  }
  // sqlite3 would take a file name starting with "-" for an option.
  const std::string file = ledger.starts_with("-") ? "./" + ledger : ledger;
  // The hint says "it" for a single copy and "them" otherwise. Both the ledger file and the whole
  // SQL text go through ShellWord as one word each.
  return base::Format("write %s with `sqlite3 -readonly %s %s`", copies.size() == 1 ? "it" : "them",
                      base::ShellWord(file), base::ShellWord(sql));
}

namespace {

// The hint of a JSON input of the wrong shape: where its keys are told.
constexpr std::string_view kInputFilesHint =
    "compare it with «Sale and profile files» in tesk's README and the examples in scripts/demo-files/";

// Where `data` shows itself UTF-16 (its byte-order mark, or the NUL byte of
// its first character, which JSON's is ASCII), as "bytes FF FE at offset
// 0"; "" when it does not.
std::string utf16Mark(std::string_view data) {
  // A byte-order mark in either byte order is reported with its two bytes in hex.
  if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF")) {
    // The casts keep bytes at 0x80 and above from printing as sign-extended values.
    return base::Format("bytes %02X %02X at offset 0", static_cast<unsigned char>(data[0]),
                        static_cast<unsigned char>(data[1]));
  }
  // Without a mark, a NUL in one of the first two bytes next to a non-NUL shows UTF-16. For
  // example, "{\0" gives "byte 0x00 at offset 1". The size test guards both indexes on each pass.
  for (size_t at : {0, 1}) {
    if (data.size() >= 2 && data[at] == '\0' && data[1 - at] != '\0') return base::Format("byte 0x00 at offset %d", at);
  }
  return "";
}

}  // namespace

// Checks run in order: UTF-16, parsing, the named parse errors, a null document, then the caller's
// decode. Each failure is input_malformed, with `source` leading its message. `record` names what
// one file holds, for the text-after-value hint.
base::Status decodeJSON(const std::string& source, std::string_view record, std::string_view data,
                        const std::function<base::Status(const json::Value&)>& decode) {
  // Most failures use this helper; its hint defaults to the README pointer.
  auto malformed = [&](const base::Error& err, std::string_view hint = kInputFilesHint) {
    return base::Fail(Fail("input_malformed", base::Format("%s: %v", source, err), std::string(hint)));
  };
  // What Windows saves as "Unicode": UTF-16 with its byte-order mark, or
  // without one a NUL byte beside each ASCII character.
  if (const std::string utf16 = utf16Mark(data); !utf16.empty()) {
    return base::Fail(Fail("input_malformed", base::Format("%s is UTF-16, not UTF-8: %s", source, utf16),
                           "save the file as UTF-8 (Notepad calls UTF-16 \"Unicode\") and run the same command "
                           "again"));
  }
  auto value = json::ParseDocument(data);
  if (!value) {
    const base::Error& err = value.error();
    // The JSON reader would take a byte of another encoding (a Latin-1 "ñ")
    // as U+FFFD, and the CFE would carry that in place of the letter.
    if (base::Is(err, json::ErrNotUTF8)) {
      return base::Fail(Fail("input_malformed", base::Format("%s is %v", source, err),
                             "save the file as UTF-8 (not Latin-1 or Windows-1252) and run the same command again"));
    }
    if (base::Is(err, json::ErrByteOrderMark)) {
      return base::Fail(Fail("input_malformed", base::Format("%s is %v", source, err),
                             "save the file as UTF-8 without BOM (Notepad calls it \"UTF-8\", not \"UTF-8 with BOM\") "
                             "and run the same command again"));
    }
    if (base::Is(err, json::ErrHalfSurrogate)) {
      return malformed(err,
                       "write the character itself, or both halves of its surrogate pair together (\\ud83d\\ude00 "
                       "for an emoji); a half alone is no character");
    }
    if (base::Is(err, json::ErrTextAfterValue)) {
      // %[1]s puts `record` in twice: with "sale", the hint reads "a file holds one JSON value,
      // one sale: put each sale in a file of its own".
      return malformed(err, base::Format("a file holds one JSON value, one %[1]s: put each %[1]s in a file of its "
                                         "own",
                                         record));
    }
    return malformed(err);
  }
  // Decoding null leaves every field as it was: an empty sale or receiver
  // would go on as if the file had given one.
  if (value->is_null()) {
    return base::Fail(Fail("input_malformed", base::Format("%s holds null, not a JSON object", source),
                           std::string(kInputFilesHint)));
  }
  // A failure from the caller's decode gets the README hint, because it is taken as a file of the
  // wrong shape.
  if (auto st = decode(*value); !st) return malformed(st.error());
  return base::Ok();
}

// ---- credentials ----

base::Result<std::string> certificatePassword(std::string_view file, const Dependencies& deps) {
  // The variable is tested for presence, so a set TESK_CERT_PASSWORD wins over the file even when
  // it is empty. An empty TESK_CERT_PASSWORD_FILE counts as not given.
  if (auto password = deps.LookupEnv("TESK_CERT_PASSWORD")) return *password;
  const std::string path = deps.Env("TESK_CERT_PASSWORD_FILE");
  if (!path.empty()) {
    // The read uses the background context and is capped at 1 MiB (1 << 20).
    auto text = sys::ReadFile(base::Context::Background(), path, 1 << 20);
    if (!text) {
      return base::Fail(Fail("credentials_unusable", base::Format("read the certificate's password: %v", text.error()),
                             "check the path in TESK_CERT_PASSWORD_FILE"));
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    // Only trailing newlines and carriage returns were stripped: "secret\r\n" becomes "secret",
    // and inner or trailing spaces are kept.
    return *text;
  }
  // `file` is the flag or file the hint names, such as "--cert".
  return base::Fail(Fail("credentials_unusable", "TESK_CERT_PASSWORD is not set",
                         base::Format("export TESK_CERT_PASSWORD with the password of the %s file, or "
                                      "TESK_CERT_PASSWORD_FILE with the path of a file holding it; tesk never takes it "
                                      "as a flag",
                                      file)));
}

namespace {

// The UTC date of an instant, AAAA-MM-DD.
std::string utcDay(base::Time t) { return base::FormatRFC3339(t, 0).substr(0, 10); }

}  // namespace

base::Result<sign::Credentials> loadCredentials(const base::Context& ctx, const std::string& path,
                                                const Dependencies& deps) {
  // The password is found before the certificate file is read, so a missing password fails without
  // the file being opened.
  auto password = certificatePassword("--cert", deps);
  if (!password) return base::Fail(password.error());
  auto file = sys::ReadFile(ctx, path, kMaxInput);
  if (!file) {
    return base::Fail(
        Fail("credentials_unusable", base::Format("read certificate: %v", file.error()), "check the --cert path"));
  }
  // A wrong password gets a hint about the password's source; any other load failure gets a hint
  // about the file and the variable together.
  auto creds = sign::LoadPKCS12(*file, *password);
  if (!creds) {
    return base::Fail(Fail("credentials_unusable", base::Format("%s: %v", path, creds.error()),
                           base::Is(creds.error(), sign::ErrWrongPassword)
                               ? "TESK_CERT_PASSWORD or the file TESK_CERT_PASSWORD_FILE names must hold the --cert "
                                 "file's password"
                               : "--cert must be the .p12 or .pfx file and TESK_CERT_PASSWORD its password"));
  }
  // A single `now` serves both Describe and the check. The validity window includes both of its
  // ends.
  const base::Time now = deps.now();
  const certs::Info info = certs::Describe(creds->Certificate(), now);
  if (now < info.NotBefore || now > info.NotAfter) {
    // The dates are shown as UTC days, AAAA-MM-DD.
    return base::Fail(Fail("credentials_unusable",
                           base::Format("certificate %s is valid from %s to %s, not now", info.Subject,
                                        utcDay(info.NotBefore), utcDay(info.NotAfter)),
                           "DGI rejects signatures made with a certificate out of its validity; renew it with the "
                           "certification authority"));
  }
  return creds;
}

// With an empty `ruc`, the certificate is checked against the RUC it carries itself. Otherwise it
// is checked against the RUC given, which the hint then repeats after "RUC".
base::Status signsFor(const sign::Credentials& creds, std::string_view ruc) {
  const std::string own = ruc::InCertificate(creds.Certificate().get());
  auto st = certs::NamesRUC(creds.Certificate(), ruc.empty() ? own : ruc);
  if (st) return st;
  return base::Fail(Fail("credentials_unusable", st.error().message(),
                         base::Format("--cert must be the certificate of the emisor's company, which names its "
                                      "RUC%s; tesk-server cert install refuses this one too",
                                      ruc.empty() ? "" : " " + std::string(ruc))));
}

// The profile is read from the ledger, and a profile error passes through ledgerError, so a
// missing profile comes out as profile_missing.
base::Status signsForLedger(const base::Context& ctx, const ledger::Ledger& book, const sign::Credentials& creds) {
  auto profile = book.Profile(ctx);
  if (!profile) return base::Fail(ledgerError(profile.error()));
  return signsFor(creds, profile->ruc);
}

// There are two sources of credentials. Without certs_dir, the --cert file and the password
// variables are used, and the certificate is then checked against the profile's RUC. With
// certs_dir, the certificate is loaded by the profile's RUC at the current time, and signsFor is
// not run.
base::Result<sign::Credentials> emisorCredentials(const base::Context& ctx, const ledger::Ledger& book,
                                                  const std::string& cert_path, const std::string& certs_dir,
                                                  const Dependencies& deps) {
  if (certs_dir.empty()) {
    auto creds = loadCredentials(ctx, cert_path, deps);
    if (!creds) return creds;
    if (auto st = signsForLedger(ctx, book, *creds); !st) return base::Fail(st.error());
    return creds;
  }
  auto profile = book.Profile(ctx);
  if (!profile) return base::Fail(ledgerError(profile.error()));
  auto creds = certs::Load(certs_dir, profile->ruc, deps.now());
  if (!creds) {
    return base::Fail(Fail("credentials_unusable",
                           base::Format("the certificate of %s in %s: %v", profile->ruc, certs_dir, creds.error()),
                           "--certs must hold <RUC>.p12 and <RUC>.password for the ledger's RUC"));
  }
  return creds;
}

// Describe gets a zero time, and only Subject and NotAfter are used from it. The serial is printed
// in decimal through a BIGNUM; if that conversion fails, the serial stays "".
CertificateResult describeCertificate(const sign::Credentials& creds) {
  const sign::X509Certificate& cert = creds.Certificate();
  const certs::Info info = certs::Describe(cert, base::Time{});
  CertificateResult out{.subject = info.Subject, .serial = "", .not_after = calendar::Instant(info.NotAfter)};
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* dec = bn != nullptr ? BN_bn2dec(bn) : nullptr;
  if (dec != nullptr) out.serial = dec;
  // OPENSSL_free and BN_free both accept null, so these lines run on every path.
  OPENSSL_free(dec);
  BN_free(bn);
  // Clears anything the conversion pushed onto OpenSSL's error queue, so it is not reported by a
  // later OpenSSL call.
  ERR_clear_error();
  return out;
}

// ---- DGI's environments ----

base::Status checkEnvironmentName(std::string_view name, const Dependencies& deps) {
  // An empty name passes, because leaving --env out means taking the ledger's environment.
  if (name.empty() || deps.environments.contains(std::string(name))) return base::Ok();
  return base::Fail(Fail("usage", base::Format("unknown DGI environment %q", name),
                         "use --env testing or --env production, or leave it out to take the ledger's"));
}

base::Error environmentMismatch(std::string_view belongs, std::string_view requested) {
  return Fail("environment_mismatch", base::Format("the ledger belongs to DGI %s, not %s", belongs, requested),
              base::Format("a ledger talks only to the DGI environment it was created for; leave --env out to use "
                           "it, or use a ledger created for %s",
                           requested));
}

// Only an exact match with kProductionPhrase gives consent; an absent variable or any other value
// refuses.
base::Status checkProductionConsent(const Dependencies& deps) {
  auto phrase = deps.LookupEnv("TESK_DGI_PRODUCTION");
  if (phrase && *phrase == kProductionPhrase) return base::Ok();
  return base::Fail(Fail("production_disabled",
                         "this machine is not set up to reach DGI Production, where every CFE has fiscal effect",
                         "Production is reached only from the server's units, set up on the day of the cutover; to "
                         "try something, use a ledger created for Testing"));
}

// Steps run in order: the ledger's own environment, a requested one that differs from it,
// production consent (asked only when calls_dgi), then the lookup. For example, a production
// ledger with no --env and calls_dgi false needs no consent.
base::Result<dgi::Environment> ledgerEnvironment(const base::Context& ctx, const ledger::Ledger& book,
                                                 std::string_view requested, bool calls_dgi,
                                                 const Dependencies& deps) {
  auto belongs = book.DGIEnvironment(ctx);
  if (!belongs) return base::Fail(belongs.error());
  if (!requested.empty() && requested != *belongs) return base::Fail(environmentMismatch(*belongs, requested));
  if (calls_dgi && *belongs == "production") {
    if (auto st = checkProductionConsent(deps); !st) return base::Fail(st.error());
  }
  auto it = deps.environments.find(*belongs);
  // The ledger names an environment that deps does not know. This is told as a plain error, not a
  // Fail with a hint.
  if (it == deps.environments.end()) return base::Fail(base::Errorf("unknown DGI environment %q", *belongs));
  return it->second;
}

// A cancellation is returned untouched, so the run ends as interrupted. A missing HTTP client goes
// to noHTTPClient, and a refused TLS certificate gets its own hint. Everything else takes the
// caller's hint.
base::Error dgiUnavailable(const base::Error& err, std::string_view hint) {
  if (base::Is(err, base::ErrCanceled)) return err;
  if (base::Is(err, sys::ErrNoHTTPClient)) return noHTTPClient(err);
  if (base::Is(err, sys::ErrCertificateRefused)) {
    return Fail("dgi_unavailable", err.message(),
                "nothing reached DGI: the certificate that answered must be valid for the host named and issued by "
                "an authority of this machine's trust store (the ca-certificates package); check the clock, the "
                "DGI address and any proxy that intercepts TLS, then run the same command again");
  }
  return Fail("dgi_unavailable", err.message(), std::string(hint));
}

// `done` leads the hint when it is not empty, and `then` ends it. ledgerError passes "DGI took
// nothing, and nothing was recorded" and "run the same command again".
base::Error dgiRefused(const base::Error& err, std::string_view done, std::string_view then) {
  std::string hint = done.empty() ? "" : std::string(done) + ": ";
  hint += base::Format(
      "check that DGI takes the emisor's certificate (registered with DGI for this RUC, in force), that the "
      "ledger's DGI environment is the one it was registered in, and this machine's clock; once mended, %s",
      then);
  return Fail("dgi_unavailable", err.message(), std::move(hint));
}

// Any other error is returned unchanged, so callers can pass every error through this function.
base::Error noHTTPClient(const base::Error& err) {
  if (!base::Is(err, sys::ErrNoHTTPClient)) return err;
  return Fail("internal", err.message(),
              "install libcurl (the libcurl4 package on Debian), which every command that reaches the network needs");
}

namespace {

// A lock beside a file that one run at a time of some commands takes: a
// lock row of the table of what stands beside a database.
using lockKind = sys::BesideFile;

// The lock row of ".lock" beside the ledger file, which senderLock and senderLockError share.
const lockKind& kSenderLock = sys::LockBeside(kLedgerFile, ".lock");

// The commands that take the lock `kind`, as one of them: "`sync`,
// `envelope send` or `report send`".
std::string holders(const lockKind& kind) {
  // Joins the commands that take the lock: ["a", "b", "c"] gives "a, b or c", one command gives
  // "a", and none gives "".
  const std::vector<std::string> all = sys::Takers(kind);
  if (all.size() < 2) return all.empty() ? std::string() : all[0];
  return base::Join({all.begin(), all.end() - 1}, ", ") + " or " + all.back();
}

// Each mailing has its own lock file. Operations breaks out of the switch to the ".notify.lock"
// beside the operations file, and Billing's lock sits beside the billing file.
const lockKind& mailKind(Mailing what) {
  switch (what) {
    case Mailing::Deliveries:
      return sys::LockBeside(kLedgerFile, ".deliver.lock");
    case Mailing::Alerts:
      return sys::LockBeside(kLedgerFile, ".notify.lock");
    case Mailing::Month:
      return sys::LockBeside(kLedgerFile, ".month-mail.lock");
    case Mailing::Operations:
      break;
    case Mailing::Billing:
      return sys::LockBeside(kBillingFile, ".billing-run.lock");
  }
  return sys::LockBeside(kOperationsFile, ".notify.lock");
}

// The `beside` at `path`, whose lock `name` is to be taken, cannot be
// found or read: `err` says why.
base::Error lostFile(std::string_view name, std::string_view beside, const std::string& path,
                     const base::Error& err) {
  // Used when the path of the file itself, not of its lock, cannot be resolved or read.
  return Fail("internal",
              base::Format("the %s %s cannot be found again to take its %s: %s", beside, path, name, err.message()),
              base::Format("check that the %s and its folders are still in place and readable", beside));
}

// The refusal of the folder `folder` of `guarded`, a `beside` (kLedgerFile,
// ...), to this user, who may not make files there: with what the steps
// that give it to a group need, when it can be looked at.
sys::DiskFault folderRefused(const std::string& folder, const std::string& guarded, std::string_view beside) {
  // Prefers the read-only-folder fault that FolderTakingNoFiles finds for `guarded`, adding the
  // lock-taking commands to it. Otherwise it builds a bare fault for `folder`, naming the owner
  // only when stat works and the owner is not the effective user.
  if (auto fault = sys::FolderTakingNoFiles(guarded); fault && fault->kind == sys::DiskFault::Kind::kReadOnlyFolder) {
    fault->takers = sys::TakersBeside(beside);
    return *fault;
  }
  sys::DiskFault fault{sys::DiskFault::Kind::kReadOnlyFolder, folder};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && st.st_uid != ::geteuid()) fault.owner = sys::UserName(st.st_uid);
  return fault;
}

// senderLockError for the lock `kind` at `lockPath`, beside the file whose
// path, resolved, is `guarded`.
base::Error lockError(const lockKind& kind, const std::string& guarded, const std::string& lockPath,
                      const base::Error& err) {
  // Errors without an errno are returned unchanged. Cases are tested in order: another path,
  // ELOOP, refusal, full disk, then anything else.
  const sys::SystemError* sys_err = base::As<sys::SystemError>(err);
  if (sys_err == nullptr) return err;
  const int code = sys_err->err;
  // The fault is on a path other than the lock's, such as the guarded file while it was being
  // resolved, so it is told as a file that cannot be found again.
  if (sys_err->path != lockPath) return lostFile(kind.name, kind.database, sys_err->path, err);
  if (code == ELOOP) {
    return Fail("internal",
                base::Format("the %s %s is a symbolic link, and a lock is never taken through one", kind.name,
                             lockPath),
                base::Format("remove %s; the next run makes it again as a plain file", lockPath));
  }
  // EROFS joins the refusals, but it skips the owner branch and gets the read-only mount hint.
  if (code == EACCES || code == EPERM || code == EROFS) {
    // A lock file that another user made with a mode that shuts this one
    // out, told with every other file beside that does; else the folder
    // takes no new file.
    if (auto owner = sys::OwnerOf(lockPath); owner && code != EROFS) {
      // Stray files beside the database are checked first; if RefuseStrays refuses, its error is
      // what the user sees.
      if (auto st = sys::RefuseStrays(guarded, kind.database); !st) return st.error();
      return Fail("internal",
                  base::Format("the %s %s belongs to %s, and the user the command runs as may not open it: %s",
                               kind.name, lockPath, *owner, base::ErrnoText(code)),
                  base::Format("it holds no data: once no run of %s is going on the %s (each has the lock file "
                               "open as it runs or waits for it; %s), remove it (`rm -- %s`, as its owner or "
                               "root); the next run makes it again, for every user who may write the %s",
                               holders(kind), kind.database, OpenedBy(lockPath), base::ShellWord(lockPath),
                               kind.database));
    }
    // The lock file cannot be opened and has no known owner, so the fault lies with the folder it
    // would be made in.
    const std::string folder = sys::DirName(lockPath);
    return Fail("internal",
                base::Format("the %s %s cannot be made or opened: %s", kind.name, lockPath, base::ErrnoText(code)),
                code == EROFS
                    ? base::Format("the disk holding %s, where the %s is, is mounted read-only, and the lock is a "
                                   "file there: mount it read-write (`findmnt -T %s` shows where and how it is "
                                   "mounted), then run the same command again",
                                   folder, kind.database, base::ShellWord(folder))
                    : base::Format("this user may not make files in the folder %s, where the %s is, and the lock is "
                                   "a file there: %s",
                                   folder, kind.database,
                                   FolderHint(folderRefused(folder, guarded, kind.database),
                                              "run the same command again")));
  }
  if (code == ENOSPC || code == EDQUOT) {
    // A disk that takes no new file (full, out of inodes, or past this
    // user's quota) at the first run, which makes the lock.
    const std::string folder = sys::DirName(lockPath);
    const std::string message =
        base::Format("the %s %s cannot be made: %s", kind.name, lockPath, base::ErrnoText(code));
    return Fail("internal", message,
                DiskHint(sys::FaultError(message, sys::DiskFault{sys::DiskFault::Kind::kFull, folder})));
  }
  // Any other errno: the lock path must be a writable plain file, or must not exist.
  return Fail("internal", base::Format("the %s %s cannot be taken: %s", kind.name, lockPath, base::ErrnoText(code)),
              base::Format("%s must be a plain file that the user the command runs as can write, or be missing",
                           lockPath));
}

// The lock `kind` at "<path resolved><suffix>" beside the file at `path`,
// waited for `wait`, the wait told on `err` as it begins; ErrLocked when
// another process held it all that time.
base::Result<sys::FileLock> lockBeside(const base::Context& ctx, const std::string& path, const lockKind& kind,
                                       std::chrono::milliseconds wait, const Dependencies& deps, Writer& err) {
  // Every name of the file (a symbolic link, a relative path, "..") locks
  // one lock file, beside the file itself.
  auto resolved = sys::ResolvePath(path);
  // The resolved path also names the lock, so "L.sqlite", "./L.sqlite" and a link to it share one
  // lock file.
  if (!resolved) return base::Fail(lostFile(kind.name, kind.database, path, resolved.error()));
  const std::string lock_path = *resolved + std::string(kind.suffix);
  // Runs only when the lock is busy. With WaitForever no limit is told; a wait of 30000 ms adds ",
  // or gives up after 30 s". deps.lock_waiting is an optional hook that gets the lock path and the
  // wait.
  const auto waiting = [&] {
    const std::string limit =
        wait == sys::WaitForever
            ? std::string()
            : base::Format(", or gives up after %d s", std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    (void)err.Write(base::Format("waiting for the %s %s: another run of %s on this %s holds it, and this run goes on "
                                 "when that one ends%s\n",
                                 kind.name, base::EscapeControls(lock_path), holders(kind), kind.database, limit));
    if (deps.lock_waiting) deps.lock_waiting(lock_path, wait);
  };
  auto lock = sys::LockFile(ctx, lock_path, *resolved, wait, waiting);
  // ErrLocked is returned untold so each caller can phrase it: senderLock turns it into
  // dgi_unavailable, while mailLock passes it on.
  if (lock || base::Is(lock.error(), sys::ErrLocked)) return lock;
  // A member of its group who may only read the file is given every step.
  return base::Fail(lockError(kind, *resolved, lock_path, besideRefused(path, kind.database, lock.error())));
}

}  // namespace

// Collects every lock row of `beside` as a path next to the resolved file and hands them to
// sys::AlignLocks. A path that cannot be resolved does nothing.
void lockFilesFollow(const std::string& path, std::string_view beside) {
  auto resolved = sys::ResolvePath(path);
  if (!resolved) return;
  std::vector<std::string> locks;
  for (const sys::BesideFile& row : sys::kBesideFiles) {
    if (row.kind == sys::BesideKind::kLock && row.database == beside) locks.push_back(*resolved + std::string(row.suffix));
  }
  sys::AlignLocks(*resolved, locks);
}

// Faults that concern a group member, an outsider or a read-only folder are rewrapped with the
// lock-taking commands named, keeping err as the cause. A stray-companion fault is checked against
// the resolved path, and every other error passes unchanged.
base::Error besideRefused(const std::string& path, std::string_view beside, const base::Error& err) {
  auto fault = sys::DiskFaultOf(err);
  if (fault && (fault->member || fault->outsider || fault->kind == sys::DiskFault::Kind::kReadOnlyFolder)) {
    // The steps given to a member of the database's group, or to a user
    // outside it, or that let either make files in its folder, name the
    // commands that make lock files there.
    fault->takers = sys::TakersBeside(beside);
    auto detail = std::make_shared<sys::DiskFaultError>();
    detail->fault = std::move(*fault);
    return base::Error::WithDetail(std::move(detail), err.message(), {err});
  }
  if (!fault || fault->kind != sys::DiskFault::Kind::kStrayCompanion) return err;
  auto resolved = sys::ResolvePath(path);
  if (!resolved) return err;
  auto st = sys::RefuseStrays(*resolved, beside);
  // When RefuseStrays passes, the original error stands; otherwise its refusal replaces it.
  return st ? err : st.error();
}

namespace {

// The refusal `code` of the symbolic link `link` (lstat's `seen`), which
// leads to nothing (following it failed with `err`, ENOENT) or round in a
// loop (ELOOP), where a command would make the new `what` ("ledger"), or,
// with `folder`, the folder it would make it in; `lead` goes before the
// message ("cannot create dl/L.sqlite: ").
base::Error linkLeadingNowhere(const std::string& link, const struct stat& seen, int err, std::string_view code,
                               std::string_view what, bool folder, std::string_view lead) {
  // A failure to read the link leaves `target` empty; it is only printed.
  std::error_code failed;
  const std::filesystem::path target = std::filesystem::read_symlink(link, failed);
  // Who may remove the link: this user, unless it may not write in the
  // folder (then root or the folder's owner may), or the folder has the
  // sticky bit and neither it nor the link is this user's (then root or the
  // link's owner may).
  const std::string dir = sys::DirName(link);
  std::string by;
  struct stat st {};
  // Root gets no "as root or as ..." prefix, and neither does a folder that cannot be stat-ed.
  if (::geteuid() != 0 && ::stat(dir.c_str(), &st) == 0) {
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      by = base::Format("as root or as %s, the folder's owner, ", sys::UserName(st.st_uid));
    } else if ((st.st_mode & S_ISVTX) != 0 && st.st_uid != ::geteuid() && seen.st_uid != ::geteuid()) {
      by = base::Format("as root or as %s, the link's owner, ", sys::UserName(seen.st_uid));
    }
  }
  // The folder is made in the link's place; a name starting with "-"
  // would reach mkdir as an option.
  const std::string make = folder ? base::Format(", make the folder in its place (`mkdir -p %s`)",
                                                 base::ShellWord(link.starts_with("-") ? "./" + link : link))
                                  : "";
  const std::string remove = base::Format(
      "%sremove the link (`rm -- %s`)%s and run the same command again, or name another path for the new %s", by,
      base::ShellWord(link), make, what);
  // A loop has no end to mount, so only the removal steps are given.
  if (err == ELOOP) {
    return Fail(std::string(code),
                base::Format("%s%s is a symbolic link to %s, which leads round in a loop", lead, link, target.string()),
                remove);
  }
  // Told as the first link leads: to nothing, or on to another link that
  // leads nowhere.
  const std::filesystem::path next = target.is_absolute() ? target : std::filesystem::path(dir) / target;
  // `there` is true when the target's own entry exists, for example another dangling link; then it
  // "leads to nothing" rather than "does not exist".
  const bool there = ::lstat(next.c_str(), &st) == 0;
  return Fail(std::string(code),
              base::Format("%s%s is a symbolic link to %s, which %s", lead, link, target.string(),
                           there ? "leads to nothing" : "does not exist"),
              base::Format("nothing is made where a symbolic link leads: if %s is on a disk that is not mounted, "
                           "mount it, as the %s%s may be there; if not, %s",
                           target.string(), what, folder ? "'s folder" : "", remove));
}

}  // namespace

// Reports only a symbolic link that lstat sees and whose following fails with ENOENT or ELOOP. A
// missing path, a plain file or a working link gives nullopt.
std::optional<base::Error> brokenLinkAt(const std::string& path, std::string_view code, std::string_view what) {
  struct stat link {}, st {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || ::stat(path.c_str(), &st) == 0) {
    return std::nullopt;
  }
  // errno is read right after the failed stat, before any other call can change it.
  const int err = errno;
  if (err != ENOENT && err != ELOOP) return std::nullopt;
  return linkLeadingNowhere(path, link, err, code, what, false, "");
}

// Only a Denied fault is reported; a successful answer of either kind, a missing folder or any
// other error gives nullopt.
std::optional<base::Error> folderOutOfReach(std::string_view flag, const std::string& dir) {
  auto is_dir = sys::IsDirectory(dir);
  if (is_dir) return std::nullopt;
  const auto fault = sys::DiskFaultOf(is_dir.error());
  if (!fault || fault->kind != sys::DiskFault::Kind::kDenied) return std::nullopt;
  return Fail("ledger_not_found", base::Format("%s %s cannot be reached: %s", flag, dir, is_dir.error().message()),
              DiskHint(is_dir.error()));
}

// A missing path or a regular file gives nullopt. A directory gets a hint to name a file inside
// it, such as `inside`, and any other kind gets a hint to name another path.
std::optional<base::Error> notAFileAt(const std::string& path, std::string_view code, std::string_view not_a,
                                      std::string_view what, std::string_view inside) {
  struct stat st {}, link {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  const bool linked = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  const std::string message =
      base::Format("%s is %s%s, not %s", path, linked ? "a symbolic link to " : "", sys::KindOf(st.st_mode), not_a);
  if (S_ISDIR(st.st_mode)) {
    return Fail(std::string(code), message,
                base::Format("the new %s is made as a file at the path given: name one inside the folder, such as "
                             "`%s`, or another path",
                             what, inside));
  }
  return Fail(std::string(code), message, base::Format("name another path for the new %s", what));
}

std::optional<base::Error> brokenLinkOnTheWay(const std::string& path, std::string_view code, std::string_view what) {
  std::vector<std::string> folders;
  // Collects the ancestors, nearest first, stopping at "/" or ".": "a/b/c.sqlite" gives "a/b" and
  // then "a".
  for (std::string dir = sys::DirName(path); dir != "/" && dir != "."; dir = sys::DirName(dir)) folders.push_back(dir);
  // From the top down: the first folder that is not one tells.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    struct stat link {}, st {};
    // A missing entry ends the walk, since no broken link was met above it.
    if (::lstat(it->c_str(), &link) != 0) return std::nullopt;
    if (::stat(it->c_str(), &st) == 0) {
      // A real folder lets the walk go on. Anything else that resolves, such as a file, is left to
      // other checks.
      if (S_ISDIR(st.st_mode)) continue;
      return std::nullopt;
    }
    const int err = errno;
    // Only a link that leads nowhere or round in a loop is reported, with "cannot create <path>: "
    // as the lead.
    if (!S_ISLNK(link.st_mode) || (err != ENOENT && err != ELOOP)) return std::nullopt;
    return linkLeadingNowhere(*it, link, err, code, what, true, base::Format("cannot create %s: ", path));
  }
  return std::nullopt;
}

// Only a SystemError with ENOENT or ENOTDIR is told; every other error gives nullopt.
std::optional<base::Error> folderMissing(const std::string& path, const base::Error& err, std::string_view command,
                                         std::string_view whose, std::string_view flag) {
  const auto* system = base::As<sys::SystemError>(err);
  if (system == nullptr || (system->err != ENOENT && system->err != ENOTDIR)) return std::nullopt;
  const std::string dir = sys::DirName(path);
  if (system->err == ENOTDIR) {
    return Fail("internal", base::Format("cannot create %s: %s is not a folder", path, dir),
                base::Format("check the %s path: a part of its folder is a file", flag));
  }
  // A folder name starting with "-" would reach mkdir as an option.
  const std::string word = dir.starts_with("-") ? "./" + dir : dir;
  return Fail("internal", base::Format("cannot create %s: the folder %s does not exist", path, dir),
              base::Format("%s makes %s file, not its folder: check the %s path and that its disk is mounted, or "
                           "make the folder first with `mkdir -p %s`",
                           command, whose, flag, base::ShellWord(word)));
}

base::Error senderLockError(const std::string& lockPath, const base::Error& err) {
  // Strips the lock suffix to get the guarded file: "L.sqlite.lock" gives "L.sqlite". std::min
  // keeps a path shorter than the suffix from wrapping the size around.
  const std::string guarded = lockPath.substr(0, lockPath.size() - std::min(lockPath.size(), kSenderLock.suffix.size()));
  return lockError(kSenderLock, guarded, lockPath, err);
}

base::Result<sys::FileLock> senderLock(const base::Context& ctx, const std::string& ledgerPath,
                                       const Dependencies& deps, Writer& err) {
  // A zero or negative sender_wait falls back to kSenderWait.
  const std::chrono::milliseconds wait = deps.sender_wait.count() > 0 ? deps.sender_wait : kSenderWait;
  auto lock = lockBeside(ctx, ledgerPath, kSenderLock, wait, deps, err);
  // Failures other than a wait that ran out are returned as lockBeside told them.
  if (lock || !base::Is(lock.error(), sys::ErrLocked)) return lock;
  return base::Fail(
      Fail("dgi_unavailable",
           base::Format("another run is sending this ledger's sobres and reports to DGI; waited %d s for it to end",
                        std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
           "run the same command again later: what DGI already answered is not sent again"));
}

base::Result<std::optional<sys::FileLock>> mailLock(const base::Context& ctx, const std::string& path, Mailing what,
                                                    bool dry_run, const Dependencies& deps, Writer& err) {
  // A dry run takes no lock and succeeds with an empty optional.
  if (dry_run) return std::nullopt;
  // The wait is forever, so this returns only when the lock is taken or taking it fails.
  auto lock = lockBeside(ctx, path, mailKind(what), sys::WaitForever, deps, err);
  if (!lock) return base::Fail(lock.error());
  return std::optional<sys::FileLock>(std::move(*lock));
}

}  // namespace tesk::cli
