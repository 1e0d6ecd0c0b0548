#include "internal/ledger/ledger.hpp"

#include "internal/base/format.hpp"
#include "internal/dgienv/dgienv.hpp"
#include "internal/ledger/files.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/sys/files.hpp"

namespace tesk::ledger {

namespace {

base::Status refuseURIMarks(const std::string& path) {
  if (path.find_first_of("?#") != std::string::npos) {
    return base::Fail(base::Errorf("ledger path %q must not contain ? or #", path));
  }
  return base::Ok();
}

// Removes a ledger file this process made, with the write-ahead log and
// shared-memory files SQLite may have left beside it.
void removeMade(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) (void)sys::RemoveFile(path + suffix);
}

base::Result<std::string> dgiEnvironment(const base::Context& ctx, sys::Querier& q) {
  std::string name;
  auto st = q.QueryRow(ctx, "SELECT name FROM dgi_environment WHERE id = 1").Scan(name);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(ErrNoDGIEnvironment);
    return base::Fail(st.error());
  }
  return name;
}

// Opens the connection and holds the file to its schema: migrated when
// opened for writing, exactly at the current version when read-only.
base::Result<std::shared_ptr<sys::Database>> connect(const std::string& path, bool read_only) {
  if (auto st = refuseURIMarks(path); !st) return base::Fail(st.error());
  auto opened = sys::Database::Open(path, {.read_only = read_only});
  if (!opened) return base::Fail(opened.error());
  auto db = std::make_shared<sys::Database>(std::move(*opened));
  if (read_only) {
    auto version = sys::ReadSchemaVersion(*db);
    if (!version) {
      (void)db->Close();
      return base::Fail(version.error());
    }
    if (*version != SchemaVersion) {
      (void)db->Close();
      return base::Fail(
          base::Errorf("ledger has schema version %d and this program reads %d", *version, SchemaVersion));
    }
  } else if (auto st = sys::Migrate(*db, schema()); !st) {
    (void)db->Close();
    return base::Fail(st.error());
  }
  return db;
}

}  // namespace

base::Result<Ledger> openConnection(const std::string& path, bool read_only) {
  auto db = connect(path, read_only);
  if (!db) return base::Fail(db.error());
  return Ledger(std::move(*db), false, true);
}

namespace {

// Opens the ledger and, when its file name gives an environment, holds the
// recorded one to it.
base::Result<Ledger> openNamed(const std::string& path, bool read_only) {
  auto ledger = openConnection(path, read_only);
  if (!ledger) return ledger;
  const std::string_view named = nameEnvironment(path);
  if (named.empty()) return ledger;
  auto recorded = ledger->DGIEnvironment(base::Context::Background());
  if (!recorded) {
    (void)ledger->Close();
    if (base::Is(recorded.error(), ErrNoDGIEnvironment)) {
      return base::Fail(base::Errorf("%w: %s is named for %s, and the ledger records no DGI environment",
                                     ErrEnvironmentMismatch, path, named));
    }
    return base::Fail(recorded.error());
  }
  if (*recorded != named) {
    (void)ledger->Close();
    return base::Fail(base::Errorf("%w: %s is named for %s, and the ledger belongs to %s",
                                   ErrEnvironmentMismatch, path, named, *recorded));
  }
  return ledger;
}

base::Result<Ledger> openExisting(const std::string& path, bool read_only) {
  if (auto there = sys::Exists(path); there && !*there) {
    return base::Fail(base::Errorf("%w: %s", ErrNotFound, path));
  }
  return openNamed(path, read_only);
}

}  // namespace

base::Result<Ledger> Open(const std::string& path) { return openExisting(path, false); }

base::Result<Ledger> OpenReadOnly(const std::string& path) { return openExisting(path, true); }

base::Result<Ledger> Create(const std::string& path, std::string_view environment, base::Time now) {
  if (!dgienv::Valid(environment)) return base::Fail(unknownEnvironment(environment));
  const std::string_view named = nameEnvironment(path);
  if (!named.empty() && named != environment) {
    return base::Fail(base::Errorf("%w: %s is named for %s, and the ledger would belong to %s",
                                   ErrEnvironmentMismatch, path, named, environment));
  }
  // Refused before the file is made, so that a refused name leaves nothing.
  if (auto st = refuseURIMarks(path); !st) return base::Fail(st.error());
  // Owner read and write only: the ledger holds the emisor's fiscal records.
  if (auto st = sys::CreateEmpty(path, 0600); !st) {
    if (base::Is(st.error(), sys::ErrExist)) return base::Fail(base::Errorf("%w: %s", ErrExists, path));
    return base::Fail(st.error());
  }
  auto ledger = openConnection(path, false);
  if (!ledger) {
    removeMade(path);
    return ledger;
  }
  const std::string recorded_at = stamp(now);
  auto st = ledger->write(base::Context::Background(), [&](sys::Tx& tx) -> base::Status {
    auto r = tx.Exec(base::Context::Background(),
                     "INSERT INTO dgi_environment (id, name, recorded_at) VALUES (1, ?, ?)", environment,
                     recorded_at);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  if (!st) {
    (void)ledger->Close();
    removeMade(path);
    return base::Fail(st.error());
  }
  return ledger;
}

// ---- the handle ----

Ledger& Ledger::operator=(Ledger&& o) noexcept {
  if (this != &o) {
    if (owner_) (void)Close();
    db_ = std::move(o.db_);
    dry_run_ = o.dry_run_;
    owner_ = o.owner_;
  }
  return *this;
}

Ledger::~Ledger() {
  if (owner_ && db_) (void)db_->Close();
}

base::Status Ledger::Close() {
  if (!owner_ || !db_) return base::Ok();
  return db_->Close();
}

Ledger Ledger::DryRun() const { return Ledger(db_, true, false); }

base::Status Ledger::write(const base::Context& ctx, const sys::TxFn& fn) const {
  return db_->Transact(ctx, sys::Begin::kImmediate, !dry_run_, fn);
}

base::Result<std::string> Ledger::DGIEnvironment(const base::Context& ctx) const {
  return dgiEnvironment(ctx, *db_);
}

base::Result<base::Time> Ledger::CreatedAt(const base::Context& ctx) const {
  std::string recorded_at;
  auto st = db_->QueryRow(ctx, "SELECT recorded_at FROM dgi_environment WHERE id = 1").Scan(recorded_at);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(ErrNoDGIEnvironment);
    return base::Fail(st.error());
  }
  auto parsed = base::ParseRFC3339(recorded_at);
  if (!parsed) return base::Fail(parsed.error());
  return parsed->instant;
}

base::Status Ledger::CopyTo(const base::Context& ctx, const std::string& path) const {
  if (auto st = sys::CreateEmpty(path, 0600); !st) return st;
  // The name goes in as a bound value that SQLite could read as a URI when
  // it starts with "file:"; PlainPath keeps it a file name.
  auto r = db_->Exec(ctx, "VACUUM INTO ?", sys::PlainPath(path));
  if (!r) {
    // The empty or partial copy is ours: leave nothing that looks like one.
    (void)sys::RemoveFile(path);
    return base::Fail(r.error());
  }
  return base::Ok();
}

std::string stamp(base::Time t) { return base::FormatRFC3339Nano(t, 0); }

std::string alertTime(base::Time t) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t), 0);
}

base::Result<base::Time> parseAlertTime(std::string_view s) {
  auto parsed = base::ParseRFC3339(s);
  if (!parsed) return base::Fail(parsed.error());
  return parsed->instant;
}

}  // namespace tesk::ledger
