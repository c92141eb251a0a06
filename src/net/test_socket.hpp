// Raw loopback sockets for the net tests: they send exactly the bytes a test writes, which no
// HTTP client library would. Test-only; blocking, with receive timeouts so no test can hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace vantrel::net::testing {

inline int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

class RawConn {
 public:
  explicit RawConn(int port, std::chrono::milliseconds recv_timeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{};
    tv.tv_sec = recv_timeout.count() / 1000;
    tv.tv_usec = (recv_timeout.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything until the peer closes (or the receive timeout passes).
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // One response: the head and a Content-Length body ("" on timeout or close before the head).
  std::string ReadResponse(bool head_request = false) {
    for (;;) {
      size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t body = 0;
        std::string head = pending_.substr(0, end + 4);
        std::string lower = head;
        for (char& c : lower) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos && !head_request) {
          body = std::stoul(head.substr(cl + 17));
        }
        if (pending_.size() >= end + 4 + body) {
          std::string out = pending_.substr(0, end + 4 + body);
          pending_.erase(0, out.size());
          return out;
        }
      }
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = n == 0 || errno == ECONNRESET;
        return "";
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Everything up to and including delim ("" on timeout or close before it).
  std::string ReadUntil(std::string_view delim) {
    for (;;) {
      size_t end = pending_.find(delim);
      if (end != std::string::npos) {
        std::string out = pending_.substr(0, end + delim.size());
        pending_.erase(0, out.size());
        return out;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = n == 0 || errno == ECONNRESET;
        return "";
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // True when the peer closed the connection (reading gives end of stream or a reset).
  bool PeerClosed() {
    if (closed_) {
      return true;
    }
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) {
      pending_.push_back(c);
      return false;
    }
    closed_ = n == 0 || errno == ECONNRESET;
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

inline int StatusOf(std::string_view response) {
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) {
    return 0;
  }
  return std::stoi(std::string(response.substr(9, 3)));
}

inline std::string BodyOf(std::string_view response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

}  // namespace vantrel::net::testing
