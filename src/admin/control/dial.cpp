#include "admin/control/dial.hpp"

#include "inputs/localapi/message_json.hpp"
#include "net/dial.hpp"

namespace vantrel::control {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Left(Conn::Deadline deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

class TCPConn final : public Conn {
 public:
  explicit TCPConn(net::TcpConn conn) : conn_(std::move(conn)) {}

  Line ReadLine(Deadline deadline, size_t max) override {
    Line line;
    base::Context ctx = base::Context::Background();
    while (line.text.size() < max) {
      auto got = conn_.ReadSome(ctx, max - line.text.size(), Left(deadline));
      if (!got || got->empty()) {
        return line;  // failed, timed out or closed before the line ended
      }
      line.text += *got;
      if (size_t lf = line.text.find('\n'); lf != std::string::npos) {
        line.text.resize(lf + 1);
        break;
      }
    }
    line.complete = true;
    return line;
  }

  base::Status Write(std::string_view data, Deadline deadline) override {
    return conn_.WriteAll(base::Context::Background(), data, Left(deadline));
  }

 private:
  net::TcpConn conn_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& host,
                                            int port) {
  // The context's deadline bounds the connect; the timeout only backs it up.
  auto conn = net::Dial(ctx, localapi::HostPort(host, port), std::chrono::seconds(30));
  if (!conn) {
    return base::Fail(conn.error());
  }
  return std::make_unique<TCPConn>(std::move(*conn));
}

}  // namespace vantrel::control
