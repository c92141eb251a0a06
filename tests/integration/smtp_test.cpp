// The SMTP input over real loopback connections: swaks and raw sockets talk to the server in
// front of the real queue and store, with the cloud simulator as the cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "cloudsim/sim.hpp"
#include "config/holder.hpp"
#include "inputs/smtpin/server.hpp"
#include "net/curl_client.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

namespace vantrel::smtpin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A raw SMTP client: sends bytes, reads reply lines.
class RawClient {
 public:
  // from: the loopback address to connect from, e.g. "127.0.0.2"; empty: the system's choice.
  explicit RawClient(uint16_t port, const char* from = nullptr) {
    // The constructor reports failures through EXPECT and does not abort. A failed connect
    // surfaces later as an empty Reply.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to a chosen 127.x source address lets the limit tests act as several peers over
    // loopback.
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << from;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 20 s receive timeout makes recv fail rather than block forever. Line then returns "", so a
    // silent server shows up as an empty or partial reply.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { ::close(fd_); }

  // Loops because send may take only part of the buffer. MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE. On error it stops quietly, and the test sees the effect in the next reply.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // One whole reply (all lines of a multi-line one); "" when the connection ended.
  std::string Reply() {
    std::string out;
    for (;;) {
      std::string line = Line();
      if (line.empty()) {
        return out;
      }
      out += line;
      // A '-' after the three-digit code marks a continued line, as in "250-vantrel.local\r\n250
      // OK\r\n", and both lines are joined. A space, or a line shorter than four bytes, ends the
      // reply.
      if (line.size() < 4 || line[3] != '-') {
        return out;
      }
    }
  }
  std::string Exchange(std::string_view command) {
    Send(command);
    return Reply();
  }

 private:
  // Returns one line with its CRLF. buf_ keeps any bytes after that line, which matters when the
  // server answers pipelined commands in one segment, as the 21 RCPTs below do.
  std::string Line() {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 2);
        buf_.erase(0, nl + 2);
        return line;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // On close or timeout, bytes in buf_ without a CRLF are not returned.
      if (n <= 0) {
        return {};
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  int fd_;
  std::string buf_;
};

// Runs a command and returns its standard output and error.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  ::pclose(p);
  return out;
}

class SmtpIntegrationTest : public ::testing::Test {
 protected:
  // The directory name holds the pid and the test name, so concurrent test processes do not share
  // a database. remove_all first clears what an aborted run left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-smtp-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto st = store::Store::Open((dir_ / "vantrel.db").string());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    store_ = std::move(*st);
    auto url = sim_.Start();
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    config::Config c;
    c.CloudURL = *url;
    c.APIKey = "sim-key";
    c.AuthMode = "lan_open";
    c.SMTPEnabled = true;
    c.LocalToken = config::NewLocalToken();
    ASSERT_TRUE(c.Validate().has_value()) << c.Validate().error().Text();
    // Here the holder is given the store itself, so changes made through Configure are written
    // there.
    holder_ = std::make_unique<config::Holder>(*store_, c);
    net::ClientOptions co;
    co.use_env_proxy = false;
    queue::Options qo;
    qo.http = std::make_shared<net::CurlClient>(rt_, co);
    qo.submit_timeout = std::chrono::milliseconds(2000);
    queue_ = queue::Queue::New(*store_, *holder_, "inst", qo);
    // The server gets a function for the current config rather than a copy. The tests rely on this
    // when they call Configure after Serve and expect the next session to follow it.
    server_ = Server::New(*queue_, [h = holder_.get()] { return h->Current(); });
    server_->Options().error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      errors_ += std::string(line) + "\n";
    };
    // The limits are copied from the fields here, so the fixtures below set those fields in their
    // constructors, which run before SetUp.
    server_->Options().read_timeout = read_timeout_;
    server_->Options().max_connections = max_connections_;
    server_->Options().max_connections_per_addr = max_connections_per_addr_;
    server_->Options().max_refused_connections = max_refused_connections_;
    // Port 0 lets the kernel pick a free port, which is read back into port_.
    auto listener = net::Listener::Bind(rt_, "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value()) << listener.error().Text();
    port_ = listener->Port();
    ASSERT_TRUE(server_->Serve(std::move(*listener)).has_value());
  }
  // The server is closed and freed before the queue it was built on, and the queue before the
  // simulator and store it uses.
  void TearDown() override {
    if (server_) {
      server_->Close();
    }
    server_.reset();
    queue_.reset();
    sim_.Stop();
    holder_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // Starts from the current config, so earlier changes stay. The ASSERT only leaves this helper,
  // not the calling test.
  void Configure(const std::function<void(config::Config&)>& change) {
    config::Config c = holder_->Get();
    change(c);
    ASSERT_TRUE(holder_->Set(base::Context::Background(), c).has_value());
  }
  // Needs swaks on PATH. The expectations match its transcript, where "<-" marks a server reply
  // and "<**" an error reply.
  std::string Swaks(const std::string& args) {
    return RunCommand("swaks --server 127.0.0.1:" + std::to_string(port_) + " --helo client.local " + args);
  }
  // At most 100 messages, which is enough for every test here.
  std::vector<store::Message> Stored() {
    auto r = store_->Search(base::Context::Background(), "", {}, 100, 0);
    EXPECT_TRUE(r.has_value());
    return r ? r->messages : std::vector<store::Message>{};
  }
  // A session up to the DATA reply.
  void Open(RawClient& c, const std::string& to = "+491701234567@sms.local") {
    ASSERT_THAT(c.Reply(), StartsWith("220 vantrel.local "));
    ASSERT_THAT(c.Exchange("EHLO client\r\n"), HasSubstr("250 ENHANCEDSTATUSCODES"));
    ASSERT_EQ(c.Exchange("MAIL FROM:<nas@home.lan>\r\n"), "250 2.1.0 OK\r\n");
    ASSERT_EQ(c.Exchange("RCPT TO:<" + to + ">\r\n"), "250 2.1.5 OK\r\n");
    ASSERT_THAT(c.Exchange("DATA\r\n"), StartsWith("354 "));
  }

  // Defaults for every test. SmtpLimitTest and SmtpTimeoutTest override them in their
  // constructors.
  std::chrono::milliseconds read_timeout_{30000};
  size_t max_connections_ = 100;
  size_t max_connections_per_addr_ = 20;
  size_t max_refused_connections_ = 20;
  net::Runtime rt_{net::RuntimeOptions::Small()};
  fs::path dir_;
  std::unique_ptr<store::Store> store_;
  cloudsim::Sim sim_;
  std::unique_ptr<config::Holder> holder_;
  std::unique_ptr<queue::Queue> queue_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string errors_;
};

// The subject and body are joined with a blank line into the stored text. The 00 prefix becomes
// "+".
TEST_F(SmtpIntegrationTest, SwaksMailReachesTheCloud) {
  std::string out = Swaks("--from nas@home.lan --to 004917011111111@sms.local --header 'Subject: Alarm' "
                          "--body 'Door open' --h-Message-Id '<m1@home.lan>'");
  EXPECT_THAT(out, HasSubstr("<-  250 2.0.0 OK: queued"));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u) << out;
  EXPECT_EQ(stored[0].Receiver, "+4917011111111");
  EXPECT_EQ(stored[0].Body, "Alarm\n\nDoor open");
  EXPECT_EQ(stored[0].Source, "smtp");
  EXPECT_FALSE(stored[0].CloudID.empty());
  ASSERT_TRUE(sim_.Find(stored[0].CloudID).has_value());
  // The same mail again within the day is accepted and not sent again.
  out = Swaks("--from nas@home.lan --to 004917011111111@sms.local --header 'Subject: Alarm' "
              "--body 'Door open' --h-Message-Id '<m1@home.lan>'");
  EXPECT_THAT(out, HasSubstr("<-  250 2.0.0 OK: queued"));
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(sim_.GetStats().messages, 1);
}

