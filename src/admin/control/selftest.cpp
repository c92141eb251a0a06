/*
 * Builds and runs the self tests and masks secrets in what they show. SelfTestHTTP checks the
 * configuration switches and builds a Probe: the real request, a masked copy for display, and the
 * status that marks a refusal by validation. It then sends the probe and maps the answer status to
 * a code. SelfTestSMTP dials, expects a complete "220" greeting and says QUIT, while SelfTestMQTT
 * reads the listener status. RedactSecrets first masks the configured secrets by text, then
 * shortens any name=value pair the pattern still finds.
 */
#include "admin/control/selftest.hpp"

#include <re2/re2.h>

#include "base/utf8.hpp"
#include "net/http.hpp"

namespace vantrel::control {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

std::string Bracketed(std::string_view host) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]";
  }
  return std::string(host);
}

// pos stays 0 only when nothing matched, because a hit at 0 moves pos to from.size(). In that case
// s is left untouched.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return;
  }
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  if (pos == 0) {
    return;
  }
  out.append(s, pos);
  s = std::move(out);
}

// \b keeps names inside longer words out, so "monkey=x" is not matched while "key=x" is. A value
// stops at &, white space, quotes or angle brackets.
const RE2& SecretPairs() {
  static const RE2 re(R"((?i)\b(token|key|api_key|password|pass|secret)=([^&\s"'<>]+))");
  return re;
}

struct Probe {
  net::ClientRequest request;
  std::string shown;
  int expected = 0;
};

// Only rest and get depend on AuthMode; dsm and webhook always carry DSMToken as key. expected is
// the refusal status the empty fields should draw: 422 for rest and get, 400 for the dsm and
// webhook paths.
Probe BuildProbe(std::string_view input, std::string_view host, const config::Config& c) {
  std::string base = "http://" + Bracketed(host) + ":" + std::to_string(c.RESTPort);
  bool token_mode = c.AuthMode == "token";
  Probe p;
  if (input == "rest") {
    constexpr std::string_view kBody = R"({"receiver":"","body":""})";
    p.request.method = "POST";
    p.request.url = base + "/api/sms/send";
    p.request.headers.emplace_back("Content-Type", "application/json");
    p.shown = "POST /api/sms/send\nContent-Type: application/json\n";
    if (token_mode) {
      p.request.headers.emplace_back("Authorization", "Bearer " + c.LocalToken);
      p.shown += "Authorization: Bearer " + MaskToken(c.LocalToken) + "\n";
    }
    p.request.body = kBody;
    p.shown += "\n" + std::string(kBody);
    p.expected = 422;
  } else if (input == "get") {
    std::string query = "to=&text=";
    std::string shown_query = query;
    if (token_mode) {
      query = "token=" + net::QueryEscape(c.LocalToken) + "&" + query;
      shown_query = "token=" + MaskToken(c.LocalToken) + "&" + shown_query;
    }
    p.request.url = base + "/send?" + query;
    p.shown = "GET /send?" + shown_query;
    p.expected = 422;
  } else {  // dsm, webhook
    std::string path = "/" + std::string(input);
    p.request.url = base + path + "?key=" + net::QueryEscape(c.DSMToken) + "&text=";
    p.shown = "GET " + path + "?key=" + MaskToken(c.DSMToken) + "&text=";
    p.expected = 400;
  }
  p.request.cut_body_at = kSelfTestBodyCap;
  return p;
}

}  // namespace

nlohmann::ordered_json ToJSON(const SelfTest& t) {
  nlohmann::ordered_json j = {{"input", t.Input}, {"ok", t.OK}, {"code", t.Code}};
  if (!t.Request.empty()) {
    j["request"] = t.Request;
  }
  if (t.HTTPStatus != 0) {
    j["http_status"] = t.HTTPStatus;
  }
  if (!t.Response.empty()) {
    j["response"] = t.Response;
  }
  return j;
}

net::ClientOptions SelfTestClientOptions() {
  net::ClientOptions o;
  o.timeout = kSelfTestTimeout;
  o.max_body = kSelfTestBodyCap;
  o.use_env_proxy = false;
  o.reuse_connections = false;
  return o;
}

// For example, "nas_abcdefgh" (12 bytes) gives "nas_…efgh", while "1234567" gives "…" alone.
std::string MaskToken(std::string_view token) {
  if (token.size() > 7) {
    return std::string(token.substr(0, 4)) + std::string(kEllipsis) +
           std::string(token.substr(token.size() - 4));
  }
  return std::string(kEllipsis);
}

