/*
 * Tests the admin Manager against an in-memory store and a fake clock that the fixture injects
 * into every manager, so expiry and eviction move time explicitly. Stored hashes are made with
 * cheap Argon2id parameters to keep repeated checks fast. The tests cover the precedence in New,
 * its failures, and the refusals of Setup and Change along with their all-or-nothing writes. They
 * also cover the generation check, driven through the verify hook, and the token format, idle and
 * absolute expiry, eviction, CSRF comparison and parallel checks.
 */
#include "admin/auth.hpp"

#include <argon2.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "admin/errors.hpp"
#include "admin/password.hpp"
#include "base/log.hpp"

namespace vantrel::admin {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const base::Context kCtx = base::Context::Background();

// A cheap Argon2id hash (m=8, t=1) so that Check-heavy tests stay fast.
std::string CheapHash(const std::string& password) {
  const std::string salt = "0123456789abcdef";
  // argon2_encodedlen sizes the buffer including its terminator. The fixed salt makes the hash
  // depend only on the password.
  std::string out(argon2_encodedlen(1, 8, 1, salt.size(), 32, Argon2_id), '\0');
  EXPECT_EQ(argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt.data(),
                                  salt.size(), 32, out.data(), out.size()),
            ARGON2_OK);
  // Resizing at the first NUL trims the buffer to the encoded string alone.
  out.resize(out.find('\0'));
  return out;
}

std::string Stored(store::MemKV& kv) {
  auto v = kv.GetKV(kCtx, std::string(kHashKey));
  // A failed read or a missing key reads as "<absent>", which keeps both apart from an empty
  // stored value.
  return v && *v ? **v : "<absent>";
}

class AuthTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> Make(ManagerOptions opts = {}) {
    // The fake clock always replaces any clock the caller passed. On failure the test is marked
    // failed and nullptr is returned.
    opts.now = clock_.Fn();
    auto created = Manager::New(kCtx, kv_, std::move(opts));
    EXPECT_TRUE(created) << created.error().Text();
    return created ? std::move(created->manager) : nullptr;
  }
  // A manager whose stored password is "stored password".
  std::unique_ptr<Manager> MakeWithStored() {
    EXPECT_TRUE(kv_.SetKV(kCtx, std::string(kHashKey), CheapHash("stored password")));
    return Make();
  }

  base::FakeClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  store::MemKV kv_;
};

TEST_F(AuthTest, NewTakesEnvironmentHashOverStoredOverEnvironmentPassword) {
  ASSERT_TRUE(kv_.SetKV(kCtx, std::string(kHashKey), CheapHash("stored password")));
  // This baseline lets the test prove that neither environment value writes to the store.
  const int writes = kv_.Writes();

  auto created = Manager::New(kCtx, kv_,
                              {CheapHash("env hash password"), "env plain password", clock_.Fn()});
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->manager->Locked());
  EXPECT_FALSE(created->stored_from_env);
  EXPECT_TRUE(created->manager->Check("env hash password"));
  // The environment hash wins over both the stored hash and the environment password, and it locks
  // the manager.
  EXPECT_FALSE(created->manager->Check("stored password"));

  created = Manager::New(kCtx, kv_, {"", "env plain password", clock_.Fn()});
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->manager->Locked());
  EXPECT_FALSE(created->stored_from_env);
  // Without an environment hash, the stored hash wins over the environment password, and the
  // manager stays unlocked.
  EXPECT_TRUE(created->manager->Check("stored password"));
  EXPECT_FALSE(created->manager->Check("env plain password"));
  EXPECT_EQ(kv_.Writes(), writes) << "neither environment value may touch the store";
}

TEST_F(AuthTest, NewHashesEnvironmentPasswordOnceWhenNothingIsStored) {
  // reset-password leaves an empty entry, which counts as no password.
  ASSERT_TRUE(kv_.SetKV(kCtx, std::string(kHashKey), ""));
  auto created = Manager::New(kCtx, kv_, {"", "env plain password", clock_.Fn()});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_TRUE(created->stored_from_env);
  EXPECT_TRUE(created->manager->Configured());
  EXPECT_TRUE(created->manager->Check("env plain password"));
  EXPECT_TRUE(ValidHash(Stored(kv_)));
  EXPECT_TRUE(VerifyPassword(Stored(kv_), "env plain password"));

  // A second start with no environment values reads the hash the first start stored.
  auto none = Manager::New(kCtx, kv_, {"", "", clock_.Fn()});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->manager->Configured()) << "the stored hash is used at the next start";

  store::MemKV empty;
  // With nothing stored and nothing given, the manager is unconfigured and refuses every check.
  none = Manager::New(kCtx, empty, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->manager->Configured());
  EXPECT_FALSE(none->manager->Check(""));
  EXPECT_FALSE(none->manager->Locked());
}

