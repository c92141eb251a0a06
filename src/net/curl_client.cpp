#include "net/curl_client.hpp"

#include <curl/curl.h>

#include "net/curl_loop.hpp"
#include "net/runtime.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "base/waiter.hpp"

namespace vantrel::net {

// One request from start to completion. Made by DoAsync, owned by the curl thread once added,
// and deleted after its completion ran.
struct CurlTransfer {
  struct Cancel {
    CurlTransfer* t;
    CurlLoop* loop;
    void operator()() const {
      t->cancelled = true;
      loop->Wake();
    }
  };

  CURL* easy = nullptr;
  CurlLoop* loop = nullptr;  // where easy goes back to
  curl_slist* headers = nullptr;
  base::Context ctx;   // the caller's: its hook and its state decide the outcome
  ClientRequest req;   // owns the URL and body curl reads
  std::chrono::milliseconds timeout{0};
  size_t max_body_cap = 0;  // the client's cap, for error texts
  bool ctx_deadline = false;
  size_t max_body = 0;
  bool cut = false;        // stop at max_body and keep what was read
  bool stopped_at_cut = false;
  int head_status = 0;     // status line of the head being read
  ClientResponse resp;
  bool too_large = false;
  bool headers_written = false;
  std::atomic<bool> cancelled{false};
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpClient::DoneFn done;
  std::optional<std::stop_callback<Cancel>> on_cancel;
  CURLcode code = CURLE_OK;
  bool ended_by_cancel = false;
};

namespace {

using Clock = std::chrono::steady_clock;
using Transfer = CurlTransfer;

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->resp.body.size() + len > t->max_body) {
    if (t->cut) {
      t->resp.body.append(data, t->max_body - t->resp.body.size());
      t->stopped_at_cut = true;
    } else {
      t->too_large = true;
    }
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new response (after 100 Continue)
    size_t sp = line.find(' ');
    t->head_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if ((line == "\r\n" || line == "\n") && t->cut && t->max_body == 0 && t->head_status >= 200) {
    t->stopped_at_cut = true;  // the head is all the caller wants
    return 0;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return len;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
      s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
      s.remove_suffix(1);
    }
    return s;
  };
  t->resp.headers.emplace(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  return len;
}

// Called with what curl sends; the request head going out is the moment the request may have
// reached the server. A proxy tunnel's CONNECT does not count.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (type == CURLINFO_HEADER_OUT && !t->headers_written &&
      !std::string_view(data, size).starts_with("CONNECT ")) {
    t->headers_written = true;
    if (const auto* hook = t->ctx.HeadersWrittenHook(); hook != nullptr && *hook) {
      (*hook)();
    }
  }
  return 0;
}

// The URL without query and user information, for error texts.
std::string UrlForText(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    size_t host = scheme + 3;
    size_t at = url.find('@', host);
    size_t slash = url.find('/', host);
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
      return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
    }
  }
  return std::string(url);
}

// "POST http://host/path", for error texts: made only for a failure.
std::string What(const ClientRequest& r) { return fmt::format("{} {}", r.method, UrlForText(r.url)); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlLoop::CurlLoop() : multi_(nullptr) {
  GlobalInit();
  multi_ = curl_multi_init();
}

CurlLoop::~CurlLoop() {
  Stop();
  for (void* e : spare_) {
    curl_easy_cleanup(static_cast<CURL*>(e));
  }
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void* CurlLoop::TakeEasy() {
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      void* e = spare_.back();
      spare_.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void CurlLoop::GiveBack(void* easy) {
  // Enough for the transfers a busy gateway has in flight at once.
  constexpr size_t kMaxSpare = 64;
  auto* e = static_cast<CURL*>(easy);
  curl_easy_reset(e);  // every option back to its default; no connection is held by a handle
  {
    std::lock_guard lock(mu_);
    if (spare_.size() < kMaxSpare) {
      spare_.push_back(e);
      return;
    }
  }
  curl_easy_cleanup(e);
}

bool CurlLoop::Add(CurlTransfer* t) {
  return Queue([&] { incoming_.push_back(t); });
}

bool CurlLoop::Post(std::move_only_function<void()>& task) {
  return Queue([&] { tasks_.push_back(std::move(task)); });
}

template <class F>
bool CurlLoop::Queue(F push) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (stop_) {
      return false;
    }
    push();
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Loop(); });  // started by the first transfer
    }
    // A busy thread looks at its queues before it waits, and one wake-up ends a wait: the others
    // would only cost the system calls that send and drain them.
    wake = sleeping_;
    sleeping_ = false;
  }
  if (wake) {
    Wake();
  }
  return true;
}

