// Random SMTP sessions with a fixed seed: commands, data and hostile bytes, delivered in random
// pieces. The protocol must answer the same whatever the read boundaries, and every reply must
// be a well-formed reply line.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/smtp_protocol.hpp"

namespace vantrel::net::smtp {
namespace {

// Whole commands, dot-terminator forms with bare CR or LF, single CR, LF, dot, NUL and 'x' bytes,
// a SIZE far over the limit, the unimplemented BDAT and 70 bytes that break the 64-byte line limit
// of Session.
const std::vector<std::string> kPieces = {
    "EHLO x\r\n", "HELO y\r\n", "MAIL FROM:<a@b>\r\n", "MAIL FROM:<> SIZE=10\r\n", "RCPT TO:<1@x>\r\n",
    "RCPT TO:<>\r\n", "DATA\r\n", ".\r\n", "..\r\n", "\r\n.\r\n", "\n.\n", "\r.\n", "\n.\r\n", "RSET\r\n",
    "NOOP\r\n", "VRFY a\r\n", "QUIT\r\n", "AUTH\r\n", "\r", "\n", ".", "x", std::string(1, '\0'),
    "MAIL FROM:<a@b> SIZE=999999999\r\n", "BDAT 10 LAST\r\n", std::string(70, 'L'),
};

// Everything one run shows from outside; compared field by field between whole and split delivery.
struct Outcome {
  std::string out;
  std::vector<std::pair<Protocol::Call, std::string>> calls;
  bool closed = false;
};

// Runs one connection with small limits the random inputs can reach. The sorted cuts are offsets
// at which the input is split into reads, and the rest after the last cut arrives in one read.
Outcome Session(const std::string& input, const std::vector<size_t>& cuts) {
  Limits limits{.max_message_bytes = 300, .max_recipients = 3, .max_line_bytes = 64};
  Protocol p("vantrel.local", limits);
  Outcome o;
  p.Greet();
  size_t from = 0;
  size_t cut = 0;
  for (;;) {
    Protocol::Step step = p.Next();
    if (step == Protocol::Step::kCall) {
      o.calls.emplace_back(p.PendingCall(), p.Argument());
      // Every third recipient is refused so both paths are taken.
      bool refuse = p.PendingCall() == Protocol::Call::kRcpt && o.calls.size() % 3 == 0;
      // The count is of all calls recorded so far, so which recipient is refused depends only on
      // the order of calls, which is the same in both runs.
      p.Complete(refuse ? base::Status(std::unexpected(Refusal({550, "5.1.1", "no"}))) : base::Status{});
      continue;
    }
    o.out += p.Output();
    p.Output().clear();
    if (step == Protocol::Step::kClose) {
      o.closed = true;
      return o;
    }
    // Next() has already worked through every committed byte, so once the input is used up nothing
    // more can happen.
    if (from >= input.size()) {
      return o;
    }
    size_t to = cut < cuts.size() ? std::min(cuts[cut++], input.size()) : input.size();
    // Each read takes at least one byte: with cuts {5, 5}, the second read ends at 6.
    to = std::max(to, from + 1);
    // Received as from a socket: into more room than the read fills.
    std::span<char> room = p.Prepare(to - from + 7);
    std::memcpy(room.data(), input.data() + from, to - from);
    p.Commit(to - from);
    from = to;
  }
}

// Empty output counts as well-formed; trailing bytes without CR LF or a line under four bytes
// fail.
bool WellFormed(const std::string& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find("\r\n", pos);
    if (end == std::string::npos || end - pos < 4) {
      return false;
    }
    std::string_view line(out.data() + pos, end - pos);
    if (!std::isdigit(static_cast<unsigned char>(line[0])) || line[0] < '2' || line[0] > '5' ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
        (line[3] != ' ' && line[3] != '-')) {
      return false;
    }
    pos = end + 2;
  }
  return true;
}

TEST(SmtpProtocolFuzzTest, ReadBoundariesDoNotMatter) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<size_t> count(1, 60);
  // The three values past the last piece give a random byte, so about 3 in 29 picks are random
  // bytes.
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() + 2);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 5000; ++i) {
    std::string input;
    for (size_t n = count(rng); n > 0; --n) {
      size_t k = pick(rng);
      if (k < kPieces.size()) {
        input += kPieces[k];
      } else {
        input.push_back(static_cast<char>(byte(rng)));
      }
    }
    std::vector<size_t> cuts;
    std::uniform_int_distribution<size_t> at(0, input.size());
    // From zero to seven cuts; with zero, both runs deliver the input in one read.
    for (size_t n = count(rng) % 8; n > 0; --n) {
      cuts.push_back(at(rng));
    }
    std::sort(cuts.begin(), cuts.end());
    Outcome whole = Session(input, {});
    Outcome pieces = Session(input, cuts);
    ASSERT_EQ(whole.out, pieces.out) << testing::PrintToString(input);
    ASSERT_EQ(whole.calls, pieces.calls) << testing::PrintToString(input);
    ASSERT_EQ(whole.closed, pieces.closed);
    ASSERT_TRUE(WellFormed(whole.out)) << testing::PrintToString(input) << whole.out;
    for (const auto& [call, arg] : whole.calls) {
      if (call == Protocol::Call::kData) {
        // The largest message Session accepts is 300 bytes.
        ASSERT_LE(arg.size(), 300u);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::net::smtp