std::string RedactSecrets(std::string_view text, const config::Config& c) {
  if (text.empty()) {
    return {};
  }
  std::string out(text);
  // The local and DSM tokens keep their recognisable ends; the API key and the MQTT password are
  // replaced by the ellipsis alone.
  const std::pair<const std::string*, std::string> secrets[] = {
      {&c.LocalToken, MaskToken(c.LocalToken)},
      {&c.DSMToken, MaskToken(c.DSMToken)},
      {&c.APIKey, std::string(kEllipsis)},
      {&c.MQTT.Pass, std::string(kEllipsis)},
  };
  for (const auto& [secret, replacement] : secrets) {
    // Secrets of three bytes or fewer are not searched for, so a short password does not mask
    // ordinary text.
    if (secret->size() <= 3) {
      continue;
    }
    ReplaceAll(out, *secret, replacement);
    // Also catches the secret as it appears in a URL, for example "secret key!" escaped as
    // "secret+key%21".
    ReplaceAll(out, net::QueryEscape(*secret), replacement);
  }
  std::string result;
  re2::StringPiece input(out);
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos < out.size() &&
         SecretPairs().Match(input, pos, out.size(), RE2::UNANCHORED, m, 3)) {
    size_t start = static_cast<size_t>(m[0].data() - out.data());
    result.append(out, pos, start - pos);
    std::string_view value(m[2].data(), m[2].size());
    // A value that already holds the ellipsis is copied unchanged, so masking never nests.
    if (value.find(kEllipsis) != std::string_view::npos) {
      result.append(m[0].data(), m[0].size());
    } else {
      // Keeps the name as written: "Token=verylongvalue" becomes "Token=very…alue".
      result.append(m[1].data(), m[1].size()).append("=").append(MaskToken(value));
    }
    pos = start + m[0].size();
  }
  result.append(out, pos);
  return result;
}

SelfTest SelfTestHTTP(const base::Context& ctx, net::HttpClient& http, std::string_view host,
                      const config::Config& c, std::string_view input, std::string_view unserved,
                      std::string_view accept_language) {
  SelfTest t{.Input = std::string(input), .Code = "disabled"};
  if ((input == "rest" && !c.RESTEnabled) || (input == "get" && !c.GETEnabled) ||
      ((input == "dsm" || input == "webhook") && !c.DSMEnabled)) {
    return t;
  }
  // The dsm input also needs the GET input; webhook does not.
  if (input == "dsm" && !c.GETEnabled) {
    t.Code = "get_disabled";
    return t;
  }
  Probe p = BuildProbe(input, host, c);
  t.Request = std::move(p.shown);
  // The probe is built first, so Request shows what would have been sent even when nothing is
  // sent.
  if (!unserved.empty()) {
    t.Code = "not_running";
    t.Response = std::string(unserved);
    return t;
  }
  // A value containing CR, LF or NUL is not forwarded at all.
  if (!accept_language.empty() &&
      accept_language.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    p.request.headers.emplace_back("Accept-Language", std::string(accept_language));
  }
  auto answer = http.Do(ctx, p.request);
  if (!answer) {
    t.Code = "not_running";
    t.Response = answer.error().Text();
    return t;
  }
  std::string_view body = answer->body;
  // Cut to kSelfTestBodyCap here as well, then trimmed, so "  {\"error\":{}}\n" becomes
  // "{\"error\":{}}".
  t.Response = std::string(base::TrimSpace(body.substr(0, kSelfTestBodyCap)));
  t.HTTPStatus = answer->status;
  // The expected status is tested first, so for dsm a 400 is ok while a 422 is unexpected.
  if (answer->status == p.expected) {
    t.OK = true;
    t.Code = "ok";
  } else if (answer->status == 401) {
    t.Code = "token_rejected";
  } else if (answer->status == 403) {
    t.Code = "blocked";
  } else if (answer->status == 404) {
    t.Code = "disabled";
  } else {
    t.Code = "unexpected";
  }
  return t;
}

SelfTest SelfTestSMTP(const base::Context& ctx, const DialFn& dial, std::string_view host,
                      const config::Config& c) {
  SelfTest t{.Input = "smtp", .Code = "disabled"};
  if (!c.SMTPEnabled) {
    return t;
  }
  t.Request = "TCP " + Bracketed(host) + ":" + std::to_string(c.SMTPPort) + "\nQUIT";
  auto conn = dial(ctx, std::string(host), c.SMTPPort);
  if (!conn) {
    t.Code = "not_running";
    t.Response = conn.error().Text();
    return t;
  }
  // The read has its own deadline of kSelfTestTimeout from now, separate from ctx.
  Conn::Line line = (*conn)->ReadLine(std::chrono::steady_clock::now() + kSelfTestTimeout,
                                      kSelfTestBodyCap);
  t.Response = std::string(base::TrimSpace(line.text));
  // A line cut off by the deadline or the cap counts as unexpected, even if it starts with "220".
  if (!line.complete || !t.Response.starts_with("220")) {
    t.Code = "unexpected";
    return t;
  }
  // The answer to QUIT does not matter: the greeting proved the input listens.
  (void)(*conn)->Write("QUIT\r\n", std::chrono::steady_clock::now() + kSelfTestTimeout);
  t.OK = true;
  t.Code = "ok";
  return t;
}

// The first enabled "mqtt" record decides; with none, the result stays "disabled". Request is set
// before the broker check, so an empty broker shows as "CONNECT ".
SelfTest SelfTestMQTT(const std::vector<listeners::Status>& status, const config::Config& c) {
  SelfTest t{.Input = "mqtt", .Code = "disabled"};
  for (const listeners::Status& s : status) {
    if (s.Name != "mqtt" || !s.Enabled) {
      continue;
    }
    t.Request = "CONNECT " + c.MQTT.Broker;
    if (c.MQTT.Broker.empty()) {
      t.Code = "no_broker";
    } else if (s.Running) {
      t.OK = true;
      t.Code = "ok";
    } else {
      t.Code = "not_connected";
      t.Response = s.Error;  // why the last attempt failed, when one did
    }
    break;
  }
  return t;
}

}  // namespace vantrel::control
