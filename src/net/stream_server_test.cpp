#include "net/stream_server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "net/test_socket.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawConn;
using Clock = std::chrono::steady_clock;

// A line protocol: greets, answers "work <x>" with "done <x>" computed on the worker pool,
// "sleep" with "slept" after a pool task that runs until the connection is cut plus 200 ms,
// and says "bye" when a stop ends its wait for the next line.
struct Lines {
  std::chrono::milliseconds idle{5000};
  std::atomic<int> timeouts{0};
  std::atomic<bool> sleeper_returned{false};
  std::atomic<int> sleeping{0};

  ConnHandler Handler() {
    return [this](StreamConn& c) -> asio::awaitable<void> {
      if (!co_await c.Write("hello\r\n", Clock::now() + 1s)) {
        co_return;
      }
      std::string pending;
      char buf[256];
      for (;;) {
        size_t eol = pending.find("\r\n");
        if (eol == std::string::npos) {
          auto n = co_await c.Read(asio::buffer(buf), Clock::now() + idle, /*idle=*/pending.empty());
          if (!n) {
            if (n.error().Is(kServerStopping)) {
              (void)co_await c.Write("bye\r\n", Clock::now() + 1s);
            } else if (n.error().Is(kConnTimeout)) {
              ++timeouts;
            }
            co_return;
          }
          pending.append(buf, *n);
          continue;
        }
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        std::string answer;
        if (line.starts_with("work ")) {
          c.SetActivity(line);
          // Named, not a temporary: g++ 12 corrupts a temporary passed by value in co_await.
          auto work = [arg = line.substr(5)] { return "done " + arg; };
          answer = co_await c.OnWorker(std::move(work));
        } else if (line == "sleep") {
          auto sleep = [this, ctx = c.Ctx()] {
            ++sleeping;
            while (!ctx.Cancelled()) {
              std::this_thread::sleep_for(5ms);
            }
            std::this_thread::sleep_for(200ms);
            sleeper_returned = true;
            return std::string("slept");
          };
          answer = co_await c.OnWorker(std::move(sleep));
        } else {
          answer = "what?";
        }
        if (!co_await c.Write(answer + "\r\n", Clock::now() + 1s)) {
          co_return;
        }
      }
    };
  }
};

struct Served {
  std::unique_ptr<Runtime> rt = std::make_unique<Runtime>(RuntimeOptions::Small());
  std::unique_ptr<StreamServer> server;
  int port = 0;

