/*
 * Exercises the SMTP Backend against a fake queue and a fake clock: connection admission, sender
 * and recipient checks, body modes, duplicate suppression, concurrent and failing submissions, the
 * mapping of queue errors to SMTP replies, and truncation. The fixture's config function copies
 * config_ on every call, so a test can change config_ partway through and the next connection or
 * command sees the change. Synchronous helpers drive coroutines through net::RunSync on rt_. Tests
 * that need several deliveries in flight spawn them on the single-threaded io_ instead. The free
 * functions SenderAllowed and Number, and SeenTable, are tested directly.
 */
#include "inputs/smtpin/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>

#include "base/log.hpp"
#include "cloud/client.hpp"
#include "net/await.hpp"
#include "net/runtime.hpp"
#include "net/smtp_protocol.hpp"
#include "queue/errors.hpp"

#include "net/coro_warning.hpp"

namespace vantrel::smtpin {
namespace {

using ::testing::HasSubstr;
using net::smtp::Reply;

// One recorded SubmitAsync call, with the arguments kept in the order they were passed.
struct Submission {
  std::string receiver;
  std::string body;
  std::string source;
  std::string note;
};

// Records submissions; answers with the error set for a receiver, after delay.
class FakeSubmitter : public queue::AsyncSubmitter {
 public:
  // Checks run in a fixed order: the deadline, then the throw flag, then the delay, then recording
  // and the error lookup. A call that throws is therefore never recorded. A delayed call is
  // recorded only after its wait, so concurrent deliveries overlap inside the queue.
  boost::asio::awaitable<queue::SubmitResult> SubmitAsync(const base::Context& ctx, const std::string& r,
                                                          const std::string& b, const std::string& s,
                                                          const std::string& note) override {
    // Every submission the backend makes must carry a deadline in its context.
    EXPECT_TRUE(ctx.Deadline().has_value());
    // exchange clears the flag as it reads it, so only the next call throws and later calls behave
    // normally.
    if (std::exchange(throw_next, false)) {
      throw std::runtime_error("submitter broke");
    }
    if (delay.count() > 0) {
      // The timer runs on the coroutine's own executor, so the delay suspends the coroutine
      // without holding a thread; the single-thread concurrency test depends on this.
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, delay);
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    // Calls may arrive from rt_'s workers and from io_ at once, so the record and its readers
    // share mu.
    std::lock_guard lock(mu);
    calls.push_back({r, b, s, note});
    queue::SubmitResult out;
    // The error map is keyed by the receiver string exactly as the backend submits it, so keys
    // must use the form it passes (the tests use "+49...").
    if (auto it = errors.find(r); it != errors.end()) {
      out.error = it->second;
    }
    co_return out;
  }
  // Returns a copy taken under the lock, so callers can index it while other submissions continue.
  std::vector<Submission> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<Submission> calls;
  std::map<std::string, base::Error> errors;
  std::chrono::milliseconds delay{0};
  bool throw_next = false;
};

class SmtpBackendTest : public ::testing::Test {
 protected:
  // AuthMode starts as lan_open, so loopback and private peers are admitted unless a test changes
  // it.
  SmtpBackendTest() : backend_(queue_, [this] { return std::make_shared<const config::Config>(config_); }, clock_.Fn()) { config_.AuthMode = "lan_open"; }
  // The destructor body runs before any member is destroyed, so the runtime's workers stop while
  // backend_ and queue_ still exist.
  ~SmtpBackendTest() override { rt_.Stop(); }

