// A process holding a connected MQTT client, for the test that kills it: prints "connected"
// once the client is connected and then waits to be killed. Usage: mqtt_kill_child <broker>.
#include <cstdio>
#include <thread>

#include "inputs/mqttc/client.hpp"

namespace {

// Accepts every submission with an empty result and returns a no-op unsubscribe, so the client can
// run without a queue.
class NoQueue : public vantrel::queue::Subscribable, public vantrel::queue::AsyncSubmitter {
 public:
  boost::asio::awaitable<vantrel::queue::SubmitResult> SubmitAsync(
      const vantrel::base::Context&, const std::string&, const std::string&, const std::string&,
      const std::string&) override {
    co_return vantrel::queue::SubmitResult{};
  }
  vantrel::queue::SubmitResult Submit(const vantrel::base::Context&, std::string_view,
                                      std::string_view, std::string_view) override {
    return {};
  }
  vantrel::queue::SubmitResult SubmitNote(const vantrel::base::Context&, std::string_view,
                                          std::string_view, std::string_view,
                                          std::string_view) override {
    return {};
  }
  std::function<void()> Subscribe(vantrel::queue::Subscriber) override {
    return [] {};
  }
};

}  // namespace

// Exits with 2 unless given exactly one argument, the broker URL.
int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  using namespace std::chrono_literals;
  NoQueue q;
  vantrel::net::Runtime rt(vantrel::net::RuntimeOptions::Small());
  vantrel::config::MQTTConfig s;
  s.Enabled = true;
  s.Broker = argv[1];
  s.TopicPrefix = "home/sms";
  auto client = vantrel::mqttc::Client::New(q, q, s, rt);
  client->Start();
  // Waits up to 2000 × 10 ms = 20 s for the connection.
  for (int i = 0; i < 2000 && !client->Connected(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::puts(client->Connected() ? "connected" : "not connected");
  // Stdout is a pipe here, so it is not line-buffered; without the flush, the parent's read would
  // block.
  std::fflush(stdout);
  // Never calls Stop, so only a kill ends the process, and the broker is left to publish the last
  // will.
  for (;;) {
    std::this_thread::sleep_for(1h);
  }
}