TEST_F(SmtpIntegrationTest, RefusalsBySenderAndRecipient) {
  // Allowed senders end in "@nas.local". The second mail uses "NAS.local" in caps and passes the
  // sender check, then fails on a recipient that is not a number.
  Configure([](config::Config& c) { c.SMTPAllowFrom = {"@nas.local"}; });
  std::string out = Swaks("--from x@other.local --to 00491701234567@sms.local --body hi");
  EXPECT_THAT(out, HasSubstr("<** 550 5.7.1 sender not allowed"));
  out = Swaks("--from Alarm@NAS.local --to alice@sms.local --body hi");
  EXPECT_THAT(out, HasSubstr("<** 550 5.1.1 invalid phone number"));
  EXPECT_TRUE(Stored().empty());
}

TEST_F(SmtpIntegrationTest, BodyModeChoosesTheText) {
  // In subject mode an empty Subject gives no text and a permanent 554. Body mode then stores only
  // the body, unlike the "Subject\n\nbody" form of the first test.
  Configure([](config::Config& c) { c.SMTPBodyMode = "subject"; });
  std::string out = Swaks("--from a@b --to 00491701234567@x --header 'Subject:' --body 'not used'");
  EXPECT_THAT(out, HasSubstr("<** 554 5.6.0 no text to send"));
  Configure([](config::Config& c) { c.SMTPBodyMode = "body"; });
  out = Swaks("--from a@b --to 00491701234567@x --header 'Subject: Alarm' --body 'Door open'");
  EXPECT_THAT(out, HasSubstr("<-  250 2.0.0 OK: queued"));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u) << out;
  EXPECT_EQ(stored[0].Body, "Door open");
}

