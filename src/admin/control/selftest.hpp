// The self test of one input: a harmless request to the gateway's own REST or SMTP port the way
// an outside device would send it (refused by the gateway's own validation, so no SMS goes
// out), or the MQTT client's state from the listener manager. Results use a fixed vocabulary;
// secrets are masked in what is shown. Stateless functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/control/dial.hpp"
#include "base/context.hpp"
#include "config/config.hpp"
#include "inputs/listeners/status.hpp"
#include "net/http_client.hpp"

namespace vantrel::control {

inline constexpr std::chrono::seconds kSelfTestTimeout{4};
// Answer bytes the self test reads and shows.
inline constexpr size_t kSelfTestBodyCap = 2048;

struct SelfTest {
  std::string Input;
  bool OK = false;
  std::string Code;  // ok, disabled, get_disabled, not_running, token_rejected, blocked,
                     // unexpected, no_broker, not_connected
  std::string Request;
  int HTTPStatus = 0;
  std::string Response;
};

// {"input","ok","code","request","http_status","response"}; the last three left out when empty
// or 0.
nlohmann::ordered_json ToJSON(const SelfTest& t);

// The HTTP client options the self test needs: no proxy, no connection reuse, 4 s. The probes
// themselves read at most kSelfTestBodyCap bytes of the answer.
net::ClientOptions SelfTestClientOptions();

// A token as shown: its first 4 bytes, "…" and its last 4 bytes when longer than 7 bytes, else
// "…" alone.
std::string MaskToken(std::string_view token);

// text with the configured tokens, API key and MQTT password (plain and query-escaped) masked,
// and any remaining token=, key=, api_key=, password=, pass= or secret= value shortened.
std::string RedactSecrets(std::string_view text, const config::Config& c);

// "rest", "get", "dsm" or "webhook" against http://host:rest_port with the probe request; ctx
// bounds the wait, and at most kSelfTestBodyCap bytes of the answer are read. Request and
// response are not yet redacted. unserved, when not empty, says why the gateway does not serve
// its REST port: then nothing is sent ("not_running"), since whatever else holds the port would
// be handed the token. accept_language goes with the probe, so that the gateway's answer is
// in the administrator's language.
SelfTest SelfTestHTTP(const base::Context& ctx, net::HttpClient& http, std::string_view host,
                      const config::Config& c, std::string_view input,
                      std::string_view unserved = {}, std::string_view accept_language = {});

// Connects to host:smtp_port, reads the greeting and says QUIT.
SelfTest SelfTestSMTP(const base::Context& ctx, const DialFn& dial, std::string_view host,
                      const config::Config& c);

// From the "mqtt" record of the listener manager's status.
SelfTest SelfTestMQTT(const std::vector<listeners::Status>& status, const config::Config& c);

}  // namespace vantrel::control
