// SQLite, the store of every database of tesk (ledgers, master, chat, billing,
// operations). A Database is one connection, opened on a plain path (never
// read as a URI) with the settings the databases share; statements take values
// only through bound parameters and stop when the caller's Context ends;
// Transact runs one transaction (a dry run rolls it back); Migrate brings a
// file to the program's schema version. A Database, and the rows, row and
// transactions made from it, belong to one thread at a time.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sys/beside.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tesk::sys {

// QueryRow found no row.
inline constexpr base::Sentinel ErrNoRows{"sql: no rows in result set"};
// A database path holding "?" or "#", which tesk refuses for every kind of
// database: the person named it so.
inline constexpr base::Sentinel ErrURIMarks{"a database path must not contain ? or #"};

// A file that is not a database of the kind asked for (CheckKind).
inline constexpr base::Sentinel ErrNotThisKind{"not a tesk database of this kind"};
// A database of a later schema version than this program's (NewerVersion).
inline constexpr base::Sentinel ErrNewerSchema{"a database newer than this program"};

// The refusal of such a path: "<name> path <path quoted> must not contain ? or #",
// wrapping ErrURIMarks.
base::Error URIMarksError(std::string_view name, const std::string& path);

// The connection was closed before the call.
inline constexpr base::Sentinel ErrDatabaseClosed{"sql: database is closed"};

// What SQLite answered when a call failed. The error's message is SQLite's
// own text (a trigger's RAISE message arrives exactly as written).
struct SqliteError : base::ErrorDetail {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
  int system_errno = 0;   // the operating system's errno behind it, 0 when none
  std::string path;       // the database's file, empty when unknown
};

// SQLite's primary result code carried by `err`, or 0 when it carries none.
int SqliteCode(const base::Error& err);
// Whether `err` is SQLite's refusal of a row by a constraint (UNIQUE, CHECK,
// NOT NULL, FOREIGN KEY, or a trigger's RAISE(ABORT)).
bool IsConstraintViolation(const base::Error& err);

// A byte string bound as a BLOB (a std::string binds as TEXT).
struct Blob {
  std::string_view bytes;
};

// One bound value. Borrowed: it must not outlive the call it is passed to
// (the statement copies what it binds).
class SqlArg {
 public:
  enum class Kind { kNull, kInt, kReal, kText, kBlob, kBad };

  SqlArg(std::nullptr_t) : kind_(Kind::kNull) {}
  SqlArg(bool b) : kind_(Kind::kInt), int_(b ? 1 : 0) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  SqlArg(T v) : kind_(Kind::kInt), int_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  SqlArg(T v) {
    if (static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX)) {
      kind_ = Kind::kBad;  // SQLite integers are signed 64-bit
    } else {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(v);
    }
  }
  SqlArg(double v) : kind_(Kind::kReal), real_(v) {}
  SqlArg(std::string_view s) : kind_(Kind::kText), bytes_(s) {}
  SqlArg(const std::string& s) : kind_(Kind::kText), bytes_(s) {}
  SqlArg(const char* s) : kind_(s ? Kind::kText : Kind::kNull), bytes_(s ? s : "") {}
  SqlArg(Blob b) : kind_(Kind::kBlob), bytes_(b.bytes) {}
  SqlArg(const std::vector<uint8_t>& v)
      : kind_(Kind::kBlob), bytes_(reinterpret_cast<const char*>(v.data()), v.size()) {}
  // An absent optional binds NULL.
  template <class T>
  SqlArg(const std::optional<T>& v) : kind_(Kind::kNull) {
    if (v) *this = SqlArg(*v);
  }

  Kind kind() const { return kind_; }
  int64_t int_value() const { return int_; }
  double real_value() const { return real_; }
  std::string_view bytes() const { return bytes_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double real_ = 0;
  std::string_view bytes_;
};

