// The MQTT input: takes SMS requests from the broker's send topics into the queue (source
// "mqtt"), keeps the gateway's availability retained on the broker and publishes every stored
// status change. The client owns its connection loop and its status publisher; the MQTT
// library's callbacks, the queue subscription and the submissions it runs as coroutines on the
// runtime's I/O threads all end before Stop returns.
// Thread-safe, except that Start and Stop are called by one owner, one after the other.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "net/runtime.hpp"
#include "queue/async_submitter.hpp"
#include "queue/submitter.hpp"
#include "store/message.hpp"

namespace vantrel::mqttc {

struct Options {
  std::chrono::milliseconds retry{5000};         // between attempts at the first connection
  std::chrono::milliseconds max_backoff{30000};  // ceiling of the wait between reconnects
  std::chrono::milliseconds slot_wait{30000};    // a request's wait for a submission slot
  std::chrono::milliseconds submit_timeout{30000};
  // Publications the library holds before they are written to the connection; a burst beyond
  // waits for it to drain.
  int max_buffered = 1024;
};

// One message as the broker delivered it.
struct Received {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class Client {
 public:
  // q (status changes), submitter (requests; usually the same queue) and rt must outlive the
  // client, and rt must keep running until Stop returns. Nothing connects yet.
  static std::unique_ptr<Client> New(queue::Subscribable& q, queue::AsyncSubmitter& submitter,
                                     config::MQTTConfig settings, net::Runtime& rt,
                                     Options opts = {});
  ~Client();  // Stop()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Subscribes to the queue and starts connecting in the background, retrying until it
  // succeeds. A broker address the library cannot use is logged and leaves the client
  // unconnected. Does nothing after the first call or after Stop.
  void Start();
  // Announces "offline" (waiting at most 2 s), ends the queue subscription and disconnects.
  // Requests still waiting for a slot are dropped (one warning tells how many); running
  // submissions are waited for.
  void Stop();
  // A connection exists and is open.
  bool Connected() const;
  // While not connected: why the last attempt to connect failed ("connection refused: not
  // authorized"), so that the status can show it; "" before the first failure and when connected.
  std::string ConnectError() const;

  // Handles one received request: retained ones, topics other than the send topics and invalid
  // requests are dropped, the rest is submitted on the runtime when one of the 4 slots is free.
  // Never waits for the slot or the submission.
  void OnMessage(Received m);
  // Hands the message's status to the publisher, which publishes it (QoS 1, not retained) when
  // connected; never waits.
  void OnStatus(const store::Message& m);

  const std::string& Prefix() const;
  std::string ClientID() const;  // "vantrel-" and 8 hex digits, new at Start; empty before

 private:
  struct State;
  explicit Client(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
  std::jthread loop_;  // connects, and reconnects after a loss
};

}  // namespace vantrel::mqttc
