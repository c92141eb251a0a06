/*
 * Unit tests of Protocol, mostly run through Driver, which plays the server loop: it feeds bytes,
 * answers each pending call with an optional function and collects the replies and the calls made.
 * Each call is recorded with its argument before it is answered, so a test can check both what
 * reached the session and what the client was told. The tests cover pipelined transactions,
 * command errors, HTTP lines, refused sessions and recipients, the recipient limit, the end of
 * data and dot unstuffing at any read boundary, and the size and line limits. The last test drives
 * a Protocol directly to check Idle().
 */
#include "net/smtp_protocol.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vantrel::net::smtp {
namespace {

// Drives a Protocol like the server does, with session operations answered by a function.
class Driver {
 public:
  using Answer = std::function<base::Status(Protocol::Call, std::string_view)>;

  // Greets and runs once, so the greeting waits in written_ until Greeting() or the first Send
  // returns it; tests that skip Greeting() get it in front of their first Send's replies.
  explicit Driver(Limits limits = {}, Answer answer = nullptr)
      : p_("vantrel.local", limits), answer_(std::move(answer)) {
    p_.Greet();
    Run();
  }

  // Sends bytes; returns every reply written since the last call.
  std::string Send(std::string_view bytes) {
    p_.Feed(bytes);
    Run();
    // A moved-from string is valid but unspecified, so it is cleared before later replies are
    // appended.
    std::string out = std::move(written_);
    written_.clear();
    return out;
  }

  bool Closed() const { return closed_; }
  const std::vector<std::pair<Protocol::Call, std::string>>& Calls() const { return calls_; }
  std::string Greeting() {
    std::string out = std::move(written_);
    written_.clear();
    return out;
  }

 private:
  // Loops until the protocol needs input or closes; calls are answered at once in between. A null
  // answer function lets every call succeed.
  void Run() {
    for (;;) {
      switch (p_.Next()) {
        case Protocol::Step::kNeedInput:
          written_ += p_.Output();
          p_.Output().clear();
          return;
        case Protocol::Step::kCall: {
          calls_.emplace_back(p_.PendingCall(), p_.Argument());
          base::Status r = answer_ ? answer_(p_.PendingCall(), p_.Argument()) : base::Status{};
          p_.Complete(r);
          break;
        }
        case Protocol::Step::kClose:
          written_ += p_.Output();
          p_.Output().clear();
          closed_ = true;
          return;
      }
    }
  }

