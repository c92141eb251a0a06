/*
 * Tests Dial against a loopback server: a dial that reads the greeting and an echo, a read that
 * ends at its timeout or at the caller's cancellation, and dials that are refused, malformed or
 * left waiting on a full listen queue. Greeter runs a StreamServer in its own Runtime, while the
 * full-queue case holds a raw POSIX listener that never accepts.
 */
#include "net/dial.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "net/stream_server.hpp"
#include "net/test_socket.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Greets like an SMTP server, echoes one line, then says nothing more until the client leaves.
class Greeter {
 public:
  Greeter() {
    auto l = Listener::Bind(rt_, "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    addr_ = l->Addr();
    server_ = StreamServer::Serve(*std::move(l), [](StreamConn& c) -> asio::awaitable<void> {
      (void)co_await c.Write("220 ready\r\n", Clock::now() + 1s);
      char buf[256];
      auto n = co_await c.Read(asio::buffer(buf), Clock::now() + 5s, true);
      // After echoing, the handler reads again only to keep the connection open and silent for up
      // to 5 s. The timeout and cancellation reads in the test rely on that silence.
      if (n) {
        (void)co_await c.Write(std::string(buf, *n), Clock::now() + 1s);
        (void)co_await c.Read(asio::buffer(buf), Clock::now() + 5s, true);
      }
    });
  }
  const std::string& Addr() const { return addr_; }

 private:
  // Declared before server_, and members are destroyed in reverse order, so the server is torn
  // down while its runtime still exists.
  Runtime rt_{RuntimeOptions::Small()};
  std::unique_ptr<StreamServer> server_;
  std::string addr_;
};

TEST(DialTest, ReadsTheGreetingAndTalks) {
  Greeter g;
  auto ctx = base::Context::Background();
  auto c = Dial(ctx, g.Addr(), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Peer(), g.Addr());
  EXPECT_TRUE(c->Local().starts_with("127.0.0.1:"));
  auto greeting = c->ReadSome(ctx, 2048, 2s);
  ASSERT_TRUE(greeting.has_value());
  EXPECT_EQ(*greeting, "220 ready\r\n");
  ASSERT_TRUE(c->WriteAll(ctx, "QUIT\r\n", 1s).has_value());
  EXPECT_EQ(c->ReadSome(ctx, 2048, 2s).value_or("?"), "QUIT\r\n");

  // Nothing more comes: the read ends at its timeout.
  auto silent = c->ReadSome(ctx, 2048, 200ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().Is(base::kDeadlineExceeded)) << silent.error().Text();
  EXPECT_EQ(silent.error().Text(), "read tcp " + g.Addr() + ": i/o timeout");

  // The caller's cancellation ends a read at once.
  auto c2 = Dial(ctx, g.Addr(), 2s);
  ASSERT_TRUE(c2.has_value());
  // Consumes the greeting, so the next read finds the server waiting for a line and nothing to
  // read.
  ASSERT_TRUE(c2->ReadSome(ctx, 2048, 2s).has_value());
  auto [cctx, cancel] = ctx.WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  // The 10 s deadline is far beyond the 100 ms sleep, so a kCanceled error shows that the
  // cancellation, not the timeout, ended the read.
  auto cancelled = c2->ReadSome(cctx, 2048, 10s);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled)) << cancelled.error().Text();
}

TEST(DialTest, RefusedMalformedAndTimedOut) {
  auto ctx = base::Context::Background();
  int port;
  {
    Runtime rt(RuntimeOptions::Small());
    auto l = Listener::Bind(rt, "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    // The listener is gone once this block ends, so the port comes from a socket that no longer
    // listens and the dial below is refused.
    port = l->Port();
  }
  std::string closed = "127.0.0.1:" + std::to_string(port);
  auto refused = Dial(ctx, closed, 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "dial tcp " + closed + ": connect: Connection refused");

  auto malformed = Dial(ctx, "127.0.0.1", 2s);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().Text(), "dial tcp 127.0.0.1: missing port in address");

  // A listener whose backlog is full never completes the handshake: the connect waits until the
  // timeout, and then gives up.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A backlog of 0 and no accept call: once filler occupies the queue, further handshakes are left
  // pending.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // sin_port was 0 at bind; getsockname read back the port the system assigned, in network byte
  // order.
  int full_port = ntohs(sa.sin_port);
  testing::RawConn filler(full_port);  // takes the one place in the queue
  ASSERT_TRUE(filler.Connected());
  auto waited = Dial(ctx, "127.0.0.1:" + std::to_string(full_port), 300ms);
  ::close(fd);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(base::kDeadlineExceeded)) << waited.error().Text();
}

}  // namespace
}  // namespace vantrel::net