// Where Scan puts one column. NULL is accepted only by the optional forms;
// a BLOB or TEXT column reads into a string or a byte vector alike.
class ScanDest {
 public:
  // The optional forms follow the plain ones in the same order.
  enum class Kind {
    kInt64, kInt, kBool, kReal, kString, kBytes,
    kOptInt64, kOptInt, kOptBool, kOptReal, kOptString, kOptBytes,
  };
  ScanDest(int64_t& d) : kind_(Kind::kInt64), p_(&d) {}
  ScanDest(int& d) : kind_(Kind::kInt), p_(&d) {}
  ScanDest(bool& d) : kind_(Kind::kBool), p_(&d) {}
  ScanDest(double& d) : kind_(Kind::kReal), p_(&d) {}
  ScanDest(std::string& d) : kind_(Kind::kString), p_(&d) {}
  ScanDest(std::vector<uint8_t>& d) : kind_(Kind::kBytes), p_(&d) {}
  ScanDest(std::optional<int64_t>& d) : kind_(Kind::kOptInt64), p_(&d) {}
  ScanDest(std::optional<int>& d) : kind_(Kind::kOptInt), p_(&d) {}
  ScanDest(std::optional<bool>& d) : kind_(Kind::kOptBool), p_(&d) {}
  ScanDest(std::optional<double>& d) : kind_(Kind::kOptReal), p_(&d) {}
  ScanDest(std::optional<std::string>& d) : kind_(Kind::kOptString), p_(&d) {}
  ScanDest(std::optional<std::vector<uint8_t>>& d) : kind_(Kind::kOptBytes), p_(&d) {}

  Kind kind() const { return kind_; }
  void* target() const { return p_; }

 private:
  Kind kind_;
  void* p_;
};

// One result row to read: the single row of QueryRow or the current row of
// Rows. Scan takes one destination per column, in the columns' order. A
// wrapper may read extra columns behind a record's own by overriding
// ScanInto.
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual base::Status ScanInto(std::span<const ScanDest> dests) = 0;

  template <class... D>
  base::Status Scan(D&... dests) {
    if constexpr (sizeof...(D) == 0) {
      return ScanInto({});
    } else {
      const ScanDest list[] = {ScanDest(dests)...};
      return ScanInto(list);
    }
  }
};

// The connection's state shared by the database, its transactions and its
// open statements. Opaque outside sqlite.cpp.
struct Conn;

// The rows of a query, read one after the other. Read them to the end (or
// let the object go) before the next statement on the same connection.
class Rows final : public Scanner {
 public:
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() override;

  // Moves to the next row: true when there is one, false after the last.
  base::Result<bool> Next();
  // Calls fn on every row in order, stopping at fn's first error.
  base::Status ForEach(const std::function<base::Status(Scanner&)>& fn);
  base::Status ScanInto(std::span<const ScanDest> dests) override;
  // Ends the statement early. Safe to call twice.
  void Close();

 private:
  friend class Querier;
  Rows(std::shared_ptr<Conn> conn, sqlite3_stmt* stmt, base::Context ctx);
  std::shared_ptr<Conn> conn_;
  sqlite3_stmt* stmt_ = nullptr;
  base::Context ctx_;
  bool on_row_ = false;
};

// The one row of QueryRow. Errors of the query wait for Scan, which gives
// ErrNoRows when there was no row; extra rows are ignored.
class Row final : public Scanner {
 public:
  Row(Row&& o) noexcept;
  Row& operator=(Row&& o) noexcept;
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  ~Row() override;

  base::Status ScanInto(std::span<const ScanDest> dests) override;

 private:
  friend class Querier;
  explicit Row(base::Error err) : err_(std::move(err)) {}
  Row(std::shared_ptr<Conn> conn, sqlite3_stmt* stmt) : conn_(std::move(conn)), stmt_(stmt) {}
  void finish();
  std::optional<base::Error> err_;
  std::shared_ptr<Conn> conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

struct ExecResult {
  int64_t rows_affected = 0;   // rows changed by the last statement run
  int64_t last_insert_id = 0;  // rowid of the connection's last insert
};

// What may run statements: the database itself or a transaction on it, so
// that one reading function serves both. Every call watches `ctx`: it is
// refused when ctx has already ended, and a statement running when it ends
// stops with ctx's error (base::ErrCanceled or base::ErrDeadlineExceeded).
class Querier {
 public:
  virtual ~Querier() = default;

