/*
 * Implements the server side of an SMTP session as a state machine with no I/O of its own. The
 * caller adds received bytes with Feed, or with Prepare and then Commit, loops on Next, and sends
 * the replies collected in out_. Next parses command lines, or message text after DATA, and
 * answers syntax and order errors itself. Work that needs the application, such as greeting,
 * sender, recipient, message, or a reset inside a session, becomes a pending call with an
 * argument. Next keeps returning kCall until Complete reports the result, writes the reply and
 * updates the session flags.
 */
#include "net/smtp_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace vantrel::net::smtp {
namespace {

// Compares ASCII text without regard to case. Characters go through unsigned char because toupper
// on a negative char value is undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// A web page can make a browser post to the SMTP port with SMTP commands in the body. Its
// request line (or a header line, for a body that starts elsewhere) never begins an SMTP
// command, so the connection ends there, before the body is read, as mail servers do.
bool ForeignLine(std::string_view verb) {
  static constexpr std::string_view kHTTPMethods[] = {"GET",    "POST",    "PUT",     "HEAD", "DELETE",
                                                      "OPTIONS", "PATCH", "CONNECT", "TRACE"};
  // "Host: x" splits at its first space into the verb "Host:", which ends in a colon. "get /
  // HTTP/1.1" gives "get", which matches GET in any case.
  return verb.ends_with(':') ||
         std::ranges::any_of(kHTTPMethods, [verb](std::string_view m) { return EqualFold(verb, m); });
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Trims only spaces and tabs. CR and LF are removed before this is called.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// "<path> params" after "FROM:" or "TO:": the address inside the brackets (a source route
// dropped) and the rest. nullopt on a syntax error.
struct PathArgs {
  // An owned copy, so it outlives the input buffer.
  std::string address;
  // A view into the command line inside the input buffer, valid only until that buffer is changed
  // or compacted.
  std::string_view params;
};

// Example: " <a@b> SIZE=10" gives the address "a@b" and the params "SIZE=10". The address ends at
// the first '>', and text glued to it, as in "<a>x", is refused. "<>" gives an empty address,
// which MAIL passes on and RCPT refuses.
std::optional<PathArgs> ParsePath(std::string_view s) {
  s = TrimBlanks(s);
  if (s.empty() || s.front() != '<') {
    return std::nullopt;
  }
  size_t close = s.find('>');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view address = s.substr(1, close - 1);
  std::string_view rest = s.substr(close + 1);
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') {
    return std::nullopt;
  }
  // A source route ("@relay:") is dropped; "@domain" alone is an address with an empty local
  // part, left for the session to refuse as a recipient it cannot use.
  if (address.starts_with('@')) {
    size_t colon = address.find(':');
    if (colon != std::string_view::npos) {
      address.remove_prefix(colon + 1);
    }
  }
  return PathArgs{std::string(address), TrimBlanks(rest)};
}

}  // namespace

// Gives "220 text\r\n" without an enhanced code and "250 2.1.0 OK\r\n" with one.
std::string Reply::Render() const {
  if (enhanced.empty()) {
    return fmt::format("{} {}\r\n", code, text);
  }
  return fmt::format("{} {} {}\r\n", code, enhanced, text);
}

// Attaches the reply to the error as its detail, so ReplyFor can send that exact reply later.
base::Error Refusal(Reply reply) {
  std::string text = fmt::format("smtp: {} {}", reply.code, reply.text);
  return base::Error::WithDetail(std::move(text), std::move(reply));
}

// An error without an attached Reply becomes a temporary 451, so the client may try again instead
// of giving up.
Reply ReplyFor(const base::Error& err) {
  if (const Reply* r = err.As<Reply>()) {
    return *r;
  }
  return Reply{451, "4.3.0", "internal error, try again later"};
}

Protocol::Protocol(std::string domain, Limits limits) : domain_(std::move(domain)), limits_(limits) {}

void Protocol::Greet() { Say(220, "", domain_ + " ESMTP ready"); }

