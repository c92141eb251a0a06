// An in-memory cloud behind the HttpClient seam, for unit tests of the queue and the sync: it
// speaks the cloud's send / read / list-changes protocol through a real cloud::Client, keeps one
// message per idempotency key, and fails on request the way networks do. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "cloud/client.hpp"
#include "cloud/records.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"

namespace vantrel::queue::testing {

enum class Fault {
  kNone,
  kRefuse,      // no connection: nothing written, the hook does not fire
  kDropAfter,   // the cloud takes the request, then the connection drops before the answer
  kHang,        // the request is written and never answered (the caller's time limit ends it)
  kCancel,      // the caller is cancelled while waiting (the test cancels its context)
  kStatus,      // an error answer: status and body below
};

struct FaultSpec {
  Fault fault = Fault::kNone;
  int status = 0;
  std::string body;  // for kStatus
};

inline FaultSpec F(Fault f) { return FaultSpec{.fault = f, .status = 0, .body = ""}; }

inline FaultSpec ErrorAnswer(int status, std::string code) {
  std::string body =
      code.empty() ? "" : R"({"error":{"code":")" + code + R"(","message":"no"}})";
  return {.fault = Fault::kStatus, .status = status, .body = body};
}

class FakeCloud : public net::HttpClient {
 public:
  struct Seen {
    std::string method;
    std::string url;
    std::string key;  // Idempotency-Key
    std::optional<base::Context::SteadyTime> deadline;
    bool cancelled = false;
  };

  base::Result<net::ClientResponse> Do(const base::Context& ctx,
                                       const net::ClientRequest& req) override {
    std::unique_lock lock(mu_);
    Seen seen{req.method, req.url, Header(req, "Idempotency-Key"), ctx.Deadline(), ctx.Cancelled()};
    seen_.push_back(seen);
    std::string path = req.url.substr(req.url.find("/api/"));
    if (req.method == "POST" && path == "/api/sms/send") {
      FaultSpec f = NextFault();
      if (f.fault == Fault::kRefuse) {
        return base::Fail(base::Error::WithDetail(
            "connection refused", net::TransportDetail{.connect_failed = true, .body_too_large = false}));
      }
      if (const auto* hook = ctx.HeadersWrittenHook()) {
        (*hook)();
      }
      switch (f.fault) {
        case Fault::kHang:
          return base::Fail(base::DeadlineError());
        case Fault::kCancel:
          if (on_cancel) {
            on_cancel();
          }
          return base::Fail(base::CanceledError());
        case Fault::kStatus:
          return net::ClientResponse{.status = f.status, .headers = {}, .body = f.body};
        default:
          break;
      }
      keys_.insert(seen.key);
      auto body = cloud::DecodeSendRequest(req.body);
      std::string id;
      if (auto it = by_key_.find(seen.key); it != by_key_.end()) {
        id = it->second;  // the same message as the first time, as the cloud first took it
      } else {
        id = "m-" + std::to_string(++next_id_);
        by_key_[seen.key] = id;
        cloud::Message m;
        m.id = id;
        m.receiver = body ? body->receiver : "";
        m.status = "queued";
        m.segments = 1;
        m.encoding = "gsm7";
        m.price = "0.07";
        first_[id] = m;
        current_[id] = m;
        Log(id);
      }
      if (f.fault == Fault::kDropAfter) {
        return base::Fail(base::Error::WithDetail(
            "connection reset", net::TransportDetail{.connect_failed = false, .body_too_large = false}));
      }
      return Json(cloud::ToJSON(first_[id]).dump());
    }
    if (req.method == "GET" && path.starts_with("/api/sms/")) {
      if (get_fault) {
        return net::ClientResponse{.status = get_fault->status, .headers = {}, .body = get_fault->body};
      }
      auto it = current_.find(path.substr(9));
      if (it == current_.end()) {
        return net::ClientResponse{.status = 404, .headers = {}, .body = ""};
      }
      return Json(cloud::ToJSON(it->second).dump());
    }
    if (req.method == "GET" && path.starts_with("/api/sms")) {
      return Since(lock, req.url);
    }
    return net::ClientResponse{.status = 404, .headers = {}, .body = ""};
  }

  // Changes a message's state as the cloud would; it shows up in the next pages.
  void SetStatus(const std::string& id, std::string status, std::string error_code = "") {
    std::lock_guard lock(mu_);
    current_[id].status = std::move(status);
    current_[id].error_code = std::move(error_code);
    Log(id);
  }
  // A change of a message the gateway never sent (another client of the account).
  void AddForeign(const std::string& id, std::string status) {
    std::lock_guard lock(mu_);
    cloud::Message m;
    m.id = id;
    m.status = std::move(status);
    current_[id] = m;
    Log(id);
  }

