// Load driver for the SMTP input: one gateway-like rig on loopback (real store in a temporary
// directory, real queue, cloud simulator as the cloud) serving the REST port and the SMTP port
// on one runtime, and measures
//   1. messages per second from 16 keep-alive REST clients (POST /api/sms/send) and mails per
//      second from 16 SMTP connections, each sending pipelined transactions (MAIL, RCPT, DATA
//      in one write), in four steps REST, SMTP, SMTP, REST, and the ratio of the two kinds'
//      means (goal: SMTP >= 0.8 x REST);
//   2. peak resident memory while 200 connections deliver a 256 KiB mail each at the same
//      moment, above the resident size before (goal: < 64 MiB); the clients run in a child
//      process so that only the gateway's side is measured.
// Usage: smtp_load [seconds per rate step, default 5] [connections for memory, default 200]
//                  [mail bytes for memory, default 262144]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "cloudsim/sim.hpp"
#include "config/holder.hpp"
#include "inputs/localapi/server.hpp"
#include "inputs/smtpin/server.hpp"
#include "net/curl_client.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) {
      return std::stol(line.substr(std::strlen(field)));
    }
  }
  return -1;
}

bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

// A loopback connection that reads CRLF-terminated lines.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool Send(std::string_view data) {
    while (ok_ && !data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ok_ = false;
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok_;
  }
  // The code of the next (last line of a) reply, 0 on failure.
  int Reply() {
    for (;;) {
      size_t nl = in_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 2);
        if (line.size() >= 4 && line[3] == '-') {
          continue;
        }
        return line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : 0;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ok_ = false;
        return 0;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // An HTTP request; the status, 0 on failure.
  int Http(const std::string& request) {
    if (!Send(request)) {
      return 0;
    }
    std::string in;
    char buf[16384];
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ok_ = false;
        return 0;
      }
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        if (cl == std::string::npos) {
          cl = in.find("content-length: ");
        }
        need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0);
      }
    }
    return std::stoi(in.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

std::string Receiver(int client, int64_t n) {
  char r[32];
  std::snprintf(r, sizeof r, "+49170%07d", static_cast<int>((client * 100000 + n) % 10000000));
  return r;
}

struct Rig {
  net::Runtime rt;
  fs::path dir;
  std::unique_ptr<store::Store> store;
  cloudsim::Sim sim;
  std::unique_ptr<config::Holder> holder;
  std::unique_ptr<queue::Queue> queue;
  std::unique_ptr<localapi::Server> api;
  std::unique_ptr<net::Server> http;
  std::unique_ptr<smtpin::Server> smtp;
  std::string token = config::NewLocalToken();
  int rest_port = 0;
  int smtp_port = 0;

  bool Start() {
    dir = fs::temp_directory_path() / ("vantrel-smtp-load-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto st = store::Store::Open((dir / "vantrel.db").string());
    auto url = sim.Start();
    if (!st || !url) {
      return false;
    }
    store = std::move(*st);
    config::Config c;  // validated by the tests that use the same fields
    c.CloudURL = *url;
    c.APIKey = "sim-key";
    c.LocalToken = token;
    c.AuthMode = "token";  // SMTP admits LAN addresses (loopback) in this mode
    c.SMTPEnabled = true;
    holder = std::make_unique<config::Holder>(*store, c);
    net::ClientOptions co;
    co.use_env_proxy = false;
    queue::Options qo;
    qo.http = std::make_shared<net::CurlClient>(rt, co);
    queue = queue::Queue::New(*store, *holder, "bench", qo);
    api = std::make_unique<localapi::Server>(*queue, *store, *holder,
                                             [q = queue.get()](int64_t id) { return q->IdempotencyKey(id); });
    auto srv = net::Server::Listen(rt, "127.0.0.1:0", api->Handler());
    auto listener = net::Listener::Bind(rt, "127.0.0.1:0");
    if (!srv || !listener) {
      return false;
    }
    http = std::move(*srv);
    std::string addr = http->Addr();
    rest_port = std::stoi(addr.substr(addr.rfind(':') + 1));
    smtp_port = listener->Port();
    smtp = smtpin::Server::New(*queue, [h = holder.get()] { return h->Current(); });
    // The memory step's connections all come from one address at once: measure them all.
    smtp->Options().max_connections = smtp->Options().max_connections_per_addr = 100000;
    return smtp->Serve(std::move(*listener)).has_value();
  }
  ~Rig() {
    if (smtp) {
      smtp->Close();
    }
    if (http) {
      http->Shutdown(std::chrono::milliseconds(2000));
    }
    smtp.reset();
    http.reset();
    api.reset();
    queue.reset();
    sim.Stop();
    store.reset();
    rt.Stop();
    fs::remove_all(dir);
  }
};

// Runs `clients` loops for `seconds`; each loop iteration returns whether it succeeded.
template <class Loop>
double Rate(int clients, double seconds, Loop loop, int64_t& failures) {
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> failed{0};
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      int64_t n = 0;
      loop(i, until, n, done, failed);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  failures = failed;
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The clients of the memory step, in a process of their own so that their threads do not count:
// every connection gets to DATA, all send their mail at once. Exit status 0 when all were taken.
int MailClients(int port, int conns, size_t mail_bytes) {
  std::string mail = "Subject: big\r\n\r\n";
  std::string line(998, 'm');
  while (mail.size() + line.size() + 2 + 3 <= mail_bytes) {
    mail += line + "\r\n";
  }
  mail += ".\r\n";
  std::atomic<int> accepted{0};
  std::barrier ready(conns);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      Conn c(port);
      bool ok = c.Reply() == 220 && c.Send("EHLO mem\r\n") && c.Reply() == 250 &&
                c.Send("MAIL FROM:<m@home.lan>\r\nRCPT TO:<" + Receiver(i + 90, 0) + "@x>\r\nDATA\r\n") &&
                c.Reply() == 250 && c.Reply() == 250 && c.Reply() == 354;
      ready.arrive_and_wait();
      if (ok && c.Send(mail) && c.Reply() == 250) {
        ++accepted;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::printf("mail_bytes=%zu connections=%d accepted=%d ", mail.size() - 3, conns, accepted.load());
  std::fflush(stdout);
  return accepted == conns ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--mail-clients") {
    return MailClients(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
  }
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  int memory_conns = argc > 2 ? std::atoi(argv[2]) : 200;
  size_t mail_bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 262144;
  log::SetMinLevel(log::Level::kError);
  Rig rig;
  if (!rig.Start()) {
    std::fprintf(stderr, "smtp_load: rig did not start\n");
    return 1;
  }

  // Steps in the order REST, SMTP, SMTP, REST, each kind's rate the mean of its two: the store and
  // the simulator grow during the run, so a kind measured only later would pay for the other's rows.
  // Every step sends to numbers of its own (client offsets), none remembered from an earlier one.
  auto rest_step = [&](int base, int64_t& failures) {
    return Rate(16, seconds, [&](int client, Clock::time_point until, int64_t& n, auto& done, auto& failed) {
      Conn c(rig.rest_port);
      while (Clock::now() < until) {
        std::string body = R"({"receiver":")" + Receiver(client + base, n++) + R"(","body":"load test message"})";
        std::string req = "POST /api/sms/send HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + rig.token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
        if (c.Http(req) == 202) {
          ++done;
        } else {
          ++failed;
          return;
        }
      }
    }, failures);
  };
  auto smtp_step = [&](int base, int64_t& failures) {
    return Rate(16, seconds, [&](int client, Clock::time_point until, int64_t& n, auto& done, auto& failed) {
      Conn c(rig.smtp_port);
      if (c.Reply() != 220 || !c.Send("EHLO load\r\n") || c.Reply() != 250) {
        ++failed;
        return;
      }
      while (Clock::now() < until) {
        std::string tx = "MAIL FROM:<load@home.lan>\r\nRCPT TO:<" + Receiver(client + base, n++) + "@sms.local>\r\nDATA\r\n";
        if (!c.Send(tx) || c.Reply() != 250 || c.Reply() != 250 || c.Reply() != 354 ||
            !c.Send("Subject: load\r\n\r\nload test message\r\n.\r\n") || c.Reply() != 250) {
          ++failed;
          return;
        }
        ++done;
      }
      c.Send("QUIT\r\n");
      c.Reply();
    }, failures);
  };
  int64_t rest_failures = 0;
  int64_t smtp_failures = 0;
  int64_t f = 0;
  const double rest1 = rest_step(0, f);
  rest_failures += f;
  const double smtp1 = smtp_step(50, f);
  smtp_failures += f;
  const double smtp2 = smtp_step(70, f);
  smtp_failures += f;
  const double rest2 = rest_step(20, f);
  rest_failures += f;
  const double rest = (rest1 + rest2) / 2;
  const double smtp = (smtp1 + smtp2) / 2;
  std::printf("steps rest=%.0f smtp=%.0f smtp=%.0f rest=%.0f\n", rest1, smtp1, smtp2, rest2);
  std::printf("rest_per_s=%.0f smtp_per_s=%.0f ratio=%.2f rest_failures=%lld smtp_failures=%lld\n", rest, smtp,
              rest > 0 ? smtp / rest : 0.0, static_cast<long long>(rest_failures),
              static_cast<long long>(smtp_failures));
  std::fflush(stdout);  // before the child's lines

  // Memory: every connection holds a whole 256 KiB mail at the same moment.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_kib = StatusKiB("VmRSS:");
  const bool reset = ResetPeak();
  struct mallinfo2 idle_info = mallinfo2();
  const size_t in_use_idle = idle_info.uordblks + idle_info.hblkhd;
  // Bytes the allocator hands out at the busiest moment, apart from what it keeps in reserve.
  std::atomic<bool> sampling{true};
  size_t in_use_peak = 0;
  std::thread sampler([&] {
    while (sampling) {
      struct mallinfo2 mi = mallinfo2();
      in_use_peak = std::max(in_use_peak, mi.uordblks + mi.hblkhd);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::string port = std::to_string(rig.smtp_port);
  std::string conns = std::to_string(memory_conns);
  std::string bytes = std::to_string(mail_bytes);
  char* child_argv[] = {argv[0], const_cast<char*>("--mail-clients"), port.data(), conns.data(), bytes.data(), nullptr};
  pid_t child = 0;
  int status = -1;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv, environ) == 0) {
    waitpid(child, &status, 0);
  }
  sampling = false;
  sampler.join();
  const long peak_kib = StatusKiB("VmHWM:");
  std::printf("clients_ok=%s allocated_idle_kib=%zu allocated_peak_kib=%zu idle_rss_kib=%ld peak_kib=%ld "
              "growth_kib=%ld peak_reset=%s\n",
              status == 0 ? "yes" : "no", in_use_idle / 1024, in_use_peak / 1024, idle_kib, peak_kib,
              peak_kib - idle_kib, reset ? "yes" : "no");
  return 0;
}
