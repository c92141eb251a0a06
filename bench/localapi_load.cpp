// Load generator for the REST submission path, run against a gateway in another process (the
// assembled REST server bench/localapi_server, or later the real binary) whose cloud is the
// simulator in a third process; bench/localapi_load.sh starts all three.
//
//   localapi_load rate ADDR TOKEN PID STATS SECONDS BASEDIR
//     For 1, 16 and 64 keep-alive clients posting /api/sms/send for SECONDS each: messages per
//     second, p50 and p99, the gateway's CPU time per accepted message (from /proc/PID/stat)
//     and its context switches per accepted message (summed over its threads),
//     its WAL syncs per accepted message (from the STATS address, "-" when there is none), each
//     rate as a ratio to the one-thread store-only rate (store::Store insert + update of one
//     message, in BASEDIR) measured right before the step. A bare SQLite loop (the same two
//     statements, each its own durable commit) is printed beside it.
//   localapi_load hang ADDR TOKEN PID CLIENTS SECONDS
//     With a cloud that never answers: CLIENTS connections each post one message at once while
//     one client reads GET /api/sms/{id} every 10 ms; how many were answered 202 queued_local,
//     the gateway's highest thread count, and the lookups' p50/p99.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

int Connect(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Parses a response from the front of in; the full length (head and body) once complete, else 0.
size_t Complete(const std::string& in, int& status) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) {
    return 0;
  }
  size_t body = 0;
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    if (size_t cl = in.find(name); cl != std::string::npos && cl < end) {
      body = std::stoul(in.substr(cl + 16));
    }
  }
  if (in.size() < end + 4 + body) {
    return 0;
  }
  status = std::stoi(in.substr(9, 3));
  return end + 4 + body;
}

// One keep-alive HTTP/1.1 connection.
class Conn {
 public:
  explicit Conn(const std::string& addr) : fd_(Connect(addr)) {
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // The status, or 0 on a connection failure; body gets the answer's body.
  int Do(const std::string& request, std::string* body = nullptr) {
    if (fd_ < 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return 0;
    }
    std::string in;
    char buf[16384];
    int status = 0;
    size_t n;
    while ((n = Complete(in, status)) == 0) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        ::close(fd_);
        fd_ = -1;
        return 0;
      }
      in.append(buf, static_cast<size_t>(got));
    }
    if (body != nullptr) {
      *body = in.substr(in.find("\r\n\r\n") + 4, n - in.find("\r\n\r\n") - 4);
    }
    return status;
  }

 private:
  int fd_;
};

