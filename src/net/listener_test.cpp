/*
 * Tests Listener address parsing and error texts, and the bind-first, serve-later flow with
 * Server. Requests go through a raw test socket, so the bytes sent and the peer text the handler
 * sees can be checked directly.
 */
#include "net/listener.hpp"

#include <gtest/gtest.h>

#include "net/runtime.hpp"
#include "net/server.hpp"
#include "net/test_socket.hpp"

namespace vantrel::net {
namespace {

using testing::BodyOf;
using testing::RawConn;

std::string Get(int port, const std::string& target) {
  RawConn c(port);
  // "Connection: close" makes the server close after answering, which is what lets ReadAll return.
  c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  return c.ReadAll();
}

TEST(ListenerTest, AddressFormsAndErrors) {
  Runtime rt(RuntimeOptions::Small());
  auto any = Listener::Bind(rt, ":0");
  ASSERT_TRUE(any.has_value()) << any.error().Text();
  // ":0" reports the IPv6 wildcard, or the IPv4 one on machines without IPv6; the next check ties
  // the text's port to Port().
  EXPECT_TRUE(any->Addr().starts_with("[::]:") || any->Addr().starts_with("0.0.0.0:")) << any->Addr();
  EXPECT_EQ(any->Addr(), any->Addr().substr(0, any->Addr().rfind(':') + 1) + std::to_string(any->Port()));

  auto v6 = Listener::Bind(rt, "[::1]:0");
  if (v6.has_value()) {  // machines without IPv6 cannot bind it
    EXPECT_TRUE(v6->Addr().starts_with("[::1]:")) << v6->Addr();
  }
  auto taken = Listener::Bind(rt, "127.0.0.1:" + std::to_string(any->Port()));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Text().rfind("listen tcp 127.0.0.1:" + std::to_string(any->Port()) + ": bind: ", 0), 0u)
      << taken.error().Text();

  struct Case {
    const char* addr;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"[::1]", "listen tcp [::1]: missing port in address"},
      {"a:b:1", "listen tcp a:b:1: too many colons in address"},
      {"1.2.3.4:99999", "listen tcp 1.2.3.4:99999: invalid port"},
      {":x", "listen tcp :x: invalid port"},
  };
  for (const auto& tc : cases) {
    auto l = Listener::Bind(rt, tc.addr);
    ASSERT_FALSE(l.has_value()) << tc.addr;
    EXPECT_EQ(l.error().Text(), tc.text);
  }
}

TEST(ListenerTest, BindBothThenServeBothOrCloseBoth) {
  Runtime rt(RuntimeOptions::Small());
  auto router = std::make_shared<Router>();
  // The handler answers with the peer text, so the test sees how client addresses are shown.
  router->Handle("/", [](Request& r) { return Response::Text(200, r.peer); });

  // The second port is taken: the first, bound already, is closed unserved and free again.
  auto first = Listener::Bind(rt, "127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  uint16_t first_port = first->Port();
  auto blocker = Listener::Bind(rt, "127.0.0.1:0");
  ASSERT_TRUE(blocker.has_value());
  auto second = Listener::Bind(rt, "127.0.0.1:" + std::to_string(blocker->Port()));
  ASSERT_FALSE(second.has_value());
  // After the failed second bind the first listener is closed unserved: connecting to it fails and
  // its port can be bound again.
  first->Close();
  EXPECT_FALSE(first->IsOpen());
  EXPECT_FALSE(RawConn(first_port).Connected());
  ASSERT_TRUE(Listener::Bind(rt, "127.0.0.1:" + std::to_string(first_port)).has_value());

  // Both bound: both served. Connections made before serving wait in the backlog and are
  // answered once served. IPv4 clients of a dual-stack listener show as plain IPv4.
  auto a = Listener::Bind(rt, "127.0.0.1:0");
  auto b = Listener::Bind(rt, ":0");
  ASSERT_TRUE(a.has_value() && b.has_value());
  int port_a = a->Port();
  int port_b = b->Port();
  // The request sent before Serve waits in a's backlog and is answered once a is served.
  RawConn early(port_a);
  ASSERT_TRUE(early.Connected());
  early.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto sa = Server::Serve(*std::move(a), router);
  auto sb = Server::Serve(*std::move(b), router);
  EXPECT_EQ(sa->Addr(), "127.0.0.1:" + std::to_string(port_a));
  EXPECT_TRUE(BodyOf(early.ReadResponse()).starts_with("127.0.0.1:"));
  EXPECT_TRUE(BodyOf(Get(port_b, "/")).starts_with("127.0.0.1:"));
  sa->Shutdown(std::chrono::seconds(1));
  sb->Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace vantrel::net