TEST_F(AuthTest, NewFailures) {
  // This environment hash is refused by validation, so New fails before touching the store.
  auto bad_hash = Manager::New(kCtx, kv_, {"$argon2id$v=19$m=1,t=1,p=1$x$y", "", nullptr});
  ASSERT_FALSE(bad_hash);
  EXPECT_TRUE(bad_hash.error().Is(kUnsupportedHash));

  auto short_pw = Manager::New(kCtx, kv_, {"", "short", nullptr});
  ASSERT_FALSE(short_pw);
  EXPECT_TRUE(short_pw.error().Is(kPasswordRule));

  kv_.FailNext("store: disk I/O error");
  // The injected failure hits the GetKV read, and New returns the store's error text unchanged.
  auto get_fails = Manager::New(kCtx, kv_, {"", "env plain password", nullptr});
  ASSERT_FALSE(get_fails);
  EXPECT_EQ(get_fails.error().Text(), "store: disk I/O error");

  // The read succeeds, the write of the new hash fails.
  struct FailingWrites : store::MemKV {
    base::Status SetKV(const base::Context&, const std::string&, const std::string&) override {
      return base::Failf("store: database is locked");
    }
  } no_writes;
  auto set_fails = Manager::New(kCtx, no_writes, {"", "env plain password", nullptr});
  ASSERT_FALSE(set_fails);
  EXPECT_EQ(set_fails.error().Text(), "store: database is locked");
}

TEST_F(AuthTest, SetupSetsTheFirstPasswordOnly) {
  auto m = Make();
  auto r = m->Setup(kCtx, "too short");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kPasswordRule));

  kv_.FailNext("store: disk full");
  // The strength check passes, the write fails, and hash_ stays empty because Store changes memory
  // only after the write.
  r = m->Setup(kCtx, "first password");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "store: disk full");
  EXPECT_FALSE(m->Configured()) << "a failed write leaves no password";

  ASSERT_TRUE(m->Setup(kCtx, "first password"));
  EXPECT_TRUE(m->Configured());
  EXPECT_TRUE(m->Check("first password"));
  EXPECT_TRUE(VerifyPassword(Stored(kv_), "first password"));

  // Setup refuses once a hash exists, and the first password keeps working.
  r = m->Setup(kCtx, "second password");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kAlreadySet));
  EXPECT_EQ(r.error().Text(), "auth: admin password already set");
  EXPECT_TRUE(m->Check("first password"));
}

TEST_F(AuthTest, LockedManagerRefusesSetupAndChange) {
  auto m = Make({CheapHash("env hash password"), "", nullptr});
  // A locked manager has a hash, so Setup reports it as already set rather than as locked.
  auto r = m->Setup(kCtx, "another password");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "auth: admin password already set");
  // Refused before the current password is looked at, even a wrong one.
  r = m->Change(kCtx, "wrong current", "another password", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kLockedByEnv));
  EXPECT_EQ(r.error().Text(), "auth: admin password is set by the environment");
  // Neither refusal wrote anything to the store.
  EXPECT_EQ(kv_.Writes(), 0);
}

TEST_F(AuthTest, ChangeRefusals) {
  auto unset = Make();
  auto r = unset->Change(kCtx, "anything at all", "new password!", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "auth: admin password not set");

  auto m = MakeWithStored();
  r = m->Change(kCtx, "not the password", "new password!", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kWrongPassword));
  EXPECT_EQ(r.error().Text(), "auth: wrong password");

  r = m->Change(kCtx, "stored password", "short", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kPasswordRule));

  // A store failure during Change leaves both the old password and every session in place.
  auto keep = m->NewSession();
  auto other = m->NewSession();
  kv_.FailNext("store: disk full");
  r = m->Change(kCtx, "stored password", "new password!", keep.token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "store: disk full");
  EXPECT_TRUE(m->Check("stored password")) << "a failed write keeps the old password";
  EXPECT_TRUE(m->Lookup(other.token)) << "and every session";
}

TEST_F(AuthTest, ChangeKeepsOnlyTheGivenSession) {
  auto m = MakeWithStored();
  auto keep = m->NewSession();
  auto a = m->NewSession();
  auto b = m->NewSession();
  // keep survives while a and b are ended, and the new hash reaches the store.
  ASSERT_TRUE(m->Change(kCtx, "stored password", "brand new password", keep.token));
  EXPECT_TRUE(m->Check("brand new password"));
  EXPECT_FALSE(m->Check("stored password"));
  EXPECT_TRUE(VerifyPassword(Stored(kv_), "brand new password"));

  auto s = m->Lookup(keep.token);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->csrf, keep.csrf);
  EXPECT_FALSE(m->Lookup(a.token));
  EXPECT_FALSE(m->Lookup(b.token));
}