std::string SendRequest(const std::string& token, int client, int64_t n) {
  char receiver[32];
  std::snprintf(receiver, sizeof receiver, "+49170%07d", static_cast<int>((client * 100000 + n) % 10000000));
  std::string body = std::string(R"({"receiver":")") + receiver + R"(","body":"load test message"})";
  return "POST /api/sms/send HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process's CPU time in microseconds and its thread count, from /proc/PID/stat.
struct ProcStat {
  double cpu_us = 0;
  int threads = 0;
};
ProcStat ReadProc(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  ProcStat s;
  if (f.size() > 17) {
    // Fields 14 and 15 (utime, stime) and 20 (threads), counted from the state as field 3.
    double ticks = std::stod(f[11]) + std::stod(f[12]);
    s.cpu_us = ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    s.threads = std::stoi(f[17]);
  }
  return s;
}

// Context switches of the process so far, summed over its threads (voluntary and not), from
// /proc/PID/task/*/status. A thread that ended takes its count with it; the gateway's threads
// live as long as it does.
double ContextSwitches(int pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// WAL syncs the gateway counted so far, or -1 without a stats address.
int64_t WalSyncs(const std::string& stats) {
  if (stats == "-") {
    return -1;
  }
  Conn c(stats);
  std::string body;
  if (c.Do("GET /stats HTTP/1.1\r\nHost: x\r\n\r\n", &body) != 200) {
    return -1;
  }
  size_t at = body.find("\"wal_syncs\":");
  return at == std::string::npos ? -1 : std::stoll(body.substr(at + 12));
}

store::Message LoadMessage() {
  store::Message m;
  m.Receiver = "+491701234567";
  m.Body = "load test message";
  m.Source = "rest";
  m.Status = "queued_local";
  m.Segments = 1;
  m.Encoding = "gsm7";
  m.CreatedAt = m.UpdatedAt = base::SystemNow();
  m.NextAttemptAt = m.CreatedAt + std::chrono::seconds(15);
  return m;
}

// Insert + update of one message after the other on one thread, through the store.
double StoreOnlyRate(store::Store& store, double seconds) {
  base::Context ctx = base::Context::Background();
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  int64_t done = 0;
  while (Clock::now() < until) {
    store::Message m = LoadMessage();
    if (!store.Insert(ctx, m)) {
      return 0;
    }
    m.Status = "queued";
    m.CloudID = "c" + std::to_string(m.LocalID);
    m.Attempts = 1;
    m.NextAttemptAt.reset();
    if (!store.Update(ctx, m)) {
      return 0;
    }
    ++done;
  }
  return static_cast<double>(done) / Secs(Clock::now() - start);
}

// The same two statements on a bare SQLite connection (WAL, synchronous=FULL), one commit each.
double BareRate(const std::string& path, double seconds) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    return 0;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* upd = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (receiver, body, source, status, segments, encoding, "
                     "created_at, updated_at, next_attempt_at) VALUES (?,?,?,?,?,?,?,?,?)",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "UPDATE messages SET cloud_id=?, status=?, attempts=?, next_attempt_at=NULL WHERE local_id=?",
                     -1, &upd, nullptr);
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  int64_t done = 0;
  bool ok = ins != nullptr && upd != nullptr;
  while (ok && Clock::now() < until) {
    int64_t now = base::ToUnixMillis(base::SystemNow());
    sqlite3_bind_text(ins, 1, "+491701234567", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, "load test message", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, "rest", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, "queued_local", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 5, 1);
    sqlite3_bind_text(ins, 6, "gsm7", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 7, now);
    sqlite3_bind_int64(ins, 8, now);
    sqlite3_bind_int64(ins, 9, now + 15000);
    ok = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
    std::string cloud = "b" + std::to_string(sqlite3_last_insert_rowid(db));
    sqlite3_bind_text(upd, 1, cloud.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(upd, 2, "queued", -1, SQLITE_STATIC);
    sqlite3_bind_int64(upd, 3, 1);
    sqlite3_bind_int64(upd, 4, sqlite3_last_insert_rowid(db));
    ok = ok && sqlite3_step(upd) == SQLITE_DONE;
    sqlite3_reset(upd);
    ++done;
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(upd);
  sqlite3_close(db);
  return ok ? static_cast<double>(done) / Secs(Clock::now() - start) : 0;
}

struct LoadResult {
  double rate = 0, p50 = 0, p99 = 0;
  int64_t accepted = 0, errors = 0;
};

LoadResult SendLoad(const std::string& addr, const std::string& token, int clients, double seconds) {
  std::mutex mu;
  std::vector<double> lat;
  std::atomic<int64_t> errors{0};
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(addr);
      std::vector<double> mine;
      for (int64_t n = 0; Clock::now() < until; ++n) {
        auto t0 = Clock::now();
        int status = conn.Do(SendRequest(token, c, n));
        if (status != 202) {
          ++errors;
          if (status == 0) {
            break;
          }
          continue;
        }
        mine.push_back(Ms(Clock::now() - t0));
      }
      std::lock_guard lock(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  LoadResult r;
  r.accepted = static_cast<int64_t>(lat.size());
  r.rate = static_cast<double>(lat.size()) / Secs(Clock::now() - start);
  r.p50 = Percentile(lat, 0.50);
  r.p99 = Percentile(lat, 0.99);
  r.errors = errors;
  return r;
}

int Rate(const std::string& addr, const std::string& token, int pid, const std::string& stats,
         double seconds, const fs::path& base_dir) {
  fs::create_directories(base_dir);
  auto base_store = store::Store::Open((base_dir / "store.db").string());
  auto bare_store = store::Store::Open((base_dir / "bare.db").string());  // makes the schema
  if (!base_store || !bare_store) {
    std::fprintf(stderr, "baseline store: set-up failed\n");
    return 1;
  }
  (void)(*bare_store)->Close();
  const std::string bare = (base_dir / "bare.db").string();
  // Warm-up: both write into a WAL file that has reached its working size.
  StoreOnlyRate(**base_store, 2);
  BareRate(bare, 1);
  SendLoad(addr, token, 4, 2);

  std::printf("%-7s %11s %10s %9s %8s %8s %8s %9s %10s %7s %6s\n", "clients", "store msg/s",
              "bare msg/s", "api msg/s", "x store", "p50 ms", "p99 ms", "syncs/msg", "cpu us/msg",
              "cs/msg", "errors");
  for (int clients : {1, 16, 64}) {
    // Measured right before each step: disk latency on a shared machine drifts within minutes.
    double store_rate = StoreOnlyRate(**base_store, seconds);
    double bare_rate = BareRate(bare, seconds);
    ProcStat p0 = ReadProc(pid);
    double cs0 = ContextSwitches(pid);
    int64_t s0 = WalSyncs(stats);
    LoadResult r = SendLoad(addr, token, clients, seconds);
    ProcStat p1 = ReadProc(pid);
    double cs1 = ContextSwitches(pid);
    int64_t s1 = WalSyncs(stats);
    double per = r.accepted > 0 ? 1.0 / static_cast<double>(r.accepted) : 0;
    char syncs[32] = "-";
    if (s0 >= 0 && s1 >= 0) {
      std::snprintf(syncs, sizeof syncs, "%.3f", static_cast<double>(s1 - s0) * per);
    }
    std::printf("%-7d %11.0f %10.0f %9.0f %8.2f %8.2f %8.2f %9s %10.0f %7.2f %6lld\n", clients,
                store_rate, bare_rate, r.rate, store_rate > 0 ? r.rate / store_rate : 0.0, r.p50, r.p99,
                syncs, (p1.cpu_us - p0.cpu_us) * per, (cs1 - cs0) * per,
                static_cast<long long>(r.errors));
    std::fflush(stdout);
  }
  return 0;
}

int Hang(const std::string& addr, const std::string& token, int pid, int clients, double seconds) {
  struct Client {
    int fd = -1;
    std::string in;
    Clock::time_point sent;
    int status = 0;
    bool queued_local = false;
    double ms = 0;
  };
  std::vector<Client> cs(static_cast<size_t>(clients));
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    Client& c = cs[static_cast<size_t>(i)];
    c.fd = Connect(addr);
    if (c.fd < 0) {
      continue;
    }
    std::string req = SendRequest(token, i, 0);
    c.sent = Clock::now();
    if (::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ::close(c.fd);
      c.fd = -1;
    }
  }
  double started_in = Ms(Clock::now() - start);

  std::atomic<bool> stop{false};
  std::atomic<int> max_threads{0};
  std::thread sampler([&] {
    while (!stop) {
      max_threads = std::max(max_threads.load(), ReadProc(pid).threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<double> lookups;
  int lookups_ok = 0, lookups_404 = 0, lookups_other = 0;
  std::thread prober([&] {
    Conn conn(addr);
    for (int64_t id = 1; !stop; ++id) {
      std::string req = "GET /api/sms/" + std::to_string(1 + id % 50) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
      auto t0 = Clock::now();
      int status = conn.Do(req);
      lookups.push_back(Ms(Clock::now() - t0));
      (status == 200 ? lookups_ok : status == 404 ? lookups_404 : lookups_other) += 1;
      if (status == 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  auto until = start + std::chrono::duration<double>(seconds);
  std::vector<pollfd> fds;
  char buf[16384];
  for (;;) {
    fds.clear();
    for (const Client& c : cs) {
      if (c.fd >= 0 && c.status == 0) {
        fds.push_back({c.fd, POLLIN, 0});
      }
    }
    if (fds.empty() || Clock::now() >= until) {
      break;
    }
    ::poll(fds.data(), fds.size(), 100);
    for (Client& c : cs) {
      if (c.fd < 0 || c.status != 0) {
        continue;
      }
      ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      if (got > 0) {
        c.in.append(buf, static_cast<size_t>(got));
        int status = 0;
        if (Complete(c.in, status) > 0) {
          c.status = status;
          c.ms = Ms(Clock::now() - c.sent);
          c.queued_local = c.in.find(R"("status":"queued_local")") != std::string::npos;
        }
      }
    }
  }
  stop = true;
  sampler.join();
  prober.join();

  int queued = 0, other = 0, unanswered = 0;
  std::vector<double> submit;
  for (Client& c : cs) {
    if (c.status == 202 && c.queued_local) {
      ++queued;
      submit.push_back(c.ms);
    } else if (c.status != 0) {
      ++other;
    } else {
      ++unanswered;
    }
    if (c.fd >= 0) {
      ::close(c.fd);
    }
  }
  std::printf("cloud hangs, %d clients posting at once (all sent within %.0f ms), %.0f s: %d answered "
              "202 queued_local (p50 %.0f ms, max %.0f ms), %d other answers, %d unanswered; gateway "
              "threads at most %d; GET /api/sms/{id}: %zu lookups (%d found, %d not found, %d other), "
              "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              clients, started_in, seconds, queued, Percentile(submit, 0.5), Percentile(submit, 1.0),
              other, unanswered, max_threads.load(), lookups.size(), lookups_ok, lookups_404,
              lookups_other, Percentile(lookups, 0.5), Percentile(lookups, 0.99), Percentile(lookups, 1.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 7 && a[0] == "rate") {
    return Rate(a[1], a[2], std::stoi(a[3]), a[4], std::stod(a[5]), a[6]);
  }
  if (a.size() == 6 && a[0] == "hang") {
    return Hang(a[1], a[2], std::stoi(a[3]), std::stoi(a[4]), std::stod(a[5]));
  }
  std::fprintf(stderr,
               "usage: localapi_load rate ADDR TOKEN PID STATS SECONDS BASEDIR\n"
               "       localapi_load hang ADDR TOKEN PID CLIENTS SECONDS\n");
  return 2;
}