void CurlLoop::Wake() { curl_multi_wakeup(static_cast<CURLM*>(multi_)); }

bool CurlLoop::Running() const {
  std::lock_guard lock(mu_);
  return !stop_ && thread_.joinable();
}

void CurlLoop::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    t.swap(thread_);
  }
  Wake();
  if (t.joinable()) {
    t.join();
  }
}

namespace {

// What the request came to, read from the finished transfer; frees its curl handles.
base::Result<ClientResponse> Finish(Transfer& t) {
  CURL* e = t.easy;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_time);
  const bool connected = connect_time > 0 || t.headers_written;
  t.loop->GiveBack(e);
  t.easy = nullptr;
  curl_slist_free_all(t.headers);
  t.headers = nullptr;

  const base::Context& ctx = t.ctx;
  TransportDetail detail;
  detail.connect_failed = !connected;
  if (t.ended_by_cancel && !ctx.Cancelled() && !t.cancelled.load()) {
    return base::Fail(base::Error::WithDetail(What(t.req) + ": client stopped", detail, &base::kCanceled));
  }
  if (t.ended_by_cancel || (t.code != CURLE_OK && ctx.Cancelled())) {
    return base::Fail(base::Error::WithDetail(What(t.req) + ": context canceled", detail, &base::kCanceled));
  }
  switch (t.code) {
    case CURLE_OK:
      t.resp.status = static_cast<int>(status);
      return std::move(t.resp);
    case CURLE_WRITE_ERROR:
      if (t.stopped_at_cut) {
        t.resp.status = static_cast<int>(status);
        t.resp.body_cut = true;
        return std::move(t.resp);
      }
      if (t.too_large) {
        detail.body_too_large = true;
        return base::Fail(base::Error::WithDetail(
            fmt::format("{}: response body exceeds {} bytes", What(t.req), t.max_body_cap), detail));
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return base::Fail(base::Error::WithDetail(
          t.ctx_deadline ? What(t.req) + ": context deadline exceeded"
                         : fmt::format("{}: timeout of {} ms exceeded", What(t.req), t.timeout.count()),
          detail, &base::kDeadlineExceeded));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      detail.connect_failed = true;
      break;
    default:
      break;
  }
  const char* curl_text = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(t.code);
  return base::Fail(base::Error::WithDetail(fmt::format("{}: {}", What(t.req), curl_text), detail));
}

// Ends a transfer: its outcome goes to its completion, and the transfer is freed first, so the
// completion may start the caller's next step at once.
void Complete(Transfer* t, CURLcode code, bool by_cancel) {
  t->code = code;
  t->ended_by_cancel = by_cancel;
  t->on_cancel.reset();  // waits for a cancellation running right now; none comes after
  base::Result<ClientResponse> result = Finish(*t);
  HttpClient::DoneFn done = std::move(t->done);
  delete t;
  done(std::move(result));
}

}  // namespace