TEST_F(AuthTest, APasswordReplacedDuringItsCheckOpensNothing) {
  // The hook replaces the password once, right after the old one was checked.
  auto m = MakeWithStored();
  std::string next;
  m->SetVerifyHookForTests([&] {
    if (!next.empty()) {
      // The value is cleared before the nested Change, whose own Verify calls this hook again and
      // must not recurse. The nested Change passes an empty keep token, so it ends every session.
      std::string to = std::exchange(next, "");
      EXPECT_TRUE(m->Change(kCtx, "stored password", to, ""));
    }
  });

  next = "first new password";
  // The stored hash is generation 0. Login verifies it, the hook changes the password to
  // generation 1, and Login refuses because 0 differs from 1.
  EXPECT_FALSE(m->Login("stored password")) << "its sessions were ended by the change";
  auto session = m->Login("first new password");
  ASSERT_TRUE(session);
  EXPECT_TRUE(m->Lookup(session->token));

  // Two changes at once: the one that checked the replaced password is refused.
  ASSERT_TRUE(m->Change(kCtx, "first new password", "stored password", session->token));
  next = "second new password";
  // The outer Change verifies generation 2, the hook's Change stores generation 3, and the outer
  // Change then fails as a wrong password, leaving the hook's password in effect.
  auto r = m->Change(kCtx, "stored password", "third new password", session->token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kWrongPassword));
  EXPECT_TRUE(m->Check("second new password"));
  EXPECT_TRUE(VerifyPassword(Stored(kv_), "second new password"));
}

TEST_F(AuthTest, SessionsAndTheirTokens) {
  // Captured logs are searched at the end for any token or the stored hash.
  log::Capture logs;
  auto m = MakeWithStored();
  auto t = m->NewSession();
  auto u = m->NewSession();
  for (const auto& tok : {t.token, t.csrf, u.token, u.csrf}) {
    // Every token is 43 characters from the URL-safe base64 alphabet, and all four tokens differ.
    EXPECT_EQ(tok.size(), 43u);
    EXPECT_EQ(tok.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789-_"),
              std::string::npos)
        << tok;
  }
  EXPECT_EQ(std::set<std::string>({t.token, t.csrf, u.token, u.csrf}).size(), 4u);

  auto s = m->Lookup(t.token);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->csrf, t.csrf);
  EXPECT_EQ(s->created, clock_.Now());
  EXPECT_FALSE(m->Lookup(""));
  // Only the full session token is a key: neither the CSRF token nor a truncated token finds the
  // session.
  EXPECT_FALSE(m->Lookup(t.csrf));
  EXPECT_FALSE(m->Lookup(t.token.substr(1)));

  m->Revoke(t.token);
  EXPECT_FALSE(m->Lookup(t.token));
  EXPECT_TRUE(m->Lookup(u.token));
  // Revoking a token that was never issued has no effect.
  m->Revoke("never issued");

  for (const std::string& secret : {t.token, t.csrf, u.token, Stored(kv_)}) {
    EXPECT_EQ(logs.All().find(secret), std::string::npos);
  }
}

TEST_F(AuthTest, IdleSessionExpiresAfterTwelveHours) {
  auto m = Make();
  auto t = m->NewSession();
  clock_.Advance(hours(12));
  // The lookup at 12 hours also refreshes seen, so the next step leaves the session idle for 12
  // hours and 1 second.
  EXPECT_TRUE(m->Lookup(t.token)) << "exactly 12 hours idle is still alive";
  clock_.Advance(hours(12) + seconds(1));
  EXPECT_FALSE(m->Lookup(t.token));
  // It was removed, not only hidden: going back in time does not revive it.
  clock_.Advance(-hours(1));
  EXPECT_FALSE(m->Lookup(t.token));
}

TEST_F(AuthTest, UsedSessionLivesSevenDaysFromLogin) {
  auto m = Make();
  auto t = m->NewSession();
  const base::Instant login = clock_.Now();
  // Lookups every 6 hours keep it from idling out. The last one falls at exactly 7 days (28 steps)
  // and still passes because the limit is strict; 1 second later the absolute lifetime ends it.
  while (clock_.Now() + hours(6) <= login + std::chrono::days(7)) {
    clock_.Advance(hours(6));
    ASSERT_TRUE(m->Lookup(t.token)) << "at " << (clock_.Now() - login) / hours(1) << " h";
  }
  clock_.Set(login + std::chrono::days(7) + seconds(1));
  EXPECT_FALSE(m->Lookup(t.token));
}

