/*
 * Simulates a cloud SMS API: a loopback HTTP server answers the send, get, list, account and
 * estimate routes plus /_sim admin routes, and a Front relay on the configured address carries
 * client traffic to it so faults can refuse, drop or hang connections. Every API request passes
 * through Api, which counts it, picks up the current fault and latency, and then calls Serve or
 * answers with the fault. Accepted messages follow a timed schedule of dispatched, sent and final
 * states kept in a priority queue, which Advance applies lazily whenever a handler takes the
 * mutex. Each state change is appended to a change log that List pages through with cursors tied
 * to this instance. All mutable state sits behind one mutex, and refuse or connection faults reach
 * clients only after Start has created the Front.
 */
#include "cloudsim/sim.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <queue>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/thread_annotations.hpp"
#include "cloudsim/front.hpp"
#include "net/server.hpp"
#include "sms/text.hpp"

namespace vantrel::cloudsim {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

// Maps fault kinds to the names used by the --fault flag and the admin "kind" field; FaultKindName
// and ParseFaultKind both scan it in order.
constexpr struct {
  FaultKind kind;
  std::string_view name;
} kFaultNames[] = {
    {FaultKind::kNone, "none"},       {FaultKind::kRefuse, "refuse"},
    {FaultKind::kStatus, "status"},   {FaultKind::kHang, "hang"},
    {FaultKind::kDrop, "drop"},       {FaultKind::kInvalidCursor, "invalid_cursor"},
    {FaultKind::kHTML, "html"},       {FaultKind::kNonJSON, "non_json"},
};

constexpr size_t kMaxKeyLength = 255;
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1000;
// Account figures in millionths: the balance starts at 10.00 and the reported spend limit is
// 50.00.
constexpr int64_t kStartBalanceMicros = 10'000'000;
constexpr int64_t kSpendLimitMicros = 50'000'000;

// Texts that came from a client may hold invalid UTF-8; never let that throw.
std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

net::Response ErrorAnswer(int status, std::string_view code, std::string_view message) {
  return net::Response::Json(
      status, Dump(cloud::ToJSON(cloud::ErrorBody{std::string(code), std::string(message)})));
}

// 75000 micros -> "0.075"; at least two decimals.
std::string FormatMoney(int64_t micros) {
  // Works on the magnitude as unsigned and prefixes the sign: 1000000 gives "000000", trimmed to
  // "00", so "1.00"; -150000 gives "-0.15".
  std::string sign = micros < 0 ? "-" : "";
  uint64_t m = micros < 0 ? static_cast<uint64_t>(-micros) : static_cast<uint64_t>(micros);
  std::string frac = fmt::format("{:06}", m % 1000000);
  while (frac.size() > 2 && frac.back() == '0') {
    frac.pop_back();
  }
  return fmt::format("{}{}.{}", sign, m / 1000000, frac);
}

bool ValidE164(std::string_view r) {
  // Accepts '+' then 7 to 15 digits with a non-zero first digit, so "+15551234" passes and
  // "+0123456" fails.
  if (r.size() < 8 || r.size() > 16 || r[0] != '+' || r[1] < '1' || r[1] > '9') {
    return false;
  }
  return std::all_of(r.begin() + 1, r.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsJSONContentType(std::string_view ct) {
  // Ignores parameters after ';' and trailing spaces and compares case-insensitively, so
  // "Application/JSON ; charset=utf-8" is accepted; leading spaces are not stripped.
  auto semi = ct.find(';');
  std::string_view type = ct.substr(0, semi);
  while (!type.empty() && type.back() == ' ') {
    type.remove_suffix(1);
  }
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "application/json";
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  // from_chars must consume the whole view: empty text, a leading '+' or space, trailing
  // characters and out-of-range values all give nullopt.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

bool IsConnectionFault(FaultKind k) { return k == FaultKind::kDrop || k == FaultKind::kHang; }

// Builds the reply for faults that still answer over HTTP; drop and hang are handled in Faulty
// before this, and refuse and none never match in Api, so they only reach the 500 default.
net::Response FaultAnswer(const Fault& f) {
  switch (f.kind) {
    case FaultKind::kStatus:
      if (f.error_body) {
        return ErrorAnswer(f.status, f.code, f.message);
      }
      // Status-only reply with no headers and an empty body.
      return net::Response{.status = f.status, .headers = {}, .body = {}, .borrowed_body = {}};
    case FaultKind::kHTML:
      return net::Response::Text(
          f.status,
          fmt::format("<!DOCTYPE html>\n<html><head><title>{0} Error</title></head>"
                      "<body><h1>{0} Error</h1><p>upstream unavailable</p></body></html>\n",
                      f.status),
          "text/html; charset=utf-8");
    case FaultKind::kNonJSON:
      // A success status whose body is plain text instead of JSON.
      return net::Response::Text(200, "OK\n");
    case FaultKind::kInvalidCursor:
      return ErrorAnswer(400, "invalid_cursor", "unknown cursor");
    default:
      return ErrorAnswer(500, "internal", "cloudsim: fault cannot be answered");
  }
}

// Stored message plus its schedule bookkeeping: accepted is the base time of every planned step,
// and last_seq is the change-log number of its latest change.
struct Msg {
  cloud::Message m;
  base::Instant accepted;
  uint64_t last_seq = 0;
  int gen = 0;  // a manual status change ends the schedule
};

// Queued schedule step; index points into msgs, and gen must still equal the message's gen when
// the step comes due, or the step is discarded.
struct Step {
  base::Instant due;
  uint64_t order;  // keeps steps of equal time in the order they were planned
  size_t index;
  int gen;
  int step;  // 1 dispatched, 2 sent, 3 final
  // Ordering for the std::greater<> min-heap: earliest due first, then lowest order.
  bool operator>(const Step& o) const { return due != o.due ? due > o.due : order > o.order; }
};

// Idempotency record: done stays false while the first request with the key is still being
// handled.
struct KeyEntry {
  std::string fingerprint;
  bool done = false;
  std::string answer;  // the first answer's body, replayed for the same key
};

}  // namespace

std::string_view FaultKindName(FaultKind k) {
  for (const auto& e : kFaultNames) {
    if (e.kind == k) {
      return e.name;
    }
  }
  return "none";
}

std::optional<FaultKind> ParseFaultKind(std::string_view name) {
  for (const auto& e : kFaultNames) {
    if (e.name == name) {
      return e.kind;
    }
  }
  return std::nullopt;
}

int64_t Stats::Requests(const std::string& route) const {
  auto it = requests.find(route);
  return it == requests.end() ? 0 : it->second;
}

struct Sim::Impl {
  // Uses the caller's runtime when given, otherwise creates a small owned one; stop is the cancel
  // side of stop_ctx, which Sleep waits on, and a fault from Options is copied in now but reaches
  // the Front only in Start.
  explicit Impl(Options o) : opt(std::move(o)) {
    if (opt.runtime == nullptr) {
      own_rt = std::make_unique<net::Runtime>(net::RuntimeOptions::Small());
    }
    rt = opt.runtime != nullptr ? opt.runtime : own_rt.get();
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    stop_ctx = ctx;
    stop = cancel;
    latency = opt.latency;
    if (opt.fault) {
      fault = *opt.fault;
    }
  }

  Options opt;
  std::unique_ptr<net::Runtime> own_rt;  // when the caller gave none; goes after the servers
  net::Runtime* rt = nullptr;
  // Random per-simulator prefix for list cursors, so a cursor from another simulator instance is
  // rejected as invalid_cursor.
  const std::string instance = base::RandomString(6, "abcdefghijklmnopqrstuvwxyz0123456789");
  base::Context stop_ctx;
  base::CancelSource stop;
  std::unique_ptr<net::Server> server;
  std::unique_ptr<Front> front;
  std::string base_url, admin_url;

  mutable base::Mutex mu;
  std::deque<Msg> msgs GUARDED_BY(mu);
  std::unordered_map<std::string, size_t> by_id GUARDED_BY(mu);
  std::vector<uint32_t> log GUARDED_BY(mu);  // change seq n is log[n-1], an index into msgs
  std::priority_queue<Step, std::vector<Step>, std::greater<>> steps GUARDED_BY(mu);
  uint64_t step_order GUARDED_BY(mu) = 0;
  std::unordered_map<std::string, KeyEntry> keys GUARDED_BY(mu);
  Stats stats GUARDED_BY(mu);
  Fault fault GUARDED_BY(mu);
  milliseconds latency GUARDED_BY(mu){0};
  int64_t used_segments GUARDED_BY(mu) = 0;
  int64_t spent_micros GUARDED_BY(mu) = 0;
  int64_t day GUARDED_BY(mu) = -1;
  int64_t day_count GUARDED_BY(mu) = 0;

  // ---- state ----

  void Changed(size_t index) REQUIRES(mu) {
    // The first change gets seq 1, matching log[0]; last_seq lets List tell a message's latest
    // entry from older ones.
    log.push_back(static_cast<uint32_t>(index));
    msgs[index].last_seq = log.size();
  }

  // Delays count from acceptance and each step takes the max of the earlier delays, so steps never
  // run out of order: with dispatched 100, sent 50 and final 400 the steps are due at 100, 100 and
  // 400 ms.
  void Plan(size_t index, int step) REQUIRES(mu) {
    const Schedule& s = opt.schedule;
    milliseconds at = step == 1 ? s.dispatched
                      : step == 2 ? std::max(s.dispatched, s.sent)
                                  : std::max({s.dispatched, s.sent, s.final});
    steps.push(Step{msgs[index].accepted + at, step_order++, index, msgs[index].gen, step});
  }

  // Applies every due step in time order; each applied step plans the next, so one call can run
  // dispatched, sent and final together when all are past due, each stamped with its own due time
  // rather than now.
  void Advance(base::Instant now) REQUIRES(mu) {
    while (!steps.empty() && steps.top().due <= now) {
      Step s = steps.top();
      steps.pop();
      Msg& msg = msgs[s.index];
      // SetStatus bumps gen, so steps planned before a manual change are dropped here.
      if (msg.gen != s.gen) {
        continue;
      }
      std::string when = base::FormatUTCMillis(s.due);
      if (s.step == 1) {
        msg.m.status = "dispatched";
      } else if (s.step == 2) {
        msg.m.status = "sent";
        msg.m.sent_at = when;
      } else {
        SetFinal(msg, opt.schedule.final_status, opt.schedule.final_error_code, when);
      }
      Changed(s.index);
      if (s.step < 3) {
        Plan(s.index, s.step + 1);
      }
    }
  }

  // Failed and expired default the error code to "undeliverable" and mark the message refunded;
  // other statuses take the code as given, and only delivered sets delivered_at.
  static void SetFinal(Msg& msg, const std::string& status, const std::string& code,
                       const std::string& when) {
    msg.m.status = status;
    if (status == "delivered") {
      msg.m.delivered_at = when;
      msg.m.error_code = code;
    } else if (status == "failed" || status == "expired") {
      msg.m.error_code = code.empty() ? "undeliverable" : code;
      msg.m.refunded = true;
    } else {
      msg.m.error_code = code;
    }
  }

  int64_t DailyLeft(base::Instant now) REQUIRES(mu) {
    // Days are counted from Unix millis, so they turn at UTC midnight; with limit 1000 and 1000
    // sent today the result is 0, and the first call after midnight resets the count to give 1000
    // again.
    int64_t today = base::ToUnixMillis(now) / 86'400'000;
    if (today != day) {
      day = today;
      day_count = 0;
    }
    return std::max<int64_t>(0, opt.daily_limit - day_count);
  }

  // Cost of n more parts: the included ones are free.
  int64_t CostMicros(int64_t parts) REQUIRES(mu) {
    // With 100 included, 99 used and 3 new parts, one part is free and the cost is 2 ×
    // price_micros.
    int64_t free_left = std::max<int64_t>(0, opt.included_total - used_segments);
    return std::max<int64_t>(0, parts - free_left) * opt.price_micros;
  }

  // ---- helpers ----

  void Sleep(const net::Request& req, milliseconds d) const {
    // Waits in slices of at most 50 ms so a request whose context is done stops within one slice;
    // a false result from SleepFor on stop_ctx also ends the wait.
    auto end = std::chrono::steady_clock::now() + d;
    while (!req.ctx.Done()) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return;
      }
      if (!stop_ctx.SleepFor(std::min<std::chrono::steady_clock::duration>(left, milliseconds(50)))) {
        return;
      }
    }
  }

  bool Authorized(const net::Request& req) const {
    std::string h = req.Header("Authorization");
    constexpr std::string_view kBearer = "bearer ";
    // The scheme matches case-insensitively and needs exactly one space; a header that is only
    // "Bearer " is refused, and the key is compared in constant time.
    if (h.size() <= kBearer.size()) {
      return false;
    }
    for (size_t i = 0; i < kBearer.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(h[i])) != kBearer[i]) {
        return false;
      }
    }
    return base::ConstantTimeEqual(std::string_view(h).substr(kBearer.size()), opt.api_key);
  }

  // ---- API ----

  net::Response Api(const std::string& route, net::Request& req) {
    // Only send counts per-key requests, and the count includes requests that later fail
    // authorization or validation.
    std::string key = route == "send" ? req.Header("Idempotency-Key") : "";
    Fault f;
    bool faulted = false;
    milliseconds delay{0};
    {
      base::MutexLock lock(mu);
      ++stats.requests[route];
      if (!key.empty()) {
        ++stats.key_requests[key];
      }
      delay = latency;
      FaultKind k = fault.kind;
      // A fault matches when it is active and not refuse, which acts on the listener instead; it
      // must be aimed at this route or at all routes, and invalid_cursor only ever hits list.
      faulted = k != FaultKind::kNone && k != FaultKind::kRefuse &&
                (fault.route.empty() || fault.route == route) &&
                (k != FaultKind::kInvalidCursor || route == "list");
      if (faulted) {
        f = fault;
        // times counts down: with times 2 the first two matching requests fault and the second
        // clears the fault, while times 0 leaves it in place until cleared.
        if (fault.times > 0 && --fault.times == 0) {
          fault = Fault{};
        }
      }
    }
    // Without apply the request is never served; with apply it is served in full, so its effects
    // stay, and the fault answer replaces its reply.
    if (faulted && !f.apply) {
      Sleep(req, delay);
      return Faulty(req, f);
    }
    net::Response r = Serve(route, req, delay);
    if (faulted) {
      return Faulty(req, f);
    }
    return r;
  }

  net::Response Faulty(net::Request& req, const Fault& f) {
    if (!IsConnectionFault(f.kind)) {
      return FaultAnswer(f);
    }
    // req.peer is the relay's outbound address as the server sees it; once the front knows that
    // connection, the reply below goes away with the dropped connection or is swallowed.
    if (front && front->Mark(req.peer, f.kind == FaultKind::kDrop ? ConnAction::kDrop
                                                                  : ConnAction::kHang)) {
      return ErrorAnswer(500, "internal", "never seen by the client");
    }
    // Came around the front: a hang can still be had by waiting.
    if (f.kind == FaultKind::kHang) {
      // Sleep still returns early once the request context is done or SleepFor on stop_ctx returns
      // false.
      Sleep(req, std::chrono::hours(24));
    }
    return ErrorAnswer(500, "internal", "cloudsim: connection faults need the front address");
  }

  net::Response Serve(const std::string& route, net::Request& req, milliseconds delay) {
    // Authorization is checked before the latency delay, so unauthorized requests are counted and
    // answered at once.
    if (!Authorized(req)) {
      base::MutexLock lock(mu);
      ++stats.unauthorized;
      return ErrorAnswer(401, "unauthorized", "missing or invalid API key");
    }
    // send takes its delay inside Send, between reserving the idempotency key and storing the
    // message.
    if (route == "send") {
      return Send(req, delay);
    }
    Sleep(req, delay);
    if (route == "get") {
      return Get(req.PathValue("id"));
    }
    if (route == "list") {
      return List(req);
    }
    if (route == "account") {
      return AccountAnswer();
    }
    if (route == "estimate") {
      return EstimateAnswer(req);
    }
    // Reached by the router fallback's "other" route, after authorization.
    return ErrorAnswer(404, "not_found", "no such route");
  }

  // Decodes a send/estimate body, or gives the error answer.
  static std::variant<cloud::SendRequest, net::Response> DecodeBody(const net::Request& req) {
    // Checks run in this order: size, then content type, then JSON, so an oversized body gets 413
    // whatever its type.
    if (req.body_too_large) {
      return ErrorAnswer(413, "body_too_large", "request body too large");
    }
    if (!IsJSONContentType(req.Header("Content-Type"))) {
      return ErrorAnswer(415, "unsupported_media_type", "expected application/json");
    }
    auto sr = cloud::DecodeSendRequest(req.body);
    if (!sr) {
      return ErrorAnswer(400, "invalid_json", sr.error().Text());
    }
    return std::move(*sr);
  }

  // The code that refuses this message, or "".
  static std::string_view Refusal(const cloud::SendRequest& sr, bool need_receiver) {
    // For send an empty receiver is refused; for estimate, where need_receiver is false, it is
    // allowed, but any given receiver must still be E.164.
    if (sr.receiver.empty() ? need_receiver : !ValidE164(sr.receiver)) {
      return "invalid_receiver";
    }
    auto st = sms::ValidateBody(sr.body);
    if (!st) {
      if (st.error().Is(sms::kEmptyBody)) {
        return "body_empty";
      }
      if (st.error().Is(sms::kInvalidUTF8)) {
        return "body_invalid_utf8";
      }
      // Any other body error is reported as too long.
      return "body_too_long";
    }
    return "";
  }

  net::Response Send(net::Request& req, milliseconds delay) {
    auto decoded = DecodeBody(req);
    if (auto* r = std::get_if<net::Response>(&decoded)) {
      return std::move(*r);
    }
    auto& sr = std::get<cloud::SendRequest>(decoded);
    if (auto code = Refusal(sr, true); !code.empty()) {
      return ErrorAnswer(400, code, "message refused");
    }
    std::string key = req.Header("Idempotency-Key");
    if (key.size() > kMaxKeyLength) {
      return ErrorAnswer(400, "invalid_idempotency_key", "idempotency key too long");
    }
    // Fingerprint of receiver, body and send_at; a missing send_at counts the same as an empty
    // one.
    std::string print = base::SHA256Hex(sr.receiver + '\n' + sr.body + '\n' + sr.send_at.value_or(""));
    {
      base::MutexLock lock(mu);
      if (!key.empty()) {
        // The key is reserved before any work; a finished key with the same fingerprint replays
        // the stored body with 200, whereas the first answer was 201.
        auto [it, fresh] = keys.try_emplace(key);
        if (!fresh) {
          if (!it->second.done) {
            return ErrorAnswer(409, "idempotency_in_progress",
                               "a request with this idempotency key is being handled");
          }
          if (it->second.fingerprint != print) {
            return ErrorAnswer(422, "idempotency_key_reused",
                               "idempotency key was used with another request");
          }
          return net::Response::Json(200, it->second.answer);
        }
        it->second.fingerprint = print;
      }
      if (DailyLeft(opt.now()) == 0) {
        // Releases the reservation so the same key can be tried again once the limit allows.
        keys.erase(key);
        return ErrorAnswer(403, "daily_limit_reached", "daily limit reached");
      }
    }
    // Handling takes this long; a second request with the key meanwhile sees it in progress.
    Sleep(req, delay);

    sms::Analysis a = sms::Analyze(sr.body);
    base::MutexLock lock(mu);
    base::Instant now = opt.now();
    // Due steps of earlier messages are applied first, so their log entries come before this
    // message's.
    Advance(now);
    size_t index = msgs.size();
    Msg msg;
    msg.accepted = now;
    msg.m.id = "msg_" + base::RandomString(20, "abcdefghijklmnopqrstuvwxyz0123456789");
    msg.m.mode = opt.mode;
    msg.m.receiver = sr.receiver;
    msg.m.status = "queued";
    msg.m.segments = a.parts;
    msg.m.encoding = std::string(sms::EncodingName(a.encoding));
    int64_t cost = CostMicros(a.parts);
    // price shows the list price of all parts, while spent_micros grows only by cost, the part
    // beyond the included allowance; for example, 3 parts at 75000 show "0.225".
    msg.m.price = FormatMoney(a.parts * opt.price_micros);
    msg.m.created_at = base::FormatUTCMillis(now);
    msg.m.send_at = sr.send_at;
    msgs.push_back(std::move(msg));
    // index is the slot just filled, because it was taken as msgs.size() before push_back under
    // the same lock.
    by_id[msgs.back().m.id] = index;
    Changed(index);
    Plan(index, 1);
    used_segments += a.parts;
    spent_micros += cost;
    ++day_count;
    ++stats.messages;
    std::string answer = cloud::ToJSON(msgs.back().m).dump();
    if (!key.empty()) {
      KeyEntry& e = keys[key];
      e.done = true;
      e.answer = answer;
    }
    return net::Response::Json(201, std::move(answer));
  }

  net::Response Get(const std::string& id) {
    base::MutexLock lock(mu);
    Advance(opt.now());
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      return ErrorAnswer(404, "not_found", "no such message");
    }
    return net::Response::Json(200, cloud::ToJSON(msgs[it->second].m).dump());
  }

  net::Response List(const net::Request& req) {
    int64_t limit = kDefaultLimit;
    // A missing, empty or 0 limit gives 100, values above 1000 are cut to 1000, and negative or
    // non-numeric text gives 400.
    if (auto l = req.Query("limit"); l && !l->empty()) {
      auto v = ParseInt(*l);
      if (!v || *v < 0) {
        return ErrorAnswer(400, "invalid_limit", "limit must be a whole number");
      }
      limit = *v == 0 ? kDefaultLimit : std::min(*v, kMaxLimit);
    }
    std::string since = req.Query("since").value_or("");
    base::MutexLock lock(mu);
    Advance(opt.now());
    uint64_t pos = 0;
    if (!since.empty()) {
      std::string prefix = instance + ".";
      auto seq = since.starts_with(prefix) ? ParseInt(std::string_view(since).substr(prefix.size()))
                                           : std::nullopt;
      // A cursor is "<instance>.<seq>" with seq at most the log size; the cursor for the end of
      // the log is valid and yields an empty page.
      if (!seq || *seq < 0 || static_cast<uint64_t>(*seq) > log.size()) {
        return ErrorAnswer(400, "invalid_cursor", "unknown cursor");
      }
      pos = static_cast<uint64_t>(*seq);
    }
    cloud::Page page;
    // pos passes every entry read, but only entries that are a message's latest change fill the
    // page and count toward limit; if A changed at seqs 1 and 3 and B at 2, a page from cursor 0
    // is B then A and ends at 3.
    while (pos < log.size() && static_cast<int64_t>(page.data.size()) < limit) {
      ++pos;
      const Msg& m = msgs[log[pos - 1]];
      if (m.last_seq == pos) {  // later changes of the message come with its later entry
        page.data.push_back(m.m);
      }
    }
    // The next cursor points past the last entry examined, so a client resumes there and later
    // sees messages that changed afterwards.
    page.next_cursor = fmt::format("{}.{}", instance, pos);
    return net::Response::Json(200, cloud::ToJSON(page).dump());
  }

  net::Response AccountAnswer() {
    base::MutexLock lock(mu);
    cloud::Account a;
    a.plan = "starter";
    a.mode = opt.mode;
    a.included_total = opt.included_total;
    // The balance falls by spent_micros and shows a leading "-" once spending passes the start
    // balance.
    a.included_left = std::max<int64_t>(0, opt.included_total - used_segments);
    a.balance = FormatMoney(kStartBalanceMicros - spent_micros);
    a.spend_limit = FormatMoney(kSpendLimitMicros);
    a.spent = FormatMoney(spent_micros);
    a.daily_limit = opt.daily_limit;
    a.daily_left = DailyLeft(opt.now());
    return net::Response::Json(200, cloud::ToJSON(a).dump());
  }

  net::Response EstimateAnswer(const net::Request& req) {
    auto decoded = DecodeBody(req);
    if (auto* r = std::get_if<net::Response>(&decoded)) {
      return std::move(*r);
    }
    auto& sr = std::get<cloud::SendRequest>(decoded);
    // Estimate stores no message: price is the full per-part price, and the daily limit is
    // reported only when no other refusal applies.
    sms::Analysis a = sms::Analyze(sr.body);
    cloud::Estimate e;
    e.encoding = std::string(sms::EncodingName(a.encoding));
    e.segments = a.parts;
    e.price = FormatMoney(a.parts * opt.price_micros);
    e.code = std::string(Refusal(sr, false));
    base::MutexLock lock(mu);
    if (e.code.empty() && DailyLeft(opt.now()) == 0) {
      e.code = "daily_limit_reached";
    }
    e.allowed = e.code.empty();
    return net::Response::Json(200, cloud::ToJSON(e).dump());
  }

  // ---- admin ----

  std::shared_ptr<net::Router> Routes(Sim* sim) {
    auto r = std::make_shared<net::Router>();
    // Each handler captures its route by value and uses that name for stats and fault matching.
    auto api = [this](std::string route) {
      return [this, route](net::Request& req) { return Api(route, req); };
    };
    r->Handle("POST /api/sms/send", api("send"));
    r->Handle("GET /api/sms/{id}", api("get"));
    r->Handle("GET /api/sms", api("list"));
    r->Handle("GET /api/account", api("account"));
    r->Handle("POST /api/sms/estimate", api("estimate"));
    // The /_sim routes bypass Api, so they are never counted, delayed, faulted or checked for the
    // API key.
    r->Handle("GET /_sim/ping", [](net::Request&) { return net::Response::Json(200, "{}"); });
    r->Handle("GET /_sim/stats", [sim](net::Request&) { return StatsAnswer(sim->GetStats()); });
    r->Handle("POST /_sim/stats/reset", [sim](net::Request&) {
      sim->ResetStats();
      return net::Response::Json(200, "{}");
    });
    r->Handle("POST /_sim/fault", [sim](net::Request& req) { return FaultRoute(sim, req); });
    r->Handle("DELETE /_sim/fault", [sim](net::Request&) {
      auto st = sim->ClearFault();
      return st ? net::Response::Json(200, "{}") : ErrorAnswer(500, "listen", st.error().Text());
    });
    r->Handle("POST /_sim/messages/{id}/status", [sim](net::Request& req) {
      auto j = ordered_json::parse(req.body, nullptr, false);
      if (!j.is_object()) {
        return ErrorAnswer(400, "invalid_json", "expected {\"status\",\"error_code\"}");
      }
      auto st = sim->SetStatus(req.PathValue("id"), j.value("status", ""), j.value("error_code", ""));
      return st ? net::Response::Json(200, "{}") : ErrorAnswer(404, "not_found", st.error().Text());
    });
    // Unmatched paths go through Api as "other": they are counted, can be hit by faults aimed at
    // all routes, and get 404 after authorization.
    r->Fallback([this](net::Request& req) { return Api("other", req); });
    return r;
  }

  static net::Response StatsAnswer(const Stats& s) {
    ordered_json j;
    j["requests"] = s.requests;
    j["messages"] = s.messages;
    j["idempotency_keys"] = s.IdempotencyKeys();
    j["key_requests"] = s.key_requests;
    j["unauthorized"] = s.unauthorized;
    return net::Response::Json(200, Dump(j));
  }

  static net::Response FaultRoute(Sim* sim, const net::Request& req) {
    auto j = ordered_json::parse(req.body, nullptr, false);
    if (!j.is_object()) {
      return ErrorAnswer(400, "invalid_json", "expected a fault object");
    }
    Fault f;
    try {
      // Fields left out keep Fault's defaults and a missing kind means none, so posting {} sets
      // kind none; a field of the wrong JSON type throws and becomes 400.
      auto kind = ParseFaultKind(j.value("kind", "none"));
      if (!kind) {
        return ErrorAnswer(400, "invalid_fault", "unknown fault kind");
      }
      f.kind = *kind;
      f.route = j.value("route", f.route);
      f.status = j.value("status", f.status);
      f.error_body = j.value("error_body", f.error_body);
      f.code = j.value("code", f.code);
      f.message = j.value("message", f.message);
      f.times = j.value("times", f.times);
      f.apply = j.value("apply", f.apply);
      // latency_ms is set before SetFault and stays set even when SetFault then fails.
      if (j.contains("latency_ms")) {
        sim->SetLatency(milliseconds(j["latency_ms"].get<int64_t>()));
      }
    } catch (const nlohmann::json::exception& e) {
      return ErrorAnswer(400, "invalid_fault", e.what());
    }
    auto st = sim->SetFault(f);
    return st ? net::Response::Json(200, "{}") : ErrorAnswer(500, "listen", st.error().Text());
  }
};

