// The local API over real loopback HTTP: the project's HTTP server in front of the real queue and
// store, with the cloud simulator as the cloud. Requests go out on raw sockets so that malformed
// and oversized input reaches the server byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cloudsim/sim.hpp"
#include "config/holder.hpp"
#include "inputs/localapi/server.hpp"
#include "net/curl_client.hpp"
#include "net/server.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

#include "net/coro_warning.hpp"

namespace vantrel::localapi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One parsed response. JSON() throws nlohmann's parse error on a body that is not JSON, so Code()
// is only meant for error answers.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool closed_without_answer = false;

  Json JSON() const { return Json::parse(body); }
  std::string Code() const { return JSON()["error"]["code"]; }
};

// Sends bytes on a fresh connection and reads until the server closes it.
Answer Exchange(const std::string& addr, const std::string& bytes) {
  size_t colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 20 s receive timeout ends the read loop if the server neither answers nor closes, so the
  // test does not hang.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  for (size_t off = 0; off < bytes.size();) {
    // MSG_NOSIGNAL makes a write to a socket the server has already closed return an error instead
    // of raising SIGPIPE in the test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      break;  // the server may stop reading an oversized request early
    }
    off += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  // The read stops at close, error or timeout. Request always sends `Connection: close`, so a
  // well-behaved server closes after one answer.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Answer out;
  size_t end = in.find("\r\n\r\n");
  // Anything shorter than "HTTP/1.1 NNN" or without a blank line counts as a refusal with no
  // answer. The status comes from bytes 9–11, so "HTTP/1.1 413 …" gives 413.
  if (in.size() < 12 || end == std::string::npos) {
    out.closed_without_answer = true;
    return out;
  }
  out.status = std::stoi(in.substr(9, 3));
  std::string_view head(in.data(), end);
  // Starts after the status line. Each header runs from one CRLF to the next or to the end of the
  // head; its name is lower-cased and leading spaces are stripped from its value. A repeated name
  // keeps its last value.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line(head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2));
    size_t c = line.find(':');
    std::string name = line.substr(0, c);
    for (char& ch : name) {
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    out.headers[name] = line.substr(line.find_first_not_of(' ', c + 1));
    pos = next;
  }
  // The body is everything after the blank line. Chunked encoding and Content-Length are not
  // interpreted.
  out.body = in.substr(end + 4);
  return out;
}

