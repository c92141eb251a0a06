/*
 * Runs CurlClient against a live local Server on the fixture's Runtime, covering status, body,
 * headers, the headers-written hook, error identities, body caps and cuts, connection reuse, proxy
 * choice and tasks posted to the transfer thread. Clients built without rt_ run their own curl
 * thread; those built with rt_ share the runtime's thread, which the last test stops. Do() blocks,
 * so a test that needs a second thread starts one and joins it.
 */
#include "net/curl_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>
#include <set>
#include <thread>

#include "net/server.hpp"
#include "net/stream_server.hpp"
#include "net/test_socket.hpp"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;

class CurlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->Handle("/echo", [](Request& r) {
      // /echo answers with X-Status as its status when given (418 below), else 200, and with the
      // body "<method> <body>". It copies X-In into X-Seen and sends X-Two twice so that repeated
      // headers can be checked.
      Response resp = Response::Text(r.Header("X-Status").empty() ? 200 : std::stoi(r.Header("X-Status")),
                                     r.method + " " + r.body);
      resp.AddHeader("X-Seen", r.Header("X-In"));
      resp.AddHeader("X-Two", "a");
      resp.AddHeader("X-Two", "b");
      return resp;
    });
    // /peer returns the client's address as the server saw it, so a different text means a
    // different connection (another local port).
    router->Handle("GET /peer", [](Request& r) { return Response::Text(200, r.peer); });
    // Returns n bytes of 'z'; the body-cap and body-cut tests pick n around their limits.
    router->Handle("GET /sized/{n}", [](Request& r) {
      return Response::Text(200, std::string(std::stoul(r.PathValue("n")), 'z'));
    });
    // Holds the reply for 3s, longer than every timeout and cancellation below, so those requests
    // end before it answers.
    router->Handle("GET /wait", [](Request& r) {
      r.ctx.SleepFor(3s);  // ends early when the server cuts the connection
      return Response::Text(200, "waited");
    });
    // Port 0 lets the system pick a free port; base_ keeps the address actually bound.
    auto s = Server::Listen(rt_, "127.0.0.1:0", router);
    ASSERT_TRUE(s.has_value());
    server_ = *std::move(s);
    base_ = "http://" + server_->Addr();
  }

  Runtime rt_{RuntimeOptions::Small()};
  std::unique_ptr<Server> server_;
  std::string base_;
};

TEST_F(CurlClientTest, RequestAndResponseTravelWhole) {
  CurlClient client;
  int hook_calls = 0;
  auto ctx = base::Context::Background().WithHook([&] { ++hook_calls; });
  // Fields in order: method, url, headers, body; the 5000-byte body makes the echo large enough to
  // compare whole.
  ClientRequest req{"POST", base_ + "/echo", {{"X-In", "v1"}, {"X-Status", "418"}}, std::string(5000, 'q')};
  auto resp = client.Do(ctx, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->body, "POST " + std::string(5000, 'q'));
  // A lowercase lookup is expected to find X-Seen, and both X-Two values must be kept rather than
  // the second replacing the first.
  EXPECT_EQ(resp->headers.find("x-seen")->second, "v1");
  EXPECT_EQ(resp->headers.count("X-Two"), 2u);
  // The hook fires once, when the request's headers have gone out.
  EXPECT_EQ(hook_calls, 1);

  // A second request on the same client; an empty header list is allowed.
  auto put = client.Do(base::Context::Background(), {"PUT", base_ + "/echo", {}, "data"});
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->body, "PUT data");
}