TEST_F(SmtpIntegrationTest, RefusedAddressGetsNoSession) {
  Configure([](config::Config& c) {
    c.AuthMode = "ip_allowlist";
    c.AllowCIDRs = {"10.0.0.0/8"};
  });
  // Greeting still comes; the refusal is the answer to EHLO. Later commands get 503 since no EHLO
  // was accepted.
  log::Capture logs;
  RawClient c(port_);
  EXPECT_THAT(c.Reply(), StartsWith("220 vantrel.local "));
  EXPECT_EQ(c.Exchange("EHLO client\r\n"), "554 5.7.1 access from this address is not allowed\r\n");
  EXPECT_EQ(c.Exchange("MAIL FROM:<a@b>\r\n"), "503 5.5.1 send HELO or EHLO first\r\n");
  EXPECT_THAT(logs.All(), HasSubstr("msg=\"smtp: connection from address not allowed\" remote=127.0.0.1"));
}

TEST_F(SmtpIntegrationTest, MultipartCharsetAndHTML) {
  RawClient c(port_);
  Open(c);
  // The Q-encoded ISO-8859-1 subject and the quoted-printable part must both be decoded to UTF-8.
  // The text/plain part is chosen although the HTML part comes first.
  c.Send("Subject: =?iso-8859-1?q?Gr=FC=DFe?=\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
         "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "T=FCr offen\r\n--b--\r\n.\r\n");
  EXPECT_EQ(c.Reply(), "250 2.0.0 OK: queued\r\n");
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Body, "Grüße\n\nTür offen");
}

TEST_F(SmtpIntegrationTest, SmugglingNeverEndsDataEarly) {
  // Each trick puts a dot on a line ended or begun by a bare LF or CR. Only CRLF.CRLF may end
  // DATA, so the commands after it must stay part of the body.
  for (std::string trick : {"\n.\n", "\r.\n", "\n.\r\n"}) {
    RawClient c(port_);
    Open(c);
    c.Send("Subject: s\r\n\r\nbefore" + trick +
           "MAIL FROM:<evil@x>\r\nRCPT TO:<+491709999999@x>\r\nDATA\r\nsmuggled\r\n.\r\n");
    EXPECT_EQ(c.Reply(), "250 2.0.0 OK: queued\r\n");
    // Had the injected commands been run, their replies would arrive before this NOOP's reply.
    EXPECT_EQ(c.Exchange("NOOP\r\n"), "250 2.0.0 OK\r\n");  // no reply was left over
  }
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  for (const store::Message& m : stored) {
    EXPECT_EQ(m.Receiver, "+491701234567");
    EXPECT_THAT(m.Body, HasSubstr("smuggled"));
  }
}

