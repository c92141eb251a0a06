#include "inputs/mqttc/client.hpp"

#include <mqtt/async_client.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/thread_annotations.hpp"
#include "inputs/localapi/body.hpp"
#include "inputs/mqttc/handoff.hpp"
#include "inputs/mqttc/publisher.hpp"
#include "inputs/mqttc/topics.hpp"

namespace vantrel::mqttc {
namespace {

using namespace std::chrono_literals;

constexpr int kQoS = 1;
constexpr auto kKeepAlive = 30s;
constexpr auto kConnectLimit = 10s;
constexpr auto kOfflineWait = 2s;
constexpr auto kUnsubscribeWait = 2s;
constexpr auto kCloseLimit = 250ms;
constexpr auto kCloseWait = 2s;  // for the library to report the close it was allowed 250 ms for
constexpr std::chrono::milliseconds kFirstBackoff = 1s;
constexpr size_t kSlots = 4;
// Requests waiting for a slot; with the payload cap this bounds what a flood can hold.
constexpr size_t kMaxWaiting = 256;
// Statuses waiting for the publisher, and how long it lets a run of changes gather.
constexpr size_t kMaxPendingStatus = 4096;
constexpr std::chrono::milliseconds kStatusLinger{5};
// The longest wait for the library's send buffer to drain (Options::max_buffered).
constexpr auto kStatusDrainWait = 2s;
constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";

std::string ErrorText(int rc) {
  switch (rc) {
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: client identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not authorized";
    case 0x80:
      return "subscription refused by the broker";
    case MQTTASYNC_FAILURE:
      return "connection failed";  // the library's own text is "Failure"
    default:
      break;
  }
  const char* text = MQTTAsync_strerror(rc);
  if (text != nullptr && *text != '\0') {
    return text;
  }
  return "error " + std::to_string(rc);
}

// ssl://, mqtts:// and wss:// brokers are reached over TLS, checked against the system's trust
// store and the broker's host name.
bool UsesTLS(std::string_view broker) {
  size_t end = broker.find("://");
  if (end == std::string_view::npos) {
    return false;
  }
  std::string scheme(broker.substr(0, end));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "ssl" || scheme == "mqtts" || scheme == "wss";
}

std::string NewClientID() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "vantrel-";
  for (unsigned char b : base::RandomBytes(4)) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

enum class Route { kJSON, kNumber };

// A request ready to submit. A body taken whole from the payload stays in the library's message
// rather than being copied.
struct Request {
  std::string receiver;
  std::string body;
  mqtt::const_message_ptr msg;  // holds the body when set

  const std::string& Body() const { return msg ? msg->get_payload() : body; }
};

const std::string kSource = "mqtt";
const std::string kNoNote;

// Where the connection loop stands; the library's callbacks move it on.
enum class Link { kDown, kConnecting, kUp, kFailed, kLost };

}  // namespace

struct Client::State : std::enable_shared_from_this<Client::State> {
  State(queue::Subscribable& q, queue::AsyncSubmitter& sub, config::MQTTConfig s,
        net::Runtime& r, Options o)
      : queue(q),
        submitter(sub),
        rt(r),
        settings(std::move(s)),
        opts(o),
        prefix(mqttc::Prefix(settings.TopicPrefix)),
        topics(prefix),
        handoff({.slots = kSlots, .wait = opts.slot_wait, .max_waiting = kMaxWaiting},
                [] { log::Warn("mqtt: too many concurrent submits, dropping message"); }) {}

  // Admits one callback into the client unless it is closed; Stop waits until none is inside.
  // A delivery of a request is admitted until the connection is gone, since the library has
  // acknowledged it to the broker already.
  class Busy {
   public:
    enum Kind { kCallback, kDelivery };
    explicit Busy(State& s, Kind kind = kCallback) : s_(s) {
      base::MutexLock lock(s_.mu);
      in_ = kind == kDelivery ? !s_.deliveries_closed : !s_.closed;
      s_.busy += in_ ? 1 : 0;
    }
    ~Busy() {
      if (in_) {
        bool last = false;
        {
          base::MutexLock lock(s_.mu);
          last = --s_.busy == 0 && s_.closed;
        }
        if (last) {
          s_.cv.notify_all();  // only Stop waits for busy to fall
        }
      }
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    explicit operator bool() const { return in_; }

   private:
    State& s_;
    bool in_ = false;
  };

