// The failure to bind an input's port (REST or SMTP). The listener manager returns it from Apply
// and Start; the control API turns it into a 409 port_in_use answer. Plain values; thread-safe.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vantrel::listeners {

inline constexpr base::ErrorKind kBindError{"listeners: bind"};

// The typed detail of a bind failure: err.As<BindError>() (or AsBindError(err)).
struct BindError {
  std::string Name;  // "rest" or "smtp"
  int Port = 0;      // the configured port
  base::Error Err;   // the underlying failure
};

// The error "<name>: port <port> is not available: <err>", of kind kBindError; Cause() is err,
// so Is() sees err's own identity through it.
base::Error MakeBindError(std::string name, int port, const base::Error& err);

// The BindError of err (or of an error it wraps), or nullptr.
inline const BindError* AsBindError(const base::Error& err) { return err.As<BindError>(); }

}  // namespace vantrel::listeners