Sim::Sim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Sim::~Sim() { Stop(); }

// A second Start returns the existing URL; the server binds an ephemeral loopback port that
// becomes the admin URL, and the front listens on opt.addr, pipes to that server and gives the
// base URL clients use.
base::Result<std::string> Sim::Start() {
  if (impl_->server) {
    return impl_->base_url;
  }
  auto server = net::Server::Listen(*impl_->rt, "127.0.0.1:0", impl_->Routes(this));
  if (!server) {
    return base::Fail(base::Error::Wrap(server.error(), "cloudsim: "));
  }
  impl_->server = std::move(*server);
  impl_->admin_url = "http://" + impl_->server->Addr();
  impl_->front = std::make_unique<Front>(*impl_->rt, impl_->server->Addr());
  auto addr = impl_->front->Start(impl_->opt.addr);
  if (!addr) {
    // If the front cannot bind, the server is shut at once and dropped, so a later Start tries
    // both again.
    impl_->server->Shutdown(milliseconds(0));
    impl_->server.reset();
    return base::Fail(addr.error());
  }
  impl_->base_url = "http://" + *addr;
  base::MutexLock lock(impl_->mu);
  // A refuse fault given in Options was stored before the front existed, so it is applied to the
  // listener here.
  if (impl_->fault.kind == FaultKind::kRefuse) {
    auto st = impl_->front->SetRefuse(true);
    (void)st;  // closing never fails
  }
  return impl_->base_url;
}