// Appends after any bytes not yet consumed, so a partial line continues where it stopped.
void Protocol::Feed(std::string_view bytes) { in_.append(bytes); }

// Grows the buffer by n bytes and returns that tail, so a read can go straight into it. prepared_
// records where the tail starts, for Commit.
std::span<char> Protocol::Prepare(size_t n) {
  prepared_ = in_.size();
  // Left unfilled: only what Commit counts is ever read, and zeroing 8 KiB per read showed.
  in_.resize_and_overwrite(prepared_ + n, [](char*, size_t size) { return size; });
  return {in_.data() + prepared_, n};
}

// Replies build up in out_, so answers to several pipelined commands can go out in one write.
void Protocol::Say(int code, std::string_view enhanced, std::string_view text) {
  out_ += Reply{code, std::string(enhanced), std::string(text)}.Render();
}

// Marks a call as pending. Next returns kCall until Complete clears it.
void Protocol::Begin(Call call, std::string argument) {
  call_ = call;
  argument_ = std::move(argument);
}

// Ends the mail transaction only. The session from HELO or EHLO stays.
void Protocol::ResetTransaction() {
  mail_ = false;
  recipients_ = 0;
}

// While a call is pending nothing more is parsed, so replies keep the order of the commands even
// under pipelining. Otherwise it consumes one command line, or the whole message text, at a time.
// It loops past commands answered directly until a call is raised, the input runs out, or closing_
// is set.
Protocol::Step Protocol::Next() {
  if (call_ != Call::kNone) {
    return Step::kCall;
  }
  for (;;) {
    // Checked before any parsing, so bytes after QUIT or a foreign line are never read.
    if (closing_) {
      return Step::kClose;
    }
    if (data_mode_) {
      if (!DataBytes()) {
        Compact();
        return Step::kNeedInput;
      }
      EndData();
    } else if (!CommandLine()) {
      Compact();
      return Step::kNeedInput;
    }
    if (call_ != Call::kNone) {
      // Only when no pipelined bytes follow the final dot, since those still have to be parsed.
      if (call_ == Call::kData && pos_ == in_.size()) {
        // The mail may wait a while for its turn: hold nothing else meanwhile.
        std::string().swap(in_);
        pos_ = scan_ = 0;
      }
      return Step::kCall;
    }
  }
}

// Drops consumed bytes from the front and shifts scan_ to match. With pos_ 10 and scan_ 25, scan_
// becomes 15.
void Protocol::Compact() {
  if (pos_ == 0) {
    return;
  }
  in_.erase(0, pos_);
  scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
  pos_ = 0;
  if (in_.empty() && in_.capacity() > 2 * 65536) {
    in_.shrink_to_fit();  // after a long line, do not keep its buffer per connection
  }
}

bool Protocol::CommandLine() {
  // The search starts at scan_, so a partial line is not scanned again each time more bytes
  // arrive.
  size_t nl = in_.find('\n', std::max(scan_, pos_));
  if (nl == std::string::npos) {
    // The +1 leaves room for the CR. With max_line_bytes 512, up to 513 bytes may wait for their
    // LF. At 514 or more they are dropped, and discarding_ keeps dropping until the LF arrives,
    // then one 500 is sent.
    if (in_.size() - pos_ > limits_.max_line_bytes + 1) {
      discarding_ = true;  // the reply comes when the line ends
      pos_ = in_.size();
    }
    scan_ = in_.size();
    return false;
  }
  // A bare LF also ends a line. A CR is removed only at the very end of the line.
  std::string_view line(in_.data() + pos_, nl - pos_);
  pos_ = scan_ = nl + 1;
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (discarding_ || line.size() > limits_.max_line_bytes) {
    discarding_ = false;
    Say(500, "5.5.2", "line too long");
    return true;
  }
  Command(line);
  return true;
}

