#include "bridge/core/inputs.hpp"

#include "inputs/mqttc/client.hpp"

namespace vantrel::core {

namespace {

class MQTTInput final : public listeners::MQTTInput {
 public:
  explicit MQTTInput(std::unique_ptr<mqttc::Client> c) : c_(std::move(c)) {}
  bool Connected() const override { return c_->Connected(); }
  void Stop() override { c_->Stop(); }

 private:
  std::unique_ptr<mqttc::Client> c_;
};

}  // namespace

listeners::SMTPStarter SMTPStarter(queue::Queue&, config::Holder&) { return nullptr; }

listeners::MQTTStarter MQTTStarter(queue::Queue& q, net::Runtime& rt) {
  return [&q, &rt](const config::MQTTConfig& settings) -> std::unique_ptr<listeners::MQTTInput> {
    auto c = mqttc::Client::New(q, settings, rt.Workers());
    c->Start();
    return std::make_unique<MQTTInput>(std::move(c));
  };
}

}  // namespace vantrel::core
