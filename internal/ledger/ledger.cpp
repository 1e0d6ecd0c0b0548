#include "internal/ledger/ledger.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/format.hpp"
#include "internal/dgienv/dgienv.hpp"
#include "internal/ledger/files.hpp"
#include "internal/ledger/schema.hpp"
#include "internal/sys/files.hpp"

namespace tesk::ledger {

namespace {

base::Status refuseURIMarks(const std::string& path) {
  if (path.find_first_of("?#") != std::string::npos) {
    return base::Fail(sys::URIMarksError("ledger", path));
  }
  return base::Ok();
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

// The version whose script made the dgi_environment table.
constexpr int kEnvironmentVersion = 13;

// The environment the ledger records, read on `q` from a file at
// `version`; a file older than the table has the one that migrating it
// will record: "testing" when it holds a profile, none otherwise.
base::Result<std::string> recordedEnvironment(sys::Querier& q, int version) {
  const auto bg = base::Context::Background();
  if (version >= kEnvironmentVersion) return dgiEnvironment(bg, q);
  int64_t profiles = 0;
  if (auto st = q.QueryRow(bg, "SELECT count(*) FROM profiles").Scan(profiles); !st) return base::Fail(st.error());
  if (profiles == 0) return base::Fail(ErrNoDGIEnvironment);
  return std::string(dgienv::Testing);
}

// When the file name gives an environment, holds the ledger's to it.
base::Status checkNamed(const std::string& path, sys::Querier& q, int version) {
  const std::string_view named = nameEnvironment(path);
  if (named.empty()) return base::Ok();
  auto recorded = recordedEnvironment(q, version);
  if (!recorded) {
    if (base::Is(recorded.error(), ErrNoDGIEnvironment)) {
      return base::Fail(base::Errorf("%w: %s is named for %s, and the ledger records no DGI environment",
                                     ErrEnvironmentMismatch, path, named));
    }
    return base::Fail(recorded.error());
  }
  if (*recorded != named) {
    return base::Fail(base::Errorf("%w: %s is named for %s, and the ledger belongs to %s",
                                   ErrEnvironmentMismatch, path, named, *recorded));
  }
  return base::Ok();
}

// A ledger read-only, exactly at the current version. Nothing is written:
// the connection sets no journal mode, so any ledger opens, the program's
// own copies (which are not in WAL mode) among them.
base::Result<sys::Database> connectReadOnly(const std::string& path) {
  auto db = sys::Database::Open(path, {.read_only = true});
  if (!db) return base::Fail(db.error());
  auto id = sys::ReadIdentity(*db);
  if (!id) return base::Fail(id.error());
  if (auto st = sys::CheckKind(*id, schema(), path); !st) return base::Fail(st.error());
  if (id->version != SchemaVersion) {
    // Which way it differs is kept: an older ledger is brought up to date
    // by the next run that writes it, a newer one only by a newer tesk.
    const base::Error older(ErrOlderVersion), newer(sys::ErrNewerSchema);
    return base::Fail(base::Error::Wrapping(
        base::Format("ledger has schema version %d and this program reads %d", id->version, SchemaVersion),
        {id->version < SchemaVersion ? &older : &newer}));
  }
  if (auto st = checkNamed(path, *db, id->version); !st) return base::Fail(st.error());
  return db;
}

}  // namespace

// Opens an existing file as a ledger. What the file is (a ledger, of a
// version this program knows, of the environment its name gives) is read
// first on a connection that writes nothing, so that a refused file is left
// byte for byte as it was; only then is it switched to WAL and migrated.
base::Result<Ledger> openExisting(const std::string& path, bool read_only) {
  if (auto there = sys::Exists(path); there && !*there) {
    return base::Fail(base::Errorf("%w: %s", ErrNotFound, path));
  }
  if (auto st = refuseURIMarks(path); !st) return base::Fail(st.error());
  auto db = read_only ? connectReadOnly(path)
                      : sys::OpenMigrated(path, schema(), {}, [&](sys::Querier& q, int version) {
                          return checkNamed(path, q, version);
                        });
  if (!db) return base::Fail(db.error());
  return Ledger(sys::Handle(std::make_shared<sys::Database>(std::move(*db))));
}

base::Result<Ledger> Open(const std::string& path) { return openExisting(path, false); }

base::Result<Ledger> OpenReadOnly(const std::string& path) { return openExisting(path, true); }

base::Status CheckNew(const std::string& path, std::string_view environment) {
  if (!dgienv::Valid(environment)) return base::Fail(unknownEnvironment(environment));
  const std::string_view named = nameEnvironment(path);
  if (!named.empty() && named != environment) {
    return base::Fail(base::Errorf("%w: %s is named for %s, and the ledger would belong to %s",
                                   ErrEnvironmentMismatch, path, named, environment));
  }
  if (auto st = refuseURIMarks(path); !st) return st;
  return sys::CheckCreatable(path);
}

base::Result<Ledger> Create(const std::string& path, std::string_view environment, base::Time now) {
  // Refused before the file is made, so that a refused name leaves nothing.
  if (auto st = CheckNew(path, environment); !st) return base::Fail(st.error());
  // Owner read and write only: the ledger holds the emisor's fiscal records.
  if (auto st = sys::CreateEmpty(path, 0600); !st) {
    if (base::Is(st.error(), sys::ErrExist)) return base::Fail(base::Errorf("%w: %s", ErrExists, path));
    return base::Fail(st.error());
  }
  // The file is this call's own: its emptiness is a new ledger's.
  auto db = sys::Database::Open(path);
  base::Status migrated = db ? sys::Migrate(*db, schema()) : base::Fail(db.error());
  if (!migrated) {
    if (db) (void)db->Close();
    // A file of another's beside it that refused the opening stays.
    sys::RemoveDatabase(path, db.has_value());
    return base::Fail(migrated.error());
  }
  Ledger ledger{sys::Handle(std::make_shared<sys::Database>(std::move(*db)))};
  const std::string recorded_at = stamp(now);
  auto st = ledger.write(base::Context::Background(), [&](sys::Tx& tx) -> base::Status {
    auto r = tx.Exec(base::Context::Background(),
                     "INSERT INTO dgi_environment (id, name, recorded_at) VALUES (1, ?, ?)", environment,
                     recorded_at);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  if (!st) {
    (void)ledger.Close();
    sys::RemoveDatabase(path);
    return base::Fail(st.error());
  }
  return ledger;
}

// ---- the handle ----

Ledger Ledger::DryRun() const { return Ledger(h_.DryRun()); }

base::Status Ledger::write(const base::Context& ctx, const sys::TxFn& fn) const {
  return h_.Write(ctx, fn);
}

base::Result<std::string> Ledger::DGIEnvironment(const base::Context& ctx) const {
  return dgiEnvironment(ctx, db());
}

base::Result<base::Time> Ledger::CreatedAt(const base::Context& ctx) const {
  std::string recorded_at;
  auto st = db().QueryRow(ctx, "SELECT recorded_at FROM dgi_environment WHERE id = 1").Scan(recorded_at);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(ErrNoDGIEnvironment);
    return base::Fail(st.error());
  }
  auto parsed = base::ParseRFC3339(recorded_at);
  if (!parsed) return base::Fail(parsed.error());
  return parsed->instant;
}

base::Status Ledger::CopyTo(const base::Context& ctx, const std::string& path, sys::Env& env) const {
  // Refused before the copy is made; one that appears meanwhile, by the
  // rename that puts the copy in place.
  struct stat there {};
  if (::lstat(path.c_str(), &there) == 0) return base::Fail(sys::PathError("create", path, EEXIST));
  // The copy is made under a temporary name beside `path` and moved there
  // only when whole and flushed: a run killed, or a power cut, leaves
  // nothing at `path`, where a partial copy with its hot journal would
  // read as a ledger on a read-only disk.
  auto file = sys::NewFile::Create(path, 0600, env);
  if (!file) return base::Fail(file.error());
  const std::string temp = file->TempPath();
  // What SQLite makes beside the copy as it writes it goes with it; the
  // temporary file itself goes as `file` does.
  const auto drop = [&] {
    for (std::string_view suffix : {"-journal", "-wal", "-shm"}) (void)sys::RemoveFile(temp + std::string(suffix));
  };
  // The name goes in as a bound value that SQLite could read as a URI when
  // it starts with "file:"; PlainPath keeps it a file name.
  if (auto r = db().Exec(ctx, "VACUUM INTO ?", sys::PlainPath(temp)); !r) {
    drop();
    return base::Fail(r.error());
  }
  auto placed = file->Commit();
  if (!placed) drop();
  return placed;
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