TEST_F(CurlClientTest, HeadersWrittenHookDoesNotFireWithoutConnection) {
  int port;
  {
    // A port that was just free: nothing listens there now.
    auto tmp = Listener::Bind(rt_, "127.0.0.1:0");
    ASSERT_TRUE(tmp.has_value());
    port = tmp->Port();
  }
  CurlClient client;
  bool fired = false;
  auto ctx = base::Context::Background().WithHook([&] { fired = true; });
  // Nothing accepts on this port, so the request fails in connect, which is reported as
  // connect_failed and neither as cancellation nor as a deadline.
  auto resp = client.Do(ctx, {"POST", "http://127.0.0.1:" + std::to_string(port) + "/x", {}, "b"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_FALSE(fired);
  ASSERT_NE(resp.error().As<TransportDetail>(), nullptr);
  EXPECT_TRUE(resp.error().As<TransportDetail>()->connect_failed);
  EXPECT_FALSE(resp.error().Is(base::kCanceled));
  EXPECT_FALSE(resp.error().Is(base::kDeadlineExceeded));
}

TEST_F(CurlClientTest, CancellationAndDeadlinesAreTold) {
  CurlClient client;
  {
    SCOPED_TRACE("cancelled by the caller");
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    bool fired = false;
    auto hooked = ctx.WithHook([&] { fired = true; });
    // Cancels after 150ms, while /wait would take 3s to answer.
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(150ms);
      c.Cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto resp = client.Do(hooked, {"GET", base_ + "/wait", {}, ""});
    canceller.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(base::kCanceled));
    EXPECT_FALSE(resp.error().Is(base::kDeadlineExceeded));
    EXPECT_TRUE(fired);  // the request had gone out before the cancellation
    // Well under /wait's 3s: the cancellation ends the transfer instead of waiting for the server.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  {
    SCOPED_TRACE("context deadline");
    // A context deadline is reported as kDeadlineExceeded, kept apart from kCanceled.
    auto resp = client.Do(base::Context::Background().WithTimeout(150ms), {"GET", base_ + "/wait", {}, ""});
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(base::kDeadlineExceeded));
    EXPECT_FALSE(resp.error().Is(base::kCanceled));
  }
  {
    SCOPED_TRACE("the client's own limit");
    // The client's own timeout, with no context deadline, gives the same identity as a context
    // deadline.
    CurlClient quick(ClientOptions{.timeout = 150ms});
    auto resp = quick.Do(base::Context::Background(), {"GET", base_ + "/wait", {}, ""});
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(base::kDeadlineExceeded));
  }
  {
    SCOPED_TRACE("already cancelled");
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    // Cancelled before Do is called: the request fails as canceled even though /peer would answer
    // at once.
    cancel.Cancel();
    auto resp = client.Do(ctx, {"GET", base_ + "/peer", {}, ""});
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(base::kCanceled));
  }
}

TEST_F(CurlClientTest, BodyCapFailsTheRequest) {
  // With max_body 100000, a body of exactly 100000 bytes arrives whole; at 100001 the request
  // fails with body_too_large instead of returning a truncated body.
  CurlClient client(ClientOptions{.max_body = 100000});
  auto ok = client.Do(base::Context::Background(), {"GET", base_ + "/sized/100000", {}, ""});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body.size(), 100000u);
  auto over = client.Do(base::Context::Background(), {"GET", base_ + "/sized/100001", {}, ""});
  ASSERT_FALSE(over.has_value());
  ASSERT_NE(over.error().As<TransportDetail>(), nullptr);
  EXPECT_TRUE(over.error().As<TransportDetail>()->body_too_large);
}

TEST_F(CurlClientTest, BodyCutReturnsWhatWasReadAndStopsThere) {
  // A peer that announces a long body, sends the first 5,000 bytes and then nothing more.
  auto l = Listener::Bind(rt_, "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string url = "http://" + l->Addr() + "/";
  // The stalling peer reads the request once, writes a head announcing 1,000,000 bytes with 5,000
  // of them, then waits up to 10s for the client to close.
  auto stalling = StreamServer::Serve(*std::move(l), [](StreamConn& c) -> boost::asio::awaitable<void> {
    using Clock = std::chrono::steady_clock;
    char buf[4096];
    if (!co_await c.Read(boost::asio::buffer(buf), Clock::now() + 5s)) {
      co_return;
    }
    (void)co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nX-A: 1\r\n\r\n" + std::string(5000, 'x'),
                           Clock::now() + 5s);
    (void)co_await c.Read(boost::asio::buffer(buf), Clock::now() + 10s);  // until the client leaves
  });
  // The 5s timeout bounds each case in case the cut did not end the transfer.
  CurlClient client(rt_, ClientOptions{.timeout = 5s});
  struct Case {
    std::string url;
    size_t cut;
    size_t body;
    bool body_cut;
  };
  // A body longer than cut_body_at stops at that many bytes with body_cut set: the stalling peer
  // sent 5,000 of 1,000,000 and a cut of 2048 yields 2048. A cut of 0 returns the head alone. A
  // body of 100 or exactly 2048 bytes under a 2048 cut arrives whole with body_cut false.
  const Case cases[] = {
      {url, 2048, 2048, true},
      {url, 0, 0, true},                           // the head alone
      {base_ + "/sized/100", 2048, 100, false},    // shorter than the cut: whole
      {base_ + "/sized/2048", 2048, 2048, false},  // exactly the cut
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url + " cut " + std::to_string(tc.cut));
    ClientRequest req{.method = "GET", .url = tc.url, .headers = {}, .body = {}, .cut_body_at = tc.cut};
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), tc.body);
    EXPECT_EQ(resp->body_cut, tc.body_cut);
  }
  // Ends the stalling server, allowing 1s for its connections to close.
  stalling->Shutdown(1s);
}