void CurlLoop::Loop() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::set<Transfer*> active;
  // Swapped with the queues on every round; kept out here so that their storage is reused.
  std::vector<std::move_only_function<void()>> tasks;
  std::vector<Transfer*> fresh;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    // Before the transfers are taken: a task usually starts one. Tasks queued before Stop still
    // run (Post refuses them after), so what waits on them is never dropped.
    for (auto& task : tasks) {
      task();
    }
    tasks.clear();
    fresh.clear();
    bool stopping;
    {
      std::lock_guard lock(mu_);
      fresh.swap(incoming_);
      stopping = stop_ && tasks_.empty();
      sleeping_ = false;
    }
    for (Transfer* t : fresh) {
      curl_multi_add_handle(multi, t->easy);
      active.insert(t);
    }
    for (auto it = active.begin(); it != active.end();) {
      Transfer* t = *it;
      if (stopping || t->cancelled.load()) {
        curl_multi_remove_handle(multi, t->easy);
        it = active.erase(it);
        Complete(t, CURLE_ABORTED_BY_CALLBACK, true);
      } else {
        ++it;
      }
    }
    if (stopping) {
      return;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) {
        continue;
      }
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
      CURLcode code = m->data.result;
      curl_multi_remove_handle(multi, m->easy_handle);
      active.erase(t);
      Complete(t, code, false);
    }
    {
      std::lock_guard lock(mu_);
      if (!incoming_.empty() || !tasks_.empty() || stop_) {
        continue;  // came in while curl ran: take them now rather than wait to be woken
      }
      sleeping_ = true;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

namespace {

// Hosts reached without the environment's proxy: the environment's own list, and always this
// machine. A request to a loopback address sent through a proxy would hand the proxy, which may
// sit on another machine, the request's headers (a bearer key) in the clear.
std::string NoProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  if (list == "*") {
    return list;
  }
  if (!list.empty()) {
    list += ',';
  }
  return list + "localhost,127.0.0.0/8,::1";
}

}  // namespace

CurlClient::CurlClient(Runtime& rt, ClientOptions options)
    : opts_(options), no_proxy_(NoProxyList()), loop_(rt.Curl()) {}

CurlClient::CurlClient(ClientOptions options)
    : opts_(options), no_proxy_(NoProxyList()), loop_(std::make_shared<CurlLoop>()), own_loop_(true) {}

CurlClient::~CurlClient() {
  if (own_loop_) {
    loop_->Stop();
  }
}

bool CurlClient::PostToTransferThread(Task& task) { return loop_->Post(task); }

base::Result<ClientResponse> CurlClient::Do(const base::Context& ctx, const ClientRequest& req) {
  base::Waiter<base::Result<ClientResponse>> w;
  DoAsync(ctx, req, w.Callback());
  return w.Wait();
}

void CurlClient::DoAsync(const base::Context& ctx, ClientRequest req, DoneFn done) {
  const ClientOptions& o = opts_;
  if (ctx.Cancelled()) {
    done(base::Fail(base::Error::WithDetail(What(req) + ": context canceled", TransportDetail{true, false},
                                            &base::kCanceled)));
    return;
  }
  auto deadline = Clock::now() + o.timeout;
  bool ctx_deadline = false;
  if (ctx.Deadline() && *ctx.Deadline() <= deadline) {
    deadline = *ctx.Deadline();
    ctx_deadline = true;
  }
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) {
    done(base::Fail(base::Error::WithDetail(What(req) + ": context deadline exceeded",
                                            TransportDetail{true, false}, &base::kDeadlineExceeded)));
    return;
  }

  auto owned = std::make_unique<Transfer>();
  Transfer& t = *owned;
  t.ctx = ctx;
  t.req = std::move(req);
  t.timeout = o.timeout;
  t.max_body_cap = o.max_body;
  t.ctx_deadline = ctx_deadline;
  t.max_body = t.req.cut_body_at ? *t.req.cut_body_at : o.max_body;
  t.cut = t.req.cut_body_at.has_value();
  t.loop = loop_.get();
  t.easy = static_cast<CURL*>(loop_->TakeEasy());
  if (t.easy == nullptr) {
    done(base::Failf("{}: cannot create a transfer", What(t.req)));
    return;
  }
  CURL* e = t.easy;
  const ClientRequest& r = t.req;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);  // feeds OnDebug; nothing is printed
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not ours
  if (!o.use_env_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
  }
  if (!o.reuse_connections) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (!r.body.empty() || r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    if (r.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  std::string line;  // one buffer for every line: curl copies each
  for (const auto& [name, value] : r.headers) {
    line.assign(name);
    line.append(value.empty() ? ";" : ": ");
    line.append(value);
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // Without this curl waits for "100 Continue" before sending larger bodies.
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  t.done = std::move(done);
  // From here on the curl thread owns the transfer (or Complete frees it below).
  Transfer* raw = owned.release();
  raw->on_cancel.emplace(raw->ctx.Token(), Transfer::Cancel{raw, loop_.get()});
  if (!loop_->Add(raw)) {
    Complete(raw, CURLE_ABORTED_BY_CALLBACK, true);  // the runtime has stopped
  }
}

}  // namespace vantrel::net