TEST_F(AuthTest, TwoHundredFirstSessionEvictsLeastRecentlyUsed) {
  auto m = Make();
  std::vector<SessionTokens> sessions;
  // The sessions are created 1 second apart, so their seen times are distinct and ordered by
  // index.
  for (size_t i = 0; i < Manager::kMaxSessions; ++i) {
    sessions.push_back(m->NewSession());
    clock_.Advance(seconds(1));
  }
  // The oldest is used again, so the second oldest is now the least recently used.
  ASSERT_TRUE(m->Lookup(sessions[0].token));
  clock_.Advance(seconds(1));
  // The 201st session finds 200 live ones, so the scan evicts the smallest seen time, which is now
  // session 1.
  auto newest = m->NewSession();

  EXPECT_FALSE(m->Lookup(sessions[1].token));
  EXPECT_TRUE(m->Lookup(newest.token));
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (i != 1) {
      EXPECT_TRUE(m->Lookup(sessions[i].token)) << i;
    }
  }
}

TEST_F(AuthTest, ExpiredSessionsArePrunedBeforeEviction) {
  // 199 sessions kept busy until they reach the absolute lifetime; their last use is later than
  // that of a young idle one, so eviction alone would pick the young one.
  auto m = Make();
  const base::Instant login = clock_.Now();
  std::vector<SessionTokens> old_ones;
  // Every old session is created at login, so all of them pass the 7-day limit together at end.
  for (size_t i = 0; i < Manager::kMaxSessions - 1; ++i) {
    old_ones.push_back(m->NewSession());
  }
  auto use_all = [&] {
    for (const auto& s : old_ones) {
      ASSERT_TRUE(m->Lookup(s.token));
    }
  };
  const base::Instant end = login + std::chrono::days(7) + seconds(1);
  // Uses at most 6 hours apart keep every old session below the 12-hour idle limit until end.
  while (clock_.Now() + hours(6) < end - hours(2)) {
    clock_.Advance(hours(6));
    use_all();
  }
  clock_.Set(end - hours(2));
  auto young = m->NewSession();
  clock_.Set(end - hours(1));
  // The old sessions are now seen 1 hour after young, so without pruning, young would be the one
  // evicted.
  use_all();
  clock_.Set(end);
  // At end the old sessions are 7 days and 1 second old and are pruned, which leaves young alone.
  // No eviction is needed, and young survives.
  auto newest = m->NewSession();
  EXPECT_TRUE(m->Lookup(young.token));
  EXPECT_TRUE(m->Lookup(newest.token));
  EXPECT_FALSE(m->Lookup(old_ones[0].token));
}

TEST_F(AuthTest, CheckCSRF) {
  const Session s{"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG", {}};
  // The cases are the exact token, an empty one, one character short, one character long, and one
  // with its last character changed; all but the first are refused.
  struct Case {
    std::string given;
    bool ok;
  } cases[] = {
      {s.csrf, true},
      {"", false},
      {s.csrf.substr(1), false},
      {s.csrf + "H", false},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFH", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Manager::CheckCSRF(s, c.given), c.ok) << c.given;
  }
  EXPECT_FALSE(Manager::CheckCSRF(Session{}, ""));
}

TEST_F(AuthTest, ParallelChecksAllAnswer) {
  auto m = MakeWithStored();
  // Twelve threads exceed the four verification slots, so some of them must wait. Even indices use
  // the right password and odd ones a wrong one, and -1 marks a thread that never answered.
  std::vector<int> results(12, -1);
  {
    // The jthreads join when this scope ends, before the results are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = m->Check(i % 2 == 0 ? "stored password" : "wrong password") ? 1 : 0;
      });
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], i % 2 == 0 ? 1 : 0) << i;
  }
}

TEST_F(AuthTest, UnusableStoredHashFailsEveryCheck) {
  // New does not validate a stored hash, so a malformed one counts as configured yet matches no
  // password, not even an empty one.
  ASSERT_TRUE(kv_.SetKV(kCtx, std::string(kHashKey), "$argon2id$garbage"));
  auto m = Make();
  EXPECT_TRUE(m->Configured());
  EXPECT_FALSE(m->Check("stored password"));
  EXPECT_FALSE(m->Check(""));
}

}  // namespace
}  // namespace vantrel::admin
