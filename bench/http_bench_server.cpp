// The HTTP server under load for bench/http_bench.sh: prints its bound address, serves until its
// standard input closes. Routes: /json (trivial JSON on the worker pool), /json-inline (the
// same, run inline), /sleep (parks a worker for 10 s).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "net/server.hpp"

int main(int argc, char** argv) {
  using namespace vantrel;
  size_t workers = argc > 1 ? std::stoul(argv[1]) : 256;
  auto router = std::make_shared<net::Router>();
  const std::string body = R"({"status":"ok","version":"0.1.0"})";
  router->Handle("GET /json", [&](net::Request&) { return net::Response::Json(200, body); });
  router->Handle("GET /json-inline", [&](net::Request&) { return net::Response::Json(200, body); },
                 net::RouteOptions{.run_inline = true});
  router->Handle("GET /sleep", [](net::Request& r) {
    r.ctx.SleepFor(std::chrono::seconds(10));
    return net::Response::Json(200, "{}");
  });
  net::RuntimeOptions ro;
  ro.max_workers = workers;
  net::Runtime rt(ro);
  auto server = net::Server::Listen(rt, "127.0.0.1:0", router);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->Addr().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->Shutdown(std::chrono::seconds(1));
  return 0;
}
