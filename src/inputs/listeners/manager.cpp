#include "inputs/listeners/manager.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "inputs/listeners/bind_error.hpp"

namespace vantrel::listeners {

namespace {

constexpr auto kDrain = std::chrono::seconds(5);

// The settings a client should run with: the configured ones when MQTT is on and has a broker,
// otherwise all empty (no client).
config::MQTTConfig WantMQTT(const config::Config& c) {
  if (c.MQTT.Enabled && !c.MQTT.Broker.empty()) {
    return c.MQTT;
  }
  return {.Enabled = false, .Broker = "", .User = "", .Pass = "", .TopicPrefix = ""};
}

}  // namespace

Manager::Manager(Options opts) : o_(std::move(opts)) {
  base::MutexLock lock(mu_);
  mqtt_cfg_.TopicPrefix.clear();  // all empty: no client runs
}

Manager::~Manager() { Close(); }

std::string Manager::WantREST(const config::Config& c) const {
  return o_.rest_addr.empty() ? fmt::format(":{}", c.RESTPort) : o_.rest_addr;
}

std::string Manager::WantSMTP(const config::Config& c) const {
  if (!c.SMTPEnabled || !o_.smtp) {
    return "";
  }
  if (o_.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", o_.host, c.SMTPPort);
  }
  return fmt::format("{}:{}", o_.host, c.SMTPPort);
}

base::Status Manager::Start(const config::Config& c) {
  base::MutexLock lock(mu_);
  return ApplyLocked(c, true);
}

base::Status Manager::Apply(const config::Config& c) {
  base::MutexLock lock(mu_);
  return ApplyLocked(c, false);
}

base::Status Manager::ApplyLocked(const config::Config& c, bool at_start) {
  if (closed_) {
    return base::Failf("listeners: closed");
  }
  const std::string want_rest = WantREST(c);
  const std::string want_smtp = WantSMTP(c);
  const bool rest_change = !rest_ || want_rest != rest_addr_;
  const bool smtp_change = want_smtp != smtp_addr_ || (!want_smtp.empty() && !smtp_);

  // Bind everything new while the old servers still answer.
  std::optional<net::Listener> rest_l, smtp_l;
  std::optional<base::Error> rest_err, smtp_err;
  if (rest_change) {
    auto l = net::Listener::Bind(o_.runtime, want_rest);
    if (l) {
      rest_l = std::move(*l);
    } else {
      rest_err = MakeBindError("rest", c.RESTPort, l.error());
    }
  }
  if (smtp_change && !want_smtp.empty()) {
    auto l = net::Listener::Bind(o_.runtime, want_smtp);
    if (l) {
      smtp_l = std::move(*l);
    } else {
      smtp_err = MakeBindError("smtp", c.SMTPPort, l.error());
    }
  }
  // A port that failed before and is wanted unchanged is tried again, but its failure is not
  // this application's: a save that leaves the port alone must not be refused for it. Its error
  // stays in the status.
  const bool rest_retry = !rest_ && !rest_err_.empty() && want_rest == rest_failed_;
  const bool smtp_retry = !smtp_ && !smtp_err_.empty() && want_smtp == smtp_addr_;
  const bool rest_refuses = rest_err && !rest_retry;
  const bool smtp_refuses = smtp_err && !smtp_retry;
  if (!at_start && (rest_refuses || smtp_refuses)) {
    // The new listeners close as they go out of scope; the old set stays as it was.
    return base::Fail(rest_refuses ? *rest_err : *smtp_err);
  }

  if (rest_change) {
    if (rest_l) {
      ServeREST(std::move(*rest_l), want_rest);
    } else {
      log::Error("rest: listen failed", {{"addr", want_rest}, {"err", *rest_err}});
      rest_err_ = rest_err->Text();
      rest_failed_ = want_rest;
    }
  }
  if (smtp_change) {
    if (want_smtp.empty()) {
      CloseSMTP();
      smtp_addr_.clear();
      smtp_real_.clear();
      smtp_err_.clear();
    } else if (smtp_l) {
      // The new port answers while the old one finishes its mail.
      std::unique_ptr<SMTPInput> old = std::move(smtp_);
      ServeSMTP(std::move(*smtp_l), want_smtp);
      if (old) {
        old->Close(kDrain);
      }
    } else {
      log::Error("smtp: listen failed", {{"addr", want_smtp}, {"err", *smtp_err}});
      smtp_err_ = smtp_err->Text();
      if (!smtp_) {
        smtp_addr_ = want_smtp;
      }
    }
  }

  config::MQTTConfig want_mqtt = WantMQTT(c);
  if (want_mqtt != mqtt_cfg_) {
    if (mqtt_) {
      mqtt_->Stop();
      mqtt_.reset();
    }
    mqtt_cfg_ = want_mqtt;
    if (!want_mqtt.Broker.empty() && o_.mqtt) {
      mqtt_ = o_.mqtt(want_mqtt);  // connects in the background; failures are not ours
    }
  }

  if (!at_start) {
    return {};  // only retries failed, which the status shows
  }
  if (rest_err && smtp_err) {
    return base::Fail(base::Error(rest_err->Text() + "\n" + smtp_err->Text()));
  }
  if (rest_err || smtp_err) {
    return base::Fail(rest_err ? *rest_err : *smtp_err);
  }
  return {};
}

void Manager::ServeREST(net::Listener l, const std::string& want) {
  const uint64_t gen = ++rest_gen_;
  std::string real = l.Addr();
  net::ServerOptions so;  // 10 s head, 30 s request, 60 s response, 120 s idle
  so.on_serve_end = [this, gen](const base::Error& err) {
    log::Error("rest stopped", {{"err", err}});
    // On an I/O thread, which must not wait for the mutex.
    Background([this, gen, text = err.Text()] {
      base::MutexLock lock(mu_);
      if (gen != rest_gen_ || !rest_) {
        return;
      }
      Drain(std::move(rest_));
      rest_addr_.clear();
      rest_real_.clear();
      rest_err_ = text;
    });
  };
  std::unique_ptr<net::Server> old = std::move(rest_);
  rest_ = net::Server::Serve(std::move(l), o_.handler, std::move(so));
  rest_addr_ = want;
  rest_real_ = real;
  rest_err_.clear();
  rest_failed_.clear();
  if (old) {
    // Its open requests finish while the new server already answers.
    Drain(std::move(old));
  }
  log::Info("rest started", {{"addr", rest_real_}});
}

void Manager::ServeSMTP(net::Listener l, const std::string& want) {
  std::string real = l.Addr();
  smtp_ = o_.smtp(std::move(l), [](const base::Error& err) {
    log::Error("smtp stopped", {{"err", err}});
  });
  smtp_addr_ = want;
  smtp_real_ = real;
  smtp_err_.clear();
  log::Info("smtp started", {{"addr", smtp_real_}});
}

void Manager::CloseSMTP() {
  if (smtp_) {
    // A mail being handed over gets its answer: cut off after the queue took it, its sender
    // would send it again, and the next input's duplicate table is empty. Idle sessions end at
    // once. This waits here, not in the background, so that the port is free again when Apply
    // returns (switching SMTP off and on binds the same port).
    smtp_->Close(kDrain);
    smtp_.reset();
  }
}

void Manager::Drain(std::unique_ptr<net::Server> srv) {
  Background([s = std::shared_ptr<net::Server>(std::move(srv))] { s->Shutdown(kDrain); });
}

void Manager::Background(std::function<void()> fn) {
  base::MutexLock lock(bg_mu_);
  // Reap what has finished, so a long life of port changes keeps no dead threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

std::vector<Status> Manager::Status(const config::Config& c) const {
  base::MutexLock lock(mu_);
  std::string mqtt_err = c.MQTT.Enabled && c.MQTT.Broker.empty() ? "no broker configured" : "";
  const bool mqtt_up = mqtt_ != nullptr && mqtt_->Connected();
  if (mqtt_err.empty() && mqtt_ != nullptr && !mqtt_up) {
    mqtt_err = mqtt_->ConnectError();  // a broker that cannot be reached or refuses the gateway
  }
  return {
      {"rest", c.RESTEnabled, c.RESTPort, rest_real_, c.RESTEnabled && rest_ != nullptr, rest_err_},
      {"get", c.GETEnabled, c.RESTPort, rest_real_, c.GETEnabled && rest_ != nullptr, rest_err_},
      {"smtp", c.SMTPEnabled, c.SMTPPort, smtp_real_, smtp_ != nullptr, smtp_err_},
      {"mqtt", c.MQTT.Enabled, 0, "", mqtt_up, mqtt_err},
  };
}

std::string Manager::RESTAddr() const {
  base::MutexLock lock(mu_);
  return rest_real_;
}

bool Manager::MQTTConnecting() const {
  base::MutexLock lock(mu_);
  return mqtt_ != nullptr && !mqtt_->Connected() && mqtt_->ConnectError().empty();
}

void Manager::Close() {
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      closed_ = true;
      ++rest_gen_;  // a serve-end report still on its way finds nothing to change
      if (smtp_) {
        // Idle sessions are told 421 at once; a mail being handed over gets its answer (the
        // queue answers at once when it is shutting down), while the REST server drains.
        Background([s = std::shared_ptr<SMTPInput>(std::move(smtp_))] { s->Close(kDrain); });
      }
      if (rest_) {
        rest_->Shutdown(kDrain);
        rest_.reset();
      }
      if (mqtt_) {
        mqtt_->Stop();
        mqtt_.reset();
      }
    }
  }
  // Drains and serve-end tasks take mu_: wait for them only after letting go of it.
  for (;;) {
    std::list<Task> tasks;
    {
      base::MutexLock lock(bg_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) {
      return;
    }
    for (auto& t : tasks) {
      t.thread.join();
    }
  }
}

}  // namespace vantrel::listeners
