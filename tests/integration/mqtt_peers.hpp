// Real MQTT peers for tests: a mosquitto broker on a free loopback port with its configuration
// in a temporary directory, mosquitto_pub to publish, and mosquitto_sub as an observer whose
// lines ("<retained 0/1> <topic> <payload>") the test reads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::mqtttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const char* kMosquitto = "/usr/sbin/mosquitto";

// A child process, its standard output on a pipe when asked for. Killed (SIGTERM) when dropped.
class Proc {
 public:
  Proc() = default;
  Proc(const std::vector<std::string>& argv, bool pipe_out, const std::string& log_file = "",
       const std::string& stdin_file = "") {
    // posix_spawn rather than fork: a forked child of this many-threaded process may not
    // allocate before exec (another thread may hold the allocator's lock), and under ASan
    // such a child hung now and then.
    int fds[2] = {-1, -1};
    if (pipe_out && ::pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_file.empty() ? "/dev/null" : log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (pipe_out) {
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    } else {
      posix_spawn_file_actions_adddup2(&fa, 2, 1);
    }
    posix_spawn_file_actions_addopen(&fa, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(),
                                     O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_out) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  Proc(Proc&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)) {}
  Proc& operator=(Proc&& o) noexcept {
    Kill(SIGTERM);
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    return *this;
  }
  ~Proc() { Kill(SIGTERM); }

  pid_t Pid() const { return pid_; }
  int Out() const { return out_; }
  // Sends sig and reaps the process; returns its wait status.
  int Kill(int sig) {
    int status = -1;
    if (pid_ > 0) {
      ::kill(pid_, sig);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
    return status;
  }
  // Waits for the process to end by itself; its exit code, or -1.
  int Wait() {
    int status = -1;
    if (pid_ > 0) {
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // True while the process runs.
  bool Running() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
    }
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline fs::path TempDir(const std::string& name) {
  static std::mt19937_64 rng(std::random_device{}());
  fs::path dir =
      fs::temp_directory_path() / ("vantrel-mqtt-" + name + "-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(rng() % 1000000));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Accounts of a broker that refuses anonymous clients; acl is mosquitto's ACL file text.
struct Accounts {
  std::vector<std::pair<std::string, std::string>> users;
  std::string acl;
};

class Broker {
 public:
  explicit Broker(Accounts accounts = {}, std::string extra_conf = "")
      : accounts_(std::move(accounts)), extra_(std::move(extra_conf)), dir_(TempDir("broker")) {}
  ~Broker() {
    Stop();
    fs::remove_all(dir_);
  }

  // Starts on a free port (trying others on a clash), or again on the same port after Stop.
  bool Start() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (port_ == 0 || (attempt > 0 && !restart_)) {
        port_ = FreePort();
      }
      WriteConfig();
      proc_ = Proc({kMosquitto, "-c", (dir_ / "mosquitto.conf").string()}, false,
                   (dir_ / "broker.log").string());
      for (int i = 0; i < 1000 && proc_.Running(); ++i) {
        if (Accepts(port_)) {
          restart_ = true;
          return true;
        }
        std::this_thread::sleep_for(10ms);
      }
      proc_.Kill(SIGKILL);
      std::this_thread::sleep_for(restart_ ? 200ms : 10ms);  // a restart waits for its port
    }
    return false;
  }
  void Stop() { proc_.Kill(SIGTERM); }

  int Port() const { return port_; }
  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  const fs::path& Dir() const { return dir_; }

 private:
  void WriteConfig() {
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "user " << ::getpwuid(::getuid())->pw_name << "\n"
         << "persistence true\npersistence_location " << dir_.string() << "/\n"
         << "max_queued_messages 0\n"
         << extra_ << "\n";
    if (accounts_.users.empty()) {
      conf << "allow_anonymous true\n";
      return;
    }
    conf << "allow_anonymous false\npassword_file " << (dir_ / "passwd").string() << "\n";
    std::ofstream(dir_ / "passwd").close();
    for (const auto& [user, pass] : accounts_.users) {
      Proc p({"mosquitto_passwd", "-b", (dir_ / "passwd").string(), user, pass}, false);
      p.Wait();
    }
    if (!accounts_.acl.empty()) {
      std::ofstream(dir_ / "acl") << accounts_.acl;
      conf << "acl_file " << (dir_ / "acl").string() << "\n";
    }
  }

  Accounts accounts_;
  std::string extra_;
  fs::path dir_;
  int port_ = 0;
  bool restart_ = false;
  Proc proc_;
};

inline std::vector<std::string> Auth(const std::string& user, const std::string& pass) {
  if (user.empty()) {
    return {};
  }
  return {"-u", user, "-P", pass};
}

// Publishes payload (bytes, from a file) and waits for mosquitto_pub to finish. True on success.
inline bool Publish(const Broker& b, const std::string& topic, const std::string& payload,
                    bool retained = false, const std::vector<std::string>& auth = {}) {
  fs::path file =
      b.Dir() /
      ("payload-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  std::ofstream(file, std::ios::binary) << payload;
  std::vector<std::string> argv = {
      "mosquitto_pub", "-h", "127.0.0.1",  "-p", std::to_string(b.Port()), "-q", "1", "-t",
      topic,           "-f", file.string()};
  if (retained) {
    argv.push_back("-r");
  }
  argv.insert(argv.end(), auth.begin(), auth.end());
  Proc p(argv, false);
  return p.Wait() == 0;
}

// mosquitto_sub on the given filters; collects its lines on a thread of its own.
class Observer {
 public:
  Observer(const Broker& b, const std::vector<std::string>& filters,
           const std::vector<std::string>& auth = {})
      : broker_(b), auth_(auth) {
    std::vector<std::string> argv = {
        "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(b.Port()), "-q", "1", "-F",
        "%r %t %p",      "-t", kProbe};
    for (const auto& f : filters) {
      argv.insert(argv.end(), {"-t", f});
    }
    argv.insert(argv.end(), auth.begin(), auth.end());
    proc_ = Proc(argv, true);
    reader_ = std::thread([this, fd = proc_.Out()] { Read(fd); });
  }
  ~Observer() {
    // The pipe is closed only once the reader has seen its end: closed under a read, its number
    // could be taken by a socket of the code under test and read from.
    if (proc_.Pid() > 0) {
      ::kill(proc_.Pid(), SIGTERM);
    }
    reader_.join();
    proc_.Kill(SIGTERM);
  }

  // Waits until the observer is subscribed: a probe it publishes comes back.
  bool Ready() {
    for (int i = 0; i < 100; ++i) {
      Publish(broker_, kProbe, "probe", false, auth_);
      if (WaitFor(
              [](const std::vector<std::string>& l) {
                return std::find(l.begin(), l.end(), std::string("0 ") + kProbe + " probe") !=
                       l.end();
              },
              200ms)) {
        return true;
      }
    }
    return false;
  }
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(lines_); });
  }
  bool WaitLine(const std::string& line, std::chrono::milliseconds limit = 20s) {
    return WaitFor([&](const auto& l) { return std::find(l.begin(), l.end(), line) != l.end(); },
                   limit);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines whose topic starts with prefix, without the probes.
  std::vector<std::string> Matching(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.size() > 2 && l.compare(2, prefix.size(), prefix) == 0) {
        out.push_back(l);
      }
    }
    return out;
  }

 private:
  static constexpr const char* kProbe = "vantrel-test/probe";

  void Read(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      partial.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(partial.substr(0, pos));
        }
        cv_.notify_all();
        partial.erase(0, pos + 1);
      }
    }
  }

  const Broker& broker_;
  std::vector<std::string> auth_;
  Proc proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// The retained message of one topic as "<retained> <payload>", or "" when there is none.
