#include "internal/sys/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/beside.hpp"
#include "internal/sys/files.hpp"

namespace tesk::sys {

// A statement prepared once and run again: its text (as the caller gave it)
// and whether a caller holds it now.
struct Cached {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;
};

// The connection and what its callbacks need: the context of the statement
// being stepped (null between statements), the busy wait in progress, and
// the statements kept prepared, least recently used first.
struct Conn {
  sqlite3* db = nullptr;
  const base::Context* ctx = nullptr;
  std::chrono::milliseconds busy_timeout{0};
  std::chrono::steady_clock::time_point busy_since;
  std::vector<Cached> statements;
  // Counts the database open in this process for as long as anything of
  // the connection (a statement not yet let go of) lives.
  BesideGuard beside;
};

namespace {

// How many single statements a connection keeps prepared at most: enough
// for the statements of any one operation, so that a long-running process
// repeating it prepares nothing again, yet bounded when texts are made up
// on the fly.
constexpr size_t kCachedStatements = 64;

// How often, in virtual-machine instructions, a running statement looks at
// its context.
constexpr int kProgressSteps = 1000;

std::function<int(const std::string&)>& commitFaultHook() {
  static std::function<int(const std::string&)> hook;
  return hook;
}

base::Error sqliteError(int code, int extended, std::string message, int system_errno = 0, std::string path = {}) {
  auto detail = std::make_shared<SqliteError>();
  detail->code = code;
  detail->extended_code = extended;
  detail->system_errno = system_errno;
  detail->path = std::move(path);
  return base::Error::WithDetail(std::move(detail), std::move(message));
}

base::Error lastError(sqlite3* db, int rc) {
  const char* file = sqlite3_db_filename(db, "main");
  return sqliteError(rc & 0xff, sqlite3_extended_errcode(db), sqlite3_errmsg(db), sqlite3_system_errno(db),
                     file != nullptr ? file : "");
}

// The error of a statement that failed with `rc` while `ctx` watched it: the
// context's own error when it ended the statement (directly, or by ending a
// busy wait), else SQLite's.
base::Error stepError(Conn* c, int rc, const base::Context& ctx) {
  if ((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) {
    if (auto st = ctx.Err(); !st) return st.error();
  }
  return lastError(c->db, rc);
}

int onProgress(void* p) {
  auto* c = static_cast<Conn*>(p);
  return c->ctx != nullptr && c->ctx->Done() ? 1 : 0;
}

thread_local BusyNotice* busyNotice = nullptr;

// Waits for a lock in short sleeps so that the statement's context can end
// the wait; gives up after the busy timeout. The first busy answer is told
// to the thread's BusyNotice.
int onBusy(void* p, int count) {
  auto* c = static_cast<Conn*>(p);
  if (count == 0) BusyNotice::Tell();
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busy_since = now;
  if (c->ctx != nullptr && c->ctx->Done()) return 0;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c->busy_since);
  if (waited >= c->busy_timeout) return 0;
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25};
  constexpr int kCount = sizeof(kDelays) / sizeof(kDelays[0]);
  auto delay = std::chrono::milliseconds(kDelays[std::min(count, kCount - 1)]);
  delay = std::min(delay, c->busy_timeout - waited);
  std::this_thread::sleep_for(delay);
  return 1;
}

// Steps `stmt` with `ctx` watching it.
int step(Conn* c, sqlite3_stmt* stmt, const base::Context& ctx) {
  c->ctx = &ctx;
  const int rc = sqlite3_step(stmt);
  c->ctx = nullptr;
  return rc;
}

base::Status usable(const std::shared_ptr<Conn>& c, const base::Context& ctx) {
  if (!c || c->db == nullptr) return base::Fail(ErrDatabaseClosed);
  return ctx.Err();
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  });
}

// Binds args[*next...] to the parameters of `stmt`, advancing *next.
base::Status bind(Conn* c, sqlite3_stmt* stmt, std::span<const SqlArg> args, size_t* next) {
  const int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    if (*next >= args.size()) {
      return base::Fail(base::Errorf("sql: expected %d arguments, got %d", *next + (n - i + 1), args.size()));
    }
    const SqlArg& a = args[(*next)++];
    int rc = SQLITE_OK;
    // An empty text or blob must bind as itself, never as NULL (which is
    // what SQLite makes of a null pointer).
    const char* data = a.bytes().data() != nullptr ? a.bytes().data() : "";
    switch (a.kind()) {
      case SqlArg::Kind::kNull:
        rc = sqlite3_bind_null(stmt, i);
        break;
      case SqlArg::Kind::kInt:
        rc = sqlite3_bind_int64(stmt, i, a.int_value());
        break;
      case SqlArg::Kind::kReal:
        rc = sqlite3_bind_double(stmt, i, a.real_value());
        break;
      case SqlArg::Kind::kText:
        rc = sqlite3_bind_text64(stmt, i, data, a.bytes().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case SqlArg::Kind::kBlob:
        rc = sqlite3_bind_blob64(stmt, i, data, a.bytes().size(), SQLITE_TRANSIENT);
        break;
      case SqlArg::Kind::kBad:
        return base::Fail(base::Errorf(
            "sql: converting argument $%d type: uint64 values with high bit set are not supported", *next));
    }
    if (rc != SQLITE_OK) return base::Fail(lastError(c->db, rc));
  }
  return base::Ok();
}

