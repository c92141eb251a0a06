// The admin password and login sessions of the web interface. The Manager keeps the password
// hash in the key-value store, checks passwords (at most 4 Argon2id verifications at a time, run
// outside its lock), and holds the sessions in memory, keyed by the SHA-256 digest of their
// token so the token itself is never kept. Thread-safe: one lock guards hash and sessions; the
// limiter has its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "admin/limiter.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "store/kv.hpp"

namespace vantrel::admin {

// The key-value key of the stored hash; an empty value means no password.
inline constexpr std::string_view kHashKey = "bridge_admin_hash";

// What a session lookup returns.
struct Session {
  std::string csrf;
  base::Instant created;
};

// A new login: the session token (for the cookie) and its CSRF token.
struct SessionTokens {
  std::string token;
  std::string csrf;
};

// Where the password comes from besides the store, and the clock.
struct ManagerOptions {
  std::string env_hash;      // a ready hash: locks the password against changes
  std::string env_password;  // hashed and stored once when no hash is stored yet
  base::NowFn now;           // the real clock when empty
};

class Manager {
 public:
  static constexpr size_t kMaxSessions = 200;
  static constexpr auto kIdleLifetime = std::chrono::hours(12);
  static constexpr auto kMaxLifetime = std::chrono::days(7);
  static constexpr std::ptrdiff_t kVerifySlots = 4;

  struct Created {
    std::unique_ptr<Manager> manager;
    bool stored_from_env = false;  // the environment's password was hashed and stored now
  };

  // Takes the password from the environment hash (locked), else the stored hash, else the
  // environment password (hashed and stored); otherwise none is set. Fails with the store's
  // error, UnsupportedHashError() for a bad environment hash, or PasswordRuleError().
  [[nodiscard]] static base::Result<Created> New(const base::Context& ctx, store::KV& kv,
                                                 ManagerOptions opts);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A password hash exists.
  bool Configured();
  // The hash came from the environment and cannot change.
  bool Locked() const { return locked_; }

  // Sets the first password. AlreadySetError() when one exists, PasswordRuleError(), or the
  // store's error (the password then stays unset).
  [[nodiscard]] base::Status Setup(const base::Context& ctx, std::string_view password);
  // Whether password matches; false when none is set or the stored hash is unusable.
  bool Check(std::string_view password);
  // Starts a session when password is the current one; nullopt when it is not, also when the
  // password was changed while it was being checked (its sessions have just been ended).
  std::optional<SessionTokens> Login(std::string_view password);
  // Replaces the password and ends every session but the one of keep_token. Fails with
  // LockedByEnvError(), NotSetError(), WrongPasswordError(), PasswordRuleError() or the
  // store's error, in that order of checking. A current password that was replaced while it was
  // being checked is a wrong one: of two changes at once, only the first succeeds.
  [[nodiscard]] base::Status Change(const base::Context& ctx, std::string_view current,
                                    std::string_view next, std::string_view keep_token);

  // Starts a session, evicting the least recently used one when 200 exist.
  SessionTokens NewSession();
  // The live session of token (marking it used), or nullopt; an expired one is removed.
  std::optional<Session> Lookup(std::string_view token);
  void Revoke(std::string_view token);
  // given equals the session's CSRF token (constant time); false when empty.
  static bool CheckCSRF(const Session& session, std::string_view given);

  Limiter& limiter() { return limiter_; }

  // Tests: runs after each verification, before its result is used. Set before any check.
  void SetVerifyHookForTests(std::function<void()> hook) { after_verify_ = std::move(hook); }

 private:
  using Digest = std::array<uint8_t, 32>;
  struct Entry {
    std::string csrf;
    base::Instant created;
    base::Instant seen;
  };

  Manager(store::KV& kv, base::NowFn now);

  // The generation of the hash that password matches, or nullopt.
  std::optional<uint64_t> Verify(std::string_view password);
  // Hashes and stores password, then replaces hash_ and starts a new generation; any error
  // leaves both as they were.
  base::Status Store(const base::Context& ctx, std::string_view password) REQUIRES(mu_);
  void AddSession(const SessionTokens& tokens) REQUIRES(mu_);
  bool Expired(const Entry& e, base::Instant now) const;
  void Prune(base::Instant now) REQUIRES(mu_);

  store::KV& kv_;
  bool locked_ = false;
  const base::NowFn now_;
  Limiter limiter_;
  std::function<void()> after_verify_;
  std::counting_semaphore<kVerifySlots> verify_{kVerifySlots};
  base::Mutex mu_;
  std::string hash_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // counts the hashes hash_ has held
  std::map<Digest, Entry> sessions_ GUARDED_BY(mu_);
};

}  // namespace vantrel::admin
