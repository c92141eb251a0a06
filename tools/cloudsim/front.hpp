// The relay in front of the simulator's API server. Every accepted connection is piped byte for
// byte to the API server; a handler can mark the connection its request came on (seen there as
// the relay's outbound address) so that the answer is dropped together with the connection, or
// swallowed while the connection stays open. Refusing closes the listener for real, so clients
// see a refused connect. Stop() waits until none of its coroutines runs. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"

namespace vantrel::net {
class Runtime;
}

namespace vantrel::cloudsim {

enum class ConnAction { kRelay, kDrop, kHang };

class Front {
 public:
  // backend: "host:port" of the API server. The front runs on one of rt's I/O threads; rt must
  // outlive it.
  Front(net::Runtime& rt, std::string backend);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Binds addr ("127.0.0.1:0") and starts relaying; gives the bound "host:port".
  [[nodiscard]] base::Result<std::string> Start(const std::string& addr);
  void Stop();
  // true: close the listener and every open connection; false: listen again on the same port.
  [[nodiscard]] base::Status SetRefuse(bool refuse);
  // Applies action to the relayed connection whose outbound address is peer ("ip:port" as the
  // API server saw it). Returns false when no such connection is known.
  bool Mark(const std::string& peer, ConnAction action);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::cloudsim
