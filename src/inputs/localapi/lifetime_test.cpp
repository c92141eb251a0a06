// Start and stop the local API over real loopback HTTP, with the real queue and store and a cloud
// that never answers, many times in one process while submissions are still running at each
// stop. Under the address sanitizer this shows that nothing runs after Shutdown returned: the
// queue, the store and the configuration are destroyed right after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/holder.hpp"
#include "inputs/localapi/server.hpp"
#include "net/curl_client.hpp"
#include "net/stream_server.hpp"
#include "net/test_socket.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

namespace vantrel::localapi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cloud that reads each request and never answers; counts the requests that arrived.
class HangingCloud {
 public:
  HangingCloud() {
    auto l = net::Listener::Bind(rt_, "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    url_ = "http://" + l->Addr();
    server_ = net::StreamServer::Serve(*std::move(l), [this](net::StreamConn& c) -> asio::awaitable<void> {
      char buf[8192];
      bool counted = false;
      for (;;) {
        auto n = co_await c.Read(asio::buffer(buf), Clock::now() + 30s, true);
        if (!n) {
          co_return;  // the client gave up
        }
        if (!counted) {
          counted = true;
          ++requests_;
        }
      }
    });
  }
  const std::string& URL() const { return url_; }
  int Requests() const { return requests_.load(); }

 private:
  net::Runtime rt_{net::RuntimeOptions::Small()};
  std::atomic<int> requests_{0};
  std::unique_ptr<net::StreamServer> server_;
  std::string url_;
};

TEST(LocalAPILifetimeTest, FiftyStopsWithSubmissionsRunning) {
  constexpr int kCycles = 50;
  constexpr int kClients = 3;
  const fs::path dir = fs::temp_directory_path() / ("vantrel-lifetime-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "vantrel.db").string();
  const std::string token = config::NewLocalToken();
  HangingCloud cloud;

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    auto rt = std::make_unique<net::Runtime>(net::RuntimeOptions::Small());
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    std::unique_ptr<store::Store> store = std::move(*st);
    config::Config c;
    c.CloudURL = cloud.URL();
    c.APIKey = "key";
    c.LocalToken = token;
    auto holder = std::make_unique<config::Holder>(*store, c);
    queue::Options qo;
    qo.http = std::make_shared<net::CurlClient>(*rt, net::ClientOptions{.use_env_proxy = false});
    qo.submit_timeout = 300ms;  // longer than the grace below: handlers outlive it
    auto q = queue::Queue::New(*store, *holder, "inst", qo);
    auto api = std::make_unique<Server>(*q, *store, *holder,
                                        [qp = q.get()](int64_t id) { return qp->IdempotencyKey(id); });
    auto http = net::Server::Listen(*rt, "127.0.0.1:0", api->Handler());
    ASSERT_TRUE(http.has_value()) << http.error().Text();
    const int port = net::testing::PortOf((*http)->Addr());

    const int before = cloud.Requests();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        net::testing::RawConn conn(port);
        std::string body = R"({"receiver":"+491701234567","body":"cycle )" + std::to_string(cycle) + " " +
                           std::to_string(i) + R"("})";
        conn.Send("POST /api/sms/send HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
        (void)conn.ReadResponse();  // an answer or a cut connection, whichever the stop leaves
      });
    }
    for (int i = 0; i < 1000 && cloud.Requests() < before + kClients; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(cloud.Requests(), before + kClients);  // every handler is inside the cloud call

    (*http)->Shutdown(20ms);
    // What the routes use goes at once.
    http->reset();
    api.reset();
    q.reset();
    holder.reset();
    store.reset();
    rt.reset();
    for (auto& t : clients) {
      t.join();
    }
  }

  // Every accepted message is in a state of the machine: kept for the retry loop, marked as
  // possibly at the cloud (its request went out).
  auto st = store::Store::Open(db);
  ASSERT_TRUE(st.has_value());
  auto all = (*st)->Search(base::Context::Background(), "", {}, 1000, 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->total, kCycles * kClients);
  for (const auto& m : all->messages) {
    EXPECT_EQ(m.Status, "queued_local") << m.LocalID;
    EXPECT_TRUE(m.MaybeSent) << m.LocalID;
    EXPECT_EQ(m.Attempts, 1) << m.LocalID;
  }
  st->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::localapi