  // Runs a statement (or several, taking their parameters in order in
  // `args`) to completion, ignoring any rows.
  template <class... A>
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return ExecArgs(ctx, sql, {});
    } else {
      const SqlArg list[] = {SqlArg(args)...};
      return ExecArgs(ctx, sql, list);
    }
  }
  // Runs one statement and gives its rows.
  template <class... A>
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return QueryArgs(ctx, sql, {});
    } else {
      const SqlArg list[] = {SqlArg(args)...};
      return QueryArgs(ctx, sql, list);
    }
  }
  // Runs one statement and keeps its first row for Scan.
  template <class... A>
  Row QueryRow(const base::Context& ctx, std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return QueryRowArgs(ctx, sql, {});
    } else {
      const SqlArg list[] = {SqlArg(args)...};
      return QueryRowArgs(ctx, sql, list);
    }
  }

  base::Result<ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                    std::span<const SqlArg> args);
  base::Result<Rows> QueryArgs(const base::Context& ctx, std::string_view sql, std::span<const SqlArg> args);
  Row QueryRowArgs(const base::Context& ctx, std::string_view sql, std::span<const SqlArg> args);

 protected:
  explicit Querier(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Querier(Querier&&) noexcept = default;
  Querier& operator=(Querier&&) noexcept = default;
  Querier(const Querier&) = delete;
  Querier& operator=(const Querier&) = delete;
  std::shared_ptr<Conn> conn_;
};

// The statements of one transaction (see Database::Transact).
class Tx final : public Querier {
 public:
  explicit Tx(std::shared_ptr<Conn> conn) : Querier(std::move(conn)) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
};

struct DatabaseOptions {
  // Else read-write. The file is never created. A read-only connection
  // sets no journal mode and no synchronous level (setting WAL would
  // write), so it opens a file in any journal mode and changes nothing.
  bool read_only = false;
  bool foreign_keys = true;       // PRAGMA foreign_keys
  bool temp_store_memory = true;  // PRAGMA temp_store = MEMORY
  bool secure_delete = false;     // PRAGMA secure_delete = ON
  // How long a statement waits for another connection's lock before it
  // fails with SQLite's busy error; the statement's context ends the wait
  // sooner.
  std::chrono::milliseconds busy_timeout{10000};
};

enum class Begin {
  kImmediate,  // takes the write lock at BEGIN: every write
  kDeferred,   // a read that must see one snapshot
};

using TxFn = std::function<base::Status(Tx&)>;

class Database final : public Querier {
 public:
  // Opens the existing file at `path` (a plain file path: "%", "?" and "#"
  // are parts of the name, and a name starting "file:" is no URI) with
  // `options`; a read-write connection in WAL mode with synchronous FULL.
  // Refusing names that a database's own rules forbid is the caller's
  // business.
  //
  // SQLite makes a database's -wal and -shm files, as the user who opens
  // it, whenever they are missing, and a user who may write the database
  // cannot write it beside one it may not write. So every connection keeps
  // them when it closes (SQLite's persistent WAL, the -wal emptied at the
  // last close and cut to 8 MiB whenever it starts over), and one opening a
  // file for writing gives those it owns (only SQLite's: see BesideKind)
  // the file's permissions and group, and the lock files of kBesideFiles
  // theirs. A file at `path` that is no regular file (a FIFO, a device, a
  // folder, a loop of symbolic links) is refused before anything opens it,
  // and so are a file of more than one name (hard links) and any file at a
  // -wal's or -shm's name that is not SQLite's (BesideGuard::Judge). A user who may read the file but not write it holds SQLite's shared
  // lock on it from before it looks beside it until it closes, so that no
  // other connection's close removes them meanwhile, and is refused a file
  // in WAL mode that lacks either or whose -wal or -shm it may not read,
  // naming the owner. One opening a file for writing is refused while
  // either is there and not writable to it, and one opening it read-only
  // while either is there and not readable to it, naming every such file
  // and its owner at once (DiskFaultOf tells both). They are looked for,
  // and named, beside the file a symbolic link at `path` names, where
  // SQLite keeps them.
  static base::Result<Database> Open(const std::string& path, const DatabaseOptions& options = {});

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() override;

  // Closes the connection; later calls fail with ErrDatabaseClosed. Safe to
  // call twice.
  base::Status Close();
  bool closed() const;

