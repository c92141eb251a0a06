/*
 * Tests the SMTP server: error-log lines carry the fixed prefix and a local time, and a DATA that
 * throws does not leak into the next transaction on the same connection. RecordingBackend hands
 * out one RecordingSession per HELO. Each session collects RCPT addresses and, on a DATA that
 * succeeds, appends that list to the backend's mutex-guarded delivered record. The second test
 * reads that record only after Shutdown.
 */
#include "net/smtp_server.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>
#include <vector>

#include "net/runtime.hpp"
#include "net/test_socket.hpp"

namespace vantrel::net::smtp {
namespace {

TEST(SmtpServerTest, ErrorLinesCarryPrefixAndTime) {
  std::string line = FormatErrorLine(base::SystemNow(), "127.0.0.1:5000: read: i/o timeout");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(smtp/server \d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:5000: read: i/o timeout\n)")))
      << line;
}

// Records the recipients each DATA would go to; a message containing "boom" makes DATA throw.
class RecordingBackend : public Backend {
 public:
  base::Result<std::unique_ptr<Session>> NewSession(const ConnInfo&) override {
    return std::make_unique<RecordingSession>(*this);
  }
  std::vector<std::vector<std::string>> Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  class RecordingSession : public Session {
   public:
    explicit RecordingSession(RecordingBackend& b) : b_(b) {}
    base::Status Mail(std::string_view) override { return {}; }
    base::Status Rcpt(std::string_view to) override {
      rcpts_.emplace_back(to);
      return {};
    }
    // Throws before recording, so the failed transaction's recipients stay in rcpts_. The second
    // test expects only {"second@x"}, which holds only if Reset runs after the throw too.
    boost::asio::awaitable<base::Status> Data(base::PageBuffer& message, Runtime&) override {
      if (message.View().find("boom") != std::string_view::npos) {
        throw std::runtime_error("boom");
      }
      std::lock_guard lock(b_.mu_);
      b_.delivered_.push_back(rcpts_);
      co_return base::Status{};
    }
    void Reset() override { rcpts_.clear(); }
    void Logout() override {}

   private:
    RecordingBackend& b_;
    std::vector<std::string> rcpts_;
  };

  std::mutex mu_;
  std::vector<std::vector<std::string>> delivered_;
};

TEST(SmtpServerTest, MailAfterAFaultInDataReachesOnlyItsOwnRecipients) {
  Runtime rt(RuntimeOptions::Small());
  RecordingBackend backend;
  auto l = Listener::Bind(rt, "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  const int port = l->Port();
  ServerOptions o;
  // A silent error log keeps the fault raised by DATA out of standard error.
  o.error_log = [](std::string_view) {};
  auto server = Server::Serve(*std::move(l), backend, std::move(o));

  testing::RawConn c(port);
  ASSERT_TRUE(c.Connected());
  auto reply = [&c] { return c.ReadUntil("\r\n"); };
  EXPECT_EQ(reply().substr(0, 4), "220 ");
  c.Send("HELO x\r\n");
  EXPECT_EQ(reply().substr(0, 4), "250 ");
  // Pipelines MAIL, RCPT and DATA in one send, then reads the three replies in order: 250, 250,
  // then 354 to start the message. Returns the reply to the terminating dot.
  auto mail = [&](const std::string& to, const std::string& text) {
    c.Send("MAIL FROM:<a@b>\r\nRCPT TO:<" + to + ">\r\nDATA\r\n");
    EXPECT_EQ(reply().substr(0, 4), "250 ");
    EXPECT_EQ(reply().substr(0, 4), "250 ");
    EXPECT_EQ(reply().substr(0, 4), "354 ");
    c.Send(text + "\r\n.\r\n");
    return reply();
  };
  // "boom" makes Data throw, and the client sees 451. The next transaction on the same session
  // must still get 250 and reach second@x alone.
  EXPECT_EQ(mail("first@x", "boom").substr(0, 4), "451 ");
  EXPECT_EQ(mail("second@x", "fine").substr(0, 4), "250 ");
  // Shutdown returns only once no session operation runs, so Delivered sees every finished DATA.
  server->Shutdown(std::chrono::milliseconds(0));
  EXPECT_EQ(backend.Delivered(), (std::vector<std::vector<std::string>>{{"second@x"}}));
}

}  // namespace
}  // namespace vantrel::net::smtp
