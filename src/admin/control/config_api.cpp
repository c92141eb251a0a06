// Reading and writing the configuration, rotating the tokens, and the DSM hook template.
#include <re2/re2.h>

#include "admin/control/server.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cloudsync/syncer.hpp"
#include "inputs/listeners/bind_error.hpp"
#include "inputs/localapi/errors.hpp"
#include "inputs/localapi/message_json.hpp"
#include "inputs/localapi/query.hpp"
#include "sms/receiver.hpp"

namespace vantrel::control {
namespace {

using localapi::WriteError;
using localapi::WriteJSON;

std::string TrimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

Json FieldError(std::string_view field) {
  Json extra = Json::object();
  extra["field"] = field;
  return extra;
}

const RE2& HostPattern() {
  static const RE2 re(
      R"(^(\[[0-9A-Fa-f:.]+\]|[0-9A-Fa-f:]*:[0-9A-Fa-f:.]*|[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?)$)");
  return re;
}

std::string_view TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

net::Response Server::GetConfig(net::Request&) {
  Json body = Json::object();
  body["config"] = ConfigView(o_.Config.Get());
  return WriteJSON(200, body);
}

net::Response Server::PutConfig(net::Request& r) {
  if (r.body_too_large || r.body.size() > kMaxBody) {
    return WriteError(r, 413, "payload_too_large");
  }
  std::optional<Json> body = ParseJSON(r.body, true);
  if (!body || !body->is_object()) {
    return WriteError(r, 400, "invalid_json");
  }
  base::MutexLock lock(cfg_mu_);
  const config::Config old_cfg = o_.Config.Get();
  config::Config c = old_cfg.Clone();
  if (!config::DecodeInto(*body, c)) {
    return WriteError(r, 400, "invalid_json");
  }
  // Tokens change only by rotation.
  c.LocalToken = old_cfg.LocalToken;
  c.DSMToken = old_cfg.DSMToken;
  if (c.DSMToken.empty()) {
    c.DSMToken = config::NewDSMToken();
  }
  if (HasMember(*body, "dsm_receiver")) {
    c.DSMReceiver = std::string(base::TrimSpace(c.DSMReceiver));
    if (!c.DSMReceiver.empty()) {
      auto number = sms::NormalizeReceiver(c.DSMReceiver);
      if (!number) {
        const auto* re = number.error().As<sms::ReceiverError>();
        std::string code = re != nullptr ? re->Code : std::string(sms::kInvalidReceiver);
        return WriteError(r, 422, code, "invalid dsm_receiver", FieldError("dsm_receiver"));
      }
      c.DSMReceiver = std::move(*number);
    }
  }
  if (c.DSMEnabled && c.DSMReceiver.empty()) {
    return WriteError(r, 422, "receiver_missing", "dsm_enabled needs dsm_receiver",
                      FieldError("dsm_receiver"));
  }
  c.APIKey = std::string(base::TrimSpace(c.APIKey));
  c.CloudURL = TrimTrailingSlashes(base::TrimSpace(c.CloudURL));
  // A key belongs to its cloud: moving to another cloud without a new key drops the old one.
  // A null key counts as none: it leaves the stored key in place, which must not follow the URL.
  bool api_key_cleared =
      c.CloudURL != old_cfg.CloudURL && !HasTextMember(*body, "api_key") && !old_cfg.APIKey.empty();
  if (api_key_cleared) {
    c.APIKey.clear();
  }
  // Likewise the MQTT password belongs to its broker, once there is one: it is never sent to
  // another unless given (the first broker may take a password saved before it).
  const std::string_view old_broker = base::TrimSpace(old_cfg.MQTT.Broker);
  bool mqtt_pass_cleared = !old_broker.empty() && base::TrimSpace(c.MQTT.Broker) != old_broker &&
                           !HasTextMember(*body, "mqtt", "pass") && !old_cfg.MQTT.Pass.empty();
  if (mqtt_pass_cleared) {
    c.MQTT.Pass.clear();
  }
  // The MQTT library cannot use a user or password inside the broker URL, and there it would be
  // logged and shown with the URL.
  // Both checked only when this request changes the value: one already stored or set by the
  // environment must not refuse every other change.
  if (c.MQTT.Broker != old_cfg.MQTT.Broker && config::BrokerHoldsUserInfo(c.MQTT.Broker)) {
    return WriteError(r, 422, "invalid_config",
                      "mqtt.broker must not hold a user or password (use mqtt.user and mqtt.pass)",
                      FieldError("mqtt.broker"));
  }
  // A wildcard in the prefix makes every topic a filter the broker refuses to publish to.
  if (c.MQTT.TopicPrefix != old_cfg.MQTT.TopicPrefix &&
      config::TopicPrefixHasWildcard(c.MQTT.TopicPrefix)) {
    return WriteError(r, 422, "invalid_config", "mqtt.topic_prefix must not contain +, # or NUL",
                      FieldError("mqtt.topic_prefix"));
  }
  if (auto valid = c.Validate(); !valid) {
    std::string_view text = valid.error().Text();
    if (text.starts_with("config: ")) {
      text.remove_prefix(8);
    }
    return WriteError(r, 422, "invalid_config", text);
  }
  return ApplyAndStore(r, old_cfg, c, {.api_key = api_key_cleared, .mqtt_pass = mqtt_pass_cleared});
}

net::Response Server::ApplyAndStore(net::Request& r, const config::Config& old_cfg,
                                    const config::Config& c, Cleared cleared) {
  if (auto applied = o_.Interfaces.Apply(c); !applied) {
    if (const listeners::BindError* bind = listeners::AsBindError(applied.error())) {
      Json extra = Json::object();
      extra["interface"] = bind->Name;
      extra["port"] = bind->Port;
      std::string message = fmt::format("{}: port {} is not available: {}", bind->Name,
                                        bind->Port, bind->Err.Text());
      return WriteError(r, 409, "port_in_use", message, extra);
    }
    return Internal(r, applied.error());
  }
  if (auto stored = o_.Config.Set(r.ctx, c); !stored) {
    if (auto reverted = o_.Interfaces.Apply(old_cfg); !reverted) {
      log::Error("control: revert interfaces", {{"err", reverted.error()}});
    }
    return Internal(r, stored.error());
  }
  if (c.CloudURL != old_cfg.CloudURL) {
    // The sync position belongs to the old cloud. The configuration is stored already, so the
    // reset must not be cut short by the request ending.
    base::Context ctx = r.ctx.WithoutCancel();
    for (std::string_view key : {cloudsync::kCursorKey, cloudsync::kCursorPrintKey}) {
      if (auto reset = o_.Store.SetKV(ctx, std::string(key), ""); !reset) {
        log::Error("control: reset sync cursor", {{"err", reset.error()}});
      }
    }
  }
  ForgetAccount();
  Json body = Json::object();
  body["config"] = ConfigView(c);
  body["api_key_cleared"] = cleared.api_key;
  body["mqtt_pass_cleared"] = cleared.mqtt_pass;
  return WriteJSON(200, body);
}

net::Response Server::Rotate(net::Request& r) {
  base::MutexLock lock(cfg_mu_);
  config::Config c = o_.Config.Get();
  c.LocalToken = config::NewLocalToken();
  if (auto stored = o_.Config.Set(r.ctx, c); !stored) {
    return Internal(r, stored.error());
  }
  Json body = Json::object();
  body["local_token"] = c.LocalToken;
  return WriteJSON(200, body);
}

net::Response Server::RotateDSM(net::Request& r) {
  base::MutexLock lock(cfg_mu_);
  config::Config c = o_.Config.Get();
  c.DSMToken = config::NewDSMToken();
  if (auto stored = o_.Config.Set(r.ctx, c); !stored) {
    return Internal(r, stored.error());
  }
  Json body = Json::object();
  body["dsm_token"] = c.DSMToken;
  return WriteJSON(200, body);
}

net::Response Server::DSMHookTemplate(net::Request& r) {
  config::Config c = o_.Config.Get();
  std::string host = localapi::QueryFirst(localapi::ParseQuery(r.raw_query).pairs, "host");
  if (!RE2::FullMatch(host, HostPattern())) {
    host = "127.0.0.1";
  }
  host = std::string(TrimBrackets(host));
  Json body = Json::object();
  body["url"] = c.DSMToken.empty() ? std::string()
                                   : localapi::DSMTemplate(host, c.RESTPort, c.DSMToken);
  body["receiver"] = c.DSMReceiver;
  body["host"] = host;
  body["port"] = c.RESTPort;
  body["enabled"] = c.DSMEnabled;
  body["get_enabled"] = c.GETEnabled;
  if (c.DSMReceiver.empty()) {
    body["receiver_error"] = "receiver_missing";
  }
  return WriteJSON(200, body);
}

}  // namespace vantrel::control
