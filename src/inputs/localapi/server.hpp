// The local API behind the REST port: health probe, JSON send, message lookup, GET link, DSM
// hook and webhook, each behind its guards. The Server keeps no state of its own beyond its
// dependencies; every request reads the current configuration. Handlers are safe to run
// concurrently; the routes that submit are coroutines on the I/O thread that await the queue,
// so no thread waits while the store commits or the cloud answers. The Server (and its
// dependencies) must outlive the router it hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/holder.hpp"
#include "net/server.hpp"
#include "queue/async_submitter.hpp"
#include "store/store.hpp"

namespace vantrel::localapi {

class Server {
 public:
  using Hostnames = std::function<std::vector<std::string>()>;
  // The idempotency key the queue used for a local id ("nas-<install id>-<id>").
  using KeyFn = std::function<std::string(int64_t local_id)>;

  Server(queue::AsyncSubmitter& queue, store::Store& store, const config::Holder& config,
         KeyFn idempotency_key);

  // Replaces the host-name provider (none by default); it is called once per protected request
  // from many threads at once. Call before serving.
  Server& SetHostnames(Hostnames provider);

  // The route table, every route wrapped by Recoverer; for net::Server::Listen.
  std::shared_ptr<const net::Router> Handler() const;

  // Guards. The switch guards answer 404 when their input is off; RequireAuth runs Authorize.
  net::Handler RequireAuth(net::Handler next) const;
  net::Handler RestOnly(net::Handler next) const;
  net::Handler GetOnly(net::Handler next) const;

 private:
  using Answer = boost::asio::awaitable<net::Response>;
  // The guards' refusals: an answer when the request must stop here, nullopt to go on.
  std::optional<net::Response> RestRefusal(net::Request& r, const config::Config& c) const;
  std::optional<net::Response> GetRefusal(net::Request& r, const config::Config& c) const;
  std::optional<net::Response> AuthRefusal(net::Request& r, const config::Config& c) const;

  net::Response Health(net::Request& r) const;
  net::Response Get(net::Request& r) const;
  Answer Send(net::Request& r) const;
  Answer GetLink(net::Request& r) const;
  Answer DSM(net::Request& r) const;
  Answer Webhook(net::Request& r) const;
  Answer Submit(net::Request& r, const std::string& receiver, const std::string& text,
                const std::string& source) const;
  Answer Hook(net::Request& r, const std::string& key, bool posted) const;

  queue::AsyncSubmitter& queue_;
  store::Store& store_;
  const config::Holder& config_;
  KeyFn key_;
  Hostnames hostnames_;
};

// Catches a fault escaping next: logs "localapi: panic" with the fault and the path and answers
// 500 internal, so one bad request never takes the server down.
net::Handler Recoverer(net::Handler next);
net::AsyncHandler Recoverer(net::AsyncHandler next);

// The plain-text answer of the hooks: the code word or "OK", no line feed.
net::Response WritePlain(int status, std::string_view text);

}  // namespace vantrel::localapi
