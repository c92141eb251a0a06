// The SMTP input's session handler: who may connect (the local API's network rule), which
// senders and recipients are accepted, and the delivery of a mail as one SMS per recipient
// through the queue, with duplicate deliveries of one mail suppressed for 24 hours. One Backend
// is shared by every connection; it and its sessions' operations are safe to call concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "inputs/smtpin/seen.hpp"
#include "net/async_limit.hpp"
#include "net/smtp_session.hpp"
#include "queue/async_submitter.hpp"

namespace vantrel::smtpin {

// The current configuration; called for every connection, command and message.
using ConfigFn = std::function<std::shared_ptr<const config::Config>()>;

// An empty list allows everyone (the null sender too). Entries and sender are compared trimmed
// and in lower case; "@domain" allows any sender with something before "@domain".
bool SenderAllowed(const std::vector<std::string>& allow, std::string_view sender);

// The phone number in the local part of an address: digits with an optional leading "+",
// "00" read as "+", valid for region DE. Returned as written (the queue normalises it).
std::optional<std::string> Number(std::string_view address);

class Backend : public net::smtp::Backend {
 public:
  // submitter must outlive the Backend.
  Backend(queue::AsyncSubmitter& submitter, ConfigFn config, base::NowFn now = base::SystemNow);

  base::Result<std::unique_ptr<net::smtp::Session>> NewSession(const net::smtp::ConnInfo& conn) override;
  bool Admits(const std::string& peer) override;

  // Extracts the text of message on rt's worker pool and submits it to every number in order,
  // awaiting the queue; the reply follows the first failure when no recipient succeeded. The
  // message is taken and dropped once read; numbers and message must outlive the awaiting.
  boost::asio::awaitable<base::Status> Deliver(const std::vector<std::string>& numbers,
                                               base::PageBuffer& message, net::Runtime& rt);
  std::shared_ptr<const config::Config> Config() const { return config_(); }

 private:
  queue::AsyncSubmitter& submitter_;
  ConfigFn config_;
  SeenTable seen_;
  // Extraction holds a few copies of a mail: running a few at a time keeps 200 mails arriving
  // at once from costing 200 times that. A mail waiting for its turn holds no thread.
  net::AsyncLimit extracting_{4};
};

}  // namespace vantrel::smtpin