// Headers and body are written verbatim, so oversized or malformed values reach the server as
// given. Content-Length is added for any body and for every POST, so an empty POST carries
// "Content-Length: 0".
std::string Request(const std::string& method, const std::string& target, const Headers& headers = {},
                    const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) {
    r += k + ": " + v + "\r\n";
  }
  if (!body.empty() || method == "POST") {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

// Throws from every submission: stands for a fault deep inside a handler.
class ThrowingSubmitter : public queue::AsyncSubmitter {
 public:
  boost::asio::awaitable<queue::SubmitResult> SubmitAsync(const base::Context&, const std::string&,
                                                          const std::string&, const std::string&,
                                                          const std::string&) override {
    // Throws before any suspension, so every awaited submission ends in this exception. The
    // co_return only makes the function a coroutine.
    throw std::logic_error("broken invariant");
    co_return queue::SubmitResult{};
  }
};

cloudsim::Fault MakeFault(cloudsim::FaultKind kind, std::string route = "", int status = 503,
                          std::string code = "unavailable", std::string message = "simulated failure") {
  cloudsim::Fault f;
  f.kind = kind;
  f.route = std::move(route);
  f.status = status;
  f.code = std::move(code);
  f.message = std::move(message);
  return f;
}

class LocalAPIHTTPTest : public ::testing::Test {
 protected:
  // The order of setup follows dependencies. The store opens first, the simulator's URL goes into
  // the config, and the holder wraps the config. The queue's curl client ignores proxy variables
  // so it reaches the loopback simulator directly, and the HTTP server listens on port 0 so the OS
  // picks a free port.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vantrel-localapi-http-" + std::to_string(::getpid()) + "-" +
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
    c.LocalToken = token_;
    c.DSMEnabled = true;
    c.DSMReceiver = "+491701234567";
    c.DSMToken = dsm_token_;
    ASSERT_TRUE(c.Validate().has_value()) << c.Validate().error().Text();
    holder_ = std::make_unique<config::Holder>(*store_, c);

    net::ClientOptions co;
    co.use_env_proxy = false;
    queue::Options qo;
    qo.http = std::make_shared<net::CurlClient>(rt_, co);
    qo.submit_timeout = submit_timeout_;
    queue_ = queue::Queue::New(*store_, *holder_, "inst", qo);
    api_ = std::make_unique<Server>(*queue_, *store_, *holder_,
                                    [q = queue_.get()](int64_t id) { return q->IdempotencyKey(id); });
    api_->SetHostnames([] { return std::vector<std::string>{"nas"}; });
    auto srv = net::Server::Listen(rt_, "127.0.0.1:0", api_->Handler());
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    http_ = std::move(*srv);
    addr_ = http_->Addr();
  }
  void TearDown() override {
    // The listener stops first and gets 1 s to finish open requests. The API, queue, simulator,
    // holder and store are then released in reverse dependency order.
    if (http_) {
      http_->Shutdown(std::chrono::milliseconds(1000));
    }
    http_.reset();
    api_.reset();
    queue_.reset();
    sim_.Stop();
    holder_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  void Configure(const std::function<void(config::Config&)>& change) {
    // Edits a copy of the live config and stores it through the holder. An ASSERT failing here
    // only leaves this helper, not the calling test.
    config::Config c = holder_->Get();
    change(c);
    ASSERT_TRUE(holder_->Set(base::Context::Background(), c).has_value());
  }
  Answer Do(const std::string& method, const std::string& target, Headers headers = {},
            const std::string& body = "") {
    return Exchange(addr_, Request(method, target, headers, body));
  }
  Answer Send(const std::string& json, Headers extra = {}) {
    // The helper's own bearer token and JSON type are appended after any extra headers the caller
    // passed.
    extra.emplace_back("Authorization", "Bearer " + token_);
    extra.emplace_back("Content-Type", "application/json");
    return Do("POST", "/api/sms/send", extra, json);
  }
  int64_t StoredCount() {
    // An empty search with limit 1 is used only for its total. The result is -1 when the search
    // fails.
    auto r = store_->Search(base::Context::Background(), "", {}, 1, 0);
    EXPECT_TRUE(r.has_value());
    return r ? r->total : -1;
  }
  // The cloud's copy of the one stored message whose body is text.
  std::optional<cloud::Message> AtCloud(const std::string& text) {
    auto r = store_->Search(base::Context::Background(), text, {}, 10, 0);
    // Gives nullopt when the text matches no row or several rows, or when the message has no cloud
    // id yet.
    if (!r || r->messages.size() != 1 || r->messages[0].CloudID.empty()) {
      return std::nullopt;
    }
    return sim_.Find(r->messages[0].CloudID);
  }

  // Members are destroyed in reverse order, so the runtime goes last, after everything that runs
  // on it.
  net::Runtime rt_{net::RuntimeOptions::Small()};  // declared first: goes last
  // How long a submission waits for the cloud before it is answered as queued_local. The hang test
  // raises it in its constructor, which runs before SetUp reads it.
  std::chrono::milliseconds submit_timeout_{2000};
  fs::path dir_;
  std::unique_ptr<store::Store> store_;
  cloudsim::Sim sim_;
  std::string token_ = config::NewLocalToken();
  std::string dsm_token_ = config::NewDSMToken();
  std::unique_ptr<config::Holder> holder_;
  std::unique_ptr<queue::Queue> queue_;
  std::unique_ptr<Server> api_;
  std::unique_ptr<net::Server> http_;
  std::string addr_;
};

TEST_F(LocalAPIHTTPTest, EveryInputReachesTheCloud) {
  Answer health = Do("GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"configured\":true}\n");

  Answer rest = Send(R"({"receiver":"+491701111111","body":"via rest"})");
  ASSERT_EQ(rest.status, 202) << rest.body;
  EXPECT_EQ(rest.headers["content-type"], "application/json; charset=utf-8");
  Json m = rest.JSON();
  EXPECT_EQ(m["status"], "queued");
  EXPECT_EQ(m["source"], "rest");
  EXPECT_FALSE(m.contains("idempotency_key"));
  ASSERT_TRUE(m["cloud_id"].is_string());
  // A cloud id in the 202 means the send to the cloud had finished before the answer was written.
  auto at_cloud = sim_.Find(m["cloud_id"]);
  ASSERT_TRUE(at_cloud.has_value());
  EXPECT_EQ(at_cloud->receiver, "+491701111111");

  Answer got = Do("GET", "/api/sms/" + m["id"].get<std::string>(), {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.JSON()["cloud_id"], m["cloud_id"]);

  // Both expectations require the leading '+' of the number to stay as is, while the '+' in the
  // text becomes a space.
  Answer link = Do("GET", "/send?token=" + token_ + "&to=+491702222222&text=Hallo+Welt");
  ASSERT_EQ(link.status, 202) << link.body;
  EXPECT_EQ(link.JSON()["receiver"], "+491702222222");
  ASSERT_TRUE(AtCloud("Hallo Welt").has_value());
  EXPECT_EQ(AtCloud("Hallo Welt")->receiver, "+491702222222");

  // The text is given twice and the stored message is "Disk full", not the placeholder. The
  // receiver comes from the configured DSMReceiver.
  Answer dsm = Do("GET", "/dsm?key=" + dsm_token_ + "&text=@@TEXT@@&text=Disk%20full");
  EXPECT_EQ(dsm.status, 200);
  EXPECT_EQ(dsm.body, "OK");
  EXPECT_EQ(dsm.headers["content-type"], "text/plain; charset=utf-8");
  ASSERT_TRUE(AtCloud("Disk full").has_value());
  EXPECT_EQ(AtCloud("Disk full")->receiver, "+491701234567");

  // The webhook joins title and text as "NAS: Volume degraded". Together with the earlier inputs
  // this makes four cloud messages.
  Answer hook = Do("POST", "/webhook", {{"Authorization", "Bearer " + dsm_token_}, {"Content-Type", "application/json"}},
                   R"({"title":"NAS","text":"Volume degraded"})");
  EXPECT_EQ(hook.status, 200);
  ASSERT_TRUE(AtCloud("NAS: Volume degraded").has_value());
  EXPECT_EQ(sim_.GetStats().messages, 4);
}

TEST_F(LocalAPIHTTPTest, CloudFailuresBecomeAnswers) {
  // A refusing cloud makes the message wait locally: a 202 with queued_local and no key.
  ASSERT_TRUE(sim_.SetFault(MakeFault(cloudsim::FaultKind::kRefuse)).has_value());
  Answer held = Send(R"({"receiver":"+491701111111","body":"held"})");
  ASSERT_EQ(held.status, 202) << held.body;
  EXPECT_EQ(held.JSON()["status"], "queued_local");
  EXPECT_FALSE(held.JSON().contains("idempotency_key"));

  // With the queue off the same outage becomes a 503. The English message is pinned through
  // Accept-Language.
  Configure([](config::Config& c) { c.QueueMode = "off"; });
  Answer off = Send(R"({"receiver":"+491701111111","body":"off"})", {{"Accept-Language", "en"}});
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body,
            "{\"error\":{\"code\":\"cloud_unreachable\",\"message\":\"vantrel is unreachable and the "
            "queue is off.\"}}\n");
  // The DSM endpoint answers with the bare error code as plain text, not JSON.
  Answer hook_off = Do("GET", "/dsm?key=" + dsm_token_ + "&text=x");
  EXPECT_EQ(hook_off.status, 503);
  EXPECT_EQ(hook_off.body, "cloud_unreachable");

  // The cloud takes the message but the answer is lost: the caller gets the key to look for.
  cloudsim::Fault drop = MakeFault(cloudsim::FaultKind::kDrop, "send");
  // With `apply` set, the cloud stores the message but the answer is dropped. The caller then gets
  // failed/send_unknown together with the key, and the simulator saw that key only once.
  drop.apply = true;
  ASSERT_TRUE(sim_.SetFault(drop).has_value());
  Answer unknown = Send(R"({"receiver":"+491701111111","body":"lost answer"})");
  ASSERT_EQ(unknown.status, 202) << unknown.body;
  Json u = unknown.JSON();
  EXPECT_EQ(u["status"], "failed");
  EXPECT_EQ(u["error_code"], "send_unknown");
  EXPECT_EQ(u["idempotency_key"], "nas-inst-" + u["id"].get<std::string>());
  EXPECT_EQ(sim_.GetStats().key_requests.count(u["idempotency_key"]), 1u);
  Answer hook_unknown = Do("GET", "/dsm?key=" + dsm_token_ + "&text=y");
  EXPECT_EQ(hook_unknown.status, 202);
  EXPECT_EQ(hook_unknown.body, "send_unknown");

  // A 401 from the cloud maps to cloud_unauthorized. A 422 passes the cloud's own message through.
  ASSERT_TRUE(sim_.SetFault(MakeFault(cloudsim::FaultKind::kStatus, "send", 401, "unauthorized")).has_value());
  EXPECT_EQ(Send(R"({"receiver":"+491701111111","body":"k"})").Code(), "cloud_unauthorized");
  ASSERT_TRUE(sim_.SetFault(MakeFault(cloudsim::FaultKind::kStatus, "send", 422, "blocked_number",
                                      "Number is blocked")).has_value());
  Answer blocked = Send(R"({"receiver":"+491701111111","body":"k"})");
  EXPECT_EQ(blocked.status, 422);
  EXPECT_EQ(blocked.JSON()["error"]["message"], "Number is blocked");

  ASSERT_TRUE(sim_.ClearFault().has_value());
  // With an empty API key, sending answers 503 and health reports the gateway as unconfigured.
  Configure([](config::Config& c) { c.APIKey = ""; });
  EXPECT_EQ(Send(R"({"receiver":"+491701111111","body":"k"})").status, 503);
  EXPECT_EQ(Do("GET", "/api/health").JSON()["configured"], false);
}

TEST_F(LocalAPIHTTPTest, RefusalsOverHTTP) {
  // A body of about 70 KB is refused with 413.
  Answer big = Send(R"({"receiver":"+491701111111","body":")" + std::string(70000, 'a') + "\"}");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.Code(), "payload_too_large");
  Answer plain = Do("POST", "/api/sms/send", {{"Authorization", "Bearer " + token_}, {"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(plain.status, 415);
  Answer anon = Do("POST", "/api/sms/send", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.headers["www-authenticate"], "Bearer realm=\"vantrel-nas\"");
  // An unknown method on a known path answers 404 not_found.
  Answer put = Do("PUT", "/api/sms/send", {}, "{}");
  EXPECT_EQ(put.status, 404);
  EXPECT_EQ(put.Code(), "not_found");
  // HEAD answers with the GET status but sends no body.
  Answer head = Do("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Disabling REST and the GET inputs makes `/api/sms/send` and `/dsm` answer not_found. Health
  // and the webhook stay available, and the one webhook message is the only stored row.
  Configure([](config::Config& c) {
    c.RESTEnabled = false;
    c.GETEnabled = false;
  });
  EXPECT_EQ(Do("POST", "/api/sms/send", {{"Content-Type", "application/json"}}, "{}").Code(), "not_found");
  EXPECT_EQ(Do("GET", "/dsm?key=" + dsm_token_ + "&text=x").Code(), "not_found");
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
  EXPECT_EQ(Do("GET", "/webhook?key=" + dsm_token_ + "&text=still+on").body, "OK");
  EXPECT_EQ(StoredCount(), 1);
}

TEST_F(LocalAPIHTTPTest, HostileInputIsRefusedAndNothingIsStored) {
  const std::string auth = "Bearer " + token_;
  // 5000 entries of ten bytes each make a field of about 50 KB.
  std::string many_hops;
  for (int i = 0; i < 5000; ++i) {  // about 50 KB: a single header field stays below 64 KB
    many_hops += "10.0.0.1, ";
  }
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // 0: any refusal, including a closed connection
  } cases[] = {
      {"header of 2 MB", Request("GET", "/api/health", {{"X-Big", std::string(2 << 20, 'a')}}), 0},
      {"5000 forwarding entries ending in garbage",
       Request("POST", "/api/sms/send", {{"X-Forwarded-For", many_hops + "x"}, {"Content-Type", "application/json"}},
               R"({"receiver":"+491701111111","body":"x"})"),
       401},
      {"invalid UTF-8 in the text",
       Request("GET", "/send?token=" + token_ + "&to=%2B491701111111&text=%FF%FEab"), 422},
      {"bad escape in the text", Request("GET", "/send?token=" + token_ + "&to=%2B491701111111&text=%zz"), 422},
      {"bad escape in to", Request("GET", "/send?token=" + token_ + "&to=%2B49170%G1&text=hi"), 422},
      {"bad escape in the path", Request("GET", "/api/sms/%zz", {{"Authorization", auth}}), 0},
      {"JSON nested 100000 deep",
       Request("POST", "/api/sms/send", {{"Authorization", auth}, {"Content-Type", "application/json"}},
               "{\"receiver\":" + std::string(60000, '[')), 400},
      {"JSON with invalid UTF-8",
       Request("POST", "/api/sms/send", {{"Authorization", auth}, {"Content-Type", "application/json"}},
               "{\"receiver\":\"+491701111111\",\"body\":\"\xff\"}"), 400},
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", 0},
      {"hook with bad escape", Request("GET", "/dsm?key=" + dsm_token_ + "&text=%zz"), 400},
      {"webhook form with bad escape",
       Request("POST", "/webhook?key=" + dsm_token_, {{"Content-Type", "application/x-www-form-urlencoded"}}, "text=%zz"),
       400},
  };
  // Cases expecting 0 accept a closed connection or any status of 400 or more. The others must
  // match exactly.
  for (const auto& c : cases) {
    Answer a = Exchange(addr_, c.bytes);
    if (c.status == 0) {
      EXPECT_TRUE(a.closed_without_answer || a.status >= 400) << c.name << ": " << a.status;
    } else {
      EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    }
  }
  // Forwarding headers from loopback decide in lan_open mode; garbage refuses.
  Configure([](config::Config& c) { c.AuthMode = "lan_open"; });
  Answer fwd = Do("POST", "/api/sms/send", {{"X-Forwarded-For", many_hops + "x"}, {"Content-Type", "application/json"}},
                  R"({"receiver":"+491701111111","body":"x"})");
  EXPECT_EQ(fwd.status, 403);
  EXPECT_EQ(fwd.Code(), "forbidden");

  // The server still answers after all the hostile input, and neither the store nor the cloud
  // received anything.
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
  EXPECT_EQ(StoredCount(), 0);
  EXPECT_EQ(sim_.GetStats().messages, 0);
}

TEST_F(LocalAPIHTTPTest, FaultInAHandlerEndsOnlyThatRequest) {
  ThrowingSubmitter broken;
  // A separate server built on the throwing submitter; its key lookup always returns an empty
  // string.
  Server api(broken, *store_, *holder_, [](int64_t) { return std::string(); });
  auto srv = net::Server::Listen(rt_, "127.0.0.1:0", api.Handler());
  ASSERT_TRUE(srv.has_value());
  std::string addr = (*srv)->Addr();
  // Three rounds show that each request gets its own 500 with a fixed body and that the server
  // keeps serving afterwards.
  for (int i = 0; i < 3; ++i) {
    Answer a = Exchange(addr, Request("GET", "/send?token=" + token_ + "&to=1&text=x", {{"Accept-Language", "en"}}));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "{\"error\":{\"code\":\"internal\",\"message\":\"Internal error.\"}}\n");
  }
  EXPECT_EQ(Exchange(addr, Request("GET", "/api/health")).status, 200);
  (*srv)->Shutdown(std::chrono::milliseconds(500));
}

// A submission waiting for a hanging cloud holds no worker thread: far more of them than the
// runtime has workers are stored and wait at once, the process does not grow a thread for each,
// a lookup answers meanwhile, and each ends as a 202 queued_local at its time limit.
class LocalAPIHangTest : public LocalAPIHTTPTest {
 protected:
  // 8 s gives all 48 hanging submissions time to be stored before the first one reaches its limit.
  LocalAPIHangTest() { submit_timeout_ = std::chrono::milliseconds(8000); }
};

TEST_F(LocalAPIHangTest, HangingCloudHoldsNoThread) {
  Answer first = Send(R"({"receiver":"+491701111111","body":"before"})");
  ASSERT_EQ(first.status, 202);
  const std::string id = first.JSON()["id"];
  ASSERT_TRUE(sim_.SetFault(MakeFault(cloudsim::FaultKind::kHang, "send")).has_value());

  constexpr int kClients = 48;  // three times the runtime's worker cap
  // Threads are counted before the load, so growth caused by the waiting submissions can be
  // measured.
  const size_t threads_before = rt_.Threads();
  std::atomic<int> answered{0};
  std::vector<Answer> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      answers[static_cast<size_t>(i)] = Send(R"({"receiver":"+491701111111","body":"hang )" + std::to_string(i) + "\"}");
      answered.fetch_add(1);
    });
  }
  // With a worker held per submission only 16 rows could exist before the first time limit.
  for (int i = 0; i < 600 && StoredCount() < kClients + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // 48 hanging rows plus the one sent before the fault.
  EXPECT_EQ(StoredCount(), kClients + 1);
  Answer lookup = Do("GET", "/api/sms/" + id, {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(lookup.status, 200);
  // No client has been answered yet, so the lookup was served while all submissions were still
  // waiting.
  EXPECT_EQ(answered.load(), 0) << "the lookup waited for a submission to end";
  EXPECT_LT(rt_.Threads(), threads_before + 8);

  for (auto& t : clients) {
    t.join();
  }
  // Each waiting submission ends at its time limit as a 202 with queued_local.
  for (const Answer& a : answers) {
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.JSON().value("status", ""), "queued_local");
  }
}

}  // namespace
}  // namespace vantrel::localapi