TEST_F(SmtpIntegrationTest, LimitsOfSizeRecipientsAndLines) {
  RawClient c(port_);
  Open(c);
  std::string line(998, 'x');
  std::string big;
  // Adds 1000-byte lines (998 + CRLF) until the size passes 262144, which gives 263000 bytes.
  while (big.size() <= 262144) {
    big += line + "\r\n";
  }
  c.Send("Subject: big\r\n\r\n" + big + ".\r\n");
  EXPECT_EQ(c.Reply(), "552 5.3.4 message exceeds fixed maximum message size\r\n");
  // A SIZE parameter above the limit is refused already at MAIL. A plain MAIL right after still
  // works in the same session.
  EXPECT_EQ(c.Exchange("MAIL FROM:<a@b> SIZE=300000\r\n"), "552 5.3.4 message size exceeds fixed maximum message size\r\n");
  EXPECT_EQ(c.Exchange("MAIL FROM:<a@b>\r\n"), "250 2.1.0 OK\r\n");
  std::string rcpts;
  for (int i = 0; i < 21; ++i) {
    // Sends 21 recipients in one write, numbers ending 10 to 30. The first 20 are accepted and the
    // 21st gets 452.
    rcpts += "RCPT TO:<+4917012345" + std::to_string(10 + i) + "@x>\r\n";
  }
  c.Send(rcpts);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(c.Reply(), "250 2.1.5 OK\r\n") << i;
  }
  EXPECT_EQ(c.Reply(), "452 4.5.3 too many recipients\r\n");
  EXPECT_EQ(c.Exchange("RSET\r\n"), "250 2.0.0 OK\r\n");
  // 10 MB without a line end are dropped as they come; the line gets its 500.
  std::string chunk(1 << 20, 'y');
  for (int i = 0; i < 10; ++i) {
    c.Send(chunk);
  }
  EXPECT_EQ(c.Exchange("\r\n"), "500 5.5.2 line too long\r\n");
  EXPECT_EQ(c.Exchange("QUIT\r\n"), "221 2.0.0 bye\r\n");
  EXPECT_TRUE(Stored().empty());
}

TEST_F(SmtpIntegrationTest, ReplyFollowsTheQueueOutcome) {
  cloudsim::Fault refuse;
  refuse.kind = cloudsim::FaultKind::kRefuse;
  ASSERT_TRUE(sim_.SetFault(refuse).has_value());
  // With the cloud refusing connections, queue mode "off" leaves nothing accepted, so a temporary
  // 451. Mode "hours" keeps the mail locally and answers 250.
  Configure([](config::Config& c) { c.QueueMode = "off"; });
  std::string out = Swaks("--from a@b --to 00491701234567@x --body one");
  EXPECT_THAT(out, HasSubstr("<** 451 4.3.0 could not accept message, try again later"));
  Configure([](config::Config& c) { c.QueueMode = "hours"; });
  out = Swaks("--from a@b --to 00491701234567@x --body two");
  EXPECT_THAT(out, HasSubstr("<-  250 2.0.0 OK: queued"));
  ASSERT_TRUE(sim_.ClearFault().has_value());

  cloudsim::Fault reject;
  reject.kind = cloudsim::FaultKind::kStatus;
  reject.status = 422;
  reject.code = "invalid_receiver";
  // A 422 with invalid_receiver from the cloud becomes a permanent 554.
  ASSERT_TRUE(sim_.SetFault(reject).has_value());
  out = Swaks("--from a@b --to 00491701234567@x --body three");
  EXPECT_THAT(out, HasSubstr("<** 554 5.6.0 message rejected"));
  ASSERT_TRUE(sim_.ClearFault().has_value());

  // One refused recipient does not fail the mail.
  RawClient c(port_);
  ASSERT_THAT(c.Reply(), StartsWith("220 "));
  c.Exchange("EHLO x\r\n");
  c.Exchange("MAIL FROM:<a@b>\r\n");
  EXPECT_EQ(c.Exchange("RCPT TO:<+491701234567@x>\r\n"), "250 2.1.5 OK\r\n");
  // "+999123" and an empty local part are both refused at RCPT, but the one accepted recipient is
  // enough for DATA.
  EXPECT_EQ(c.Exchange("RCPT TO:<+999123@x>\r\n"), "550 5.1.1 invalid phone number\r\n");
  EXPECT_EQ(c.Exchange("RCPT TO:<@x>\r\n"), "550 5.1.1 invalid phone number\r\n");
  EXPECT_THAT(c.Exchange("DATA\r\n"), StartsWith("354 "));
  EXPECT_EQ(c.Exchange("Subject: four\r\n\r\n.\r\n"), "250 2.0.0 OK: queued\r\n");
}