// Prepares the first statement of `*sql`, leaving the rest in *sql; a null
// statement means only blanks or comments were left.
base::Result<sqlite3_stmt*> prepare(Conn* c, std::string_view* sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(c->db, sql->data(), static_cast<int>(sql->size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(lastError(c->db, rc));
  }
  sql->remove_prefix(static_cast<size_t>(tail - sql->data()));
  return stmt;
}

// The first statement of `*sql`, leaving the rest in *sql as prepare does:
// an idle statement kept for the very same text when there is one, else a
// new one, kept for reuse when it is the text's only statement. A statement
// taken here goes back through release, never straight to finalize.
base::Result<sqlite3_stmt*> checkout(Conn* c, std::string_view* sql) {
  for (Cached& e : c->statements) {
    if (!e.busy && e.sql == *sql) {
      e.busy = true;
      sql->remove_prefix(sql->size());
      return e.stmt;
    }
  }
  const std::string_view whole = *sql;
  auto stmt = prepare(c, sql);
  if (stmt && *stmt != nullptr && blank(*sql)) {
    c->statements.push_back(Cached{.sql = std::string(whole), .stmt = *stmt, .busy = true});
  }
  return stmt;
}

// Hands back a statement taken with checkout: reset, its values unbound and
// kept idle for the next caller of the same text, the least recently used
// idle one finalized when too many are kept; finalized at once when it is
// not kept or the connection is closed.
void release(Conn* c, sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  auto it = std::find_if(c->statements.begin(), c->statements.end(),
                         [&](const Cached& e) { return e.stmt == stmt; });
  if (it == c->statements.end() || c->db == nullptr) {
    if (it != c->statements.end()) c->statements.erase(it);
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  it->busy = false;
  std::rotate(it, it + 1, c->statements.end());
  if (c->statements.size() > kCachedStatements) {
    auto oldest = std::find_if(c->statements.begin(), c->statements.end(), [](const Cached& e) { return !e.busy; });
    sqlite3_finalize(oldest->stmt);
    c->statements.erase(oldest);
  }
}

// Finalizes every idle statement and forgets the busy ones, which their
// holders finalize when they let them go.
void dropStatements(Conn* c) {
  for (const Cached& e : c->statements) {
    if (!e.busy) sqlite3_finalize(e.stmt);
  }
  c->statements.clear();
}

// Takes a statement for `sql`, which must hold exactly one statement, and
// binds all of `args` to it.
base::Result<sqlite3_stmt*> prepareOne(Conn* c, std::string_view sql, std::span<const SqlArg> args) {
  auto stmt = checkout(c, &sql);
  if (!stmt) return base::Fail(stmt.error());
  if (*stmt == nullptr) return base::Fail(base::Error("sql: no statement to run"));
  if (!blank(sql)) {
    release(c, *stmt);
    return base::Fail(base::Error("sql: a query takes exactly one statement"));
  }
  size_t next = 0;
  auto st = bind(c, *stmt, args, &next);
  if (st && next != args.size()) {
    st = base::Fail(base::Errorf("sql: expected %d arguments, got %d", next, args.size()));
  }
  if (!st) {
    release(c, *stmt);
    return base::Fail(st.error());
  }
  return *stmt;
}

const char* typeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "int64";
    case SQLITE_FLOAT:
      return "float64";
    case SQLITE_TEXT:
      return "string";
    case SQLITE_BLOB:
      return "[]byte";
    default:
      return "NULL";
  }
}

std::string_view columnBytes(sqlite3_stmt* stmt, int i) {
  const int type = sqlite3_column_type(stmt, i);
  const void* p = type == SQLITE_BLOB ? sqlite3_column_blob(stmt, i)
                                      : static_cast<const void*>(sqlite3_column_text(stmt, i));
  const int n = sqlite3_column_bytes(stmt, i);
  return {static_cast<const char*>(p), p == nullptr ? 0 : static_cast<size_t>(n)};
}

