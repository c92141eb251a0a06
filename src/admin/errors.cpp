/*
 * Builds each admin authentication error once, on first use, as a function-local static, so every
 * caller gets a reference to the same object. Most errors use their kind's name as the text; the
 * password rule error formats the limits into its message instead.
 */
#include "admin/errors.hpp"

#include <fmt/format.h>

#include "admin/password.hpp"

namespace vantrel::admin {

namespace {

// For the kinds whose name is the exact text.
base::Error Single(const base::ErrorKind& kind) { return base::Error(kind, std::string(kind.name)); }

}  // namespace

const base::Error& AlreadySetError() {
  static const base::Error e = Single(kAlreadySet);
  return e;
}

const base::Error& LockedByEnvError() {
  static const base::Error e = Single(kLockedByEnv);
  return e;
}

const base::Error& NotSetError() {
  static const base::Error e = Single(kNotSet);
  return e;
}

const base::Error& WrongPasswordError() {
  static const base::Error e = Single(kWrongPassword);
  return e;
}

const base::Error& UnsupportedHashError() {
  static const base::Error e = Single(kUnsupportedHash);
  return e;
}

const base::Error& PasswordRuleError() {
  // The kind's name only identifies this error; the text shown to users carries the limits.
  static const base::Error e(kPasswordRule,
                             fmt::format("auth: password must have {} to {} characters",
                                         kMinPasswordRunes, kMaxPasswordBytes));
  return e;
}

}  // namespace vantrel::admin
