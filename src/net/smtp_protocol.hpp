// The SMTP server protocol as a state machine without I/O: bytes in, replies out, and the
// session operations it needs called, one at a time, in protocol order. The caller reads and
// writes the socket and runs the operations (on the worker pool) between steps. Data ends only
// at CRLF "." CRLF; lines are bounded, the message is bounded and the excess dropped unbuffered.
// One object per connection; not thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/page_buffer.hpp"

namespace vantrel::net::smtp {

// A reply: code, enhanced status code (RFC 3463; empty for none) and text.
struct Reply {
  int code = 0;
  std::string enhanced;
  std::string text;

  // "code enhanced text\r\n"
  std::string Render() const;
  bool operator==(const Reply&) const = default;
};

// An error that a session operation returns to refuse with this reply.
base::Error Refusal(Reply reply);
// The reply of a refusal; other errors answer 451 4.3.0.
Reply ReplyFor(const base::Error& err);

struct Limits {
  size_t max_message_bytes = 262144;
  size_t max_recipients = 20;
  size_t max_line_bytes = 65536;  // without the line end
};

class Protocol {
 public:
  enum class Step {
    kNeedInput,  // write Output(), then Feed (or Prepare, Commit) what the peer sends next
    kCall,       // run PendingCall() with Argument(), then Complete()
    kClose,      // write Output() and close the connection
  };
  enum class Call {
    kNone,
    kHello,  // EHLO/HELO: a new session; Argument() is the client's name
    kMail,   // Argument(): the reverse path, "" for <>
    kRcpt,   // Argument(): the recipient address
    kData,   // Argument(): the message (TakeMessage()); reset the session afterwards, the
             // transaction is over
    kReset,  // RSET, or the end of data that was refused before delivery
  };

  Protocol(std::string domain, Limits limits);

  // Queues the 220 greeting.
  void Greet();
  // Appends received bytes; call only after kNeedInput.
  void Feed(std::string_view bytes);
  // Room for up to n bytes at the end of the input, to receive into without a copy; Commit
  // keeps the first n of them. Call only after kNeedInput.
  std::span<char> Prepare(size_t n);
  void Commit(size_t n) { in_.resize(prepared_ + n); }
  // Works through the buffered input until it needs input, a call, or the end.
  Step Next();
  Call PendingCall() const { return call_; }
  std::string_view Argument() const { return call_ == Call::kData ? message_.View() : argument_; }
  // The argument handed over.
  std::string TakeArgument() { return std::move(argument_); }
  // The message of kData handed over, without a copy.
  base::PageBuffer TakeMessage() { return std::move(message_); }
  // The outcome of the pending call: success, or an error whose Refusal reply is sent.
  void Complete(const base::Status& result);

  // Replies not yet written; the caller clears it after writing.
  std::string& Output() { return out_; }
  // No command or data is waiting half-read: the connection is between commands.
  bool Idle() const { return !data_mode_ && !discarding_ && pos_ == in_.size(); }
  bool InData() const { return data_mode_; }
  // The peer sent a line of another protocol (an HTTP request) and the connection closes.
  bool Foreign() const { return foreign_; }

 private:
  bool CommandLine();  // false when no whole line is buffered
  void Command(std::string_view line);
  bool DataBytes();    // true at the end of the data
  void EndData();
  void Say(int code, std::string_view enhanced, std::string_view text);
  void Hello(bool extended, std::string_view args);
  void MailCommand(std::string_view args);
  void RcptCommand(std::string_view args);
  void DataCommand(std::string_view args);
  void ResetTransaction();
  void Begin(Call call, std::string argument);
  void Compact();

  std::string domain_;
  Limits limits_;
  std::string in_;
  size_t pos_ = 0;   // start of the unprocessed input
  size_t scan_ = 0;  // command mode: input before this holds no line feed
  size_t prepared_ = 0;  // input before Prepare
  std::string out_;

  bool session_ = false;
  bool extended_ = false;  // the pending hello is EHLO
  bool mail_ = false;
  size_t recipients_ = 0;

  bool discarding_ = false;  // skipping a command line that is too long
  bool data_mode_ = false;
  bool line_start_ = true;   // data: at the start of a line
  size_t line_bytes_ = 0;    // data: bytes of the current line
  bool too_big_ = false;
  bool line_too_long_ = false;
  // The data of the transaction: heap for small mails, pages of its own for large ones, so the
  // memory of many large mails at once is their size and goes back to the kernel with them.
  base::PageBuffer message_;

  Call call_ = Call::kNone;
  std::string argument_;
  bool reset_replies_ = true;  // a reset after refused data sends no reply of its own
  bool closing_ = false;
  bool foreign_ = false;
};

}  // namespace vantrel::net::smtp