void Protocol::Command(std::string_view line) {
  size_t sp = line.find(' ');
  // The verb runs up to the first space and is matched without regard to case. Everything after
  // it, trimmed, is the argument text.
  std::string_view verb = line.substr(0, sp);
  std::string_view args = sp == std::string_view::npos ? std::string_view() : TrimBlanks(line.substr(sp + 1));
  if (ForeignLine(verb)) {
    Say(421, "4.7.0", domain_ + " non-SMTP command, closing connection");
    foreign_ = closing_ = true;
  } else if (EqualFold(verb, "EHLO") || EqualFold(verb, "HELO")) {
    Hello(EqualFold(verb, "EHLO"), args);
  } else if (EqualFold(verb, "MAIL")) {
    MailCommand(args);
  } else if (EqualFold(verb, "RCPT")) {
    RcptCommand(args);
  } else if (EqualFold(verb, "DATA")) {
    DataCommand(args);
  } else if (EqualFold(verb, "RSET")) {
    if (!args.empty()) {
      Say(501, "5.5.4", "syntax: RSET");
    } else if (session_) {
      // Inside a session the application is told of the reset. Before HELO there is nothing to
      // reset, so the reply is sent directly.
      Begin(Call::kReset, {});
    } else {
      Say(250, "2.0.0", "OK");
    }
  } else if (EqualFold(verb, "NOOP")) {
    Say(250, "2.0.0", "OK");
  } else if (EqualFold(verb, "QUIT")) {
    // closing_ makes the next pass of Next return kClose. Any arguments to QUIT are ignored.
    Say(221, "2.0.0", "bye");
    closing_ = true;
  } else if (EqualFold(verb, "VRFY")) {
    if (args.empty()) {
      Say(501, "5.5.4", "syntax: VRFY address");
    } else {
      Say(252, "2.5.0", "cannot verify the user, but will accept the message");
    }
  } else if (EqualFold(verb, "HELP") || EqualFold(verb, "EXPN") || EqualFold(verb, "AUTH") ||
             EqualFold(verb, "STARTTLS") || EqualFold(verb, "BDAT") || EqualFold(verb, "TURN") ||
             EqualFold(verb, "ETRN") || EqualFold(verb, "SEND") || EqualFold(verb, "SOML") ||
             EqualFold(verb, "SAML")) {
    // Verbs that are known but not offered get 502, which tells them apart from unknown verbs
    // (500).
    Say(502, "5.5.1", "command not implemented");
  } else {
    Say(500, "5.5.2", "command not recognized");
  }
}

void Protocol::Hello(bool extended, std::string_view args) {
  if (args.empty()) {
    Say(501, "5.5.4", extended ? "syntax: EHLO domain" : "syntax: HELO domain");
    return;
  }
  // Remembered so that Complete can choose between the EHLO and HELO forms of the reply. The
  // session state itself changes only in Complete.
  extended_ = extended;
  Begin(Call::kHello, std::string(args));
}

void Protocol::MailCommand(std::string_view args) {
  if (!session_) {
    Say(503, "5.5.1", "send HELO or EHLO first");
    return;
  }
  if (mail_) {
    Say(503, "5.5.1", "nested MAIL command");
    return;
  }
  // mail_ is not set here. It is set only when Complete reports that the application accepted the
  // sender.
  auto path = StartsWithFold(args, "FROM:") ? ParsePath(args.substr(5)) : std::nullopt;
  if (!path) {
    Say(501, "5.5.4", "syntax: MAIL FROM:<address>");
    return;
  }
  std::string_view params = path->params;
  while (!params.empty()) {
    size_t sp = params.find_first_of(" \t");
    std::string_view param = params.substr(0, sp);
    params = sp == std::string_view::npos ? std::string_view() : TrimBlanks(params.substr(sp));
    size_t eq = param.find('=');
    std::string_view key = param.substr(0, eq);
    // A parameter without '=' has an empty value, so a bare "SIZE" or "BODY" is refused with 501.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    if (EqualFold(key, "SIZE")) {
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
      // "SIZE=" and "SIZE=12x" are syntax errors. A number too large for 64 bits still consumes
      // all its digits, so it passes this check.
      if (value.empty() || end != value.data() + value.size()) {
        Say(501, "5.5.4", "invalid SIZE parameter");
        return;
      }
      if (ec == std::errc::result_out_of_range) {
        // An overflowing SIZE counts as the largest size and is refused as too big, not as bad
        // syntax.
        size = UINT64_MAX;
      }
      if (size > limits_.max_message_bytes) {
        Say(552, "5.3.4", "message size exceeds fixed maximum message size");
        return;
      }
    } else if (EqualFold(key, "BODY")) {
      if (!EqualFold(value, "7BIT") && !EqualFold(value, "8BITMIME")) {
        Say(501, "5.5.4", "invalid BODY parameter");
        return;
      }
    } else {
      Say(555, "5.5.4", "unsupported parameter");
      return;
    }
  }
  Begin(Call::kMail, std::move(path->address));
}