// Stores `v` in the destination of `d`, a T or, when `opt`, an optional<T>.
template <class T>
void put(const ScanDest& d, bool opt, T v) {
  if (opt)
    *static_cast<std::optional<T>*>(d.target()) = std::move(v);
  else
    *static_cast<T*>(d.target()) = std::move(v);
}

// Reads column i into `d`; the text of a refusal (without the column's name).
std::optional<std::string> readColumn(sqlite3_stmt* stmt, int i, const ScanDest& d) {
  using K = ScanDest::Kind;
  const int type = sqlite3_column_type(stmt, i);
  const bool opt = d.kind() >= K::kOptInt64;
  if (type == SQLITE_NULL) {
    switch (d.kind()) {
      case K::kOptInt64:
        *static_cast<std::optional<int64_t>*>(d.target()) = std::nullopt;
        return {};
      case K::kOptInt:
        *static_cast<std::optional<int>*>(d.target()) = std::nullopt;
        return {};
      case K::kOptBool:
        *static_cast<std::optional<bool>*>(d.target()) = std::nullopt;
        return {};
      case K::kOptReal:
        *static_cast<std::optional<double>*>(d.target()) = std::nullopt;
        return {};
      case K::kOptString:
        *static_cast<std::optional<std::string>*>(d.target()) = std::nullopt;
        return {};
      case K::kOptBytes:
        *static_cast<std::optional<std::vector<uint8_t>>*>(d.target()) = std::nullopt;
        return {};
      default:
        break;
    }
    static constexpr const char* kNames[] = {"int64", "int", "bool", "float64", "string", "[]byte"};
    return base::Format("converting NULL to %s is unsupported", kNames[static_cast<int>(d.kind())]);
  }
  const K base_kind =
      opt ? static_cast<K>(static_cast<int>(d.kind()) - static_cast<int>(K::kOptInt64)) : d.kind();
  auto as_int = [&]() -> std::optional<int64_t> {
    if (type == SQLITE_INTEGER) return sqlite3_column_int64(stmt, i);
    if (type == SQLITE_FLOAT) {
      const double v = sqlite3_column_double(stmt, i);
      if (v == static_cast<double>(static_cast<int64_t>(v))) return static_cast<int64_t>(v);
      return std::nullopt;
    }
    const std::string_view s = columnBytes(stmt, i);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
  };
  switch (base_kind) {
    case K::kInt64:
    case K::kInt:
    case K::kBool: {
      auto v = as_int();
      if (!v) return base::Format("converting %s to an integer is unsupported", typeName(type));
      if (base_kind == K::kInt64) {
        put<int64_t>(d, opt, *v);
      } else if (base_kind == K::kInt) {
        if (*v < INT32_MIN || *v > INT32_MAX) return base::Format("value %d overflows int", *v);
        put<int>(d, opt, static_cast<int>(*v));
      } else {
        if (*v != 0 && *v != 1) return base::Format("converting %d to bool is unsupported", *v);
        put<bool>(d, opt, *v == 1);
      }
      return {};
    }
    case K::kReal: {
      double v = 0;
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        v = sqlite3_column_double(stmt, i);
      } else {
        const std::string_view s = columnBytes(stmt, i);
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
          return base::Format("converting %s to float64 is unsupported", typeName(type));
        }
      }
      put<double>(d, opt, v);
      return {};
    }
    case K::kString:
      put<std::string>(d, opt, std::string(columnBytes(stmt, i)));
      return {};
    case K::kBytes: {
      const std::string_view s = columnBytes(stmt, i);
      put<std::vector<uint8_t>>(d, opt, std::vector<uint8_t>(s.begin(), s.end()));
      return {};
    }
    default:
      return std::string("unknown destination");
  }
}

base::Status scanRow(sqlite3_stmt* stmt, std::span<const ScanDest> dests) {
  const int n = sqlite3_column_count(stmt);
  if (static_cast<int>(dests.size()) != n) {
    return base::Fail(
        base::Errorf("sql: expected %d destination arguments in Scan, not %d", n, dests.size()));
  }
  for (int i = 0; i < n; ++i) {
    if (auto why = readColumn(stmt, i, dests[static_cast<size_t>(i)])) {
      const char* name = sqlite3_column_name(stmt, i);
      return base::Fail(
          base::Errorf("sql: Scan error on column index %d, name %q: %s", i, name ? name : "", *why));
    }
  }
  return base::Ok();
}

// Ends a transaction the connection may still be in, whatever any context
// says. SQLite may already have rolled it back itself (after an interrupt).
base::Status rollback(Conn* c) {
  if (c->db == nullptr || sqlite3_get_autocommit(c->db) != 0) return base::Ok();
  char* msg = nullptr;
  const int rc = sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return base::Fail(lastError(c->db, rc));
  return base::Ok();
}

}  // namespace

