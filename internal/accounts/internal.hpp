// What the master database's source files share and nothing outside the
// package uses: the stamp form of instants, the normal form of e-mail
// addresses, and the reads of emisores and members that run inside a
// write or straight on the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::accounts {

// Reaches what a DB keeps private, for the package's tests.
struct DBAccess {
  static base::Status write(const DB& db, const base::Context& ctx, const sys::TxFn& fn) { return db.write(ctx, fn); }
  static sys::Database& db(const DB& db) { return db.h_.db(); }
};

// `t` in UTC as AAAA-MM-DDTHH:MM:SSZ, the fraction of a second dropped, so
// that stamps sort as text.
std::string format(base::Time t);
// NULL for the zero instant, else format(t).
std::optional<std::string> nullStamp(base::Time t);
// Reads a stamp back as an instant.
base::Result<base::Time> parseStamp(std::string_view s);

// The address trimmed and in lower case, accepted only when it parses as
// one bare RFC 5322 address that is the whole text (no display name, angle
// brackets or comment) and its domain holds a "."; otherwise ErrInvalid in
// "email %q %w" with the trimmed lower-case text.
base::Result<std::string> normalizeEmail(std::string_view email);

// A fresh secret: `prefix` and the lower-case, unpadded base32 of 32 bytes
// of OpenSSL's random source; and its hash.
struct Secret {
  std::string Text;
  std::string Hash;
};
base::Result<Secret> newSecret(std::string_view prefix);
// The lower-case hexadecimal SHA-256 of the whole secret: all that is kept.
std::string hashSecret(std::string_view secret);

// The id of the enabled user with `email`; none is ErrNoSuchUser in "%w: %s".
base::Result<int64_t> enabledUser(const base::Context& ctx, sys::Querier& q, std::string_view email);
// The tokens that `condition` (a WHERE clause over tokens and users, with
// `args` bound) selects, newest first.
base::Result<std::vector<Token>> queryTokens(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                                             std::span<const sys::SqlArg> args);
// Token `id`; none is ErrNoSuchToken in "%w: %d".
base::Result<Token> tokenByID(const base::Context& ctx, sys::Querier& q, int64_t id);

// The signups that `condition` selects, by id unless it orders them itself.
base::Result<std::vector<Signup>> querySignups(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                                               std::span<const sys::SqlArg> args);
// Signup `id`; none is ErrNoSuchSignup in "%w: %d".
base::Result<Signup> signupByID(const base::Context& ctx, sys::Querier& q, int64_t id);

// Nothing when `ruc` is on record; else ErrNoSuchEmisor in "%w: %s; the
// operator adds it with tesk emisor add".
base::Status emisorExists(const base::Context& ctx, sys::Querier& q, std::string_view ruc);
// The members of `ruc` by e-mail, disabled people included; only the one
// with `email` when it is not empty.
base::Result<std::vector<Member>> members(const base::Context& ctx, sys::Querier& q, std::string_view ruc,
                                          std::string_view email);
// The member with `email` on `ruc`; none is ErrNoSuchUser in "%w: %s has no
// role on emisor %s".
base::Result<Member> memberOf(const base::Context& ctx, sys::Querier& q, std::string_view ruc,
                              std::string_view email);
// Refuses, with ErrLastAdmin, a change to the role of user `user_id` on
// `ruc` when that user is the emisor's only enabled admin.
base::Status keepAnAdmin(const base::Context& ctx, sys::Tx& tx, std::string_view ruc, int64_t user_id);

}  // namespace tesk::accounts