  class ConnectListener : public mqtt::iaction_listener {
   public:
    explicit ConnectListener(State& s) : s_(s) {}
    void on_success(const mqtt::token&) override { s_.SetLink(Link::kUp, ""); }
    void on_failure(const mqtt::token& tok) override {
      s_.SetLink(Link::kFailed, ErrorText(tok.get_return_code()));
    }

   private:
    State& s_;
  };

  class SubscribeListener : public mqtt::iaction_listener {
   public:
    SubscribeListener(State& s, const std::string& topic) : s_(s), topic_(topic) {}
    void on_success(const mqtt::token&) override {}
    void on_failure(const mqtt::token& tok) override {
      if (Busy busy(s_); busy) {
        log::Warn("mqtt: subscribe failed",
                  {{"topic", topic_}, {"err", ErrorText(tok.get_return_code())}});
      }
    }

   private:
    State& s_;
    const std::string& topic_;
  };

  void SetLink(Link to, std::string err) {
    {
      base::MutexLock lock(mu);
      if (to == Link::kUp && link != Link::kConnecting) {
        return;
      }
      link = to;
      link_err = std::move(err);
    }
    cv.notify_all();
  }

  std::shared_ptr<mqtt::async_client> Connection() const {
    base::MutexLock lock(mu);
    return conn;
  }

  // The library's connect handler, after every connect and reconnect.
  void OnConnected() {
    Busy busy(*this);
    auto c = busy ? Connection() : nullptr;
    if (!c) {
      return;
    }
    log::Info("mqtt: connected", {{"broker", settings.Broker}});
    try {
      c->publish(topics.availability, kOnline.data(), kOnline.size(), kQoS, true);
    } catch (const mqtt::exception&) {
      // The connection is gone again; the next connect announces it.
    }
    {
      base::MutexLock lock(mu);
      if (ending) {
        return;  // reconnected while stopping: no deliveries that could not be taken
      }
    }
    // Never waited for here: this is the library's thread. The listeners log refusals.
    for (auto [topic, listener] : {std::pair{&topics.send, &on_subscribe_send},
                                   std::pair{&topics.send_number, &on_subscribe_number}}) {
      try {
        c->subscribe(*topic, kQoS, nullptr, *listener);
      } catch (const mqtt::exception& e) {
        log::Warn("mqtt: subscribe failed", {{"topic", *topic}, {"err", e.what()}});
      }
    }
  }

  // Ends the broker's deliveries of requests before the client closes: the library acknowledges
  // each request it receives, so one arriving once the client is closed would be lost without
  // a trace. Requests the broker sent before its answer to the unsubscribe arrive ahead of it
  // and are handed on as usual.
  void EndDeliveries() {
    std::shared_ptr<mqtt::async_client> c;
    {
      base::MutexLock lock(mu);
      ending = true;
      c = conn;
    }
    if (!c || !c->is_connected()) {
      return;
    }
    try {
      auto filters = mqtt::string_collection::create({topics.send, topics.send_number});
      if (!c->unsubscribe(filters)->wait_for(kUnsubscribeWait)) {
        log::Warn("mqtt: broker did not confirm the end of deliveries");
      }
    } catch (const mqtt::exception&) {
      // Lost meanwhile: nothing more comes.
    }
  }

  void OnLost(const std::string& cause) {
    if (Busy busy(*this); busy) {
      log::Warn("mqtt: connection lost",
                {{"err", cause.empty() ? std::string("connection closed") : cause}});
    }
    SetLink(Link::kLost, "");
  }

