// Pieces of the REST load drivers: a keep-alive HTTP/1.1 connection on raw sockets, the send
// load from N clients, percentiles, and the store-only baseline rate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "store/store.hpp"

namespace vantrel::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts v in place and takes index p·n rounded down, capped at n−1: with 200 samples, p 0.99 gives
// index 198 and p 1.0 gives 200, capped to 199, the maximum; an empty vector gives 0.
inline double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline int FreePort() {
  // Binding port 0 on loopback lets the kernel pick a port, which getsockname reads back; the
  // socket is closed, so the caller binds the number afresh.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One keep-alive connection to 127.0.0.1:port; answers are read by their Content-Length.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // TCP_NODELAY sends each small request at once, and the 30 s receive timeout makes a stalled
    // server fail recv, so Do returns 0 instead of blocking.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The status, or 0 when the connection failed.
  int Do(const std::string& request) {
    // Once a send or receive has failed, every later Do returns 0 without sending; MSG_NOSIGNAL
    // turns a closed peer into an error, not SIGPIPE, and a short send also counts as failure.
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
      ok_ = false;
      return 0;
    }
    std::string in;
    char buf[16384];
    size_t need = std::string::npos;
    // need stays npos until the blank line ending the head arrives, then becomes head plus body
    // length; the loop reads until that many bytes are in.
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ok_ = false;
        return 0;
      }
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      // Both spellings of the header are tried, and only a match before the blank line counts; 16
      // is the length of "Content-Length: ". Head end at 100 with Content-Length 15 gives need
      // 119; no header gives body 0.
      if (need == std::string::npos && end != std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        if (cl == std::string::npos) {
          cl = in.find("content-length: ");
        }
        size_t body = cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0;
        need = end + 4 + body;
      }
    }
    // Bytes 9 to 11 of "HTTP/1.1 202 Accepted" are the status code.
    return std::stoi(in.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

inline std::string SendRequest(const std::string& token, int client, int64_t n) {
  char receiver[32];
  // Client 3, request 42 gives 300042, printed as "+491700300042"; receivers of different clients
  // differ while n stays below 100000.
  std::snprintf(receiver, sizeof receiver, "+49170%07d",
                static_cast<int>((client * 100000 + n) % 10000000));
  std::string body = std::string(R"({"receiver":")") + receiver + R"(","body":"load test message"})";
  return "POST /api/sms/send HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct LoadResult {
  double rate = 0, p50 = 0, p99 = 0;
  int64_t errors = 0;
};

// `clients` keep-alive connections posting sends to 127.0.0.1:port for `seconds`.
inline LoadResult SendLoad(int port, const std::string& token, int clients, double seconds) {
  // Each client gathers latencies in its own vector and merges them under the mutex once at the
  // end, keeping the lock out of the timed loop.
  std::mutex mu;
  std::vector<double> lat;
  std::atomic<int64_t> errors{0};
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(port);
      std::vector<double> mine;
      for (int64_t n = 0; Clock::now() < until; ++n) {
        auto t0 = Clock::now();
        int status = conn.Do(SendRequest(token, c, n));
        // Only 202 counts as a success; status 0 means the connection is dead and ends that
        // client, while other statuses are counted and the client goes on.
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
  // Elapsed time runs until every thread has joined, so it includes requests still in flight at
  // the deadline; rate counts only the 202 answers.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  LoadResult r;
  r.rate = static_cast<double>(lat.size()) / elapsed;
  r.p50 = Percentile(lat, 0.50);
  r.p99 = Percentile(lat, 0.99);
  r.errors = errors;
  return r;
}

// Insert + update of one message from `threads` threads for `seconds`: what the store alone
// takes at that concurrency.
inline double StoreOnlyRate(store::Store& store, double seconds, int threads) {
  std::atomic<int64_t> done{0};
  // A failure in any worker stops them all, and the function then returns 0 rather than a partial
  // rate.
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      base::Context ctx = base::Context::Background();
      while (Clock::now() < until && !failed) {
        store::Message m;
        m.Receiver = "+491701234567";
        m.Body = "load test message";
        m.Source = "rest";
        m.Status = "queued_local";
        m.Segments = 1;
        m.Encoding = "gsm7";
        m.CreatedAt = m.UpdatedAt = base::SystemNow();
        m.NextAttemptAt = m.CreatedAt + std::chrono::seconds(15);
        if (!store.Insert(ctx, m)) {
          failed = true;
          return;
        }
        m.Status = "queued";
        // The cloud id is built from m.LocalID as it stands after Insert.
        m.CloudID = "c" + std::to_string(m.LocalID);
        m.Attempts = 1;
        m.NextAttemptAt.reset();
        if (!store.Update(ctx, m)) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  // Completed insert-and-update pairs over the time from start until all workers joined.
  return failed ? 0 : static_cast<double>(done.load()) /
                          std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace vantrel::bench