int SqliteCode(const base::Error& err) {
  const auto* d = base::As<SqliteError>(err);
  return d ? d->code : 0;
}

bool IsConstraintViolation(const base::Error& err) { return SqliteCode(err) == SQLITE_CONSTRAINT; }

std::string PlainPath(const std::string& path) {
  if (path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

// ---- Rows and Row ----

Rows::Rows(std::shared_ptr<Conn> conn, sqlite3_stmt* stmt, base::Context ctx)
    : conn_(std::move(conn)), stmt_(stmt), ctx_(std::move(ctx)) {}

Rows::Rows(Rows&& o) noexcept
    : conn_(std::move(o.conn_)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      ctx_(o.ctx_),
      on_row_(std::exchange(o.on_row_, false)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    conn_ = std::move(o.conn_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    ctx_ = o.ctx_;
    on_row_ = std::exchange(o.on_row_, false);
  }
  return *this;
}

Rows::~Rows() { Close(); }

void Rows::Close() {
  if (stmt_ != nullptr) release(conn_.get(), stmt_);
  stmt_ = nullptr;
  on_row_ = false;
}

base::Result<bool> Rows::Next() {
  on_row_ = false;
  if (stmt_ == nullptr) return false;
  if (conn_->db == nullptr) {
    Close();
    return base::Fail(ErrDatabaseClosed);
  }
  const int rc = step(conn_.get(), stmt_, ctx_);
  if (rc == SQLITE_ROW) {
    on_row_ = true;
    return true;
  }
  if (rc == SQLITE_DONE) {
    Close();
    return false;
  }
  base::Error err = stepError(conn_.get(), rc, ctx_);
  Close();
  return base::Fail(std::move(err));
}

base::Status Rows::ForEach(const std::function<base::Status(Scanner&)>& fn) {
  for (;;) {
    auto more = Next();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Ok();
    if (auto st = fn(*this); !st) {
      Close();
      return st;
    }
  }
}

base::Status Rows::ScanInto(std::span<const ScanDest> dests) {
  if (!on_row_) return base::Fail(base::Error("sql: Scan called without calling Next"));
  return scanRow(stmt_, dests);
}

Row::Row(Row&& o) noexcept
    : err_(std::move(o.err_)), conn_(std::move(o.conn_)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Row& Row::operator=(Row&& o) noexcept {
  if (this != &o) {
    finish();
    err_ = std::move(o.err_);
    conn_ = std::move(o.conn_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Row::~Row() { finish(); }

void Row::finish() {
  if (stmt_ != nullptr) release(conn_.get(), stmt_);
  stmt_ = nullptr;
}

base::Status Row::ScanInto(std::span<const ScanDest> dests) {
  if (err_) return base::Fail(*err_);
  if (stmt_ == nullptr) return base::Fail(base::Error("sql: Row scanned twice"));
  auto st = scanRow(stmt_, dests);
  finish();
  return st;
}

// ---- Querier ----

base::Result<ExecResult> Querier::ExecArgs(const base::Context& ctx, std::string_view sql,
                                           std::span<const SqlArg> args) {
  if (auto st = usable(conn_, ctx); !st) return base::Fail(st.error());
  Conn* c = conn_.get();
  size_t next = 0;
  ExecResult result;
  while (!blank(sql)) {
    auto stmt = checkout(c, &sql);
    if (!stmt) return base::Fail(stmt.error());
    if (*stmt == nullptr) break;
    auto st = bind(c, *stmt, args, &next);
    // Extra arguments are refused before the last statement runs.
    if (st && blank(sql) && next != args.size()) {
      st = base::Fail(base::Errorf("sql: expected %d arguments, got %d", next, args.size()));
    }
    int rc = SQLITE_ROW;
    while (st && rc == SQLITE_ROW) rc = step(c, *stmt, ctx);
    if (st && rc != SQLITE_DONE) st = base::Fail(stepError(c, rc, ctx));
    release(c, *stmt);
    if (!st) return base::Fail(st.error());
    result.rows_affected = sqlite3_changes64(c->db);
    result.last_insert_id = sqlite3_last_insert_rowid(c->db);
  }
  if (next != args.size()) {
    return base::Fail(base::Errorf("sql: expected %d arguments, got %d", next, args.size()));
  }
  return result;
}

base::Result<Rows> Querier::QueryArgs(const base::Context& ctx, std::string_view sql,
                                      std::span<const SqlArg> args) {
  if (auto st = usable(conn_, ctx); !st) return base::Fail(st.error());
  auto stmt = prepareOne(conn_.get(), sql, args);
  if (!stmt) return base::Fail(stmt.error());
  return Rows(conn_, *stmt, ctx);
}

Row Querier::QueryRowArgs(const base::Context& ctx, std::string_view sql, std::span<const SqlArg> args) {
  if (auto st = usable(conn_, ctx); !st) return Row(st.error());
  Conn* c = conn_.get();
  auto stmt = prepareOne(c, sql, args);
  if (!stmt) return Row(stmt.error());
  const int rc = step(c, *stmt, ctx);
  if (rc == SQLITE_ROW) return Row(conn_, *stmt);
  base::Error err = rc == SQLITE_DONE ? base::Error(ErrNoRows) : stepError(c, rc, ctx);
  release(c, *stmt);
  return Row(std::move(err));
}

// ---- Database ----

namespace {

// Whether this process, as the user it runs as, may `mode` (W_OK, R_OK)
// the file at `path`.
bool mayUse(const std::string& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

// How big a -wal is left when it starts over from its beginning: enough for
// the checkpoints of an ordinary run (SQLite's come every 1000 pages, about
// 4 MiB), so that only an unusually large transaction has it cut back.
constexpr int64_t kJournalSizeLimit = int64_t{8} << 20;

std::function<void(const std::string&)>& readerCheckedHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Takes SQLite's shared lock on the file of `c`'s database through SQLite's
// own handle of it (so that SQLite knows it holds it, and keeps it while in
// WAL mode), waiting as a statement waits for a lock.
base::Result<sqlite3_file*> lockShared(Conn* c, const std::string& path) {
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(c->db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc != SQLITE_OK || file == nullptr || file->pMethods == nullptr) {
    return base::Fail(sqliteError(SQLITE_CANTOPEN, SQLITE_CANTOPEN, "database file not open", 0, path));
  }
  for (int count = 0;; ++count) {
    rc = file->pMethods->xLock(file, SQLITE_LOCK_SHARED);
    if ((rc & 0xff) != SQLITE_BUSY || onBusy(c, count) == 0) break;
  }
  if (rc != SQLITE_OK) return base::Fail(sqliteError(rc & 0xff, rc, sqlite3_errstr(rc), 0, path));
  return file;
}

// For a user who may only read the database at `path`, opened on `c`:
// takes and keeps SQLite's shared lock on it, so that the last close of
// another connection (of any program, which removes a database's -wal and
// -shm only under the exclusive lock) cannot remove them before SQLite
// opens them; then, when the database is in WAL mode, refuses it unless
// both are there and readable, as SQLite would otherwise make them, as
// this user, or fail. The lock is the one SQLite's reading takes and
// keeps in WAL mode, so it lasts until the connection closes.
base::Status guardCompanions(Conn* c, const std::string& path) {
  auto file = lockShared(c, path);
  if (!file) return base::Fail(file.error());
  // The header, read through SQLite's handle: closing another descriptor
  // of the file would let go of every lock this process has on it.
  unsigned char header[20] = {};
  const int rc = (*file)->pMethods->xRead(*file, header, sizeof header, 0);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
    return base::Fail(sqliteError(rc & 0xff, rc, sqlite3_errstr(rc), 0, path));
  }
  const bool wal = std::string_view(reinterpret_cast<const char*>(header), 16) ==
                       std::string_view("SQLite format 3\0", 16) &&
                   header[18] == 2 && header[19] == 2;
  if (!wal) {
    // A reader leaves nothing beside a file in another journal mode, and
    // the lock, held on, would keep its writers from committing.
    (void)(*file)->pMethods->xUnlock(*file, SQLITE_LOCK_NONE);
    return base::Ok();
  }
  if (auto st = RefuseReaderWithoutCompanions(path); !st) return st;
  if (auto& hook = readerCheckedHook()) hook(path);
  return base::Ok();
}

}  // namespace

void SetReaderCheckedHook(std::function<void(const std::string& path)> hook) { readerCheckedHook() = std::move(hook); }

void SetCommitFaultHook(std::function<int(const std::string& path)> hook) { commitFaultHook() = std::move(hook); }

void RemoveDatabase(const std::string& path, bool companions) {
  (void)RemoveFile(path);
  if (!companions) return;
  for (const BesideFile& row : kBesideFiles) {
    if (row.kind != BesideKind::kLock) (void)RemoveFile(path + std::string(row.suffix));
  }
}

BusyNotice::BusyNotice(std::function<void()> notice) : notice_(std::move(notice)), outer_(busyNotice) {
  busyNotice = this;
}

BusyNotice::~BusyNotice() { busyNotice = outer_; }

void BusyNotice::Tell() {
  if (busyNotice == nullptr || !busyNotice->notice_) return;
  const std::function<void()> notice = std::move(busyNotice->notice_);
  busyNotice->notice_ = nullptr;
  notice();
}

base::Result<Database> Database::Open(const std::string& path, const DatabaseOptions& options) {
  const bool only_reads = MayOnlyRead(path);
  // SQLite keeps its files beside the file a symbolic link names, never
  // beside the link: they are looked for, and named, there.
  auto resolved = ResolvePath(path);
  const std::string beside = resolved ? *resolved : path;
  // A read-only connection needs to read the files beside the database,
  // one that writes to write them; SQLite, meeting one it may not, would
  // say no more than that the database cannot be opened. A database this
  // user may not even read is told by SQLite as such.
  // Nothing at its name, nor beside it, may make SQLite wait for good or
  // take another's file for its own.
  auto guard = BesideGuard::Judge(path, beside);
  if (!guard) return base::Fail(guard.error());
  if (!only_reads && mayUse(path, R_OK)) {
    if (auto st = RefuseCompanionStrays(beside, options.read_only ? R_OK : W_OK); !st) return base::Fail(st.error());
  }
  const std::string name = PlainPath(path);
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE (the file must exist) and no SQLITE_OPEN_URI.
  const int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (err != 0) msg += ": " + base::ErrnoText(err);
    base::Error e = sqliteError(rc & 0xff, db != nullptr ? sqlite3_extended_errcode(db) : rc, msg, err, path);
    sqlite3_close_v2(db);
    return base::Fail(std::move(e));
  }
  auto conn = std::make_shared<Conn>();
  conn->db = db;
  conn->busy_timeout = options.busy_timeout;
  conn->beside = std::move(*guard);
  sqlite3_busy_handler(db, onBusy, conn.get());
  sqlite3_progress_handler(db, kProgressSteps, onProgress, conn.get());
  sqlite3_extended_result_codes(db, 1);
  // Before anything reads the file, which opens the files beside it.
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  Conn* c = conn.get();
  Database out(std::move(conn));
  if (only_reads) {
    if (auto st = guardCompanions(c, beside); !st) {
      (void)out.Close();
      return base::Fail(st.error());
    }
  }

  std::vector<std::string> pragmas;
  if (!options.read_only) {
    pragmas.emplace_back("PRAGMA journal_mode = WAL");
    pragmas.emplace_back("PRAGMA synchronous = FULL");
  }
  pragmas.emplace_back(base::Format("PRAGMA journal_size_limit = %d", kJournalSizeLimit));
  pragmas.emplace_back(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  if (options.temp_store_memory) pragmas.emplace_back("PRAGMA temp_store = MEMORY");
  if (options.secure_delete) pragmas.emplace_back("PRAGMA secure_delete = ON");
  const auto bg = base::Context::Background();
  for (const auto& p : pragmas) {
    // Changing the journal mode reads the file first, and SQLite does not
    // wait for a lock a connection already reading must upgrade (another
    // process making the same new file holds it): it is waited for here,
    // as long as any statement waits.
    auto r = out.Exec(bg, p);
    for (int count = 0; !r && SqliteCode(r.error()) == SQLITE_BUSY && onBusy(c, count) != 0; ++count) {
      r = out.Exec(bg, p);
    }
    if (!r) {
      (void)out.Close();
      return base::Fail(r.error());
    }
  }
  // Once setting WAL has opened them, or made them.
  if (!only_reads && !options.read_only) c->beside.Align();
  return out;
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    (void)Close();
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Database::~Database() { (void)Close(); }

base::Status Database::Close() {
  if (!conn_ || conn_->db == nullptr) return base::Ok();
  dropStatements(conn_.get());
  sqlite3* db = std::exchange(conn_->db, nullptr);
  // close_v2 waits for statements still open (rows not yet read) to be
  // finalized before it lets the connection go.
  const int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return base::Fail(sqliteError(rc & 0xff, rc, sqlite3_errstr(rc)));
  return base::Ok();
}

bool Database::closed() const { return !conn_ || conn_->db == nullptr; }

sqlite3* Database::handle() const { return conn_ ? conn_->db : nullptr; }

base::Status Database::Transact(const base::Context& ctx, Begin begin, bool commit, const TxFn& fn) {
  const char* begin_sql = begin == Begin::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  if (auto r = Exec(ctx, begin_sql); !r) return base::Fail(r.error());
  Conn* c = conn_.get();
  Tx tx(conn_);
  if (auto st = fn(tx); !st) {
    (void)rollback(c);
    return st;
  }
  if (!commit) return rollback(c);
  if (auto st = ctx.Err(); !st) {
    (void)rollback(c);
    return st;
  }
  if (c->db == nullptr) return base::Fail(ErrDatabaseClosed);
  if (auto& hook = commitFaultHook()) {
    const char* file = sqlite3_db_filename(c->db, "main");
    if (const int rc = hook(file != nullptr ? file : ""); rc != SQLITE_OK) {
      (void)rollback(c);
      return base::Fail(sqliteError(rc & 0xff, rc, sqlite3_errstr(rc), 0, file != nullptr ? file : ""));
    }
  }
  if (auto r = Exec(base::Context::Background(), "COMMIT"); !r) {
    (void)rollback(c);
    return base::Fail(r.error());
  }
  return base::Ok();
}

// ---- Handle ----

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    if (owner_) (void)Close();
    db_ = std::move(o.db_);
    dry_run_ = o.dry_run_;
    owner_ = o.owner_;
  }
  return *this;
}

Handle::~Handle() {
  if (owner_ && db_) (void)db_->Close();
}

base::Status Handle::Close() {
  if (!owner_ || !db_) return base::Ok();
  return db_->Close();
}

Handle Handle::DryRun() const {
  Handle twin;
  twin.db_ = db_;
  twin.dry_run_ = true;
  return twin;
}

base::Status Handle::Write(const base::Context& ctx, const TxFn& fn) const {
  return db_->Transact(ctx, Begin::kImmediate, !dry_run_, fn);
}

// ---- Migration ----

base::Result<int> ReadSchemaVersion(Querier& q) {
  int64_t v = 0;
  if (auto st = q.QueryRow(base::Context::Background(), "PRAGMA user_version").Scan(v); !st) {
    return base::Fail(base::Errorf("read schema version: %w", st.error()));
  }
  return static_cast<int>(v);
}

base::Result<Identity> ReadIdentity(Querier& q) {
  const auto bg = base::Context::Background();
  Identity id;
  auto version = ReadSchemaVersion(q);
  if (!version) return base::Fail(version.error());
  id.version = *version;
  int64_t app = 0;
  if (auto st = q.QueryRow(bg, "PRAGMA application_id").Scan(app); !st) {
    return base::Fail(base::Errorf("read the database's identity: %w", st.error()));
  }
  id.application_id = static_cast<int32_t>(app);
  auto rows = q.Query(bg,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                      "ESCAPE '\\' ORDER BY name");
  if (!rows) return base::Fail(base::Errorf("read the database's tables: %w", rows.error()));
  auto st = rows->ForEach([&](Scanner& row) -> base::Status {
    std::string name;
    if (auto s = row.Scan(name); !s) return s;
    id.tables.push_back(std::move(name));
    return base::Ok();
  });
  if (!st) return base::Fail(base::Errorf("read the database's tables: %w", st.error()));
  return id;
}

base::Status CheckKind(const Identity& id, const Schema& schema, const std::string& path) {
  const auto notOurs = [&] {
    const base::Error kind(ErrNotThisKind);
    return base::Fail(base::Error::Wrapping(base::Format("%s is not a tesk %s", path, schema.name), {&kind}));
  };
  if (id.application_id != 0 && id.application_id != schema.application_id) return notOurs();
  if (id.version == 0) {
    if (schema.empty_file_is_new && id.tables.empty()) return base::Ok();
    return notOurs();
  }
  if (id.application_id != 0) return base::Ok();  // the kind's own identity
  for (std::string_view table : schema.version1_tables) {
    if (std::find(id.tables.begin(), id.tables.end(), table) == id.tables.end()) return notOurs();
  }
  return base::Ok();
}

base::Error NewerVersion(const Schema& schema, int version) {
  const base::Error newer(ErrNewerSchema);
  return base::Error::Wrapping(base::Format("%s has schema version %d, newer than this program's %d; update tesk",
                                            schema.name, version, schema.latest()),
                               {&newer});
}

namespace {

base::Status applyVersion(Database& db, const Schema& schema, int v) {
  const auto bg = base::Context::Background();
  return db.Transact(bg, Begin::kImmediate, true, [&](Tx& tx) -> base::Status {
    // Another process may have applied this version while this one waited
    // for the write lock.
    auto current = ReadSchemaVersion(tx);
    if (!current) return base::Fail(current.error());
    if (*current >= v) return base::Ok();
    if (auto r = tx.Exec(bg, schema.scripts[static_cast<size_t>(v)]); !r) {
      return base::Fail(base::Errorf("apply schema version %d: %w", v, r.error()));
    }
    if (auto it = schema.fills.find(v); it != schema.fills.end() && it->second) {
      if (auto st = it->second(bg, tx); !st) {
        return base::Fail(base::Errorf("fill schema version %d: %w", v, st.error()));
      }
    }
    if (schema.foreign_keys_off) {
      auto rows = tx.Query(bg, "PRAGMA foreign_key_check");
      if (!rows) return base::Fail(rows.error());
      auto any = rows->Next();
      if (!any) return base::Fail(any.error());
      if (*any) return base::Fail(base::Errorf("schema version %d leaves a reference to a missing row", v));
    }
    if (v == 1 && schema.application_id != 0) {
      if (auto r = tx.Exec(bg, base::Format("PRAGMA application_id = %d", schema.application_id)); !r) {
        return base::Fail(r.error());
      }
    }
    if (auto r = tx.Exec(bg, base::Format("PRAGMA user_version = %d", v)); !r) {
      return base::Fail(r.error());
    }
    return base::Ok();
  });
}

}  // namespace

base::Status Migrate(Database& db, const Schema& schema) {
  auto version = ReadSchemaVersion(db);
  if (!version) return base::Fail(version.error());
  const int latest = schema.latest();
  if (*version > latest) return base::Fail(NewerVersion(schema, *version));
  if (*version == latest) return base::Ok();
  const auto bg = base::Context::Background();
  if (schema.foreign_keys_off) {
    if (auto r = db.Exec(bg, "PRAGMA foreign_keys = OFF"); !r) return base::Fail(r.error());
  }
  base::Status result = base::Ok();
  for (int v = *version + 1; v <= latest && result; ++v) result = applyVersion(db, schema, v);
  if (schema.foreign_keys_off) {
    auto r = db.Exec(bg, "PRAGMA foreign_keys = ON");
    if (result && !r) result = base::Fail(r.error());
  }
  return result;
}

base::Result<Database> OpenMigrated(const std::string& path, const Schema& schema, const DatabaseOptions& options,
                                    const Inspect& inspect) {
  bool unmarked = false;
  {
    DatabaseOptions look_options = options;
    look_options.read_only = true;
    auto look = Database::Open(path, look_options);
    if (!look) return base::Fail(look.error());
    // One snapshot: another process may be making the file a database of
    // its kind meanwhile, and must be seen before or after, never halfway.
    auto st = look->Transact(base::Context::Background(), Begin::kDeferred, false, [&](Tx& tx) -> base::Status {
      auto id = ReadIdentity(tx);
      if (!id) return base::Fail(id.error());
      if (auto st = CheckKind(*id, schema, path); !st) return st;
      if (id->version > schema.latest()) return base::Fail(NewerVersion(schema, id->version));
      if (inspect) {
        if (auto st = inspect(tx, id->version); !st) return st;
      }
      unmarked = id->version > 0 && id->application_id == 0 && schema.application_id != 0;
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
  }
  DatabaseOptions write_options = options;
  write_options.read_only = false;
  auto db = Database::Open(path, write_options);
  if (!db) return base::Fail(db.error());
  base::Status st = Migrate(*db, schema);
  if (st && unmarked) {
    const auto bg = base::Context::Background();
    st = db->Transact(bg, Begin::kImmediate, true, [&](Tx& tx) -> base::Status {
      auto r = tx.Exec(bg, base::Format("PRAGMA application_id = %d", schema.application_id));
      if (!r) return base::Fail(r.error());
      return base::Ok();
    });
  }
  if (!st) {
    (void)db->Close();
    return base::Fail(st.error());
  }
  return db;
}

base::Error URIMarksError(std::string_view name, const std::string& path) {
  const base::Error marks(ErrURIMarks);
  return base::Error::Wrapping(base::Format("%s path %q must not contain ? or #", name, path), {&marks});
}

base::Result<bool> DatabaseThere(const std::string& path) {
  auto there = Exists(path);
  if (const auto* e = there ? nullptr : base::As<SystemError>(there.error()); e != nullptr && e->err == ELOOP) {
    return true;
  }
  return there;
}

base::Status PrepareFirstUse(const std::string& path, std::string_view name, const base::Sentinel& no_directory) {
  if (path.find_first_of("?#") != std::string::npos) {
    return base::Fail(URIMarksError(name, path));
  }
  const std::string dir = DirName(path);
  auto is_dir = IsDirectory(dir);
  if (!is_dir) return base::Fail(is_dir.error());
  if (!*is_dir) return base::Fail(base::Errorf("%w: %s", no_directory, dir));
  // A file there is never opened for writing here: a user who may only
  // read it reads it, and only a write is refused.
  auto there = DatabaseThere(path);
  if (!there) return base::Fail(there.error());
  if (*there) return base::Ok();
  return TouchFile(path, 0600);
}

}  // namespace tesk::sys
