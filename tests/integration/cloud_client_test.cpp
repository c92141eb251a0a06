// The cloud client over real HTTP: against raw loopback servers that show the exact bytes on the
// wire and answer whatever a case needs, and against the cloud simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cloud/client.hpp"
#include "cloudsim/sim.hpp"
#include "net/curl_client.hpp"

namespace vantrel::cloud {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Accepts connections on 127.0.0.1:0, reads one request (head and Content-Length body), keeps
// its bytes, and sends the canned answer (or nothing when hang is set), then closes.
class RawServer {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
  // serving thread starts only after the port is known.
  explicit RawServer(std::string answer, bool hang = false) : answer_(std::move(answer)), hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set first so that, once shutdown makes accept fail, Serve sees it and returns, and
  // the join cannot hang.
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under mu_ because Serve may still be appending from its thread.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time. A hung connection blocks the next accept until the client
  // closes it or the server stops.
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      std::string in;
      char buf[65536];
      size_t need = std::string::npos;
      // need stays npos until the blank line ending the head has arrived. After that, reading
      // stops once head plus body are in, or the peer closes.
      while (need == std::string::npos || in.size() < need) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        in.append(buf, static_cast<size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          size_t body = 0;
          auto cl = in.find("Content-Length: ");
          if (cl != std::string::npos && cl < end) {
            // The offset 16 skips "Content-Length: ", and stoul stops at the following CR. For a
            // head ending at offset 100 with length 42, need = 100 + 4 + 42 = 146.
            body = std::stoul(in.substr(cl + 16));
          }
          need = end + 4 + body;
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(in);
      }
      if (hang_) {
        // Sends nothing and just drains until the client closes or the server stops, so the client
        // waits for a reply that never comes.
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else {
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string answer_;
  bool hang_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The reason phrase is a placeholder; the client is expected to go by status, Content-Type and
// body. Connection: close makes each call use a fresh connection.
std::string Answer(int status, std::string_view content_type, std::string_view body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, content_type, body.size(), body);
}

SendRequest Req(std::string receiver, std::string body) {
  return SendRequest{.receiver = std::move(receiver), .receivers = {}, .body = std::move(body), .send_at = {}};
}

// The ten-second bound turns a stuck request into a failure instead of a hung test.
base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::seconds(10)); }

class CloudClientWireTest : public ::testing::Test {
 protected:
  std::shared_ptr<net::HttpClient> http_ = std::make_shared<net::CurlClient>();
};

// One server records all seven requests. The checks cover base-URL trailing slashes being dropped,
// escaping in the path and the query, and an idempotency header sent only when a key is given.
TEST_F(CloudClientWireTest, RequestLinesAndHeadersOnTheWire) {
  RawServer srv(Answer(200, "application/json", R"({"id":"m1","status":"queued"})"));
  Client c = Client::New(srv.URL() + "///", "secret-key", http_);
  ASSERT_TRUE(c.Send(Ctx(), Req("+4915112345678", "hi"), "nas-i-7").has_value());
  ASSERT_TRUE(c.Send(Ctx(), Req("+4915112345678", "hi"), "").has_value());
  ASSERT_TRUE(c.Get(Ctx(), "a/b c").has_value());
  (void)c.Since(Ctx(), "x y/z", 500);
  (void)c.Since(Ctx(), "", 0);
  (void)c.Account(Ctx());
  (void)c.Estimate(Ctx(), Req("", "hi"));
  auto reqs = srv.Requests();
  // The canned answer suits only some calls, so the other results are discarded; only the recorded
  // bytes are checked.
  ASSERT_EQ(reqs.size(), 7u);
  struct Want {
    const char* line;
    bool content_type;
    bool key;
  };
  // Entries are in call order. Only the first Send carries a non-empty key, and only POSTs carry a
  // Content-Type.
  const Want want[] = {
      {"POST /api/sms/send HTTP/1.1\r\n", true, true},
      {"POST /api/sms/send HTTP/1.1\r\n", true, false},
      {"GET /api/sms/a%2Fb%20c HTTP/1.1\r\n", false, false},
      {"GET /api/sms?limit=500&since=x+y%2Fz HTTP/1.1\r\n", false, false},
      {"GET /api/sms HTTP/1.1\r\n", false, false},
      {"GET /api/account HTTP/1.1\r\n", false, false},
      {"POST /api/sms/estimate HTTP/1.1\r\n", true, false},
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    const std::string& r = reqs[i];
    EXPECT_THAT(r, ::testing::StartsWith(want[i].line));
    EXPECT_THAT(r, HasSubstr("\r\nAuthorization: Bearer secret-key\r\n")) << i;
    EXPECT_THAT(r, HasSubstr("\r\nAccept: application/json\r\n")) << i;
    EXPECT_EQ(r.find("\r\nContent-Type: application/json\r\n") != std::string::npos, want[i].content_type) << i;
    EXPECT_EQ(r.find("\r\nIdempotency-Key: nas-i-7\r\n") != std::string::npos, want[i].key) << i;
    EXPECT_THAT(r, Not(HasSubstr("\r\nIdempotency-Key: \r\n"))) << i;
  }
  // Only receiver and body appear in the JSON, so the empty receivers and send_at fields are left
  // out.
  EXPECT_THAT(reqs[0], ::testing::EndsWith("\r\n\r\n" R"({"receiver":"+4915112345678","body":"hi"})"));
}

TEST_F(CloudClientWireTest, AnswersAreClassifiedForRetry) {
  struct Case {
    std::string answer;
    int http;  // 0: no APIError
    const char* code;
    const char* message;
    bool retryable;
  };
  // Padding a 200 JSON answer past kMaxBody makes the client reject it without an APIError, and
  // the case expects that to be retryable.
  const std::string big(kMaxBody + 10, ' ');
  const Case cases[] = {
      {Answer(503, "application/json", R"({"error":{"code":"maintenance","message":"back soon"}})"),
       503, "maintenance", "back soon", true},
      {Answer(400, "application/json", R"({"error":{"code":"invalid_receiver","message":"no"}})"),
       400, "invalid_receiver", "no", false},
      {Answer(429, "application/json", R"({"error":{"code":"rate_limited","message":"slow"}})"),
       429, "rate_limited", "slow", true},
      {Answer(502, "text/html", "<html><body><h1>502 Bad Gateway</h1></body></html>"), 502, "", "", true},
      {Answer(404, "text/html", "<html>not here</html>"), 404, "", "", false},
      // A refusal with a page beyond the cap is still a refusal, not a transport failure.
      {Answer(400, "text/html", "<html>" + std::string(5 << 20, 'x') + "</html>"), 400, "", "", false},
      {Answer(200, "text/plain", "OK"), 0, "", "", true},
      {Answer(200, "application/json", R"({"id":"m1")" + big + "}"), 0, "", "", true},
  };
  for (const Case& tc : cases) {
    // A fresh server per case, so each case's answer is the only one on offer.
    RawServer srv(tc.answer);
    auto r = Client::New(srv.URL(), "k", http_).Get(Ctx(), "m1");
    ASSERT_FALSE(r.has_value()) << tc.answer.substr(0, 40);
    const APIError* api = AsAPIError(r.error());
    if (tc.http == 0) {
      EXPECT_EQ(api, nullptr) << r.error().Text();
    } else {
      ASSERT_NE(api, nullptr) << r.error().Text();
      EXPECT_EQ(api->http, tc.http);
      EXPECT_EQ(api->code, tc.code);
      EXPECT_EQ(api->message, tc.message);
      // Pins the exact text format of an APIError, including empty code and message for non-JSON
      // pages.
      EXPECT_EQ(r.error().Text(), fmt::format("vantrel api: HTTP {} {}: {}", tc.http, tc.code, tc.message));
    }
    EXPECT_EQ(IsRetryable(r.error()), tc.retryable) << r.error().Text();
  }
}

TEST_F(CloudClientWireTest, CallerCancellationIsFinalAndTimeoutIsRetryable) {
  RawServer srv("", /*hang=*/true);
  Client c = Client::New(srv.URL(), "k", http_);

  // The cancel comes after 150 ms, while the hanging server still holds the request without
  // answering.
  auto [ctx, cancel] = Ctx().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(150));
    cancel.Cancel();
  });
  bool written = false;
  auto cancelled = c.Send(ctx.WithHook([&] { written = true; }), Req("+4915112345678", "x"), "k1");
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled)) << cancelled.error().Text();
  EXPECT_FALSE(IsRetryable(cancelled.error()));
  EXPECT_TRUE(written);  // the request reached the server before it was abandoned

  // After the cancelled call closes its connection, Serve's drain loop ends and it accepts this
  // one. Here the deadline, not the caller, ends the wait.
  auto timed_out = c.Account(base::Context::Background().WithTimeout(milliseconds(150)));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().Is(base::kDeadlineExceeded)) << timed_out.error().Text();
  EXPECT_TRUE(IsRetryable(timed_out.error()));
}

