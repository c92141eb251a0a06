// The gateway's status with the cloud account, the message list, sending and estimates.
#include <limits>

#include "admin/control/server.hpp"
#include "base/log.hpp"
#include "cloud/client.hpp"
#include "inputs/localapi/errors.hpp"
#include "inputs/localapi/message_json.hpp"
#include "inputs/localapi/query.hpp"
#include "queue/errors.hpp"

namespace vantrel::control {
namespace {

using localapi::WriteError;
using localapi::WriteJSON;

// Page size of Messages, also echoed as per_page.
constexpr int64_t kPerPage = 50;
// Longer search text is cut to this many bytes, not rejected.
constexpr size_t kMaxSearch = 200;

// The message's list JSON plus its body; Send's 202 answer uses the same shape.
Json MessageWithBody(const store::Message& m) {
  Json j = localapi::ToJSON(m).Encode();
  j["body"] = m.Body;
  return j;
}

// 1 to 32 bytes of lowercase letters or '_': "queued" passes; "Queued" fails, and so does the
// empty piece that "a,,b" or a trailing comma produces.
bool ValidStatusWord(std::string_view s) {
  return !s.empty() && s.size() <= 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// A decimal integer with an optional sign; nullopt when it does not read or overflows.
std::optional<int64_t> ParseInt(std::string_view s) {
  // A lone "-" or "+" is empty after the sign and gives nullopt.
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  int64_t v = 0;
  for (char c : s) {
    // Rejects before multiplying if v*10+d would pass the int64 maximum: "9223372036854775807"
    // reads, "9223372036854775808" gives nullopt, and so does "-9223372036854775808".
    if (c < '0' || c > '9' || v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
      return std::nullopt;
    }
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

// Waiters keep their own shared_ptr, so a Flight outlives flight_ being reset; done and result are
// written under mu_ by Publish.
struct Server::Flight {
  std::string fp;
  bool done = false;
  AccountResult result;
};

Server::AccountResult Server::Account(const base::Context& ctx, const config::Config& c) {
  std::unique_ptr<Cloud> client = o_.Cloud(c);
  // No client means no cloud configured; this answer never touches the cache.
  if (!client) {
    return {std::nullopt, "not_configured"};
  }
  // The NUL separator keeps URL "a" with key "bc" apart from "ab" with "c"; a change of URL or key
  // misses the cache.
  std::string fp = c.CloudURL + std::string(1, '\0') + c.APIKey;
  std::shared_ptr<Flight> flight;
  uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    // A negative age (clock stepped back) is a miss; a lookup at t=0, failure included, is reused
    // until t=15s.
    auto age = o_.Now() - acc_at_;
    if (acc_fp_ == fp && age >= std::chrono::seconds(0) && age < kAccountTTL) {
      return {acc_, acc_code_};
    }
    // Only a lookup with the same fingerprint is joined; a different one starts its own flight and
    // replaces flight_, while the old flight still publishes to its own waiters.
    if (flight_ && flight_->fp == fp) {
      // Someone is asking the cloud for this very account: wait for that answer instead of
      // asking again. The wait releases mu_, and the lookup ends within kCloudTimeout.
      flight = flight_;
      fetched_.wait(lock, [&] { return flight->done; });
      return flight->result;
    }
    flight = std::make_shared<Flight>();
    flight->fp = fp;
    flight_ = flight;
    // The generation is read under mu_ so Publish can tell whether ForgetAccount ran during the
    // call.
    gen = acc_gen_;
  }
  AccountResult result{std::nullopt, "cloud_unreachable"};
  try {
    // The cloud call runs without mu_, so other requests can still read the cache or join the
    // flight.
    auto account = client->Account(ctx.WithTimeout(kCloudTimeout));
    if (account) {
      result = {std::move(*account), ""};
    } else {
      result.code = CloudCode(account.error());
      log::Warn("control: account", {{"err", account.error()}});
    }
  } catch (...) {
    // Waiters get "cloud_unreachable", nothing is cached, and the exception goes on to the caller.
    Publish(flight, gen, result, false);  // never leave the waiters hanging
    throw;
  }
  Publish(flight, gen, result, true);
  return result;
}

void Server::Publish(const std::shared_ptr<Flight>& flight, uint64_t gen,
                     const AccountResult& result, bool cache) {
  {
    std::lock_guard lock(mu_);
    flight->done = true;
    flight->result = result;
    // A newer flight, started for another fingerprint or after ForgetAccount, stays in place.
    if (flight_ == flight) {
      flight_.reset();
    }
    // A send or a configuration change after the lookup began makes its answer stale.
    if (cache && gen == acc_gen_) {
      acc_fp_ = flight->fp;
      acc_at_ = o_.Now();
      acc_ = result.account;
      acc_code_ = result.code;
    }
  }
  // Notified after unlocking; each waiter checks its own flight's done flag, so wakeups meant for
  // another flight just wait again.
  fetched_.notify_all();
}

void Server::ForgetAccount() {
  std::lock_guard lock(mu_);
  acc_fp_.clear();
  ++acc_gen_;
  // Bumping acc_gen_ keeps a lookup that is already running from caching its answer.
  flight_.reset();  // later requests ask anew; those already waiting keep their flight
}

net::Response Server::Status(net::Request& r) {
  config::Config c = o_.Config.Get();
  // A failed store count answers 500, but a failed account lookup does not: it shows as
  // cloud.error.
  auto queued = o_.Store.CountQueuedLocal(r.ctx);
  if (!queued) {
    return Internal(r, queued.error());
  }
  auto in_flight = o_.Store.CountInFlight(r.ctx);
  if (!in_flight) {
    return Internal(r, in_flight.error());
  }
  // May block up to kCloudTimeout, or for another request's lookup of the same account.
  AccountResult acc = Account(r.ctx, c);
  std::vector<listeners::Status> inputs = o_.Interfaces.Status(c);

  Json body = Json::object();
  body["version"] = o_.Version;
  body["configured"] = c.Configured();
  Json cloud = Json::object();
  cloud["url"] = c.CloudURL;
  cloud["connected"] = acc.code.empty();
  // connected is true exactly when the code is empty, and error is then null.
  cloud["error"] = acc.code.empty() ? Json(nullptr) : Json(acc.code);
  body["cloud"] = std::move(cloud);
  body["account"] = acc.account ? Json(cloud::ToJSON(*acc.account)) : Json(nullptr);
  Json queue = Json::object();
  queue["mode"] = c.QueueMode;
  queue["hours"] = c.QueueHours;
  queue["queued_local"] = *queued;
  queue["open_cloud"] = *in_flight;
  body["queue"] = std::move(queue);
  body["auth_mode"] = c.AuthMode;
  Json list = Json::array();
  for (const listeners::Status& s : inputs) {
    list.push_back(listeners::ToJSON(s));
  }
  body["interfaces"] = std::move(list);
  body["restart_required"] = false;
  return WriteJSON(200, body);
}

net::Response Server::Messages(net::Request& r) {
  localapi::QueryList query = localapi::ParseQuery(r.raw_query).pairs;
  std::vector<std::string> statuses;
  // "status=queued,failed" filters on two words; an absent or empty filter puts no limit on
  // status.
  if (std::string filter = localapi::QueryFirst(query, "status"); !filter.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = filter.find(',', start);
      // With comma at npos, substr takes the rest of the string.
      std::string piece = filter.substr(start, comma == std::string::npos ? comma : comma - start);
      if (!ValidStatusWord(piece)) {
        return WriteError(r, 400, "invalid_status", "invalid status filter");
      }
      statuses.push_back(std::move(piece));
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
  }
  // An unreadable or overflowing page reads as 1, and so does 0 or a negative page.
  int64_t page = ParseInt(localapi::QueryFirst(query, "page")).value_or(1);
  if (page < 1) {
    page = 1;
  }
  std::string text = localapi::QueryFirst(query, "q");
  if (text.size() > kMaxSearch) {
    text.resize(kMaxSearch);
  }
  // A page far past the end must not overflow into a negative offset.
  int64_t offset = page - 1 > std::numeric_limits<int64_t>::max() / kPerPage
                       ? std::numeric_limits<int64_t>::max()
                       : (page - 1) * kPerPage;
  // Page 3 gives offset 100.
  auto found = o_.Store.Search(r.ctx, text, statuses, kPerPage, offset);
  if (!found) {
    return Internal(r, found.error());
  }
  Json data = Json::array();
  for (const store::Message& m : found->messages) {
    data.push_back(MessageWithBody(m));
  }
  Json body = Json::object();
  body["data"] = std::move(data);
  // Echoes the page after clamping, not the raw query value.
  body["page"] = page;
  body["per_page"] = kPerPage;
  body["total"] = found->total;
  return WriteJSON(200, body);
}

net::Response Server::Send(net::Request& r) {
  auto decoded = Decode(r);
  if (!decoded) {
    return std::move(decoded.error());
  }
  if (!decoded->is_object() && !decoded->is_null()) {
    return WriteError(r, 400, "invalid_json");
  }
  auto receiver = TextMember(*decoded, "receiver");
  auto text = TextMember(*decoded, "body");
  if (!receiver || !text) {
    return WriteError(r, 400, "invalid_json");
  }
  auto number = Receiver(r, *receiver);
  if (!number) {
    return std::move(number.error());
  }
  // Queued with the source tag "ui".
  queue::SubmitResult res = o_.Queue.Submit(r.ctx, *number, *text, "ui");
  // An open outcome means the message is stored and will be resolved: accepted.
  if (res.error && !res.error->Is(queue::kSendUnknown)) {
    return Mapped(r, *res.error);
  }
  // A send makes the cached account stale, so the next status asks the cloud again.
  ForgetAccount();
  return WriteJSON(202, MessageWithBody(res.message));
}

net::Response Server::Estimate(net::Request& r) {
  auto decoded = Decode(r);
  if (!decoded) {
    return std::move(decoded.error());
  }
  if (!decoded->is_object() && !decoded->is_null()) {
    return WriteError(r, 400, "invalid_json");
  }
  auto receiver = TextMember(*decoded, "receiver");
  auto text = TextMember(*decoded, "body");
  if (!receiver || !text) {
    return WriteError(r, 400, "invalid_json");
  }
  cloud::SendRequest req;
  req.body = *text;
  // An empty receiver skips normalisation and leaves req.receiver unset; any other value must
  // normalise or the request answers 422.
  if (!receiver->empty()) {
    auto number = Receiver(r, *receiver);
    if (!number) {
      return std::move(number.error());
    }
    req.receiver = std::move(*number);
  }
  // Reads a fresh configuration snapshot; with no client the answer is 503 not_configured.
  std::unique_ptr<Cloud> client = o_.Cloud(o_.Config.Get());
  if (!client) {
    return WriteError(r, 503, "not_configured");
  }
  auto estimate = client->Estimate(r.ctx.WithTimeout(kCloudTimeout), req);
  if (!estimate) {
    // An answer from the cloud API is mapped through MapError; any other failure is 503
    // "cloud_unreachable", without CloudCode's distinction between codes.
    if (cloud::AsAPIError(estimate.error()) != nullptr) {
      return Mapped(r, estimate.error());
    }
    return WriteError(r, 503, "cloud_unreachable");
  }
  return WriteJSON(200, cloud::ToJSON(*estimate));
}

}  // namespace vantrel::control
