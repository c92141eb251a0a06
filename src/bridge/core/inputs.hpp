// The real SMTP and MQTT inputs as the listener manager starts them.
#pragma once

#include "config/holder.hpp"
#include "inputs/listeners/manager.hpp"
#include "net/runtime.hpp"
#include "queue/queue.hpp"

namespace vantrel::core {

// A fresh SMTP input (empty duplicate table) per start, submitting to q with the holder's
// current configuration.
listeners::SMTPStarter SMTPStarter(queue::Queue& q, config::Holder& cfg);
// An MQTT client on the runtime's worker pool, connecting in the background.
listeners::MQTTStarter MQTTStarter(queue::Queue& q, net::Runtime& rt);

}  // namespace vantrel::core