  Protocol p_;
  Answer answer_;
  std::string written_;
  bool closed_ = false;
  std::vector<std::pair<Protocol::Call, std::string>> calls_;
};

// SIZE shows the default max_message_bytes of Limits.
const std::string kEhloReply =
    "250-vantrel.local greets you\r\n250-SIZE 262144\r\n250-8BITMIME\r\n250-PIPELINING\r\n"
    "250 ENHANCEDSTATUSCODES\r\n";

TEST(SmtpProtocolTest, GreetingAndPipelinedTransaction) {
  Driver d;
  EXPECT_EQ(d.Greeting(), "220 vantrel.local ESMTP ready\r\n");
  EXPECT_EQ(d.Send("EHLO client\r\n"), kEhloReply);
  // One write holding a whole transaction: replies come in order, one per command.
  std::string out = d.Send(
      "MAIL FROM:<a@b.c> SIZE=100 BODY=8BITMIME\r\nRCPT TO:<+491701234567@x>\r\n"
      "RCPT TO:<@relay,@other:0170@x>\r\nDATA\r\n");
  EXPECT_EQ(out, "250 2.1.0 OK\r\n250 2.1.5 OK\r\n250 2.1.5 OK\r\n354 start mail input; end with <CRLF>.<CRLF>\r\n");
  EXPECT_EQ(d.Send("Subject: x\r\n\r\n..dot\r\n.\r\nNOOP\r\nQUIT\r\n"),
            "250 2.0.0 OK: queued\r\n250 2.0.0 OK\r\n221 2.0.0 bye\r\n");
  EXPECT_TRUE(d.Closed());
  using C = Protocol::Call;
  // The source route "@relay,@other:" is stripped from the second recipient, the stuffed "..dot"
  // arrives as ".dot" and the terminator is not part of the message. NOOP and QUIT make no calls.
  std::vector<std::pair<C, std::string>> want = {
      {C::kHello, "client"}, {C::kMail, "a@b.c"}, {C::kRcpt, "+491701234567@x"}, {C::kRcpt, "0170@x"},
      {C::kData, "Subject: x\r\n\r\n.dot\r\n"}};
  EXPECT_EQ(d.Calls(), want);
}

TEST(SmtpProtocolTest, CommandErrors) {
  struct Case {
    std::string commands;  // after EHLO
    std::string want;      // the last reply
  } cases[] = {
      {"FOO\r\n", "500 5.5.2 command not recognized\r\n"},
      {"\r\n", "500 5.5.2 command not recognized\r\n"},
      {"AUTH PLAIN x\r\n", "502 5.5.1 command not implemented\r\n"},
      {"STARTTLS\r\n", "502 5.5.1 command not implemented\r\n"},
      {"VRFY bob\r\n", "252 2.5.0 cannot verify the user, but will accept the message\r\n"},
      {"VRFY\r\n", "501 5.5.4 syntax: VRFY address\r\n"},
      {"RCPT TO:<a@b>\r\n", "503 5.5.1 need MAIL before RCPT\r\n"},
      {"DATA\r\n", "503 5.5.1 need MAIL command\r\n"},
      {"MAIL FROM:<a@b>\r\nDATA\r\n", "503 5.5.1 no recipients\r\n"},
      {"MAIL FROM:<a@b>\r\nMAIL FROM:<a@b>\r\n", "503 5.5.1 nested MAIL command\r\n"},
      {"MAIL FROM:a@b\r\n", "501 5.5.4 syntax: MAIL FROM:<address>\r\n"},
      {"MAIL TO:<a@b>\r\n", "501 5.5.4 syntax: MAIL FROM:<address>\r\n"},
      {"MAIL FROM:<a@b> SIZE=262145\r\n", "552 5.3.4 message size exceeds fixed maximum message size\r\n"},
      {"MAIL FROM:<a@b> SIZE=99999999999999999999999\r\n", "552 5.3.4 message size exceeds fixed maximum message size\r\n"},
      {"MAIL FROM:<a@b> SIZE=12x\r\n", "501 5.5.4 invalid SIZE parameter\r\n"},
      {"MAIL FROM:<a@b> BODY=BINARYMIME\r\n", "501 5.5.4 invalid BODY parameter\r\n"},
      {"MAIL FROM:<a@b> SMTPUTF8\r\n", "555 5.5.4 unsupported parameter\r\n"},
      {"MAIL FROM:<> \r\nRCPT TO:<>\r\n", "501 5.1.3 bad recipient address syntax\r\n"},
      // An empty local part is the session's to refuse, not a syntax error.
      {"MAIL FROM:<a@b>\r\nRCPT TO:<@sms.local>\r\n", "250 2.1.5 OK\r\n"},
      {"MAIL FROM:<a@b>\r\nRCPT TO:<x@y> NOTIFY=NEVER\r\n", "555 5.5.4 unsupported parameter\r\n"},
      {"MAIL FROM:<a@b>\r\nDATA x\r\n", "501 5.5.4 syntax: DATA\r\n"},
      {"RSET\r\n", "250 2.0.0 OK\r\n"},
      {"mail from:<a@b>\r\nrcpt to:<c@d>\r\nrset\r\ndata\r\n", "503 5.5.1 need MAIL command\r\n"},
      {"EHLO\r\n", "501 5.5.4 syntax: EHLO domain\r\n"},
      {"HELO again\r\n", "250 vantrel.local greets you\r\n"},
  };
  // Only the tail of the output is compared, because earlier commands in a case add replies of
  // their own; the ASSERT keeps substr in range.
  for (const Case& c : cases) {
    Driver d;
    d.Send("EHLO client\r\n");
    std::string out = d.Send(c.commands);
    ASSERT_GE(out.size(), c.want.size()) << c.commands << out;
    EXPECT_EQ(out.substr(out.size() - c.want.size()), c.want) << c.commands << out;
  }
}

// A browser made to post to this port sends an HTTP request line and headers first; the
// connection ends there, whatever SMTP commands follow in the same write.
TEST(SmtpProtocolTest, LinesOfHTTPEndTheConnection) {
  const std::string closing = "421 4.7.0 vantrel.local non-SMTP command, closing connection\r\n";
  const std::string transaction =
      "EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nhi\r\n.\r\n";
  for (std::string first : {"POST / HTTP/1.1", "get /send?to=1 HTTP/1.0", "OPTIONS * HTTP/1.1",
                            "CONNECT nas:25 HTTP/1.1", "Host: nas:2525", "Content-Type: text/plain"}) {
    for (bool after_hello : {false, true}) {
      Driver d;
      d.Greeting();
      if (after_hello) {
        d.Send("EHLO client\r\n");
      }
      // Only the closing reply comes back: none of the pipelined transaction runs after the
      // foreign line.
      EXPECT_EQ(d.Send(first + "\r\n" + transaction), closing) << first;
      EXPECT_TRUE(d.Closed()) << first;
      // With a prior EHLO the only call is that hello; without one, no call at all.
      EXPECT_EQ(d.Calls().size(), after_hello ? 1u : 0u) << first;
    }
  }
  // Words that only begin like a method, and a colon after the verb, are SMTP's.
  Driver d;
  d.Greeting();
  // A word that only begins like GET gets the usual 500, and the connection stays open.
  EXPECT_EQ(d.Send("GETX\r\n"), "500 5.5.2 command not recognized\r\n");
  d.Send("EHLO client\r\n");
  // A space between "FROM:" and the address is still accepted.
  EXPECT_EQ(d.Send("MAIL FROM: <a@b>\r\n"), "250 2.1.0 OK\r\n");
  EXPECT_FALSE(d.Closed());
}

TEST(SmtpProtocolTest, MailCommandsNeedASession) {
  // Every hello is refused, so no session ever opens.
  Driver d(Limits{}, [](Protocol::Call call, std::string_view) -> base::Status {
    if (call == Protocol::Call::kHello) {
      return std::unexpected(Refusal({554, "5.7.1", "access from this address is not allowed"}));
    }
    return {};
  });
  d.Greeting();
  EXPECT_EQ(d.Send("MAIL FROM:<a@b>\r\n"), "503 5.5.1 send HELO or EHLO first\r\n");
  EXPECT_EQ(d.Send("EHLO x\r\n"), "554 5.7.1 access from this address is not allowed\r\n");
  // After a refused hello the protocol itself answers 503, with no call, while NOOP still works;
  // the single call is the refused hello.
  EXPECT_EQ(d.Send("MAIL FROM:<a@b>\r\nRCPT TO:<a@b>\r\nDATA\r\nNOOP\r\n"),
            "503 5.5.1 send HELO or EHLO first\r\n503 5.5.1 send HELO or EHLO first\r\n"
            "503 5.5.1 send HELO or EHLO first\r\n250 2.0.0 OK\r\n");
  EXPECT_EQ(d.Calls().size(), 1u);
}

TEST(SmtpProtocolTest, RefusalsAndTheRecipientLimit) {
  Driver d(Limits{}, [](Protocol::Call call, std::string_view arg) -> base::Status {
    if (call == Protocol::Call::kRcpt && arg == "bad") {
      return std::unexpected(Refusal({550, "5.1.1", "invalid phone number"}));
    }
    if (call == Protocol::Call::kData) {
      // This error is no Refusal, so the client gets the generic 451.
      return std::unexpected(base::Error("queue: exploded"));  // no reply of its own
    }
    return {};
  });
  d.Send("EHLO x\r\nMAIL FROM:<>\r\n");
  EXPECT_EQ(d.Send("RCPT TO:<bad>\r\n"), "550 5.1.1 invalid phone number\r\n");
  // A refused recipient is not counted: the transaction still has none.
  EXPECT_EQ(d.Send("DATA\r\n"), "503 5.5.1 no recipients\r\n");
  std::string rcpts;
  // One more than the default limit of 20.
  for (int i = 0; i < 21; ++i) {
    rcpts += "RCPT TO:<n" + std::to_string(i) + ">\r\n";
  }
  std::string out = d.Send(rcpts);
  EXPECT_TRUE(out.ends_with("250 2.1.5 OK\r\n452 4.5.3 too many recipients\r\n")) << out;
  // Hello, MAIL, the refused "bad" and 20 accepted recipients; the refused recipient does not use
  // up the limit.
  EXPECT_EQ(d.Calls().size(), 2u + 1 + 20);  // the 21st never reaches the session
  // The 354 comes before the message is read; the 451 is the DATA failure.
  EXPECT_EQ(d.Send("DATA\r\nx\r\n.\r\n"), "354 start mail input; end with <CRLF>.<CRLF>\r\n"
                                            "451 4.3.0 internal error, try again later\r\n");
  // The transaction is over: a new one starts empty.
  EXPECT_EQ(d.Send("DATA\r\n"), "503 5.5.1 need MAIL command\r\n");
}

TEST(SmtpProtocolTest, DataEndsOnlyAtCRLFDotCRLF) {
  // Every smuggling form stays inside the message.
  for (std::string_view trick : {"\n.\n", "\r.\n", "\n.\r\n", "\r\n.\n", "\r\n.\r", "\n.\r\n.\n"}) {
    Driver d;
    d.Send("EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
    std::string body = "a" + std::string(trick) + "MAIL FROM:<evil@x>\r\nRCPT TO:<e@x>\r\nb\r\n";
    // An empty reply shows the data did not end and the embedded commands were not run.
    EXPECT_EQ(d.Send(body), "") << testing::PrintToString(trick);
    EXPECT_EQ(d.Send(".\r\n"), "250 2.0.0 OK: queued\r\n");
    ASSERT_EQ(d.Calls().back().first, Protocol::Call::kData);
    // Only a dot that starts a real (CR LF ended) line is unstuffed.
    std::string want = body;
    // The search resumes after the removed dot, so every CR LF followed by a dot loses its dot
    // exactly once. With trick "\n.\r\n.\n", "a\n.\r\n.\n" becomes "a\n.\r\n\n".
    for (size_t at = want.find("\r\n."); at != std::string::npos; at = want.find("\r\n.", at + 2)) {
      want.erase(at + 2, 1);
    }
    EXPECT_EQ(d.Calls().back().second, want) << testing::PrintToString(trick);
  }
}

TEST(SmtpProtocolTest, DataSplitAtEveryByte) {
  // The terminator and stuffed dots are found whatever the read boundaries.
  const std::string data = "..a\r\n.\rb\r\n\r\n..\r\nend\r\n.\r\n";
  // The cut runs from 0 to the full size, so an empty first or second piece is sent as well.
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    Driver d;
    d.Send("EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
    d.Send(data.substr(0, cut));
    d.Send(data.substr(cut));
    ASSERT_EQ(d.Calls().back().first, Protocol::Call::kData) << cut;
    EXPECT_EQ(d.Calls().back().second, ".a\r\n\rb\r\n\r\n.\r\nend\r\n") << cut;
  }
  // A terminator right after the 354 ends an empty message, since data starts at the beginning of
  // a line.
  Driver empty;
  empty.Send("EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  EXPECT_EQ(empty.Send(".\r\n"), "250 2.0.0 OK: queued\r\n");
  EXPECT_EQ(empty.Calls().back().second, "");
}

TEST(SmtpProtocolTest, SizeAndLineLimits) {
  Limits small{.max_message_bytes = 100, .max_recipients = 20, .max_line_bytes = 40};
  Driver d(small);
  d.Send("EHLO x\r\n");
  // "NOOP " and 41 bytes make 46 bytes, over the 40-byte limit; the next command is still
  // answered.
  EXPECT_EQ(d.Send("NOOP " + std::string(41, 'x') + "\r\nNOOP\r\n"), "500 5.5.2 line too long\r\n250 2.0.0 OK\r\n");
  // A line without an end is dropped as it arrives, not buffered.
  EXPECT_EQ(d.Send(std::string(1000, 'y')), "");
  // The rest of the same overlong line ends at CR LF with a single 500 for both sends.
  EXPECT_EQ(d.Send(std::string(1000, 'y') + "\r\nNOOP\r\n"), "500 5.5.2 line too long\r\n250 2.0.0 OK\r\n");

  d.Send("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  std::string big;
  // 50 lines of 12 bytes make 600 bytes, over the limit of 100; the 552 comes only after the
  // terminator.
  for (int i = 0; i < 50; ++i) {
    big += "0123456789\r\n";
  }
  EXPECT_EQ(d.Send(big + ".\r\n"), "552 5.3.4 message exceeds fixed maximum message size\r\n");
  d.Send("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  // A 41-byte data line breaks the 40-byte line limit; the 40-byte line that follows is exactly at
  // the limit and is taken.
  EXPECT_EQ(d.Send(std::string(41, 'z') + "\r\n.\r\n"), "500 5.5.2 line too long\r\n");
  d.Send("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  EXPECT_EQ(d.Send(std::string(40, 'z') + "\r\n.\r\n"), "250 2.0.0 OK: queued\r\n");
  size_t data_calls = 0;
  for (const auto& [call, arg] : d.Calls()) {
    data_calls += call == Protocol::Call::kData;
  }
  EXPECT_EQ(data_calls, 1u);  // refused data never reaches the session
}

TEST(SmtpProtocolTest, AMessageOfExactlyTheLimitIsTakenWholeAndOneByteMoreIsRefused) {
  for (size_t extra : {0, 1}) {
    Driver d;
    d.Send("EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
    // Lines of 998 bytes plus CR LF are 1000 bytes. With the limit 262144, the 16-byte header and
    // 262 such lines make 262016 bytes, and a last line of 126 'z' and CR LF brings the total to
    // 262144; with one extra byte, that line has 127 'z'.
    std::string mail = "Subject: big\r\n\r\n";
    const size_t limit = Limits{}.max_message_bytes + extra;
    while (mail.size() + 1000 <= limit) {
      mail += std::string(998, static_cast<char>('a' + mail.size() % 26)) + "\r\n";
    }
    mail += std::string(limit - mail.size() - 2, 'z') + "\r\n";
    ASSERT_EQ(mail.size(), limit);
    // Sent in pieces, as a socket delivers it.
    std::string replies;
    // Sent in reads of 8192 bytes, as the server receives them.
    for (size_t at = 0; at < mail.size(); at += 8192) {
      replies += d.Send(mail.substr(at, 8192));
    }
    replies += d.Send(".\r\n");
    if (extra == 0) {
      EXPECT_EQ(replies, "250 2.0.0 OK: queued\r\n");
      ASSERT_EQ(d.Calls().back().first, Protocol::Call::kData);
      // EXPECT_TRUE keeps a failure from printing two quarter-megabyte strings.
      EXPECT_TRUE(d.Calls().back().second == mail);
    } else {
      EXPECT_EQ(replies, "552 5.3.4 message exceeds fixed maximum message size\r\n");
      EXPECT_NE(d.Calls().back().first, Protocol::Call::kData);
    }
  }
}

TEST(SmtpProtocolTest, BareLineFeedsEndCommands) {
  Driver d;
  d.Greeting();
  // Commands may end with a bare LF, though data ends only at CR LF "." CR LF.
  EXPECT_EQ(d.Send("EHLO x\nNOOP\n"), kEhloReply + "250 2.0.0 OK\r\n");
}

}  // namespace
}  // namespace vantrel::net::smtp

namespace vantrel::net::smtp {
namespace {

TEST(SmtpProtocolTest, IdleOnlyBetweenCommands) {
  // A line limit of 10 bytes, so 20 bytes overflow it.
  Protocol p("vantrel.local", Limits{.max_message_bytes = 100, .max_recipients = 20, .max_line_bytes = 10});
  p.Greet();
  EXPECT_EQ(p.Next(), Protocol::Step::kNeedInput);
  EXPECT_TRUE(p.Idle());
  p.Feed("NO");
  EXPECT_EQ(p.Next(), Protocol::Step::kNeedInput);
  EXPECT_FALSE(p.Idle());  // half a command
  // "OP\r\n" completes NOOP, and the 20 bytes that follow are dropped as an overlong line, so the
  // protocol is still not idle.
  p.Feed("OP\r\n" + std::string(20, 'x'));
  EXPECT_EQ(p.Next(), Protocol::Step::kNeedInput);
  EXPECT_FALSE(p.Idle());  // dropping an overlong line
  p.Feed("\r\n");
  EXPECT_EQ(p.Next(), Protocol::Step::kNeedInput);
  EXPECT_TRUE(p.Idle());
  // Output() is never cleared here, so it holds every reply since the greeting.
  EXPECT_EQ(p.Output(), "220 vantrel.local ESMTP ready\r\n250 2.0.0 OK\r\n500 5.5.2 line too long\r\n");
}

}  // namespace
}  // namespace vantrel::net::smtp
