// How inputs see the queue: something that takes a message and answers with what it stored, and
// for an input that also reports status, something that tells about every stored change.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/message.hpp"

namespace vantrel::queue {

// The outcome of a submission. `message` is the stored message (LocalID 0 when nothing was
// stored); `error` is set when validation, storing or sending failed. Both may be set: a message
// that was stored but could not reach the cloud comes back with "queue: cloud unreachable".
struct SubmitResult {
  store::Message message;
  std::optional<base::Error> error;
};

class Submitter {
 public:
  virtual ~Submitter() = default;
  // source is one of "rest", "get", "smtp", "mqtt", "dsm", "ui".
  virtual SubmitResult Submit(const base::Context& ctx, std::string_view receiver,
                              std::string_view body, std::string_view source) = 0;
  // As Submit; the note is stored with the message.
  virtual SubmitResult SubmitNote(const base::Context& ctx, std::string_view receiver,
                                  std::string_view body, std::string_view source,
                                  std::string_view note) = 0;
};

// A status change of a stored message, as subscribers receive it: one copy of the stored state
// is shared by every subscriber and lives only for the call; keep what is needed.
using Subscriber = std::function<void(const store::Message&)>;

class Subscribable : public Submitter {
 public:
  // Calls cb for every stored change, each message's changes in the order they were stored, on a
  // thread that changed that message; cb must not block (that thread may be an I/O thread). The
  // returned function ends the subscription and may be called from inside cb, or more than once,
  // while the queue lives.
  virtual std::function<void()> Subscribe(Subscriber cb) = 0;
};

}  // namespace vantrel::queue
