/*
 * Adapts the SMTP server and the MQTT client to the listener manager's input interfaces, and
 * builds the starters the manager calls for each start. Each starter captures the queue and the
 * holder or runtime by reference, so those must outlive every starter and every input it made.
 */
#include "bridge/core/inputs.hpp"

#include "base/log.hpp"
#include "inputs/mqttc/client.hpp"
#include "inputs/smtpin/server.hpp"

namespace vantrel::core {

namespace {

class SMTPInput final : public listeners::SMTPInput {
 public:
  explicit SMTPInput(std::unique_ptr<smtpin::Server> s) : s_(std::move(s)) {}
  void Close(std::chrono::milliseconds grace) override { s_->Close(grace); }

 private:
  std::unique_ptr<smtpin::Server> s_;
};

class MQTTInput final : public listeners::MQTTInput {
 public:
  explicit MQTTInput(std::unique_ptr<mqttc::Client> c) : c_(std::move(c)) {}
  bool Connected() const override { return c_->Connected(); }
  std::string ConnectError() const override { return c_->ConnectError(); }
  void Stop() override { c_->Stop(); }

 private:
  std::unique_ptr<mqttc::Client> c_;
};

}  // namespace

listeners::SMTPStarter SMTPStarter(queue::Queue& q, config::Holder& cfg) {
  return [&q, &cfg](net::Listener listener, std::function<void(const base::Error&)> on_end)
             -> std::unique_ptr<listeners::SMTPInput> {
    // The server gets a callback rather than a copy, so each call reads the holder's configuration
    // at that moment.
    auto s = smtpin::Server::New(q, [&cfg] { return cfg.Current(); });
    s->SetOnServeEnd(std::move(on_end));
    if (auto st = s->Serve(std::move(listener)); !st) {
      // Only a closed or already serving server refuses, and this one is new.
      log::Error("smtp: serve failed", {{"err", st.error()}});
    }
    // The input is returned even after a failed Serve, so the manager always gets an object it can
    // close.
    return std::make_unique<SMTPInput>(std::move(s));
  };
}

listeners::MQTTStarter MQTTStarter(queue::Queue& q, net::Runtime& rt) {
  return [&q, &rt](const config::MQTTConfig& settings) -> std::unique_ptr<listeners::MQTTInput> {
    auto c = mqttc::Client::New(q, q, settings, rt);
    c->Start();
    return std::make_unique<MQTTInput>(std::move(c));
  };
}

}  // namespace vantrel::core