  // Retained requests and topics other than the send topics go no further; neither do
  // payloads too large to be an SMS request.
  std::optional<Route> Admit(std::string_view topic, size_t payload_bytes, bool retained) const {
    if (retained) {
      log::Warn("mqtt: ignoring retained message", {{"topic", topic}});
      return std::nullopt;
    }
    std::optional<Route> route;
    if (topic == topics.send) {
      route = Route::kJSON;
    } else if (topic.size() > topics.send.size() && topic.starts_with(topics.send) &&
               topic[topics.send.size()] == '/') {
      route = Route::kNumber;
    }
    if (route && payload_bytes > kMaxPayloadBytes) {
      log::Warn("mqtt: payload too large, dropping message",
                {{"topic", topic}, {"bytes", payload_bytes}});
      return std::nullopt;
    }
    return route;
  }

  // The receiver and body of a request, or nullopt (logged) when it names neither validly.
  std::optional<Request> Prepare(std::string_view topic, Route route,
                                 std::string_view payload) const {
    Request req;
    if (route == Route::kJSON) {
      auto decoded = localapi::DecodeSendJSON(payload);
      if (!decoded) {
        log::Warn("mqtt: invalid JSON payload", {{"topic", topic}});
        return std::nullopt;
      }
      req.receiver = std::move(decoded->receiver);
      req.body = std::move(decoded->body);
      return req;
    }
    auto number = TopicNumber(topic.substr(topics.send.size() + 1));
    if (!number) {
      log::Warn("mqtt: number in topic rejected (use 00<country>\u2026 or 0\u2026)",
                {{"topic", topic}, {"err", number.error()}});
      return std::nullopt;
    }
    req.receiver = std::move(*number);
    return req;
  }

  // Waits (without blocking) for a slot, then starts the submission on an I/O thread.
  void Offer(Request req) {
    handoff.Offer([self = shared_from_this(), req = std::move(req)](HandOff::Slot slot) mutable {
      boost::asio::co_spawn(self->rt.GetExecutor(),
                            Submission(self, std::move(req), std::move(slot)),
                            boost::asio::detached);
    });
  }

  // One request, holding its slot until the queue answered (or the coroutine is destroyed
  // unfinished): slot is the last parameter, so it is given back before self is let go.
  static boost::asio::awaitable<void> Submission(std::shared_ptr<State> self, Request req,
                                                 [[maybe_unused]] HandOff::Slot slot) {
    // Its own limit: the request has no caller that could cancel it.
    base::Context ctx = base::Context::Background().WithTimeout(self->opts.submit_timeout);
    const std::string& body = req.Body();
    // Every outcome is logged here, while the slot is held: Stop returns only after it.
    try {
      queue::SubmitResult r =
          co_await self->submitter.SubmitAsync(ctx, req.receiver, body, kSource, kNoNote);
      if (r.error) {
        log::Warn("mqtt: submit failed", {{"err", *r.error}});
      }
    } catch (const std::exception& e) {
      log::Error("mqtt: submit failed", {{"err", e.what()}});
    }
  }

  // The library's message handler, on its delivery thread: never blocks.
  void OnDelivery(mqtt::const_message_ptr msg) {
    Busy busy(*this, Busy::kDelivery);
    if (!busy) {
      log::Warn("mqtt: stopped, dropping message");
      return;
    }
    if (!msg) {
      return;
    }
    const std::string& topic = msg->get_topic();
    const std::string& payload = msg->get_payload();
    auto route = Admit(topic, payload.size(), msg->is_retained());
    if (!route) {
      return;
    }
    if (auto req = Prepare(topic, *route, payload)) {
      if (*route == Route::kNumber) {
        req->msg = std::move(msg);
      }
      Offer(std::move(*req));
    }
  }

  void OnStatus(const store::Message& m) {
    // A full list means the broker falls behind; such a status is dropped like one sent while
    // disconnected.
    (void)publisher.Add({.id = m.LocalID, .status = m.Status, .error_code = m.ErrorCode});
  }