  // The PageBuffer lives in this frame until RunSync returns, which keeps the message alive for as
  // long as the session awaits it.
  base::Status Data(net::smtp::Session& s, const std::string& mail) {
    base::PageBuffer message = base::PageBuffer::Copy(mail);
    return net::RunSync([&] { return s.Data(message, rt_); });
  }
  base::Status DeliverStatus(const std::vector<std::string>& numbers, const std::string& mail) {
    base::PageBuffer message = base::PageBuffer::Copy(mail);
    return net::RunSync([&] { return backend_.Deliver(numbers, message, rt_); });
  }
  // Gives std::nullopt on success and otherwise the SMTP reply mapped from the error, so tests can
  // compare whole replies.
  std::optional<Reply> Deliver(const std::vector<std::string>& numbers, const std::string& mail) {
    auto r = DeliverStatus(numbers, mail);
    if (r) {
      return std::nullopt;
    }
    return net::smtp::ReplyFor(r.error());
  }

  net::Runtime rt_{net::RuntimeOptions::Small()};
  // A fixed start time; only clock_.Advance moves it, which makes the 24-hour window in the
  // duplicate tests exact.
  base::FakeClock clock_{base::FromUnixMillis(1714564800000)};
  config::Config config_;
  FakeSubmitter queue_;
  Backend backend_;
  // One thread for tests that run several deliveries at once, as an I/O thread does. It goes
  // first, while the backend still stands, but only after the destructor has stopped rt_: its
  // workers post their results into it.
  boost::asio::io_context io_{1};
};

// Under lan_open, a private IPv4 peer is admitted, including when it is written as an IPv4-mapped
// IPv6 address; an address outside the private ranges gets a 554 reply and a warning log.
TEST_F(SmtpBackendTest, ConnectionCheckFollowsTheAccessMode) {
  log::Capture logs;
  EXPECT_TRUE(backend_.NewSession({"192.168.1.5:40000", "x"}).has_value());
  EXPECT_TRUE(backend_.NewSession({"[::ffff:192.168.1.5]:40000", "x"}).has_value());
  auto refused = backend_.NewSession({"203.0.113.5:40000", "x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(net::smtp::ReplyFor(refused.error()), (Reply{554, "5.7.1", "access from this address is not allowed"}));
  EXPECT_THAT(logs.All(), HasSubstr("level=WARN msg=\"smtp: connection from address not allowed\" remote=203.0.113.5"));

  // Because the config is read for each connection, the switch to ip_allowlist applies from the
  // next NewSession on; an unparsable peer is refused.
  config_.AuthMode = "ip_allowlist";
  config_.AllowCIDRs = {"10.0.0.0/8"};
  EXPECT_FALSE(backend_.NewSession({"192.168.1.5:40000", "x"}).has_value());
  EXPECT_TRUE(backend_.NewSession({"10.1.2.3:40000", "x"}).has_value());
  EXPECT_FALSE(backend_.NewSession({"garbage", "x"}).has_value());
}

TEST_F(SmtpBackendTest, SessionChecksSenderAndRecipients) {
  config_.SMTPAllowFrom = {"@nas.local"};
  auto s = backend_.NewSession({"127.0.0.1:1", "x"});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->Mail("Alarm@NAS.local").has_value());
  auto refused = (*s)->Mail("x@other.local");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(net::smtp::ReplyFor(refused.error()), (Reply{550, "5.7.1", "sender not allowed"}));
  auto bad = (*s)->Rcpt("alice@x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(net::smtp::ReplyFor(bad.error()), (Reply{550, "5.1.1", "invalid phone number"}));
  // Data with no accepted recipient fails with 503 before anything is submitted.
  auto none = Data(**s, "Subject: x\r\n\r\n");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(net::smtp::ReplyFor(none.error()), (Reply{503, "5.5.1", "no recipients"}));
  EXPECT_TRUE((*s)->Rcpt("+491701234567@x").has_value());
  // The "00" form is accepted and submitted as "+49...", which is why the second recorded call's
  // receiver starts with "+".
  EXPECT_TRUE((*s)->Rcpt("00491701234567@x").has_value());
  // The mail has no Message-ID, so both recipients are submitted with no duplicate check, which
  // gives the two calls counted below.
  EXPECT_TRUE(Data(**s, "Subject: hi\r\n\r\n").has_value());
  (*s)->Reset();
  // The reset emptied the list.
  EXPECT_FALSE(Data(**s, "Subject: hi\r\n\r\n").has_value());
  ASSERT_EQ(queue_.Calls().size(), 2u);
  EXPECT_EQ(queue_.Calls()[1].receiver, "+491701234567");
  EXPECT_EQ(queue_.Calls()[0].source, "smtp");
}

TEST(SmtpSenderTest, SenderAllowed) {
  // The list holds a blank entry, so it is not empty and does not allow everyone; each entry is
  // trimmed and lower-cased before comparison.
  std::vector<std::string> domain = {" ", "@NAS.local "};
  EXPECT_TRUE(SenderAllowed({}, ""));
  EXPECT_TRUE(SenderAllowed({}, "anyone@x"));
  EXPECT_TRUE(SenderAllowed(domain, " Alarm@Nas.Local "));
  EXPECT_FALSE(SenderAllowed(domain, "a@other.local"));
  // A bare "@nas.local" is refused because nothing comes before the "@".
  EXPECT_FALSE(SenderAllowed(domain, "@nas.local"));
  EXPECT_FALSE(SenderAllowed(domain, ""));
  EXPECT_TRUE(SenderAllowed({"Admin@Home.lan"}, "admin@home.lan"));
  // A full-address entry must match the whole sender, so a longer local part fails.
  EXPECT_FALSE(SenderAllowed({"admin@home.lan"}, "xadmin@home.lan"));
}

// Any character other than digits and a leading "+" rejects the address, and so does a number too
// short to be valid. An address without "@" is read whole, and a national form such as "0170..."
// is returned as written.
TEST(SmtpNumberTest, LocalPartMustBeANumber) {
  struct Case {
    std::string address;
    std::optional<std::string> want;
  } cases[] = {
      {"+491701234567@sms.local", "+491701234567"},
      {"00491701234567@sms.local", "+491701234567"},
      {"01701234567@sms.local", "01701234567"},
      {"+491701234567", "+491701234567"},
      {"alice@sms.local", std::nullopt},
      {"0170-123@sms.local", std::nullopt},
      {"@sms.local", std::nullopt},
      {"49+170@x", std::nullopt},
      {"+@x", std::nullopt},
      {"0@x", std::nullopt},
      {"12@x", std::nullopt},
  };
  // Streaming the address names the failing case in the test output.
  for (const Case& c : cases) {
    EXPECT_EQ(Number(c.address), c.want) << c.address;
  }
}

TEST_F(SmtpBackendTest, BodyModesAndEmptyText) {
  config_.SMTPBodyMode = "subject";
  // In subject mode the body is ignored, so an empty subject leaves no text and gives 554.
  EXPECT_EQ(Deliver({"+491701234567"}, "Subject:\r\n\r\nbody text\r\n"), (Reply{554, "5.6.0", "no text to send"}));
  EXPECT_EQ(Deliver({"+491701234567"}, "Subject: Alarm\r\n\r\nbody text\r\n"), std::nullopt);
  config_.SMTPBodyMode = "both";
  EXPECT_EQ(Deliver({"+491701234567"}, "Subject: Alarm\r\n\r\nbody text\r\n"), std::nullopt);
  ASSERT_EQ(queue_.Calls().size(), 2u);
  EXPECT_EQ(queue_.Calls()[0].body, "Alarm");
  // In both mode the text is the subject, a blank line, then the body, with the trailing CRLF
  // dropped.
  EXPECT_EQ(queue_.Calls()[1].body, "Alarm\n\nbody text");
  EXPECT_EQ(queue_.Calls()[1].note, "");
}

// Call counts trace as follows: 1, then 2 (only the new number), then still 2 for the same numbers
// in other forms, so duplicates are found after normalisation. After 23 hours it is still 2. At 24
// hours from the first send it is 3, so a skipped duplicate does not extend the window.
TEST_F(SmtpBackendTest, DuplicatesWithinADayAreSkipped) {
  const std::string mail = "Message-ID: <m1@x>\r\nSubject: s\r\n\r\n";
  EXPECT_EQ(Deliver({"+491701111111"}, mail), std::nullopt);
  EXPECT_EQ(Deliver({"+491701111111", "+491702222222"}, mail), std::nullopt);
  EXPECT_EQ(queue_.Calls().size(), 2u);  // only the new number
  // The same numbers written otherwise, as a retry or one mail naming both forms may have them.
  EXPECT_EQ(Deliver({"01701111111", "00491702222222", "+491702222222"}, mail), std::nullopt);
  EXPECT_EQ(queue_.Calls().size(), 2u);
  clock_.Advance(std::chrono::hours(23));
  EXPECT_EQ(Deliver({"+491701111111"}, mail), std::nullopt);
  EXPECT_EQ(queue_.Calls().size(), 2u);
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(Deliver({"+491701111111"}, mail), std::nullopt);
  EXPECT_EQ(queue_.Calls().size(), 3u);
  // Without a Message-ID every delivery is submitted.
  EXPECT_EQ(Deliver({"+491701111111"}, "Subject: s\r\n\r\n"), std::nullopt);
  EXPECT_EQ(Deliver({"+491701111111"}, "Subject: s\r\n\r\n"), std::nullopt);
  EXPECT_EQ(queue_.Calls().size(), 5u);
  // A failed delivery is not recorded: the retry goes through.
  queue_.errors["+491703333333"] = queue::CloudUnreachableError();
  // The failing attempt is still recorded by the fake (call 6), but the backend does not mark it
  // as seen, so the retry is call 7.
  EXPECT_NE(Deliver({"+491703333333"}, mail), std::nullopt);
  queue_.errors.clear();
  EXPECT_EQ(Deliver({"+491703333333"}, mail), std::nullopt);
  EXPECT_EQ(queue_.Calls().size(), 7u);
}

// The duplicate key depends on the text as well as the Message-ID, so a reused ID with different
// text is sent, and only a repeat of the same text is skipped and logged.
TEST_F(SmtpBackendTest, AnotherTextUnderAReusedMessageIDIsNoDuplicate) {
  log::Capture logs;
  // A camera that gives every alert the same Message-ID.
  EXPECT_EQ(Deliver({"+491701111111"}, "Message-ID: <fixed@cam>\r\nSubject: Alarm A\r\n\r\nfront door"),
            std::nullopt);
  EXPECT_EQ(Deliver({"+491701111111"}, "Message-ID: <fixed@cam>\r\nSubject: Alarm B\r\n\r\nback door"),
            std::nullopt);
  ASSERT_EQ(queue_.Calls().size(), 2u);
  EXPECT_EQ(queue_.Calls()[1].body, "Alarm B\n\nback door");
  EXPECT_THAT(logs.All(), ::testing::Not(HasSubstr("duplicate")));
  // The same mail again is one.
  EXPECT_EQ(Deliver({"+491701111111"}, "Message-ID: <fixed@cam>\r\nSubject: Alarm B\r\n\r\nback door"),
            std::nullopt);
  EXPECT_EQ(queue_.Calls().size(), 2u);
  EXPECT_THAT(logs.All(), HasSubstr("level=INFO msg=\"smtp: duplicate mail skipped\" message_id=<fixed@cam>"));
}

// Four copies of one mail are started together on the one io_ thread while the queue takes 50 ms.
// Only the first submits; the others wait for its result and then report success too. A waiter
// that blocked the thread would stall the first one's timer.
TEST_F(SmtpBackendTest, SimultaneousDeliveriesOfOneMailSendOnce) {
  // All on one thread, as on one I/O thread: the deliveries waiting for the first one's outcome
  // must not hold the thread it needs to finish.
  queue_.delay = std::chrono::milliseconds(50);
  const std::string mail = "Message-ID: <same@x>\r\nSubject: s\r\n\r\n";
  const std::vector<std::string> to = {"+491701111111"};
  std::vector<base::PageBuffer> messages;
  for (int i = 0; i < 4; ++i) {
    messages.push_back(base::PageBuffer::Copy(mail));
  }
  int ok = 0;
  for (base::PageBuffer& m : messages) {
    boost::asio::co_spawn(
        io_, [&]() -> boost::asio::awaitable<void> { ok += (co_await backend_.Deliver(to, m, rt_)) ? 1 : 0; },
        boost::asio::detached);
  }
  // run_for caps the test at ten seconds if a waiter never resumes.
  io_.run_for(std::chrono::seconds(10));
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(queue_.Calls().size(), 1u);
}

// The throw leaves Deliver uncaught. Its reservation must still be released, or the retry below
// would wait for a key nobody will ever confirm. The single recorded call is the retry, because
// the throw happens before recording.
TEST_F(SmtpBackendTest, ASubmissionThatThrowsGivesItsKeyBack) {
  const std::string mail = "Message-ID: <thrown@x>\r\nSubject: s\r\n\r\n";
  queue_.throw_next = true;
  EXPECT_THROW(DeliverStatus({"+491701111111"}, mail), std::runtime_error);
  // The sender's retry is submitted, rather than waiting for a key nobody holds any more.
  const std::vector<std::string> to = {"+491701111111"};
  base::PageBuffer again = base::PageBuffer::Copy(mail);
  std::optional<bool> ok;
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { ok = (co_await backend_.Deliver(to, again, rt_)).has_value(); },
      boost::asio::detached);
  io_.run_for(std::chrono::seconds(5));
  EXPECT_EQ(ok, true);
  EXPECT_EQ(queue_.Calls().size(), 1u);
}

// Permanent refusals (a validation error, an API 422) map to 554. Transient ones (unreachable, not
// configured, a store error, an API 503) map to 451. An unknown send outcome is accepted with a
// warning, since the SMS may have gone out.
TEST_F(SmtpBackendTest, ReplyFollowsTheQueueOutcome) {
  log::Capture logs;
  const std::string mail = "Subject: s\r\n\r\n";
  cloud::APIError refused{422, "invalid_receiver", "no"};
  cloud::APIError busy{503, "unavailable", "later"};
  struct Case {
    base::Error err;
    std::optional<Reply> want;
  } cases[] = {
      {queue::MakeValidationError("invalid_receiver"), Reply{554, "5.6.0", "message rejected"}},
      {queue::CloudUnreachableError(), Reply{451, "4.3.0", "could not accept message, try again later"}},
      {queue::CloudNotConfiguredError(), Reply{451, "4.3.0", "could not accept message, try again later"}},
      {queue::MakeStoreError(base::Error("store: disk full")), Reply{451, "4.3.0", "could not accept message, try again later"}},
      {cloud::MakeAPIError(busy), Reply{451, "4.3.0", "could not accept message, try again later"}},
      {cloud::MakeAPIError(refused), Reply{554, "5.6.0", "message rejected"}},
      {queue::SendUnknownError(), std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case overwrites the one error entry; the mail has no Message-ID, so no case is skipped
    // as a duplicate of the one before.
    queue_.errors["+491701111111"] = c.err;
    EXPECT_EQ(Deliver({"+491701111111"}, mail), c.want) << c.err.Text();
  }
  EXPECT_THAT(logs.All(), HasSubstr("level=WARN msg=\"smtp: send outcome unknown (possibly delivered)\"\n"));
  // One recipient refused for good does not fail the mail when another succeeded; the failure
  // is logged.
  queue_.errors = {{"+491701111111", queue::MakeValidationError("invalid_receiver")}};
  EXPECT_EQ(Deliver({"+491701111111", "+491702222222"}, mail), std::nullopt);
  EXPECT_THAT(logs.All(), HasSubstr("level=WARN msg=\"smtp: submit failed\" err=\"queue: invalid_receiver\""));
}

// Trace: the first attempt sends number 1, fails number 2 for now and number 3 for good, and
// replies 451. The retry skips number 1 as seen, sends number 2, and submits number 3 again
// because a refusal is not recorded. The result is the five calls listed below.
TEST_F(SmtpBackendTest, ARecipientFailingForNowHasTheMailSentAgain) {
  const Reply later{451, "4.3.0", "could not accept message, try again later"};
  const std::vector<std::string> to = {"+491701111111", "+491702222222", "+491703333333"};
  queue_.errors = {{"+491702222222", queue::CloudUnreachableError()},
                   {"+491703333333", queue::MakeValidationError("invalid_receiver")}};
  const std::string mail = "Message-ID: <part@x>\r\nSubject: s\r\n\r\n";
  EXPECT_EQ(Deliver(to, mail), later);
  queue_.errors.erase("+491702222222");
  EXPECT_EQ(Deliver(to, mail), std::nullopt);  // the sender's retry
  std::vector<std::string> submitted;
  for (const Submission& c : queue_.Calls()) {
    submitted.push_back(c.receiver);
  }
  // The first recipient once; the second now sent; the third refused each time.
  EXPECT_THAT(submitted, ::testing::ElementsAre("+491701111111", "+491702222222", "+491703333333",
                                                "+491702222222", "+491703333333"));

  // Without a Message-ID a retry would send the others again: the mail is taken as it is.
  queue_.errors = {{"+491702222222", queue::CloudUnreachableError()}};
  // With no key to skip the recipients already sent, the mail is accepted despite the transient
  // failure rather than asked for again.
  EXPECT_EQ(Deliver(to, "Subject: s\r\n\r\n"), std::nullopt);
}

TEST_F(SmtpBackendTest, LongTextIsCutToTenParts) {
  log::Capture logs;
  // 153 × 11 = 1683 characters of 'x'. The text is cut to 153 × 10 = 1530, noted as
  // "truncated_10_parts", and the log reports the original 1683.
  std::string body(153 * 11, 'x');
  EXPECT_EQ(Deliver({"+491701111111"}, "Subject:\r\n\r\n" + body), std::nullopt);
  ASSERT_EQ(queue_.Calls().size(), 1u);
  EXPECT_EQ(queue_.Calls()[0].body, std::string(153 * 10, 'x'));
  EXPECT_EQ(queue_.Calls()[0].note, "truncated_10_parts");
  EXPECT_THAT(logs.All(), HasSubstr("level=INFO msg=\"smtp: text cut to 10 parts\" chars=1683"));
}

}  // namespace
}  // namespace vantrel::smtpin

namespace vantrel::smtpin {
namespace {

// TryReserve gives true for a free key, false for a confirmed one, and nullopt while a key is
// reserved but not yet confirmed. Confirm and Release end a reservation.
TEST(SmtpSeenTableTest, PrunesOldKeysOnlyWhenFull) {
  base::FakeClock clock(base::FromUnixMillis(0));
  SeenTable seen(clock.Fn());
  // "<=" stores kPruneAbove + 1 keys, one more than the threshold, so the next reservation prunes.
  for (size_t i = 0; i <= SeenTable::kPruneAbove; ++i) {
    ASSERT_EQ(seen.TryReserve("k" + std::to_string(i)), true);
    seen.Confirm("k" + std::to_string(i));
  }
  // Advancing by exactly kWindow expires every earlier key, so reserving "fresh" removes them all
  // and Size drops to one.
  clock.Advance(SeenTable::kWindow);
  ASSERT_EQ(seen.TryReserve("fresh"), true);
  seen.Confirm("fresh");
  EXPECT_EQ(seen.Size(), 1u);
  EXPECT_EQ(seen.TryReserve("fresh"), false);
  // A released key is free again at once.
  ASSERT_EQ(seen.TryReserve("other"), true);
  EXPECT_EQ(seen.TryReserve("other"), std::nullopt);  // held
  seen.Release("other");
  EXPECT_EQ(seen.TryReserve("other"), true);
}

}  // namespace
}  // namespace vantrel::smtpin
