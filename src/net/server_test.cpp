/*
 * Exercises the HTTP server end to end through raw loopback sockets, so each test can control the
 * exact bytes sent, pipelining, half-sent requests and closes. Each test builds a Router, starts a
 * fresh Runtime and Server through Serve, and reads answers with the RawConn helpers, checking
 * them with StatusOf and BodyOf. The Served bundle's member order makes each server go before the
 * runtime it runs on. The cases cover request fields, keep-alive, HEAD, routing precedence, body
 * limits, malformed input, timeouts, graceful shutdown, the response and fault hooks, and handlers
 * that block.
 */
#include "net/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "net/test_socket.hpp"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::PortOf;
using testing::RawConn;
using testing::StatusOf;

// Owns a server together with the runtime it listens on. Members are destroyed in reverse order,
// so the server is torn down while its runtime still exists.
struct Served {
  std::unique_ptr<Runtime> rt;  // declared first: goes last
  std::unique_ptr<Server> server;
  // The port the kernel chose for the ":0" listen address, read back from the server's own
  // address.
  int port = 0;
};

// Starts a server on a free loopback port with the given router and options. A Listen failure
// shows up as a failed expectation carrying the error text.
Served Serve(std::shared_ptr<Router> router, ServerOptions opts = {},
             RuntimeOptions ro = RuntimeOptions::Small()) {
  Served out;
  out.rt = std::make_unique<Runtime>(ro);
  // Port 0 makes the kernel pick a free port, so no test depends on a fixed port number.
  auto s = Server::Listen(*out.rt, "127.0.0.1:0", std::move(router), std::move(opts));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  // The port is read while the expected value still holds the server, before ownership moves into
  // the bundle.
  out.port = PortOf((*s)->Addr());
  out.server = *std::move(s);
  return out;
}

// Sends a single GET with Connection: close, so the server ends the connection after its answer
// and ReadAll can return at end of stream. Each header line in extra must end with its own CRLF.
std::string Get(int port, const std::string& target, const std::string& extra = "") {
  RawConn c(port);
  c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n");
  return c.ReadAll();
}