inline std::string Retained(const Broker& b, const std::string& topic,
                            const std::vector<std::string>& auth = {}) {
  std::vector<std::string> argv = {"mosquitto_sub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(b.Port()),
                                   "-t",
                                   topic,
                                   "-C",
                                   "1",
                                   "-W",
                                   "2",
                                   "--retained-only",
                                   "-F",
                                   "%r %p"};
  argv.insert(argv.end(), auth.begin(), auth.end());
  Proc p(argv, true);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p.Out(), buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  p.Wait();
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

// A raw socket speaking just enough MQTT 3.1.1 to refuse chosen subscriptions (mosquitto grants
// every subscription and applies its ACL only at delivery): it takes one client, grants or
// refuses each filter, acknowledges its publications and can send it one message.
class RefusingBroker {
 public:
  explicit RefusingBroker(std::string refused) : refused_(std::move(refused)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RefusingBroker() {
    ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (conn_ >= 0) {
        ::shutdown(conn_, SHUT_RDWR);
      }
    }
    thread_.join();
    ::close(listen_);
  }

  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // Subscriptions as "<filter> granted|refused", in order.
  bool WaitSubscriptions(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return subs_.size() >= n; });
  }
  std::vector<std::string> Subscriptions() {
    std::lock_guard lock(mu_);
    return subs_;
  }
  // Sends a QoS 0 message to the client.
  void Send(const std::string& topic, const std::string& payload) {
    std::string body = Str(topic) + payload;
    std::string pkt = "\x30" + Length(body.size()) + body;
    std::lock_guard lock(mu_);
    ::send(conn_, pkt.data(), pkt.size(), MSG_NOSIGNAL);
  }

 private:
  static std::string Length(size_t n) {
    std::string out;
    do {
      char b = static_cast<char>(n % 128);
      n /= 128;
      out += static_cast<char>(b | (n > 0 ? 0x80 : 0));
    } while (n > 0);
    return out;
  }
  static std::string Str(const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
  }
  static bool ReadAll(int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) {
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Reply(const std::string& pkt) {
    std::lock_guard lock(mu_);
    ::send(conn_, pkt.data(), pkt.size(), MSG_NOSIGNAL);
  }

  void Serve() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) {
      return;
    }
    {
      std::lock_guard lock(mu_);
      conn_ = fd;
    }
    for (;;) {
      unsigned char type;
      if (!ReadAll(fd, reinterpret_cast<char*>(&type), 1)) {
        break;
      }
      size_t len = 0, shift = 0;
      unsigned char b;
      do {
        if (!ReadAll(fd, reinterpret_cast<char*>(&b), 1)) {
          break;
        }
        len |= static_cast<size_t>(b & 0x7f) << shift;
        shift += 7;
      } while (b & 0x80);
      std::string body(len, '\0');
      if (!ReadAll(fd, body.data(), len)) {
        break;
      }
      switch (type >> 4) {
        case 1:  // CONNECT
          Reply(std::string("\x20\x02\x00\x00", 4));
          break;
        case 3:  // PUBLISH: acknowledge QoS 1
          if (((type >> 1) & 3) == 1) {
            size_t tlen =
                (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
            Reply(std::string("\x40\x02", 2) + body.substr(2 + tlen, 2));
          }
          break;
        case 8: {  // SUBSCRIBE
          std::string codes;
          for (size_t pos = 2; pos + 2 < body.size();) {
            size_t flen = (static_cast<unsigned char>(body[pos]) << 8) |
                          static_cast<unsigned char>(body[pos + 1]);
            std::string filter = body.substr(pos + 2, flen);
            bool refuse = filter == refused_;
            codes += refuse ? '\x80' : '\x01';
            {
              std::lock_guard lock(mu_);
              subs_.push_back(filter + (refuse ? " refused" : " granted"));
            }
            cv_.notify_all();
            pos += 2 + flen + 1;
          }
          Reply("\x90" + Length(2 + codes.size()) + body.substr(0, 2) + codes);
          break;
        }
        case 12:  // PINGREQ
          Reply(std::string("\xd0\x00", 2));
          break;
        default:
          break;
      }
    }
    std::lock_guard lock(mu_);
    ::close(fd);
    conn_ = -1;
  }

  std::string refused_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int conn_ = -1;
  std::vector<std::string> subs_;
  std::thread thread_;
};

}  // namespace vantrel::mqtttest