void Protocol::RcptCommand(std::string_view args) {
  if (!session_) {
    Say(503, "5.5.1", "send HELO or EHLO first");
    return;
  }
  if (!mail_) {
    Say(503, "5.5.1", "need MAIL before RCPT");
    return;
  }
  auto path = StartsWithFold(args, "TO:") ? ParsePath(args.substr(3)) : std::nullopt;
  if (!path) {
    Say(501, "5.5.4", "syntax: RCPT TO:<address>");
    return;
  }
  if (!path->params.empty()) {
    Say(555, "5.5.4", "unsupported parameter");
    return;
  }
  if (path->address.empty()) {
    Say(501, "5.1.3", "bad recipient address syntax");
    return;
  }
  // recipients_ counts only accepted recipients, because Complete increments it. Reaching the
  // limit gets a temporary 452.
  if (recipients_ >= limits_.max_recipients) {
    Say(452, "4.5.3", "too many recipients");
    return;
  }
  Begin(Call::kRcpt, std::move(path->address));
}

void Protocol::DataCommand(std::string_view args) {
  if (!session_) {
    Say(503, "5.5.1", "send HELO or EHLO first");
    return;
  }
  if (!mail_) {
    Say(503, "5.5.1", "need MAIL command");
    return;
  }
  if (!args.empty()) {
    Say(501, "5.5.4", "syntax: DATA");
    return;
  }
  // The checks run in order, so a client gets the first problem: no session, then no MAIL, then
  // arguments, then no recipients.
  if (recipients_ == 0) {
    Say(503, "5.5.1", "no recipients");
    return;
  }
  Say(354, "", "start mail input; end with <CRLF>.<CRLF>");
  data_mode_ = true;
  line_start_ = true;
  line_bytes_ = 0;
  too_big_ = false;
  line_too_long_ = false;
  // A fresh buffer for each message, built with the size limit. A failed Append later marks the
  // message too big.
  message_ = base::PageBuffer(limits_.max_message_bytes);
}

