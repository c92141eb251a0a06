/*
 * Implements the admin Manager: it loads the password hash once at creation, sets and changes it
 * through the key-value store, verifies passwords, and issues, looks up and expires sessions.
 * Verify copies the hash and its generation under mu_ and runs Argon2id outside the lock. Login
 * and Change then retake the lock and compare generations, so a password replaced during its check
 * counts as wrong. After New, Store is the only writer of hash_ and generation_, and its callers
 * hold mu_. AddSession prunes expired sessions before it evicts the least recently seen one.
 */
#include "admin/auth.hpp"

#include "admin/errors.hpp"
#include "admin/password.hpp"
#include "base/crypto.hpp"

namespace vantrel::admin {

namespace {

constexpr size_t kTokenBytes = 32;

// 32 random bytes in unpadded URL-safe base64 give 43 characters, which the tests check.
std::string NewToken() {
  return base::Base64Encode(base::RandomBytes(kTokenBytes), base::Base64::kURLRaw);
}

}  // namespace

// The limiter is built from now_, which works because now_ is declared before limiter_.
Manager::Manager(store::KV& kv, base::NowFn now)
    : kv_(kv), now_(now ? std::move(now) : base::NowFn(base::SystemNow)), limiter_(now_) {}

base::Result<Manager::Created> Manager::New(const base::Context& ctx, store::KV& kv,
                                            ManagerOptions opts) {
  std::unique_ptr<Manager> m(new Manager(kv, std::move(opts.now)));
  // An environment hash is used without reading the store and sets locked_, so Change refuses it;
  // it is validated first.
  if (!opts.env_hash.empty()) {
    if (auto ok = ValidHash(opts.env_hash); !ok) {
      return base::Fail(ok.error());
    }
    m->locked_ = true;
    base::MutexLock lock(m->mu_);
    m->hash_ = std::move(opts.env_hash);
    return Created{std::move(m), false};
  }
  auto stored = kv.GetKV(ctx, std::string(kHashKey));
  if (!stored) {
    return base::Fail(stored.error());
  }
  // A missing key and an empty value both mean no stored password. A non-empty value is taken
  // without validation.
  if (*stored && !(*stored)->empty()) {
    base::MutexLock lock(m->mu_);
    m->hash_ = std::move(**stored);
    return Created{std::move(m), false};
  }
  // With no environment password, the manager starts unconfigured and Setup can set the first
  // password.
  if (opts.env_password.empty()) {
    return Created{std::move(m), false};
  }
  if (auto ok = CheckStrength(opts.env_password); !ok) {
    return base::Fail(ok.error());
  }
  {
    base::MutexLock lock(m->mu_);
    if (auto ok = m->Store(ctx, opts.env_password); !ok) {
      return base::Fail(ok.error());
    }
  }
  // This is the only path that reports stored_from_env as true; a failed Store above discards the
  // new manager.
  return Created{std::move(m), true};
}

bool Manager::Configured() {
  base::MutexLock lock(mu_);
  return !hash_.empty();
}

// Hashing comes first, then the store write, then memory, so any failure leaves hash_ and
// generation_ unchanged. The increment makes every verification still in flight stale.
base::Status Manager::Store(const base::Context& ctx, std::string_view password) {
  auto hash = HashPassword(password);
  if (!hash) {
    return base::Fail(hash.error());
  }
  if (auto ok = kv_.SetKV(ctx, std::string(kHashKey), *hash); !ok) {
    return ok;
  }
  hash_ = std::move(*hash);
  ++generation_;
  return {};
}

base::Status Manager::Setup(const base::Context& ctx, std::string_view password) {
  // The strength check runs before locking. The emptiness check runs under the same lock as Store,
  // so of two concurrent Setups only one succeeds.
  if (auto ok = CheckStrength(password); !ok) {
    return ok;
  }
  base::MutexLock lock(mu_);
  if (!hash_.empty()) {
    return base::Fail(AlreadySetError());
  }
  return Store(ctx, password);
}

std::optional<uint64_t> Manager::Verify(std::string_view password) {
  std::string hash;
  uint64_t generation = 0;
  {
    base::MutexLock lock(mu_);
    hash = hash_;
    generation = generation_;
  }
  // An empty hash answers nullopt without taking a verification slot.
  if (hash.empty()) {
    return std::nullopt;
  }
  // The slot bounds the memory of parallel verifications (one Argon2id cost each).
  verify_.acquire();
  bool ok = VerifyPassword(hash, password);
  verify_.release();
  if (after_verify_) {
    after_verify_();
  }
  return ok ? std::optional(generation) : std::nullopt;
}

bool Manager::Check(std::string_view password) { return Verify(password).has_value(); }

// For example, Verify returns generation 0, a concurrent Change stores a new hash and moves
// generation_ to 1, and the comparison below refuses the login. The tokens are made before locking
// to keep the lock short.
std::optional<SessionTokens> Manager::Login(std::string_view password) {
  const std::optional<uint64_t> verified = Verify(password);
  if (!verified) {
    return std::nullopt;
  }
  SessionTokens tokens{NewToken(), NewToken()};
  base::MutexLock lock(mu_);
  if (*verified != generation_) {
    return std::nullopt;
  }
  AddSession(tokens);
  return tokens;
}

base::Status Manager::Change(const base::Context& ctx, std::string_view current,
                             std::string_view next, std::string_view keep_token) {
  // Checks run in this order, so a locked manager refuses even a wrong current password before any
  // Argon2id work.
  if (locked_) {
    return base::Fail(LockedByEnvError());
  }
  if (!Configured()) {
    return base::Fail(NotSetError());
  }
  const std::optional<uint64_t> verified = Verify(current);
  if (!verified) {
    return base::Fail(WrongPasswordError());
  }
  if (auto ok = CheckStrength(next); !ok) {
    return ok;
  }
  // The digest is computed outside the lock. A token naming no session keeps none.
  const Digest keep = base::SHA256(keep_token);
  base::MutexLock lock(mu_);
  if (*verified != generation_) {
    return base::Fail(WrongPasswordError());
  }
  if (auto ok = Store(ctx, next); !ok) {
    return ok;
  }
  // Sessions are ended only after Store succeeded; a store failure returns above with every
  // session intact.
  std::erase_if(sessions_, [&](const auto& entry) { return entry.first != keep; });
  return {};
}

bool Manager::Expired(const Entry& e, base::Instant now) const {
  // Both comparisons are strict: a session idle for exactly 12 hours is still alive.
  return now - e.seen > kIdleLifetime || now - e.created > kMaxLifetime;
}

void Manager::Prune(base::Instant now) {
  std::erase_if(sessions_, [&](const auto& entry) { return Expired(entry.second, now); });
}

SessionTokens Manager::NewSession() {
  SessionTokens tokens{NewToken(), NewToken()};
  base::MutexLock lock(mu_);
  AddSession(tokens);
  return tokens;
}

void Manager::AddSession(const SessionTokens& tokens) {
  const Digest key = base::SHA256(tokens.token);
  const base::Instant now = now_();
  // Pruning first lets expired sessions free room, so eviction only removes a live session when
  // all 200 are live. The scan keeps the first entry in map order on a tie of seen times.
  Prune(now);
  if (sessions_.size() >= kMaxSessions) {
    auto lru = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.seen < lru->second.seen) {
        lru = it;
      }
    }
    sessions_.erase(lru);
  }
  // A new entry starts with created and seen both set to now.
  sessions_[key] = Entry{tokens.csrf, now, now};
}

std::optional<Session> Manager::Lookup(std::string_view token) {
  // An empty token is refused before hashing. Hashing and the clock read happen before the lock is
  // taken.
  if (token.empty()) {
    return std::nullopt;
  }
  const Digest key = base::SHA256(token);
  const base::Instant now = now_();
  base::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    return std::nullopt;
  }
  // Expiry is checked on access, and an expired entry is erased, so moving the clock back cannot
  // revive it.
  if (Expired(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // Refreshing seen slides the idle window; created stays fixed and bounds the total lifetime.
  it->second.seen = now;
  return Session{it->second.csrf, it->second.created};
}

void Manager::Revoke(std::string_view token) {
  const Digest key = base::SHA256(token);
  base::MutexLock lock(mu_);
  // Erasing an unknown token does nothing.
  sessions_.erase(key);
}

bool Manager::CheckCSRF(const Session& session, std::string_view given) {
  // An empty given value is refused even when the session's own CSRF token is empty.
  return !given.empty() && base::ConstantTimeEqual(session.csrf, given);
}

}  // namespace vantrel::admin