TEST(ServerTest, RequestFieldsReachTheHandler) {
  auto router = std::make_shared<Router>();
  router->Handle("POST /items/{id}/notes", [](Request& r) {
    std::string out = r.method + "|" + r.path + "|" + r.raw_query + "|" + r.PathValue("id") + "|" +
                      r.Query("a").value_or("-") + "|" + std::to_string(r.QueryAll("a").size()) +
                      "|" + std::to_string(r.HeaderAll("X-Multi").size()) + "|" +
                      r.Cookie("sid").value_or("-") + "|" + r.body + "|" +
                      std::to_string(r.peer.starts_with("127.0.0.1:")) +
                      std::to_string(r.local.starts_with("127.0.0.1:"));
    return Response::Text(201, out);
  });
  auto s = Serve(router);
  RawConn c(s.port);
  c.Send(
      "POST /items/a%20b/notes?a=1+2&a=3 HTTP/1.1\r\nHost: t\r\nX-Multi: 1\r\nx-multi: 2\r\n"
      "Cookie: other=1; sid=\"xyz\"\r\nContent-Length: 5\r\n\r\nhello");
  std::string resp = c.ReadResponse();
  EXPECT_EQ(StatusOf(resp), 201);
  // The path is percent-decoded while raw_query stays as sent. Query gives the first "a" with '+'
  // read as a space, QueryAll finds both values, and both spellings of X-Multi count as one
  // header. The quotes around the cookie value are removed. The trailing "11" means both the peer
  // and the local address are on loopback.
  EXPECT_EQ(BodyOf(resp), "POST|/items/a b/notes|a=1+2&a=3|a b|1 2|2|2|xyz|hello|11");
  // Response::Text sets the content type, and the server adds a Date header on its own.
  EXPECT_NE(resp.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(resp.find("Date: "), std::string::npos);
}

TEST(ServerTest, KeepAliveAndPipelinedRequestsShareOneConnection) {
  auto router = std::make_shared<Router>();
  router->Handle("GET /n/{v}", [](Request& r) { return Response::Json(200, "{\"v\":" + r.PathValue("v") + "}"); });
  auto s = Serve(router);
  RawConn c(s.port);
  // Two requests in one write: the answers must come back in order and be separate responses on
  // the same connection.
  c.Send("GET /n/1 HTTP/1.1\r\nHost: t\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string a = c.ReadResponse();
  std::string b = c.ReadResponse();
  // Response::Json appends a newline to the body it is given.
  EXPECT_EQ(BodyOf(a), "{\"v\":1}\n");
  EXPECT_EQ(BodyOf(b), "{\"v\":2}\n");
  // Neither request asked to close, so the connection stays open for a third request.
  c.Send("GET /n/3 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "{\"v\":3}\n");
  EXPECT_NE(a.find("application/json; charset=utf-8"), std::string::npos);
}

TEST(ServerTest, HeadAnswersLikeGetWithoutBody) {
  auto router = std::make_shared<Router>();
  router->Handle("GET /x", [](Request&) { return Response::Text(200, "twelve bytes"); });
  auto s = Serve(router);
  RawConn c(s.port);
  c.Send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  // The true flag is passed only for the HEAD answer, whose Content-Length announces a body that
  // is never sent.
  std::string head = c.ReadResponse(true);
  EXPECT_EQ(StatusOf(head), 200);
  // Content-Length is 12 because "twelve bytes" has 12 characters, the same value a GET would
  // report.
  EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(head), "");
  // The next answer starts right after the head: no body bytes were sent for HEAD.
  EXPECT_EQ(BodyOf(c.ReadResponse()), "twelve bytes");
}

TEST(ServerTest, RoutingPrecedenceFallbackAndCleanPaths) {
  auto router = std::make_shared<Router>();
  // Builds a handler that answers 200 with its own name, so each body shows which route matched.
  auto named = [](std::string name) { return [name](Request&) { return Response::Text(200, name); }; };
  router->Handle("GET /api/health", named("health"));
  router->Handle("/api/", named("api-subtree"));
  router->Handle("/", named("root-subtree"));
  // "/" already matches every path, so none of the GET requests below reach this fallback.
  router->Fallback(named("fallback"));
  auto s = Serve(router);
  EXPECT_EQ(BodyOf(Get(s.port, "/api/health")), "health");
  EXPECT_EQ(BodyOf(Get(s.port, "/api/other")), "api-subtree");
  EXPECT_EQ(BodyOf(Get(s.port, "/index.html")), "root-subtree");
  // "/api/x/../health" cleans to "/api/health". The server redirects to the clean path instead of
  // routing, and it keeps the query string.
  std::string redirected = Get(s.port, "/api/x/../health?q=1");
  EXPECT_EQ(StatusOf(redirected), 301);
  EXPECT_NE(redirected.find("Location: /api/health?q=1\r\n"), std::string::npos);

  auto only_get = std::make_shared<Router>();
  only_get->Handle("GET /thing", named("thing"));
  only_get->Fallback(named("fallback"));
  auto s2 = Serve(only_get);
  RawConn c(s2.port);
  // The only route is for GET, so the DELETE does not match it and the fallback answers.
  c.Send("DELETE /thing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadAll()), "fallback");

  // A router with no routes and no fallback leaves the server to answer 404 itself.
  auto none = Serve(std::make_shared<Router>());
  EXPECT_EQ(StatusOf(Get(none.port, "/")), 404);
}

TEST(ServerTest, BodyOverRouteLimitIsFlaggedAndConnectionCloses) {
  auto router = std::make_shared<Router>();
  router->Handle(
      "POST /small",
      [](Request& r) {
        // The server only flags the oversized body. The handler chooses the status and the error
        // shape.
        if (r.body_too_large) {
          return Response::Json(413, R"({"error":{"code":"payload_too_large"}})");
        }
        return Response::Text(200, r.body);
      },
      RouteOptions{.max_body = 10});
  auto s = Serve(router);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"within", "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789", 200,
       "0123456789"},
      {"announced too large", "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n01234567890",
       413, ""},
      {"chunked within", "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200, "abc"},
      {"chunked too large",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n",
       413, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(s.port);
    c.Send(tc.request);
    std::string resp = c.ReadResponse();
    EXPECT_EQ(StatusOf(resp), tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(BodyOf(resp), tc.body);
    } else {
      EXPECT_NE(resp.find("payload_too_large"), std::string::npos);
      // After a refused body the connection is closed, so unread body bytes are never parsed as a
      // following request.
      EXPECT_TRUE(c.PeerClosed());
    }
  }
}

TEST(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  auto router = std::make_shared<Router>();
  std::atomic<int> calls{0};
  router->Handle("/", [&](Request&) {
    ++calls;
    return Response::Text(200, "ok");
  });
  ServerOptions opts;
  // 4096 is below the 5000-byte filler used in the cases, so those cases must get 431.
  opts.max_header_bytes = 4096;
  auto s = Serve(router, opts);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string big(5000, 'a');
  // Each case must be refused before routing. Both orders of Content-Length with chunked are
  // rejected. A coding the server does not know gets 501 instead of 400. The last case never sends
  // a blank line, yet it is refused once the cap is passed.
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bad method characters", "G(T / HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET x HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9x\r\nHost: t\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"content-length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and content-length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"two content-lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400},
      {"negative content-length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nxx", 501},
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n  b\r\n\r\n", 400},
      {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"request line over cap", "GET /" + big + " HTTP/1.1\r\nHost: t\r\n\r\n", 431},
      {"head over cap", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"head over cap without end", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big, 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(s.port);
    c.Send(tc.request);
    std::string resp = c.ReadResponse();
    EXPECT_EQ(StatusOf(resp), tc.status) << resp;
    EXPECT_TRUE(c.PeerClosed());
  }
  // No handler ran for any malformed request.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(StatusOf(Get(s.port, "/")), 200);  // the server still serves
}

TEST(ServerTest, TimeoutsCutSlowAndIdleClients) {
  auto router = std::make_shared<Router>();
  // Echoes the body length as 'b's. 1 << 20 allows bodies up to 1,048,576 bytes on this route.
  router->Handle("/", [](Request& r) { return Response::Text(200, std::string(r.body.size(), 'b')); },
                 RouteOptions{.max_body = 1 << 20});
  // 64 << 20 is 67,108,864 bytes, far more than socket buffers can hold, so the write to a client
  // that does not read must block.
  router->Handle("GET /big", [](Request&) { return Response::Text(200, std::string(64 << 20, 'x')); });
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  opts.read_timeout = 600ms;
  opts.idle_timeout = 400ms;
  opts.write_timeout = 500ms;
  auto s = Serve(router, opts);

  {
    SCOPED_TRACE("slow head");
    RawConn c(s.port);
    c.Send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(150ms);
    c.Send("Host: t\r\n");  // still before the head deadline, which does not restart
    auto t0 = std::chrono::steady_clock::now();
    // The head is never finished, so the 300 ms head deadline must close the connection. The 3 s
    // bound checks that the close comes from that deadline and not from something slower.
    EXPECT_TRUE(c.PeerClosed());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  {
    SCOPED_TRACE("silent new connection");
    RawConn c(s.port);
    // A connection that sends nothing is also cut by the timeouts.
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    SCOPED_TRACE("slow body");
    RawConn c(s.port);
    c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
    // The head is complete but only 3 of the 100 body bytes arrive. The read timeout ends the
    // connection without sending any answer.
    EXPECT_EQ(c.ReadResponse(), "");
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    SCOPED_TRACE("idle keep-alive");
    RawConn c(s.port);
    c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
    std::this_thread::sleep_for(200ms);  // under the idle limit: the connection still serves
    c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
    // No third request follows, so once the 400 ms idle limit passes the server closes the
    // connection.
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    SCOPED_TRACE("client that never reads");
    RawConn c(s.port, 10s);
    int small = 4096;
    // Shrinking the client's receive buffer makes the server's sends stall early, so only the 500
    // ms write timeout can end the transfer.
    setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(1500ms);
    std::string got = c.ReadAll();
    EXPECT_LT(got.size(), size_t{64} << 20);  // cut before the whole answer went out
    EXPECT_GT(got.size(), 0u);
  }
}

TEST(ServerTest, ShutdownLetsRequestsFinishThenCutsAndWaitsForHandlers) {
  auto router = std::make_shared<Router>();
  // Counts down once in each of the two handlers, so the test knows both are running before
  // Shutdown starts.
  std::latch entered(2);
  std::atomic<bool> hang_returned{false};
  router->Handle("GET /slow", [&](Request&) {
    entered.count_down();
    std::this_thread::sleep_for(200ms);
    return Response::Text(200, "finished");
  });
  router->Handle("GET /hang", [&](Request& r) {
    entered.count_down();
    while (!r.ctx.Cancelled()) {  // runs until the grace period is over
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);  // and a little past it
    hang_returned = true;
    return Response::Text(200, "late");
  });
  auto s = Serve(router);
  RawConn idle(s.port);
  idle.Send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  // One finished exchange makes this a kept-alive connection at rest when Shutdown begins.
  ASSERT_EQ(StatusOf(idle.ReadResponse()), 404);
  RawConn slow(s.port);
  RawConn hang(s.port);
  slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  hang.Send("GET /hang HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.wait();

  auto t0 = std::chrono::steady_clock::now();
  // Grace period of 500 ms. /slow finishes after 200 ms, inside the grace period. /hang runs until
  // it is cancelled.
  s.server->Shutdown(500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  // The hanging handler held it past the grace period, and Shutdown returned only once it ended:
  // whatever the routes use may go now.
  EXPECT_TRUE(hang_returned.load());
  // The hang handler alone takes about 500 + 300 = 800 ms, so 750 ms is a floor with some room.
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 5s);

  std::string slow_resp = slow.ReadResponse();
  EXPECT_EQ(BodyOf(slow_resp), "finished");
  // The slow request finished in time, but its answer announces the close because the server is
  // stopping.
  EXPECT_NE(slow_resp.find("Connection: close"), std::string::npos);
  EXPECT_EQ(hang.ReadResponse(), "");  // cut at the end of the grace period
  EXPECT_TRUE(hang.PeerClosed());
  EXPECT_TRUE(idle.PeerClosed());
  RawConn after(s.port);
  // Passes whether the connect is refused, the send fails, or no answer comes. After Shutdown,
  // nothing new may be served.
  EXPECT_FALSE(after.Connected() && after.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n") &&
               !after.ReadResponse().empty());
}

TEST(ServerTest, ResponseHookSeesEveryAnswerIncludingTheServersOwn) {
  auto router = std::make_shared<Router>();
  router->Handle("GET /ok", [](Request&) { return Response::Text(200, "ok"); });
  router->Handle("GET /inline", [](Request&) { return Response::Text(202, "i"); },
                 RouteOptions{.run_inline = true});
  std::mutex mu;
  std::vector<std::string> seen;
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  // The hook may run on several threads, so it locks before recording. The header it sets must
  // appear in every answer.
  opts.on_response = [&](const Request& req, Response& resp) {
    resp.SetHeader("X-Frame-Options", "DENY");
    std::lock_guard lock(mu);
    seen.push_back(std::to_string(resp.status) + " " + req.path + " " +
                   std::to_string(req.peer.starts_with("127.0.0.1:")));
  };
  auto s = Serve(router, opts);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string seen;
  };
  const Case cases[] = {
      {"handler", "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n", 200, "200 /ok 1"},
      {"inline handler", "GET /inline HTTP/1.1\r\nHost: t\r\n\r\n", 202, "202 /inline 1"},
      {"clean-path redirect", "GET /a/../ok HTTP/1.1\r\nHost: t\r\n\r\n", 301, "301 /a/../ok 1"},
      {"no route", "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n", 404, "404 /missing 1"},
      {"malformed", "GET / HTTP/1.1\r\n\r\n", 400, "400  1"},
      {"head too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431,
       "431  1"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "501  1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(s.port);
    c.Send(tc.request);
    std::string resp = c.ReadResponse();
    EXPECT_EQ(StatusOf(resp), tc.status) << resp;
    EXPECT_NE(resp.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << resp;
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), tc.seen);
  }
}

TEST(ServerTest, HandlerFaultEndsOnlyThatRequest) {
  auto router = std::make_shared<Router>();
  router->Handle("GET /boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
  router->Handle("GET /ok", [](Request&) { return Response::Text(200, "ok"); });
  std::string seen;
  ServerOptions opts;
  // Gets the request and the exception's message and returns the answer to send instead.
  opts.on_fault = [&](Request& r, std::string_view what) {
    seen = r.path + ":" + std::string(what);
    return Response::Json(500, R"({"error":{"code":"internal"}})");
  };
  auto s = Serve(router, opts);
  RawConn c(s.port);
  c.Send("GET /boom HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string resp = c.ReadResponse();
  EXPECT_EQ(StatusOf(resp), 500);
  EXPECT_NE(resp.find("internal"), std::string::npos);
  EXPECT_EQ(seen, "/boom:kaput");
  // The fault ended only that request, so the same connection still serves the next one.
  c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "ok");

  // Without on_fault a throwing handler still produces a 500.
  auto bare = Serve(router);
  EXPECT_EQ(StatusOf(Get(bare.port, "/boom")), 500);
}

TEST(ServerTest, BlockedHandlersDoNotStallOthers) {
  auto router = std::make_shared<Router>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  constexpr int kParked = 20;
  std::latch parked(kParked);
  router->Handle("GET /park", [&](Request&) {
    parked.count_down();
    released.wait();
    return Response::Text(200, "p");
  });
  router->Handle("GET /work", [](Request&) { return Response::Text(200, "w"); });
  router->Handle("GET /inline", [](Request&) { return Response::Text(200, "i"); },
                 RouteOptions{.run_inline = true});
  RuntimeOptions ro = RuntimeOptions::Small();
  // The 20 parked handlers leave one worker of the 21 free.
  ro.max_workers = kParked + 1;
  auto s = Serve(router, {}, ro);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kParked; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port));
    conns.back()->Send("GET /park HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  parked.wait();  // every parked handler holds a worker thread
  // Both a worker route and an inline route must answer while every parked handler waits.
  EXPECT_EQ(BodyOf(Get(s.port, "/work")), "w");
  EXPECT_EQ(BodyOf(Get(s.port, "/inline")), "i");
  // Every parked handler waits on the same shared future, so one set_value releases them all.
  release.set_value();
  for (auto& c : conns) {
    EXPECT_EQ(BodyOf(c->ReadResponse()), "p");
  }
}

}  // namespace
}  // namespace vantrel::net
