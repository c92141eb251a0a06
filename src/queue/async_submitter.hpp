// How the REST input sees the queue: a submission as a coroutine that holds no thread while the
// store commits and the cloud answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/context.hpp"
#include "queue/submitter.hpp"

namespace vantrel::queue {

class AsyncSubmitter {
 public:
  virtual ~AsyncSubmitter() = default;
  // As Submitter::SubmitNote, awaited on an I/O thread. The arguments must stay valid until it
  // completes; pass named objects (g++ 12 mishandles temporaries inside a co_await).
  virtual boost::asio::awaitable<SubmitResult> SubmitAsync(const base::Context& ctx,
                                                           const std::string& receiver,
                                                           const std::string& body,
                                                           const std::string& source,
                                                           const std::string& note) = 0;
};

}  // namespace vantrel::queue
