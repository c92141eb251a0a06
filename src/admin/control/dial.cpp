#include "admin/control/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "inputs/localapi/message_json.hpp"

namespace vantrel::control {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll(), at least 0.
int MillisLeft(Conn::Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
}

// Waits for events on fd until the deadline; false on time-out or a poll failure.
bool Wait(int fd, short events, Conn::Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n > 0) {
      return true;
    }
    if (n == 0 || errno != EINTR) {
      return false;
    }
  }
}

class TCPConn final : public Conn {
 public:
  explicit TCPConn(int fd) : fd_(fd) {}
  ~TCPConn() override { ::close(fd_); }
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  Line ReadLine(Deadline deadline, size_t max) override {
    Line line;
    char c = 0;
    while (line.text.size() < max) {
      if (!Wait(fd_, POLLIN, deadline)) {
        return line;
      }
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        return line;
      }
      line.text.push_back(c);
      if (c == '\n') {
        break;
      }
    }
    line.complete = true;
    return line;
  }

  base::Status Write(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      if (!Wait(fd_, POLLOUT, deadline)) {
        return base::Failf("write: i/o timeout");
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        return base::Failf("write: {}", std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// One non-blocking connect attempt; the socket on success, else the error text.
std::expected<int, std::string> ConnectOne(const addrinfo& ai, Conn::Deadline deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    if (!Wait(fd, POLLOUT, deadline)) {
      ::close(fd);
      return std::unexpected(std::string("i/o timeout"));
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      ::close(fd);
      return std::unexpected(std::string(std::strerror(so_error)));
    }
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& host,
                                            int port) {
  std::string addr = localapi::HostPort(host, port);
  Conn::Deadline deadline = ctx.Deadline().value_or(Clock::now() + std::chrono::seconds(30));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Failf("dial tcp {}: {}", addr, ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ctx.Done()) {
      last = ctx.Err()->Text();
      break;
    }
    auto fd = ConnectOne(*ai, deadline);
    if (fd) {
      ::freeaddrinfo(list);
      return std::make_unique<TCPConn>(*fd);
    }
    last = fd.error();
  }
  ::freeaddrinfo(list);
  return base::Failf("dial tcp {}: {}", addr, last);
}

}  // namespace vantrel::control