  // The publisher's sink: one batch, on its thread, never waited for.
  void Publish(const std::vector<Status>& batch) {
    auto c = Connection();
    if (!c || !c->is_connected()) {
      return;  // a status while disconnected is not kept
    }
    // The whole batch is encoded before the first publication goes to the library, so the
    // hand-overs follow each other closely and its send thread, woken by the first, more often
    // finds the next already queued. Topic and payload move into the library's messages, which
    // would otherwise copy them.
    std::vector<mqtt::const_message_ptr> msgs;
    msgs.reserve(batch.size());
    for (const Status& st : batch) {
      msgs.push_back(mqtt::message::create(topics.Status(st.id),
                                           StatusPayload(st.id, st.status, st.error_code), kQoS,
                                           false));
    }
    mqtt::delivery_token_ptr last;  // of the latest publication the library took
    for (size_t i = 0; i < msgs.size();) {
      try {
        last = c->publish(msgs[i]);
        ++i;
        continue;
      } catch (const mqtt::exception& e) {
        if (e.get_return_code() != MQTTASYNC_MAX_BUFFERED_MESSAGES || !last) {
          return;  // lost meanwhile
        }
      }
      // The library's send buffer is full, also while connected (a burst, such as a page of
      // the status sync): once the last publication it took is through, the buffer is empty.
      bool drained = false;
      try {
        drained = last->wait_for(kStatusDrainWait);
      } catch (const mqtt::exception&) {
        return;  // that publication failed: the connection is lost
      }
      if (!drained) {
        log::Warn("mqtt: broker falls behind, status publications dropped",
                  {{"count", msgs.size() - i}});
        return;
      }
      last.reset();  // msgs[i] is offered again
    }
  }

  enum class Outcome { kUp, kFailed, kStopped };

  // One connect attempt, waited for on the loop's thread; err tells why it failed.
  Outcome ConnectOnce(std::stop_token stop, mqtt::async_client& c,
                      const mqtt::connect_options& options, std::string& err) {
    {
      base::MutexLock lock(mu);
      link = Link::kConnecting;
    }
    mqtt::token_ptr tok;
    try {
      tok = c.connect(options, nullptr, on_connect);
    } catch (const mqtt::exception& e) {
      err = e.what();
      return Outcome::kFailed;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [&]() REQUIRES(mu) { return link != Link::kConnecting; });
    if (stop.stop_requested()) {
      return Outcome::kStopped;
    }
    if (link == Link::kFailed) {
      err = link_err;
      lock.unlock();
      if (tok->get_return_code() == MQTTASYNC_FAILURE) {
        if (std::string why = FailureMessage(*tok); !why.empty()) {
          err = std::move(why);
        }
      }
      return Outcome::kFailed;
    }
    return Outcome::kUp;  // possibly lost already, which the wait for a loss sees at once
  }

  // The library's reason for a failed connect ("TCP/TLS connect failure"), which the token
  // gives only in the exception it throws from a wait.
  static std::string FailureMessage(mqtt::token& tok) {
    try {
      tok.wait_for(std::chrono::milliseconds(100));
    } catch (const mqtt::exception& e) {
      return e.get_message();
    }
    return "";
  }

  bool WaitLost(std::stop_token stop) {
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [&]() REQUIRES(mu) { return link == Link::kLost; });
    return !stop.stop_requested();
  }

  bool Sleep(std::stop_token stop, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }

  // Connects, retrying every `retry` until the first connection is made; after a loss,
  // reconnects with waits that double from 1 s up to `max_backoff`.
  void Loop(std::stop_token stop, std::shared_ptr<mqtt::async_client> c,
            const mqtt::connect_options& options) {
    bool was_up = false;
    bool told = false;  // this run of failures was logged
    std::chrono::milliseconds backoff = kFirstBackoff;
    for (;;) {
      std::string err;
      Outcome o = ConnectOnce(stop, *c, options, err);
      if (o == Outcome::kStopped) {
        return;
      }
      {
        base::MutexLock lock(mu);
        failure = o == Outcome::kUp ? "" : err;
      }
      if (o == Outcome::kUp) {
        was_up = true;
        told = false;
        backoff = kFirstBackoff;
        if (!WaitLost(stop)) {
          return;
        }
      } else if (!told) {
        told = true;
        log::Warn("mqtt: connect failed", {{"broker", settings.Broker}, {"err", err}});
      }
      if (!Sleep(stop, was_up ? backoff : opts.retry)) {
        return;
      }
      if (was_up) {
        backoff = std::min(backoff * 2, opts.max_backoff);
      }
    }
  }

