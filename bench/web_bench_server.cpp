// The web-interface server under load for bench/web_bench.sh: the real web::Server and admin
// authentication (real Argon2id parameters) with an in-memory store. Serves one hashed asset
// read from a file, held in memory for the life of the process like the embedded files.
// Usage: web_bench_server ASSET_FILE PASSWORD. Prints its bound address, then serves until its
// standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "admin/auth.hpp"
#include "admin/password.hpp"
#include "admin/web/server.hpp"
#include "base/crypto.hpp"
#include "net/runtime.hpp"
#include "store/kv.hpp"

int main(int argc, char** argv) {
  using namespace vantrel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ASSET_FILE PASSWORD\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string asset = std::move(buf).str();
  std::string name = argv[1];
  name = "assets/" + name.substr(name.rfind('/') + 1);
  const std::string etag = "\"" + base::SHA256Hex(asset).substr(0, 32) + "\"";
  const std::string index = "<!doctype html><title>bench</title>";

  store::MemKV kv;
  auto hash = admin::HashPassword(argv[2]);
  if (!hash || !kv.SetKV(base::Context::Background(), std::string(admin::kHashKey), *hash)) {
    std::fprintf(stderr, "cannot hash the password\n");
    return 1;
  }
  auto created = admin::Manager::New(base::Context::Background(), kv, {});
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().Text().c_str());
    return 1;
  }
  auto tree =
      std::make_shared<net::MapFileTree>(std::map<std::string, net::MapFileTree::File, std::less<>>{
          {"index.html", {index, "text/html; charset=utf-8", ""}},
          {name, {asset, "text/javascript; charset=utf-8", etag}},
      });
  auto web = web::Server::New({
      .Auth = *created->manager,
      .Control = nullptr,
      .Config = [] { return config::Config{}; },
      .Env = {},
      .Assets = tree,
      .Version = "bench",
      .SetupCode = "",
      .InContainer = false,
      .SetupDone = nullptr,
      .Hostnames = nullptr,
  });
  net::Runtime rt;
  auto listener = net::Listener::Bind(rt, "127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
    return 1;
  }
  auto server = web->Serve(*std::move(listener));
  std::printf("%s /%s\n", server->Addr().c_str(), name.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  web::Shutdown(*server, std::chrono::seconds(5));
  return 0;
}