TEST_F(SmtpIntegrationTest, LongTextIsCutWithANote) {
  log::Capture logs;
  RawClient c(port_);
  Open(c);
  std::string text;
  // Eleven 150-character lines, 1650 characters and their line ends. The stored text is cut so it
  // keeps 10 segments, and the note records that.
  for (int i = 0; i < 11; ++i) {
    text += std::string(150, static_cast<char>('a' + i)) + "\r\n";
  }
  c.Send("Subject:\r\n\r\n" + text + ".\r\n");
  EXPECT_EQ(c.Reply(), "250 2.0.0 OK: queued\r\n");
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Note, "truncated_10_parts");
  EXPECT_EQ(stored[0].Segments, 10);
  EXPECT_THAT(logs.All(), HasSubstr("msg=\"smtp: text cut to 10 parts\" chars="));
}

TEST_F(SmtpIntegrationTest, SimultaneousDeliveriesOfOneMailSendOnce) {
  // A 200 ms cloud latency keeps the four sessions overlapping, so they deliver the same
  // Message-ID at the same time.
  sim_.SetLatency(std::chrono::milliseconds(200));
  std::vector<std::thread> senders;
  std::vector<std::string> replies(4);
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([this, i, &replies] {
      RawClient c(port_);
      Open(c);
      c.Send("Message-ID: <twice@home.lan>\r\nSubject: once\r\n\r\n.\r\n");
      replies[static_cast<size_t>(i)] = c.Reply();
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  for (const std::string& r : replies) {
    EXPECT_EQ(r, "250 2.0.0 OK: queued\r\n");
  }
  // All four got 250, yet there is one stored message and one cloud message.
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(sim_.GetStats().messages, 1);
}

TEST_F(SmtpIntegrationTest, ManyMailsAtOnceHoldNoThreadEach) {
  // A runtime of its own whose pool may grow far and shrinks fast, so the threads counted are
  // those busy now: mails that wait for the cloud (or for a turn to be read) must hold none.
  net::RuntimeOptions ro;
  ro.io_threads = 1;
  ro.max_workers = 256;
  ro.worker_idle_exit = std::chrono::milliseconds(20);
  net::Runtime rt(ro);
  constexpr int kMails = 40;
  // The second server shares queue_ but listens through rt, so rt.Threads() counts only this
  // server's threads.
  auto server = Server::New(*queue_, [h = holder_.get()] { return h->Current(); });
  server->Options().max_connections_per_addr = kMails;  // all of them come from one address
  auto listener = net::Listener::Bind(rt, "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const uint16_t port = listener->Port();
  ASSERT_TRUE(server->Serve(std::move(*listener)).has_value());
  sim_.SetLatency(std::chrono::milliseconds(600));

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kMails; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    Open(*clients.back(), "+4917012345" + std::to_string(10 + i) + "@sms.local");
  }
  // Waits up to 5 s for the pool to shrink to two threads or fewer after the 40 sessions were
  // opened.
  for (int i = 0; i < 500 && rt.Threads() > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // idle workers from the opening end
  }
  for (auto& c : clients) {
    // All 40 DATA ends go out before any reply is read. With 600 ms of latency they wait on the
    // cloud together.
    c->Send("Subject: at once\r\n\r\nbody\r\n.\r\n");
  }
  std::atomic<bool> done{false};
  size_t most = 0;
  // Samples every 2 ms until all replies are in. Only this thread writes most, and it is read
  // after the join.
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most, rt.Threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int accepted = 0;
  for (auto& c : clients) {
    accepted += c->Reply() == "250 2.0.0 OK: queued\r\n" ? 1 : 0;
  }
  done = true;
  sampler.join();
  server->Close();
  EXPECT_EQ(accepted, kMails);
  EXPECT_EQ(sim_.GetStats().messages, kMails);
  // The I/O and curl threads, at most four extracting, and a few that have not yet ended.
  EXPECT_LE(most, 12u);
}

TEST_F(SmtpIntegrationTest, CloseWaitsForSubmissionsInFlight) {
  // 800 ms of latency keeps all three submissions waiting on the cloud when Close is called.
  sim_.SetLatency(std::chrono::milliseconds(800));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    Open(*clients.back(), "+4917012345" + std::to_string(60 + i) + "@sms.local");
    clients.back()->Send("Subject: s\r\n\r\n.\r\n");
  }
  // Stored, so now awaiting the cloud's answer.
  for (int i = 0; i < 500 && Stored().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Stored().size(), 3u);
  server_->Close();
  // Close returned only after every submission had its answer; the clients were cut.
  EXPECT_EQ(sim_.GetStats().messages, 3);
  for (const store::Message& m : Stored()) {
    EXPECT_NE(m.Status, store::status::kQueuedLocal) << m.Receiver;
  }
  for (auto& c : clients) {
    // Each client's session was closed without a reply to its DATA.
    EXPECT_EQ(c->Reply(), "");
  }
  std::lock_guard lock(mu_);
  // No error line may mention "fault".
  EXPECT_THAT(errors_, ::testing::Not(HasSubstr("fault")));
}

// What a browser sends for a web page's fetch("http://nas:2525/", {method: "POST", body})
// arrives in one write: the request line ends the connection before the SMTP in the body.
TEST_F(SmtpIntegrationTest, HTTPRequestIsCutBeforeItsBody) {
  // The SMTP commands in the body would form a whole valid mail if they were run after the request
  // line.
  const std::string body =
      "EHLO x\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<+491701234567@sms.local>\r\nDATA\r\n"
      "Subject: from a web page\r\n\r\nbody\r\n.\r\nQUIT\r\n";
  RawClient c(port_);
  c.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain;charset=UTF-8\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_THAT(c.Reply(), StartsWith("220 "));
  // The POST line is taken as an unknown command and answered with 421. The connection closes
  // before the body, so nothing is stored or sent.
  EXPECT_EQ(c.Reply(), "421 4.7.0 vantrel.local non-SMTP command, closing connection\r\n");
  EXPECT_EQ(c.Reply(), "");
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(sim_.GetStats().messages, 0);
  std::lock_guard lock(mu_);
  EXPECT_THAT(errors_, HasSubstr(": non-SMTP command, connection closed"));
}

// Three connections in total, two per address, three from refused peers.
class SmtpLimitTest : public SmtpIntegrationTest {
 protected:
  SmtpLimitTest() {
    max_connections_ = 3;
    max_connections_per_addr_ = 2;
    max_refused_connections_ = 3;
  }
};

// Every connection may hold a message's worth of memory, so their number is bounded: in total
// and per peer address, so one peer cannot take all.
TEST_F(SmtpLimitTest, ConnectionsBeyondTheLimitsAreTurnedAway) {
  const std::string busy = "421 4.7.0 vantrel.local too many connections, try again later\r\n";
  // a1 is held by a pointer so it can be closed in the middle of the test.
  auto a1 = std::make_unique<RawClient>(port_, "127.0.0.1");
  RawClient a2(port_, "127.0.0.1");
  EXPECT_THAT(a1->Reply(), StartsWith("220 "));
  EXPECT_THAT(a2.Reply(), StartsWith("220 "));
  RawClient a3(port_, "127.0.0.1");
  EXPECT_EQ(a3.Reply(), busy);
  EXPECT_EQ(a3.Reply(), "");
  RawClient b1(port_, "127.0.0.2");
  EXPECT_THAT(b1.Reply(), StartsWith("220 "));
  RawClient b2(port_, "127.0.0.2");
  EXPECT_EQ(b2.Reply(), busy);
  // The ones let in work as ever; one that ends makes room.
  EXPECT_THAT(a2.Exchange("EHLO client\r\n"), HasSubstr("250 ENHANCEDSTATUSCODES"));
  EXPECT_EQ(a1->Exchange("QUIT\r\n"), "221 2.0.0 bye\r\n");
  a1.reset();
  bool admitted = false;
  // Closing a1 frees its place only once the server sees the close, so this retries for up to
  // about 2 s.
  for (int i = 0; i < 100 && !admitted; ++i) {
    RawClient again(port_, "127.0.0.2");
    admitted = again.Reply().starts_with("220 ");
    if (!admitted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(admitted);
  std::lock_guard lock(mu_);
  EXPECT_THAT(errors_, HasSubstr(": too many connections, refused"));
}

// Peers the access rule refuses are counted apart: however many connections they hold, the
// allowed devices still get in.
TEST_F(SmtpLimitTest, RefusedPeersCannotTakeThePlacesOfAllowedOnes) {
  Configure([](config::Config& c) {
    c.AuthMode = "ip_allowlist";
    c.AllowCIDRs = {"127.0.0.1/32"};
  });
  const std::string busy = "421 4.7.0 vantrel.local too many connections, try again later\r\n";
  RawClient r1(port_, "127.0.0.2"), r2(port_, "127.0.0.2"), r3(port_, "127.0.0.3");
  for (RawClient* r : {&r1, &r2, &r3}) {
    // Refused peers still get a greeting; the refusal comes at EHLO.
    EXPECT_THAT(r->Reply(), StartsWith("220 "));
  }
  EXPECT_EQ(r3.Exchange("EHLO client\r\n"), "554 5.7.1 access from this address is not allowed\r\n");
  RawClient r4(port_, "127.0.0.4");
  // The fourth refused peer goes over max_refused_connections of three.
  EXPECT_EQ(r4.Reply(), busy);
  // With three refused connections open, two allowed ones are still let in under a total of three.
  // The refused ones are counted on their own.
  RawClient a1(port_, "127.0.0.1"), a2(port_, "127.0.0.1");
  for (RawClient* a : {&a1, &a2}) {
    EXPECT_THAT(a->Reply(), StartsWith("220 "));
    EXPECT_THAT(a->Exchange("EHLO client\r\n"), HasSubstr("250 ENHANCEDSTATUSCODES"));
  }
}

class SmtpTimeoutTest : public SmtpIntegrationTest {
 protected:
  // A 300 ms read timeout, so a stalled client is cut quickly.
  SmtpTimeoutTest() { read_timeout_ = std::chrono::milliseconds(300); }
};

TEST_F(SmtpTimeoutTest, SlowClientIsCutWithALoggedError) {
  RawClient c(port_);
  EXPECT_THAT(c.Reply(), StartsWith("220 "));
  // Without a CRLF the server has no command to answer, and its read times out.
  c.Send("EHLO sl");  // never finishes the line
  EXPECT_EQ(c.Reply(), "");  // closed without an answer
  // The server logs once its read returns, which may be just after the client saw the close.
  std::string errors;
  // Polls for up to 5 s, since the error log may be written after the client has already seen the
  // close.
  for (int i = 0; i < 500 && errors.empty(); ++i) {
    {
      std::lock_guard lock(mu_);
      errors = errors_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(errors, HasSubstr(": read: i/o timeout"));
}

}  // namespace
}  // namespace vantrel::smtpin