void Sim::Stop() {
  if (!impl_->server) {
    return;
  }
  // Cancel first so sleeping handlers stop waiting, then stop the front, then the server with one
  // second to finish; resetting server makes later Stop calls, the destructor's included, return
  // at once.
  impl_->stop.Cancel();
  impl_->front->Stop();
  impl_->server->Shutdown(milliseconds(1000));
  impl_->server.reset();
}

std::string Sim::BaseURL() const { return impl_->base_url; }
std::string Sim::AdminURL() const { return impl_->admin_url; }

base::Status Sim::SetFault(Fault fault) {
  // Any fault other than refuse reopens the front's listener, and the mutex is released before
  // that call; before Start there is no front, and Start applies a stored refuse.
  bool refuse = fault.kind == FaultKind::kRefuse;
  {
    base::MutexLock lock(impl_->mu);
    impl_->fault = std::move(fault);
  }
  if (impl_->front) {
    return impl_->front->SetRefuse(refuse);
  }
  return {};
}

void Sim::SetLatency(milliseconds latency) {
  base::MutexLock lock(impl_->mu);
  impl_->latency = latency;
}

Stats Sim::GetStats() const {
  base::MutexLock lock(impl_->mu);
  return impl_->stats;
}

void Sim::ResetStats() {
  base::MutexLock lock(impl_->mu);
  impl_->stats = Stats{};
}

std::optional<cloud::Message> Sim::Find(const std::string& id) const {
  base::MutexLock lock(impl_->mu);
  // The schedule is advanced first, so the returned copy shows every step due by now.
  impl_->Advance(impl_->opt.now());
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) {
    return std::nullopt;
  }
  return impl_->msgs[it->second].m;
}

base::Status Sim::SetStatus(const std::string& id, const std::string& status,
                            const std::string& error_code) {
  base::MutexLock lock(impl_->mu);
  // Due steps are applied before the manual change, and gen is then bumped so no step of the old
  // schedule overrides it.
  impl_->Advance(impl_->opt.now());
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) {
    return base::Failf("cloudsim: no message {}", base::Quote(id));
  }
  if (status.empty()) {
    return base::Failf("cloudsim: empty status");
  }
  Msg& msg = impl_->msgs[it->second];
  ++msg.gen;
  Impl::SetFinal(msg, status, error_code, base::FormatUTCMillis(impl_->opt.now()));
  impl_->Changed(it->second);
  return {};
}

}  // namespace vantrel::cloudsim