// Returns true only once CRLF.CRLF is consumed, and false when more input is needed. Lines keep
// their CRLF. After a limit trips, the rest of the message is still consumed up to the terminator
// but nothing is kept, so EndData sends a single reply.
bool Protocol::DataBytes() {
  // Bytes of the current line count against the line limit; kept bytes against the size limit.
  auto keep = [this](size_t from, size_t to, size_t line_bytes) {
    line_bytes_ += line_bytes;
    if (line_bytes_ > limits_.max_line_bytes) {
      line_too_long_ = true;
    }
    if (too_big_ || line_too_long_) {
      message_.Clear();  // refused anyway: drop what is held and keep nothing more
      return;
    }
    if (!message_.Append(std::string_view(in_).substr(from, to - from))) {
      too_big_ = true;
      message_.Clear();
    }
  };
  while (pos_ < in_.size()) {
    if (line_start_) {
      line_bytes_ = 0;
      if (in_[pos_] == '.') {
        size_t avail = in_.size() - pos_;
        // "." alone, or ".\r", cannot yet be told apart from ".\r\n" or a stuffed line, so it
        // waits for more bytes.
        if (avail < 2 || (avail < 3 && in_[pos_ + 1] == '\r')) {
          return false;  // cannot tell the end from a stuffed line yet
        }
        if (in_[pos_ + 1] == '\r' && in_[pos_ + 2] == '\n') {
          pos_ += 3;
          return true;
        }
        // "..hi\r\n" keeps ".hi\r\n". The removed dot still counts toward the line length.
        ++pos_;  // a stuffed dot
        line_bytes_ = 1;
      }
      line_start_ = false;
    }
    // Only CR LF ends a line; a bare CR or LF is part of it.
    size_t cr = in_.find('\r', pos_);
    // Skips any CR that is not followed by LF. A CR that is the last byte stops the loop and is
    // handled below.
    while (cr != std::string::npos && cr + 1 < in_.size() && in_[cr + 1] != '\n') {
      cr = in_.find('\r', cr + 1);
    }
    if (cr == std::string::npos) {
      // No line end yet: the whole tail belongs to the current line, which continues on the next
      // call.
      keep(pos_, in_.size(), in_.size() - pos_);
      pos_ = in_.size();
      return false;
    }
    if (cr + 1 == in_.size()) {
      keep(pos_, cr, cr - pos_);  // the CR waits for the byte after it
      pos_ = cr;
      return false;
    }
    // The CRLF is kept but not counted toward the line length. "abc\r\n" at position 0 keeps 5
    // bytes and counts 3.
    keep(pos_, cr + 2, cr - pos_);
    pos_ = cr + 2;
    line_start_ = true;
  }
  return false;
}

void Protocol::EndData() {
  data_mode_ = false;
  line_start_ = true;
  if (too_big_ || line_too_long_) {
    if (too_big_) {
      Say(552, "5.3.4", "message exceeds fixed maximum message size");
    } else {
      Say(500, "5.5.2", "line too long");
    }
    message_.Clear();
    // A Reset call still lets the application drop the transaction. With reset_replies_ false,
    // Complete adds no 250 after the refusal already sent.
    reset_replies_ = false;
    Begin(Call::kReset, {});
    return;
  }
  // message_ holds the text for the caller to take before it calls Complete.
  Begin(Call::kData, {});
}

// Must follow a kCall from Next. It clears the pending call first, then replies according to which
// call it was, and drops the argument.
void Protocol::Complete(const base::Status& result) {
  Call call = call_;
  call_ = Call::kNone;
  argument_ = std::string();
  message_.Clear();  // if the caller did not take it
  switch (call) {
    case Call::kHello:
      ResetTransaction();
      // A failed greeting leaves no session, so MAIL, RCPT and DATA get 503 until a greeting
      // succeeds.
      session_ = result.has_value();
      if (!session_) {
        out_ += ReplyFor(result.error()).Render();
      } else if (extended_) {
        // Every line but the last uses '-' to mark a continuation. The SIZE line advertises the
        // same limit that MAIL enforces.
        out_ += fmt::format("250-{} greets you\r\n250-SIZE {}\r\n250-8BITMIME\r\n250-PIPELINING\r\n"
                            "250 ENHANCEDSTATUSCODES\r\n",
                            domain_, limits_.max_message_bytes);
      } else {
        Say(250, "", domain_ + " greets you");
      }
      break;
    case Call::kMail:
      if (result) {
        mail_ = true;
        Say(250, "2.1.0", "OK");
      } else {
        out_ += ReplyFor(result.error()).Render();
      }
      break;
    case Call::kRcpt:
      if (result) {
        ++recipients_;
        Say(250, "2.1.5", "OK");
      } else {
        out_ += ReplyFor(result.error()).Render();
      }
      break;
    case Call::kData:
      // The transaction ends whatever the result, so the next message needs a new MAIL.
      ResetTransaction();
      if (result) {
        Say(250, "2.0.0", "OK: queued");
      } else {
        out_ += ReplyFor(result.error()).Render();
      }
      break;
    case Call::kReset:
      ResetTransaction();
      if (reset_replies_) {
        Say(250, "2.0.0", "OK");
      }
      // Set back to true so that later client RSETs answer again.
      reset_replies_ = true;
      break;
    case Call::kNone:
      break;
  }
}

}  // namespace vantrel::net::smtp