  // Runs fn inside one transaction begun as `begin` (with kImmediate it
  // waits for the write lock, up to the busy timeout or ctx's end). When fn
  // fails the transaction is rolled back and fn's error returned as it is;
  // otherwise it is committed when `commit` is true and rolled back when it
  // is false (a dry run, or a read), and whatever fn computed stands either
  // way. A rollback is never cancelled.
  base::Status Transact(const base::Context& ctx, Begin begin, bool commit, const TxFn& fn);

  // The underlying handle, for what this wrapper does not offer.
  sqlite3* handle() const;

 private:
  explicit Database(std::shared_ptr<Conn> conn) : Querier(std::move(conn)) {}
};

// What a store's handle holds (billing, and any store that wants it): the
// one connection, shared with its dry-run twins, whether this handle's writes
// are rolled back, and whether it owns the connection (closes it when closed
// or destroyed; a twin never does).
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<Database> db) : db_(std::move(db)), owner_(true) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  // Closes the connection when this handle owns it; safe to call twice.
  base::Status Close();
  // A twin over the same connection whose writes run and are rolled back.
  Handle DryRun() const;
  bool dry_run() const { return dry_run_; }
  // Runs fn in one immediate transaction, committed unless fn fails or this
  // is a dry run (see Database::Transact).
  base::Status Write(const base::Context& ctx, const TxFn& fn) const;
  Database& db() const { return *db_; }

 private:
  std::shared_ptr<Database> db_;
  bool dry_run_ = false;
  bool owner_ = false;
};

// Calls `notice` once, on the first busy answer a statement of any
// connection meets on this thread while the value lives (another
// connection holds the lock it waits for): for a caller that must tell at
// once that it waits, not after the busy timeout. The wait itself goes on
// as the connection's busy timeout says. One made while another lives on
// the thread stands for it until it goes.
class BusyNotice {
 public:
  explicit BusyNotice(std::function<void()> notice);
  ~BusyNotice();
  BusyNotice(const BusyNotice&) = delete;
  BusyNotice& operator=(const BusyNotice&) = delete;

  // Calls and drops the notice of the innermost BusyNotice of this thread,
  // if any, and if not called yet.
  static void Tell();

 private:
  std::function<void()> notice_;
  BusyNotice* outer_;
};

// Removes the database file at `path` with the -wal and -shm files SQLite
// keeps beside it, ignoring any that is missing; without `companions`, the
// file alone: a creation whose Database::Open was refused made nothing
// beside it, and what is there is another's.
void RemoveDatabase(const std::string& path, bool companions = true);

// For tests: when set, called with the database's path each time Open has
// found, for a user who may only read a database in WAL mode, its -wal and
// -shm files there, just before SQLite opens them. Unset with nullptr.
void SetReaderCheckedHook(std::function<void(const std::string& path)> hook);

// For tests: when set, called with the database's file before each
// transaction that would commit; a SQLite result code other than SQLITE_OK
// fails that commit as the disk would (SQLITE_FULL: "database or disk is
// full"), the transaction rolled back. Unset with nullptr.
void SetCommitFaultHook(std::function<int(const std::string& path)> hook);

// `path` as SQLite must be given it so that it is never read as a URI: a
// relative name that starts with "file:" gains a leading "./".
std::string PlainPath(const std::string& path);

// A fill run after a schema script inside the same transaction, given a
// context that never ends.
using Fill = std::function<base::Status(const base::Context&, Tx&)>;

// The identities of tesk's kinds of database, kept in PRAGMA
// application_id (set together with schema version 1), so that a file of
// one kind is never opened, let alone migrated, as another.
inline constexpr int32_t LedgerID = 0x54534b4c;      // "TSKL"
inline constexpr int32_t MasterID = 0x54534b4d;      // "TSKM"
inline constexpr int32_t BillingID = 0x54534b42;     // "TSKB"
inline constexpr int32_t ChatID = 0x54534b43;        // "TSKC"
inline constexpr int32_t OperationsID = 0x54534b4f;  // "TSKO"