  explicit Served(ConnHandler h, StreamOptions o = {}) {
    auto l = Listener::Bind(*rt, "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    port = l->Port();
    server = StreamServer::Serve(*std::move(l), std::move(h), std::move(o));
  }
};

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(StreamServerTest, ConnectionsRunTheProtocolWithWorkOnThePool) {
  Lines proto;
  Served s(proto.Handler());
  RawConn a(s.port);
  RawConn b(s.port);
  EXPECT_EQ(a.ReadUntil("\r\n"), "hello\r\n");
  EXPECT_EQ(b.ReadUntil("\r\n"), "hello\r\n");
  a.Send("work 1\r\nwork 2\r\n");
  b.Send("nonsense\r\n");
  EXPECT_EQ(a.ReadUntil("\r\n"), "done 1\r\n");
  EXPECT_EQ(a.ReadUntil("\r\n"), "done 2\r\n");
  EXPECT_EQ(b.ReadUntil("\r\n"), "what?\r\n");
  EXPECT_TRUE(Eventually([&] { return s.server->Connections() == 2; }));
}

TEST(StreamServerTest, IdleDeadlineEndsTheConnection) {
  Lines proto;
  proto.idle = 200ms;
  Served s(proto.Handler());
  RawConn c(s.port);
  EXPECT_EQ(c.ReadUntil("\r\n"), "hello\r\n");
  EXPECT_TRUE(c.PeerClosed());
  // The deadline closes the socket first; the protocol then sees its read end with a timeout.
  EXPECT_TRUE(Eventually([&] { return proto.timeouts.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return s.server->Connections() == 0; }));
}

TEST(StreamServerTest, GracefulStopSaysGoodbyeToIdleAndFinishesRunningWork) {
  Lines proto;
  std::atomic<bool> work_started{false};
  std::atomic<bool> work_done{false};
  // A protocol whose one exchange runs 300 ms on the pool.
  ConnHandler slow_work = [&](StreamConn& c) -> asio::awaitable<void> {
    char buf[64];
    auto n = co_await c.Read(asio::buffer(buf), Clock::now() + 5s, true);
    if (!n) {
      co_return;
    }
    std::string answer = co_await c.OnWorker([&] {
      work_started = true;
      std::this_thread::sleep_for(300ms);
      work_done = true;
      return std::string(c.Stopping() ? "finished while stopping\r\n" : "finished\r\n");
    });
    (void)co_await c.Write(answer, Clock::now() + 1s);
  };
  Served idle_server(proto.Handler());
  Served work_server(slow_work);

  RawConn idle(idle_server.port);
  EXPECT_EQ(idle.ReadUntil("\r\n"), "hello\r\n");
  RawConn busy(work_server.port);
  busy.Send("go\r\n");
  ASSERT_TRUE(Eventually([&] { return work_started.load(); }));

  idle_server.server->Shutdown(2s);
  EXPECT_EQ(idle.ReadUntil("\r\n"), "bye\r\n");
  EXPECT_TRUE(idle.PeerClosed());

  work_server.server->Shutdown(2s);
  EXPECT_TRUE(work_done.load());  // Shutdown returned after the work ended
  EXPECT_EQ(busy.ReadUntil("\r\n"), "finished while stopping\r\n");
  EXPECT_TRUE(busy.PeerClosed());
  RawConn late(work_server.port);
  EXPECT_FALSE(late.Connected());
}

TEST(StreamServerTest, StopCutsAtTheDeadlineAndWaitsForWorkToReturn) {
  Lines proto;
  Served s(proto.Handler());
  RawConn c(s.port);
  EXPECT_EQ(c.ReadUntil("\r\n"), "hello\r\n");
  c.Send("sleep\r\n");
  ASSERT_TRUE(Eventually([&] { return proto.sleeping.load() == 1; }));
  s.server->Shutdown(100ms);
  // The pool task only ends 200 ms after its context was cancelled at the deadline; Shutdown
  // did not return before.
  EXPECT_TRUE(proto.sleeper_returned.load());
  EXPECT_EQ(s.server->Connections(), 0u);
  EXPECT_EQ(c.ReadUntil("\r\n"), "");  // cut: the answer never came
  EXPECT_TRUE(c.PeerClosed());
}

// Lowers the descriptor limit so that the next descriptor the process makes fails with EMFILE;
// restores it when destroyed.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int next = ::dup(0);  // the lowest free number: the next descriptor would get it
    ::close(next);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(next);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Anyone can open connections until the process runs out of descriptors: accepting waits for
// them to come back, however long that takes, and the server never closes for good.
TEST(StreamServerTest, AcceptWaitsOutALackOfDescriptorsAndRecovers) {
  log::Capture logs;
  Lines proto;
  std::atomic<bool> ended{false};
  StreamOptions o;
  o.name = "lines";
  o.on_serve_end = [&](const base::Error&) { ended = true; };
  Served s(proto.Handler(), o);
  {
    // Served once before the limit drops: the sanitizer's checks of these calls need
    // descriptors the first time.
    RawConn first(s.port);
    EXPECT_EQ(first.ReadUntil("\r\n"), "hello\r\n");
    first.Send("work 2\r\n");
    EXPECT_EQ(first.ReadUntil("\r\n"), "done 2\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return s.server->Connections() == 0; }));  // its end seen too

  int client = ::socket(AF_INET, SOCK_STREAM, 0);  // made before the limit drops
  {
    // The undefined-behaviour sanitizer opens a pipe the first time it checks a call on a
    // polymorphic type; let it see the error categories the accept loop uses while it still can.
    boost::system::error_code seen(EMFILE, boost::system::system_category());
    EXPECT_TRUE(seen == boost::system::errc::too_many_files_open);
    EXPECT_FALSE(seen == asio::error::connection_aborted);
    EXPECT_FALSE(seen.message().empty());
    boost::system::error_code eof = asio::error::eof;
    EXPECT_TRUE(eof.failed());
  }
  {
    NoMoreDescriptors limit;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(s.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);  // in the backlog
    for (int i = 0; i < 200 && logs.All().find("lines: accept failed") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(logs.All().find("msg=\"lines: accept failed\" err=\"Too many open files\""),
              std::string::npos)
        << logs.All();
    // Longer than a loop with a give-up time would wait (it once gave up after 10 s).
    std::this_thread::sleep_for(10500ms);
    EXPECT_FALSE(ended);
  }
  // Descriptors are back: the waiting peer is taken and served.
  timeval tv{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char greeting[7] = {};
  EXPECT_EQ(::recv(client, greeting, sizeof greeting, MSG_WAITALL), 7);
  EXPECT_EQ(std::string(greeting, 7), "hello\r\n");
  ::close(client);
  EXPECT_FALSE(ended);
  EXPECT_NE(logs.All().find("msg=\"lines: accepting again\""), std::string::npos) << logs.All();
  RawConn later(s.port);
  EXPECT_EQ(later.ReadUntil("\r\n"), "hello\r\n");
  later.Send("work 3\r\n");
  EXPECT_EQ(later.ReadUntil("\r\n"), "done 3\r\n");
}

TEST(StreamServerTest, RuntimeStopShutsDownServersStillServing) {
  Lines proto;
  auto rt = std::make_unique<Runtime>(RuntimeOptions::Small());
  auto l = Listener::Bind(*rt, "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  int port = l->Port();
  auto server = StreamServer::Serve(*std::move(l), proto.Handler());
  RawConn c(port);
  EXPECT_EQ(c.ReadUntil("\r\n"), "hello\r\n");
  c.Send("sleep\r\n");
  ASSERT_TRUE(Eventually([&] { return proto.sleeping.load() == 1; }));
  rt->Stop();  // the server's stop: no grace, then waits for its work
  EXPECT_TRUE(proto.sleeper_returned.load());
  EXPECT_TRUE(c.PeerClosed());
  server.reset();  // after the runtime stopped: nothing left to do
  rt.reset();
}

}  // namespace
}  // namespace vantrel::net
