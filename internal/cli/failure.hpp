// The one error form the command frame reports by its own code: a failure
// carries a stable code from the failure-code table, an English message and
// a hint with the next step. The code alone fixes the process's exit status.
// A failure travels as a base::Error (its text is the message alone) and is
// found again by unwrapping, at any depth, with FailureOf.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

// The detail that makes an Error a failure.
struct Failure : base::ErrorDetail {
  Failure(std::string c, std::string m, std::string h)
      : code(std::move(c)), message(std::move(m)), hint(std::move(h)) {}
  std::string code;
  std::string message;
  std::string hint;  // may be empty
  // The hint already tells what the command left recorded, so the frame
  // puts no hint of its own in its place (see Run).
  bool told_recorded = false;
};

// A failure with `code`, `message` and `hint` as an error value.
base::Error Fail(std::string code, std::string message, std::string hint = "");

// Fail whose hint tells what the command left recorded (a CFE issued
// whose file could not be written); the frame keeps that hint.
base::Error FailRecorded(std::string code, std::string message, std::string hint);

// The first failure met when unwrapping `err` from the outside in, or
// nullptr when it carries none.
const Failure* FailureOf(const base::Error& err);

// One exit status and what it means.
struct ExitCodeRow {
  int code;
  std::string_view meaning;
  // What the client's help and schema say in place of `meaning`, when not
  // empty: the client has no ledger and calls DGI only through the tesk API.
  std::string_view client_meaning = {};
};

// One failure code, the exit status it gives and what it means.
struct ErrorCodeRow {
  std::string_view code;
  int exit_code;
  std::string_view meaning;
  // Only the server tools' own commands fail with it, so the client's help
  // and schema leave it out.
  bool server_only = false;
  // What the client's help and schema say in place of `meaning`, when not
  // empty: the client has no flag or command of the server tools.
  std::string_view client_meaning = {};
};

// The eight exit statuses, 0 to 7.
std::span<const ExitCodeRow> ExitCodes();
// The 59 failure codes in the order of the help and the schema.
std::span<const ErrorCodeRow> ErrorCodes();

// The exit status of the first row whose code is `code`; 1 when no row has it.
int ExitCodeOf(std::string_view code);

// The hint of every error that is not a failure, reported as `internal`.
inline constexpr std::string_view kInternalHint =
    "this is a bug or a broken installation; report it with the exact command";
// The failure an error that carries none is reported as: `usage` for a
// database path holding "?" or "#" (sys::ErrURIMarks); else `internal` with
// the error's text and the hint of what reached it: an interrupt, a disk
// that is full, failing or read-only, a file or folder this user has no
// permission for (naming the file or folder), a file this user may read
// but not write, or a database it may only read (naming whom to run as), or
// one beside which other users' files stop it (telling how to mend them all
// at once), a
// database another process held past the busy wait (naming it), or else
// kInternalHint.
Failure InternalFailure(const base::Error& err);

// What to do about the disk's fault that `err` carries (DiskFaultOf of
// sys), naming the file or folder, and `then`, the step that follows once
// it is mended; "" when it carries none.
std::string DiskHint(const base::Error& err, std::string_view then = "run the same command again");

// What to do about the folder of `fault` (kReadOnlyFolder), where this user
// may not make the files beside a database: its owner's permission for its
// owner; else the database's group let make files in a folder of the
// database's alone, or a folder made for it alone; to a user outside that
// group, a group made for the database's users first; never others'
// permission. Then `then`.
std::string FolderHint(const sys::DiskFault& fault, std::string_view then);

// How to tell which processes have the file at `file` open, as the words
// that follow "once no command has it open (": a `find` run as root that
// prints /proc/<process id>/fd/<n> for every one that does, and nothing once
// none does; run by another user, it shows only that user's own.
std::string OpenedBy(const std::string& file);

// What to do about a database SQLite finds damaged, or finds no database
// at all, that `err` tells of: restore its backup with no -wal or -shm of
// the damaged file beside it, then run the same command again; "" when
// `err` tells of no such file.
std::string DamagedHint(const base::Error& err);

// The hint of a run ended by an interrupt (its context cancelled), also
// reported as `internal`: no bug, so kInternalHint would mislead.
inline constexpr std::string_view kInterruptedHint = "the command was interrupted (Ctrl-C)";

// The hint of a run that `err`, its context's end, stopped: kInterruptedHint,
// or "the command was stopped by SIGTERM" (SIGHUP) when that signal ended it.
std::string InterruptedHint(const base::Error& err);

}  // namespace tesk::cli