// A database's schema: its scripts in order, script i bringing a file from
// version i-1 to version i (scripts[0] is empty), as kept in PRAGMA
// user_version, and how a file of its kind is recognised.
struct Schema {
  // What the file is called in refusals: "<name> has schema version %d,
  // newer than this program's %d; update tesk", "<path> is not a tesk
  // <name>".
  std::string name;
  // The kind's identity (one of the IDs above), written with version 1.
  int32_t application_id = 0;
  // Tables that version 1 creates: a file without an identity (written
  // before identities existed) is of this kind when it has all of them.
  std::vector<std::string_view> version1_tables;
  // Whether an empty file (version 0, no identity, no table) is a new
  // database of this kind that receives every version: true for a kind
  // made on first use; false for one that only its own creation makes,
  // which then migrates the file it made itself (Migrate, not OpenMigrated).
  bool empty_file_is_new = false;
  std::vector<std::string_view> scripts;
  // Run after the script of their version.
  std::map<int, Fill> fills;
  // Runs the versions with foreign keys off (so that a script may rebuild a
  // table others refer to) and refuses a version after which PRAGMA
  // foreign_key_check finds any row: "schema version %d leaves a reference
  // to a missing row".
  bool foreign_keys_off = false;

  int latest() const { return static_cast<int>(scripts.size()) - 1; }
};

// The file's version: PRAGMA user_version, or "read schema version: %w".
base::Result<int> ReadSchemaVersion(Querier& q);

// What a file says it is, read without changing it.
struct Identity {
  int version = 0;              // PRAGMA user_version
  int32_t application_id = 0;   // PRAGMA application_id
  std::vector<std::string> tables;  // its tables but SQLite's own, by name
};
base::Result<Identity> ReadIdentity(Querier& q);

// Holds what a file says it is to `schema`'s kind: an identity of another
// kind, an empty file where the kind takes none as new, or any other file
// whose identity is not the kind's and that lacks the kind's version-1
// tables is refused with "<path> is not a tesk <name>". A version newer than
// the schema's is not refused here.
base::Status CheckKind(const Identity& id, const Schema& schema, const std::string& path);

// The refusal of a file at `version`, above `schema`'s latest.
base::Error NewerVersion(const Schema& schema, int version);

// Applies every version of `schema` above the file's, each in its own
// immediate transaction (script, fill, foreign-key check when asked, the
// identity with version 1, new user version, commit), none of it
// cancellable. The version is read again inside each transaction, so that
// processes migrating one file at once apply each version once. A version
// that fails is rolled back with "apply schema version %d: %w" or "fill
// schema version %d: %w"; the versions committed before it stay. A file
// above the schema's latest version is left untouched and refused.
base::Status Migrate(Database& db, const Schema& schema);

// A look at a file before it is opened for writing, on the read-only
// connection, with the file's version: an error refuses the file.
using Inspect = std::function<base::Status(Querier&, int version)>;

// Opens the existing file at `path` for reading and writing as a database
// of `schema`'s kind, migrated to its latest version. First, on a read-only
// connection that writes nothing, the file's identity is held to the kind
// (CheckKind), its version to the schema's latest (NewerVersion) and the
// file to `inspect` when given; a refused file is left byte for byte as it
// was. Only then is it opened read-write (WAL) and migrated. A file of the
// kind known only by its tables (made before identities, or by another
// program) is given the kind's identity.
base::Result<Database> OpenMigrated(const std::string& path, const Schema& schema,
                                    const DatabaseOptions& options = {}, const Inspect& inspect = nullptr);

// Whether anything is at `path` (Exists), a loop of symbolic links
// counting as there: Database::Open refuses it and tells what it is, as at
// any database's name.
[[nodiscard]] base::Result<bool> DatabaseThere(const std::string& path);

// Readies the file of a database kind made on first use, before it is
// opened: `path` must not hold "?" or "#" ("<name> path %q must not contain
// ? or #"), its directory must exist (else `no_directory` wrapped "%w: %s"
// with the directory), and a missing file is created empty, owner-only
// (0600); an existing one is never opened here, so that a user who may
// only read it reads it and only its writes are refused.
base::Status PrepareFirstUse(const std::string& path, std::string_view name, const base::Sentinel& no_directory);

}  // namespace tesk::sys
