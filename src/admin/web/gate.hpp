// The environment locks in front of the control API: a configuration update that would change
// a field an environment variable sets, and a token rotation while the environment sets the
// token, are refused with 409 "locked" naming the field and the variable. Thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "config/config.hpp"
#include "config/env.hpp"
#include "net/http.hpp"

namespace vantrel::web {

inline constexpr size_t kMaxControlBody = 65536;

// Wraps the control API's entry (which takes the request with its full path). config gives the
// current configuration; env must outlive the handler.
net::Handler ControlGate(const config::Env& env, std::function<config::Config()> config,
                         net::Handler next);

// 409 {"error":{"code":"locked","message":...,"field":...,"env":...}}; the message is "set by
// environment variable <env>" unless one is given.
net::Response LockedError(const net::Request& r, std::string_view field, std::string_view env,
                          std::string_view message = {});

}  // namespace vantrel::web