  void FailSends(std::vector<FaultSpec> faults) {
    std::lock_guard lock(mu_);
    faults_.insert(faults_.end(), faults.begin(), faults.end());
  }
  void FailAll(std::optional<FaultSpec> f) {
    std::lock_guard lock(mu_);
    always_ = std::move(f);
  }
  // Scripted answers for the next list requests, before the change log is consulted.
  void ScriptSince(std::vector<net::ClientResponse> answers) {
    std::lock_guard lock(mu_);
    scripted_.insert(scripted_.end(), answers.begin(), answers.end());
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> Requests(std::string_view method, std::string_view path_prefix) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.method == method && s.url.find(path_prefix) != std::string::npos) {
        out.push_back(s);
      }
    }
    return out;
  }
  size_t DistinctKeys() const {
    std::lock_guard lock(mu_);
    return keys_.size();
  }
  size_t Messages() const {
    std::lock_guard lock(mu_);
    return by_key_.size();
  }
  cloud::Message Current(const std::string& id) const {
    std::lock_guard lock(mu_);
    return current_.at(id);
  }

  std::optional<FaultSpec> get_fault;     // answer for GET /api/sms/{id}
  std::function<void()> on_cancel;        // run when a kCancel fault fires
  std::function<void()> on_page;  // run (unlocked) after a page was read, before it is answered

 private:
  static std::string Header(const net::ClientRequest& req, std::string_view name) {
    for (const auto& [k, v] : req.headers) {
      if (k == name) {
        return v;
      }
    }
    return "";
  }
  static net::ClientResponse Json(std::string body) {
    return net::ClientResponse{.status = 200, .headers = {}, .body = std::move(body)};
  }
  FaultSpec NextFault() {
    if (!faults_.empty()) {
      FaultSpec f = faults_.front();
      faults_.pop_front();
      return f;
    }
    return always_.value_or(FaultSpec{});
  }
  void Log(const std::string& id) { log_.emplace_back(++seq_, id); }

  base::Result<net::ClientResponse> Since(std::unique_lock<std::mutex>& lock,
                                          const std::string& url) {
    auto answer = BuildPage(url);
    if (on_page) {
      auto hook = on_page;
      lock.unlock();
      hook();
      lock.lock();
    }
    return answer;
  }

  net::ClientResponse BuildPage(const std::string& url) {
    if (!scripted_.empty()) {
      auto r = scripted_.front();
      scripted_.pop_front();
      return r;
    }
    std::map<std::string, std::string> query;
    if (auto q = url.find('?'); q != std::string::npos) {
      std::string rest = url.substr(q + 1);
      size_t pos = 0;
      while (pos <= rest.size()) {
        size_t amp = rest.find('&', pos);
        std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = pair.find('=');
        query[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (amp == std::string::npos) {
          break;
        }
        pos = amp + 1;
      }
    }
    int64_t after = 0;
    if (auto it = query.find("since"); it != query.end()) {
      const std::string* since = &it->second;
      if (!since->starts_with("c")) {
        return net::ClientResponse{
            .status = 400, .headers = {},
            .body = R"({"error":{"code":"invalid_cursor","message":"unknown cursor"}})"};
      }
      after = std::stoll(since->substr(1));
    }
    size_t limit = 100;
    if (auto it = query.find("limit"); it != query.end()) {
      limit = std::stoul(it->second);
    }
    cloud::Page page;
    int64_t last = 0;
    for (const auto& [seq, id] : log_) {
      if (seq <= after) {
        continue;
      }
      if (page.data.size() == limit) {
        break;
      }
      page.data.push_back(current_[id]);
      last = seq;
    }
    page.next_cursor = last > 0 ? "c" + std::to_string(last) : "";
    return Json(cloud::ToJSON(page).dump());
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::deque<FaultSpec> faults_;
  std::optional<FaultSpec> always_;
  std::deque<net::ClientResponse> scripted_;
  std::set<std::string> keys_;
  std::map<std::string, std::string> by_key_;
  std::map<std::string, cloud::Message> first_;
  std::map<std::string, cloud::Message> current_;
  std::vector<std::pair<int64_t, std::string>> log_;
  int64_t seq_ = 0;
  int64_t next_id_ = 0;
};

}  // namespace vantrel::queue::testing