TEST_F(CurlClientTest, ConnectionsAreReusedAcrossThreadsUnlessForbidden) {
  auto peers = [&](CurlClient& client) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      std::string peer;
      // Each request runs on a new thread that is joined before the next, so reuse is tested
      // across threads but never concurrently.
      std::thread([&] {
        auto r = client.Do(base::Context::Background(), {"GET", base_ + "/peer", {}, ""});
        peer = r ? r->body : "error";
      }).join();
      seen.insert(peer);
    }
    return seen;
  };
  CurlClient shared(rt_);
  // One peer text over three requests means one connection was reused, both on the runtime's
  // thread and on a client's own; with reuse_connections false each request opens a new connection
  // and three distinct local ports are seen.
  EXPECT_EQ(peers(shared).size(), 1u);
  CurlClient own;
  EXPECT_EQ(peers(own).size(), 1u);
  CurlClient fresh(ClientOptions{.reuse_connections = false});
  EXPECT_EQ(peers(fresh).size(), 3u);
}

TEST_F(CurlClientTest, EnvironmentProxyIsUsedOnlyWhenAllowedAndNeverForThisMachine) {
  // A proxy address where nothing listens: going through it fails. The other host is never
  // resolved (the proxy would be asked for it), so nothing leaves this machine.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::unsetenv("NO_PROXY");
  // An empty no_proxy and one naming another host must both still let this machine's address be
  // reached directly.
  for (const char* no_proxy : {"", "example.org"}) {
    ::setenv("no_proxy", no_proxy, 1);
    CurlClient with_env;
    // The .invalid host would be sent to the dead proxy, so the request has to fail.
    auto elsewhere = with_env.Do(base::Context::Background(), {"GET", "http://cloud.invalid/peer", {}, ""});
    EXPECT_FALSE(elsewhere.has_value()) << no_proxy;
    // This machine is reached directly: a proxy would see the request's headers.
    auto local = with_env.Do(base::Context::Background(), {"GET", base_ + "/peer", {}, ""});
    ASSERT_TRUE(local.has_value()) << no_proxy << ": " << local.error().Text();
    EXPECT_EQ(local->status, 200);
  }
  ::unsetenv("no_proxy");
  // use_env_proxy false ignores http_proxy, which is still set here and unset only after the
  // request.
  CurlClient direct(ClientOptions{.use_env_proxy = false});
  auto direct_resp = direct.Do(base::Context::Background(), {"GET", base_ + "/peer", {}, ""});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(direct_resp.has_value()) << direct_resp.error().Text();
  EXPECT_EQ(direct_resp->status, 200);
}

// Posted tasks run on the thread that completes transfers, in order; once the runtime stopped
// they are refused and left to the caller.
TEST_F(CurlClientTest, PostedTasksRunOnTheTransferThread) {
  CurlClient client(rt_);
  // The done callback of one request reveals which thread completes transfers.
  std::promise<std::thread::id> transfer_thread;
  ClientRequest req;
  req.method = "POST";
  req.url = base_ + "/echo";
  client.DoAsync(base::Context::Background(), std::move(req),
                 [&](base::Result<ClientResponse>) { transfer_thread.set_value(std::this_thread::get_id()); });
  const std::thread::id curl_id = transfer_thread.get_future().get();

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> last;
  for (int i = 0; i < 3; ++i) {
    // Each task records its index and thread under mu; the third one releases the wait below.
    HttpClient::Task task = [&, i] {
      {
        std::lock_guard lock(mu);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      }
      if (i == 2) {
        last.set_value();
      }
    };
    // The task is passed by reference and taken when accepted.
    ASSERT_TRUE(client.PostToTransferThread(task));
  }
  last.get_future().get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(threads, std::vector<std::thread::id>(3, curl_id));

  // Stopping the runtime stops the shared curl thread; later posts are refused and the task stays
  // with the caller.
  rt_.Stop();
  bool ran = false;
  HttpClient::Task late = [&] { ran = true; };
  EXPECT_FALSE(client.PostToTransferThread(late));
  ASSERT_TRUE(late);  // still the caller's to run
  late();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vantrel::net