TEST_F(CloudClientWireTest, SendSyncAndReadAgainstTheSimulator) {
  cloudsim::Options o;
  o.api_key = "it-key";
  // Zero delays make every sent message reach "delivered" before the sync reads it.
  o.schedule = cloudsim::Schedule{.dispatched = milliseconds(0), .sent = milliseconds(0),
                                  .final = milliseconds(0), .final_status = "delivered",
                                  .final_error_code = ""};
  cloudsim::Sim sim(o);
  auto url = sim.Start();
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  Client c = Client::New(*url + "/", "it-key", http_);

  // Non-ASCII text within one segment still counts as one segment.
  auto est = c.Estimate(Ctx(), Req("+4915112345678", "Grüße aus Köln"));
  ASSERT_TRUE(est.has_value()) << est.error().Text();
  EXPECT_TRUE(est->allowed);
  EXPECT_EQ(est->segments, 1);

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    std::string key = "nas-it-" + std::to_string(i);
    auto m = c.Send(Ctx(), Req("+4915112345678", "text " + std::to_string(i)), key);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    // Repeating a send with the same key returns the first message's id. The simulator sees ten
    // send requests but keeps five messages and five keys.
    auto replay = c.Send(Ctx(), Req("+4915112345678", "text " + std::to_string(i)), key);
    ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(replay->id, m->id);
    ids.push_back(m->id);
  }
  // Page through every change two at a time, as the status sync does.
  std::string cursor;
  std::vector<std::string> seen;
  // Capped at ten pages so a cursor that never ends can't loop forever. A page shorter than two
  // rows marks the end.
  for (int page = 0; page < 10; ++page) {
    auto p = c.Since(Ctx(), cursor, 2);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    for (const auto& m : p->data) {
      EXPECT_EQ(m.status, "delivered");
      seen.push_back(m.id);
    }
    // An empty next_cursor keeps the previous cursor, so the next request doesn't start over from
    // the beginning.
    if (!p->next_cursor.empty()) {
      cursor = p->next_cursor;
    }
    if (p->data.size() < 2) {
      break;
    }
  }
  // The changes come back in send order with no repeats.
  EXPECT_EQ(seen, ids);
  auto one = c.Get(Ctx(), ids[3]);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->status, "delivered");
  auto acc = c.Account(Ctx());
  ASSERT_TRUE(acc.has_value());
  // Each of the five distinct sends used one included message; the replays used none.
  EXPECT_EQ(acc->included_left, acc->included_total - 5);

  cloudsim::Stats s = sim.GetStats();
  EXPECT_EQ(s.Requests("send"), 10);
  EXPECT_EQ(s.messages, 5);
  EXPECT_EQ(s.IdempotencyKeys(), 5);
}

}  // namespace
}  // namespace vantrel::cloud
