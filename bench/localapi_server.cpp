// The assembled REST server as a process of its own, for the load driver (bench/localapi_load.sh)
// and the per-message counts (bench/localapi_counts.sh): a durable store in DIR, the queue
// sending to CLOUD_URL, the local API on 127.0.0.1 with the process's runtime. A second port
// answers "GET /stats" with the syncs the store made so far (counted by a SyncVfs) and the
// writer's batches. A third port is the SMTP input (for bench/localapi_counts.sh's smtp mode).
// Prints "<addr> <token> <stats addr> <smtp addr>" on one line, then serves until its standard
// input closes. Usage: localapi_server DIR CLOUD_URL [TOKEN]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/log.hpp"
#include "config/holder.hpp"
#include "inputs/localapi/server.hpp"
#include "inputs/smtpin/server.hpp"
#include "net/curl_client.hpp"
#include "net/server.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"
#include "store/sync_vfs.hpp"

using namespace vantrel;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: localapi_server DIR CLOUD_URL [TOKEN]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  config::Config c;
  c.CloudURL = argv[2];
  c.APIKey = "sim-key";
  c.LocalToken = argc > 3 ? argv[3] : config::NewLocalToken();
  c.SMTPEnabled = true;  // the token mode admits loopback to SMTP

  net::Runtime rt;  // the gateway's defaults
  std::filesystem::create_directories(dir);
  auto vfs = store::SyncVfs::Register("bench-sync-count");
  if (!vfs) {
    std::fprintf(stderr, "vfs: %s\n", vfs.error().Text().c_str());
    return 1;
  }
  store::OpenOptions so;
  so.vfs = (*vfs)->Name();
  auto st = store::Store::Open((dir / "vantrel.db").string(), so);
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<store::Store> store = std::move(*st);
  {
    config::Holder holder(*store, c);
    queue::Options qo;
    qo.http = std::make_shared<net::CurlClient>(rt, net::ClientOptions{.use_env_proxy = false});
    // Its own install id per run: a simulator that outlives one run keeps the keys it has seen.
    auto q = queue::Queue::New(*store, holder, "bench-" + config::NewLocalToken().substr(4, 12), qo);
    localapi::Server api(*q, *store, holder, [qp = q.get()](int64_t id) { return qp->IdempotencyKey(id); });
    auto http = net::Server::Listen(rt, "127.0.0.1:0", api.Handler());
    if (!http) {
      std::fprintf(stderr, "listen: %s\n", http.error().Text().c_str());
      return 1;
    }
    auto stats_router = std::make_shared<net::Router>();
    stats_router->Handle(
        "GET /stats",
        [&](net::Request&) {
          store::SyncVfs::Counts n = (*vfs)->Finished();
          store::WriteStats w = store->Stats();
          return net::Response::Json(
              200, fmt::format(R"({{"wal_syncs":{},"db_syncs":{},"batches":{},"writes":{},"checkpoints":{}}})",
                               n.wal, n.main, w.batches, w.writes, w.checkpoints));
        },
        {.max_body = 0, .run_inline = true});
    auto stats = net::Server::Listen(rt, "127.0.0.1:0", stats_router);
    if (!stats) {
      std::fprintf(stderr, "listen: %s\n", stats.error().Text().c_str());
      return 1;
    }
    auto smtp = smtpin::Server::New(*q, [&holder] { return holder.Current(); });
    auto smtp_listener = net::Listener::Bind(rt, "127.0.0.1:0");
    if (!smtp_listener || !smtp->Serve(std::move(*smtp_listener))) {
      std::fprintf(stderr, "smtp: no listener\n");
      return 1;
    }
    std::printf("%s %s %s %s\n", (*http)->Addr().c_str(), c.LocalToken.c_str(), (*stats)->Addr().c_str(),
                smtp->Addr().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    smtp->Close();
    (*http)->Shutdown(std::chrono::seconds(15));
    (*stats)->Shutdown(std::chrono::seconds(1));
  }
  rt.Stop();
  bool closed = store->Close().has_value();
  store.reset();
  return closed ? 0 : 1;
}
