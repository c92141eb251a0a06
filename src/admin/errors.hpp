// The single error values of admin authentication. Callers test them by identity with
// Error::Is(kind); the texts are what the web interface and the command line print.
#pragma once

#include "base/error.hpp"

namespace vantrel::admin {

inline constexpr base::ErrorKind kAlreadySet{"auth: admin password already set"};
inline constexpr base::ErrorKind kLockedByEnv{"auth: admin password is set by the environment"};
inline constexpr base::ErrorKind kNotSet{"auth: admin password not set"};
inline constexpr base::ErrorKind kWrongPassword{"auth: wrong password"};
inline constexpr base::ErrorKind kUnsupportedHash{
    "auth: unsupported password hash (use argon2id or bcrypt)"};
inline constexpr base::ErrorKind kPasswordRule{"auth: password rule"};

// Each returns the one shared value carrying its kind and exact text.
const base::Error& AlreadySetError();
const base::Error& LockedByEnvError();
const base::Error& NotSetError();
const base::Error& WrongPasswordError();
const base::Error& UnsupportedHashError();
// "auth: password must have 10 to 256 characters".
const base::Error& PasswordRuleError();

}  // namespace vantrel::admin