  mqtt::connect_options ConnectOptions() const {
    auto will =
        mqtt::message::create(topics.availability, kOffline.data(), kOffline.size(), kQoS, true);
    mqtt::connect_options_builder b;
    b.clean_session(true)
        .keep_alive_interval(kKeepAlive)
        .connect_timeout(kConnectLimit)
        .automatic_reconnect(false)  // Loop reconnects, with the first connection's own rule
        .will(*will);
    if (!settings.User.empty()) {
      b.user_name(settings.User).password(settings.Pass);
    }
    if (UsesTLS(settings.Broker)) {
      mqtt::ssl_options ssl;
      ssl.set_verify(true);
      b.ssl(std::move(ssl));
    }
    return b.finalize();
  }

  queue::Subscribable& queue;
  queue::AsyncSubmitter& submitter;
  net::Runtime& rt;
  const config::MQTTConfig settings;
  const Options opts;
  const std::string prefix;
  const Topics topics;
  HandOff handoff;
  ConnectListener on_connect{*this};
  SubscribeListener on_subscribe_send{*this, topics.send};
  SubscribeListener on_subscribe_number{*this, topics.send_number};

  mutable base::Mutex mu;
  std::condition_variable_any cv;  // link moved, or busy fell
  bool started GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  bool ending GUARDED_BY(mu) = false;  // Stop has begun: subscribe no more
  bool deliveries_closed GUARDED_BY(mu) = false;  // the connection is gone
  std::shared_ptr<mqtt::async_client> conn GUARDED_BY(mu);
  std::function<void()> unsubscribe GUARDED_BY(mu);
  std::string client_id GUARDED_BY(mu);
  int busy GUARDED_BY(mu) = 0;  // callbacks inside the client
  Link link GUARDED_BY(mu) = Link::kDown;
  std::string link_err GUARDED_BY(mu);
  std::string failure GUARDED_BY(mu);  // why the last connect attempt failed; "" once one succeeded
  // Last: its thread uses the members above until it ends.
  Publisher publisher{[this](const std::vector<Status>& batch) { Publish(batch); },
                      {.max_pending = kMaxPendingStatus, .linger = kStatusLinger}};
};

std::unique_ptr<Client> Client::New(queue::Subscribable& q, queue::AsyncSubmitter& submitter,
                                    config::MQTTConfig settings, net::Runtime& rt,
                                    Options opts) {
  return std::unique_ptr<Client>(
      new Client(std::make_shared<State>(q, submitter, std::move(settings), rt, opts)));
}

Client::Client(std::shared_ptr<State> st) : st_(std::move(st)) {}

Client::~Client() { Stop(); }

void Client::Start() {
  State& s = *st_;
  std::string id = NewClientID();
  {
    base::MutexLock lock(s.mu);
    if (s.started || s.closed) {
      return;
    }
    s.started = true;
    s.client_id = id;
  }
  // OpenSSL 3 initialises itself when a TLS connection needs it; the MQTT library's own set-up
  // of it would only add error texts and tables that stay for the life of the process.
  static std::once_flag library_init;
  std::call_once(library_init, [] {
    MQTTAsync_init_options init = MQTTAsync_init_options_initializer;
    init.do_openssl_init = 0;
    MQTTAsync_global_init(&init);
  });
  std::weak_ptr<State> w = st_;
  std::shared_ptr<mqtt::async_client> c;
  mqtt::connect_options options;
  try {
    options = s.ConnectOptions();
    mqtt::create_options create;
    create.set_send_while_disconnected(false);
    create.set_max_buffered_messages(s.opts.max_buffered);
    c = std::make_shared<mqtt::async_client>(s.settings.Broker, id, create,
                                             static_cast<mqtt::iclient_persistence*>(nullptr));
    c->set_connected_handler([w](const std::string&) {
      if (auto st = w.lock()) {
        st->OnConnected();
      }
    });
    c->set_connection_lost_handler([w](const std::string& cause) {
      if (auto st = w.lock()) {
        st->OnLost(cause);
      }
    });
    c->set_message_callback([w](mqtt::const_message_ptr msg) {
      if (auto st = w.lock()) {
        st->OnDelivery(std::move(msg));
      }
    });
  } catch (const mqtt::exception& e) {
    // An unknown scheme such as http:// is refused here.
    log::Error("mqtt: broker address not usable",
               {{"broker", s.settings.Broker}, {"err", e.what()}});
    // The client never connects: the status says why instead of "connecting" for ever.
    base::MutexLock lock(s.mu);
    s.failure = "broker address not usable (use tcp://, mqtt://, ssl:// or mqtts://)";
    return;
  }

  auto unsubscribe = s.queue.Subscribe([w](const store::Message& m) {
    if (auto st = w.lock()) {
      st->OnStatus(m);
    }
  });
  {
    base::MutexLock lock(s.mu);
    s.conn = c;
    s.unsubscribe = std::move(unsubscribe);
  }
  loop_ =
      std::jthread([st = st_, c, options](std::stop_token stop) { st->Loop(stop, c, options); });
}

void Client::Stop() {
  State& s = *st_;
  s.EndDeliveries();
  std::function<void()> unsubscribe;
  {
    base::MutexLock lock(s.mu);
    s.closed = true;
    unsubscribe = std::move(s.unsubscribe);
  }
  if (unsubscribe) {
    unsubscribe();
  }
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  {
    // Callbacks admitted before the close finish first, so "offline" is the last publication.
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&]() REQUIRES(s.mu) { return s.busy == 0; });
  }
  // Statuses still pending go out before "offline"; none after.
  s.publisher.Stop();
  std::shared_ptr<mqtt::async_client> c;
  {
    base::MutexLock lock(s.mu);
    c = std::move(s.conn);
  }
  if (c) {
    try {
      if (c->is_connected()) {
        c->publish(s.topics.availability, kOffline.data(), kOffline.size(), kQoS, true)
            ->wait_for(kOfflineWait);
      }
    } catch (const mqtt::exception&) {
      // Lost meanwhile: the broker publishes the last will instead.
    }
    try {
      c->disconnect(kCloseLimit)->wait_for(kCloseWait);
    } catch (const mqtt::exception&) {
      // Not connected (or still connecting): destroying the client below closes it.
    }
  }
  {
    // Requests the library delivered up to the close have been handed on, and no delivery is
    // inside our handler when the library's client goes.
    std::unique_lock lock(s.mu);
    s.deliveries_closed = true;
    s.cv.wait(lock, [&]() REQUIRES(s.mu) { return s.busy == 0; });
  }
  c.reset();
  if (size_t dropped = s.handoff.Stop(); dropped > 0) {
    log::Warn("mqtt: stopped, dropping waiting messages", {{"count", dropped}});
  }
}

bool Client::Connected() const {
  // Admitted like a callback, so that Stop destroys the connection itself, on its own thread.
  State::Busy busy(*st_);
  auto c = busy ? st_->Connection() : nullptr;
  return c && c->is_connected();
}

void Client::OnMessage(Received m) {
  auto route = st_->Admit(m.topic, m.payload.size(), m.retained);
  if (!route) {
    return;
  }
  if (auto req = st_->Prepare(m.topic, *route, m.payload)) {
    if (*route == Route::kNumber) {
      req->body = std::move(m.payload);
    }
    st_->Offer(std::move(*req));
  }
}

void Client::OnStatus(const store::Message& m) { st_->OnStatus(m); }

const std::string& Client::Prefix() const { return st_->prefix; }

std::string Client::ConnectError() const {
  if (Connected()) {
    return "";
  }
  base::MutexLock lock(st_->mu);
  return st_->failure;
}

std::string Client::ClientID() const {
  base::MutexLock lock(st_->mu);
  return st_->client_id;
}

}  // namespace vantrel::mqttc
