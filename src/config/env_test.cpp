#include "config/env.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <map>

namespace vantrel::config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

EnvLookup LookupOf(const Vars& vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

Env MustParse(const Vars& vars) {
  auto env = Env::Parse(LookupOf(vars));
  EXPECT_TRUE(env) << env.error().Text();
  return env ? *env : Env{};
}

Config ValidConfig() {
  Config c;
  c.LocalToken = "nas_" + std::string(32, 'a');
  c.DSMToken = "dsm_" + std::string(32, 'b');
  return c;
}

TEST(EnvTest, NothingSetGivesDefaultsAndNoLocks) {
  Vars vars = {{"HOME", "/home/u"}};
  Env env = MustParse(vars);
  EXPECT_EQ(env.DataDir, DefaultDataDir(LookupOf(vars), geteuid() == 0));
  EXPECT_EQ(env.UIHost, "");
  EXPECT_EQ(env.UIPort, 8080);
  EXPECT_EQ(env.CookieSecure, "auto");
  EXPECT_FALSE(env.InContainer);
  EXPECT_TRUE(env.Locked().empty());
  EXPECT_EQ(env.Apply(ValidConfig()).value(), ValidConfig());
  // Even an invalid record passes through untouched when nothing is locked.
  Config bad;
  EXPECT_EQ(env.Apply(bad).value(), bad);
  EXPECT_EQ(env.CheckPut("not even json", bad).value(), "");
}

TEST(EnvTest, DefaultDataDirOnThisSystem) {
  EXPECT_EQ(DefaultDataDir(LookupOf({{"HOME", "/home/u"}}), true), "/var/lib/vantrel-bridge");
  EXPECT_EQ(DefaultDataDir(LookupOf({}), false), "/var/lib/vantrel-bridge");
  EXPECT_EQ(DefaultDataDir(LookupOf({{"HOME", "/home/u"}}), false),
            "/home/u/.local/share/vantrel-bridge");
  EXPECT_EQ(DefaultDataDir(LookupOf({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x//data/"}}), false),
            "/x/data/vantrel-bridge");
  EXPECT_EQ(DefaultDataDir(LookupOf({{"XDG_DATA_HOME", "/x"}}), false), "/var/lib/vantrel-bridge");
}

TEST(EnvTest, ProcessSettings) {
  Env env = MustParse({{"VANTREL_DATA_DIR", "  /srv/data \n"},
                       {"VANTREL_UI_HOST", " 127.0.0.1 "},
                       {"VANTREL_UI_PORT", " +65535 "},
                       {"VANTREL_COOKIE_SECURE", " TRUE "},
                       {"VANTREL_ADMIN_PASSWORD_HASH", " $argon2id$x "},
                       {"VANTREL_ADMIN_PASSWORD", " secret with blanks "},
                       {"VANTREL_IN_CONTAINER", "yes"}});
  EXPECT_EQ(env.DataDir, "/srv/data");
  EXPECT_EQ(env.UIHost, "127.0.0.1");
  EXPECT_EQ(env.UIPort, 65535);
  EXPECT_EQ(env.HealthURL(), "http://127.0.0.1:65535/api/health");
  EXPECT_EQ(env.CookieSecure, "true");
  EXPECT_EQ(env.AdminHash, "$argon2id$x");
  EXPECT_EQ(env.AdminPass, " secret with blanks ");
  EXPECT_TRUE(env.InContainer);
  EXPECT_TRUE(env.Locked().empty());
}

TEST(EnvTest, ParseErrorsNameTheVariable) {
  struct Case {
    Vars vars;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"VANTREL_UI_PORT", "0"}}, R"(VANTREL_UI_PORT: invalid port "0")"},
      {{{"VANTREL_UI_PORT", "65536"}}, R"(VANTREL_UI_PORT: invalid port "65536")"},
      {{{"VANTREL_UI_PORT", " abc "}}, R"(VANTREL_UI_PORT: invalid port "abc")"},
      {{{"VANTREL_UI_PORT", "-80"}}, R"(VANTREL_UI_PORT: invalid port "-80")"},
      {{{"VANTREL_UI_PORT", "80 80"}}, R"(VANTREL_UI_PORT: invalid port "80 80")"},
      {{{"VANTREL_UI_PORT", "99999999999999999999"}},
       R"(VANTREL_UI_PORT: invalid port "99999999999999999999")"},
      {{{"VANTREL_COOKIE_SECURE", "sometimes"}}, "VANTREL_COOKIE_SECURE: use auto, true or false"},
      {{{"VANTREL_IN_CONTAINER", "docker"}}, R"(VANTREL_IN_CONTAINER: not a boolean: "docker")"},
      {{{"VANTREL_REST_ENABLED", " maybe "}}, R"(VANTREL_REST_ENABLED: not a boolean: "maybe")"},
      {{{"VANTREL_REST_PORT", "4000x"}}, R"(VANTREL_REST_PORT: not a number: "4000x")"},
      {{{"VANTREL_QUEUE_HOURS", "1.5"}}, R"(VANTREL_QUEUE_HOURS: not a number: "1.5")"},
      {{{"VANTREL_SMTP_PORT", "+"}}, R"(VANTREL_SMTP_PORT: not a number: "+")"},
      {{{"VANTREL_REST_PORT", "9223372036854775808"}},
       R"(VANTREL_REST_PORT: not a number: "9223372036854775808")"},
      {{{"VANTREL_WEBHOOK_RECEIVER", "hello"}},
       "VANTREL_WEBHOOK_RECEIVER: invalid number \"hello\" (use +49\u2026)"},
      // Values the MQTT client could never use, as the web interface refuses them.
      {{{"VANTREL_MQTT_TOPIC_PREFIX", "home/#"}},
       "VANTREL_MQTT_TOPIC_PREFIX: must not contain +, # or NUL"},
      {{{"VANTREL_MQTT_BROKER", "tcp://u:secret@nas:1883"}},
       "VANTREL_MQTT_BROKER: must not hold a user or password (use VANTREL_MQTT_USER and "
       "VANTREL_MQTT_PASS)"},
      // The first bad variable in reading order is reported.
      {{{"VANTREL_UI_PORT", "x"}, {"VANTREL_REST_PORT", "y"}},
       R"(VANTREL_UI_PORT: invalid port "x")"},
      {{{"VANTREL_SMTP_PORT", "y"}, {"VANTREL_REST_PORT", "x"}},
       R"(VANTREL_REST_PORT: not a number: "x")"},
  };
  for (const auto& tc : cases) {
    auto env = Env::Parse(LookupOf(tc.vars));
    ASSERT_FALSE(env) << tc.want;
    EXPECT_EQ(env.error().Text(), tc.want);
  }
}

TEST(EnvTest, OverridesConvertByKind) {
  Env env = MustParse({{"VANTREL_API_KEY", " key "},
                       {"VANTREL_CLOUD_URL", "http://127.0.0.1:9000//"},
                       {"VANTREL_ALLOW_IPS", "10.0.0.0/8, 192.168.0.0/16;fd00::/8"},
                       {"VANTREL_ALLOW_HOSTS", " , ;"},
                       {"VANTREL_SMTP_ALLOW_FROM", "a@x\tb@y\nc@z\u00a0d@w"},
                       {"VANTREL_QUEUE_HOURS", "+48"},
                       {"VANTREL_REST_ENABLED", "Yes"},
                       {"VANTREL_GET_ENABLED", "OFF"},
                       {"VANTREL_MQTT_TOPIC_PREFIX", "häuser/sms"},
                       {"VANTREL_MQTT_USER", "\u00a0 jörg\u3000"},
                       {"VANTREL_WEBHOOK_RECEIVER", "0151 12345678"},
                       {"VANTREL_SECURITY", "   "}});
  Config in = ValidConfig();
  in.AllowHosts = {"old.local"};
  auto c = env.Apply(in);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->APIKey, "key");
  EXPECT_EQ(c->CloudURL, "http://127.0.0.1:9000");
  EXPECT_EQ(c->AllowCIDRs, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "fd00::/8"}));
  EXPECT_TRUE(c->AllowHosts.empty());
  EXPECT_EQ(c->SMTPAllowFrom, (std::vector<std::string>{"a@x\tb@y", "c@z\u00a0d@w"}));
  EXPECT_EQ(c->QueueHours, 48);
  EXPECT_TRUE(c->RESTEnabled);
  EXPECT_FALSE(c->GETEnabled);
  EXPECT_EQ(c->MQTT.TopicPrefix, "häuser/sms");
  EXPECT_EQ(c->MQTT.User, "jörg");  // Unicode white space is trimmed, but never splits lists
  EXPECT_EQ(c->DSMReceiver, "+4915112345678");
  EXPECT_TRUE(c->DSMEnabled);
  // A blank value counts as unset; a list of separators still locks.
  EXPECT_FALSE(env.IsLocked("auth_mode"));
  EXPECT_TRUE(env.IsLocked("allow_hosts"));
  EXPECT_EQ(env.Locked(), (std::vector<std::string>{
                              "api_key", "cloud_url", "allow_cidrs", "allow_hosts", "queue_hours",
                              "rest_enabled", "get_enabled", "smtp_allow_from", "mqtt.user",
                              "mqtt.topic_prefix", "dsm_receiver", "dsm_enabled"}));
  EXPECT_EQ(env.VarFor("dsm_enabled"), "VANTREL_WEBHOOK_RECEIVER");
  EXPECT_EQ(env.VarFor("queue_mode"), "");
}

TEST(EnvTest, BrokerImpliesMQTTEnabledUnlessSetExplicitly) {
  Env implied = MustParse({{"VANTREL_MQTT_BROKER", "tcp://127.0.0.1:1883"}});
  EXPECT_EQ(implied.Locked(), (std::vector<std::string>{"mqtt.broker", "mqtt.enabled"}));
  EXPECT_EQ(implied.VarFor("mqtt.enabled"), "VANTREL_MQTT_BROKER");
  EXPECT_TRUE(implied.Apply(ValidConfig())->MQTT.Enabled);

  Env explicit_off =
      MustParse({{"VANTREL_MQTT_BROKER", "tcp://b:1883"}, {"VANTREL_MQTT_ENABLED", "false"}});
  EXPECT_EQ(explicit_off.Locked(), (std::vector<std::string>{"mqtt.broker", "mqtt.enabled"}));
  EXPECT_EQ(explicit_off.VarFor("mqtt.enabled"), "VANTREL_MQTT_ENABLED");
  Config on = ValidConfig();
  on.MQTT.Enabled = true;
  auto c = explicit_off.Apply(on);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->MQTT.Enabled);
  EXPECT_EQ(c->MQTT.Broker, "tcp://b:1883");
  EXPECT_EQ(c->MQTT.TopicPrefix, "vantrel");  // unlocked fields stay as they were
}

TEST(EnvTest, ApplyValidatesTheResult) {
  Env env = MustParse({{"VANTREL_QUEUE_HOURS", "0"}});
  auto c = env.Apply(ValidConfig());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "environment: config: queue_hours must be at least 1");

  Env unlimited = MustParse({{"VANTREL_QUEUE_HOURS", "0"}, {"VANTREL_QUEUE", "unlimited"}});
  EXPECT_TRUE(unlimited.Apply(ValidConfig()));

  Env port = MustParse({{"VANTREL_REST_PORT", "2525"}});
  EXPECT_EQ(port.Apply(ValidConfig()).error().Text(),
            "environment: config: rest_port and smtp_port must differ");

  // Numbers past 32 bits are numbers; validation says what is wrong with them.
  struct Case {
    Vars vars;
    std::string want;  // empty: applies
  };
  const std::vector<Case> cases = {
      {{{"VANTREL_REST_PORT", "9999999999"}}, "environment: config: ports must be between 1024 and 65535"},
      {{{"VANTREL_SMTP_PORT", "-9223372036854775808"}},
       "environment: config: ports must be between 1024 and 65535"},
      {{{"VANTREL_QUEUE_HOURS", "-9999999999"}}, "environment: config: queue_hours must be at least 1"},
      {{{"VANTREL_QUEUE_HOURS", "9999999999"}}, ""},
  };
  for (const auto& tc : cases) {
    auto c = MustParse(tc.vars).Apply(ValidConfig());
    EXPECT_EQ(c ? "" : c.error().Text(), tc.want);
  }
}

TEST(EnvTest, CheckPutAllowsRepeatsAndCatchesChanges) {
  Env env = MustParse({{"VANTREL_REST_PORT", "4000"},
                       {"VANTREL_MQTT_BROKER", "tcp://b:1883"},
                       {"VANTREL_ALLOW_IPS", ","},
                       {"VANTREL_WEBHOOK_RECEIVER", "+49 151 12345678"}});
  Config cur = *env.Apply(ValidConfig().Clone());
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"rest_port": 4000})", ""},
      {R"({"rest_port": 4000.0})", ""},
      {R"({"rest_port": 4001})", "rest_port"},
      {R"({"rest_port": "4000"})", "rest_port"},
      {R"({"smtp_port": 9999})", ""},
      {R"({})", ""},
      {R"(null)", ""},
      {R"({"REST_PORT": 4001})", "rest_port"},
      {R"({"rest_port": 4000, "Rest_Port": 1})", "rest_port"},
      {R"({"mqtt": {"broker": "tcp://b:1883", "enabled": true}})", ""},
      {R"({"mqtt": {"enabled": false}})", "mqtt.enabled"},
      {R"({"mqtt": {"enabled": 1}})", "mqtt.enabled"},
      {R"({"mqtt": "tcp://other"})", ""},
      {R"({"MQTT": {"Broker": "tcp://other"}})", "mqtt.broker"},
      {R"({"allow_cidrs": []})", ""},
      {R"({"allow_cidrs": null})", ""},
      {R"({"allow_cidrs": ["10.0.0.0/8"]})", "allow_cidrs"},
      {R"({"dsm_receiver": "015112345678"})", ""},
      {R"({"dsm_receiver": "+4915112345679"})", "dsm_receiver"},
      {R"({"dsm_receiver": ""})", "dsm_receiver"},
      {R"({"dsm_enabled": true, "dsm_receiver": "+4915112345678"})", ""},
      // Table order decides which path is named first.
      {R"({"dsm_enabled": false, "rest_port": 1})", "rest_port"},
      // Without a locked API key, cloud_url is free.
      {R"({"cloud_url": "https://elsewhere.example"})", ""},
  };
  for (const auto& tc : cases) {
    auto path = env.CheckPut(tc.body, cur);
    ASSERT_TRUE(path) << tc.body << ": " << path.error().Text();
    EXPECT_EQ(*path, tc.want) << tc.body;
  }
  EXPECT_FALSE(env.CheckPut("{", cur));
  EXPECT_FALSE(env.CheckPut("[1]", cur));
}

TEST(EnvTest, CheckPutNeverRecursesOnTheClientsNesting) {
  Env env = MustParse({{"VANTREL_REST_PORT", "4000"}, {"VANTREL_ALLOW_IPS", "10.0.0.0/8"}});
  Config cur = *env.Apply(ValidConfig().Clone());
  const size_t depth = 32000;  // about 64 KiB, the control API's body limit
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  std::vector<std::string> got;
  // On a thread with a small stack, as a worker's may be: recursing that deep would overflow it.
  auto run = [&] {
    for (const char* key : {"rest_port", "allow_cidrs"}) {
      auto path = env.CheckPut(std::string("{\"") + key + "\":" + nested + "}", cur);
      got.push_back(path ? *path : path.error().Text());
    }
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t t;
  auto trampoline = [](void* fn) -> void* {
    (*static_cast<decltype(run)*>(fn))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, trampoline, &run), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(got, (std::vector<std::string>{"rest_port", "allow_cidrs"}));
}

TEST(EnvTest, CheckPutGuardsCloudURLWhileAPIKeyIsLocked) {
  Env env = MustParse({{"VANTREL_API_KEY", "k"}});
  Config cur = *env.Apply(ValidConfig());
  cur.CloudURL = "https://api.example.com";
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"api_key": "k", "cloud_url": "https://api.example.com"})", ""},
      {R"({"cloud_url": " https://api.example.com// "})", ""},
      {R"({"cloud_url": "https://evil.example"})", "cloud_url"},
      {R"({"Cloud_URL": "https://evil.example"})", "cloud_url"},
      {R"({"cloud_url": 5})", ""},
      {R"({"api_key": "other"})", "api_key"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(env.CheckPut(tc.body, cur).value(), tc.want) << tc.body;
  }

  Env url_locked = MustParse({{"VANTREL_CLOUD_URL", "https://api.example.com/"}});
  EXPECT_EQ(url_locked.CheckPut(R"({"cloud_url": "https://api.example.com/"})", cur).value(), "");
  EXPECT_EQ(url_locked.CheckPut(R"({"cloud_url": "https://x.example"})", cur).value(), "cloud_url");
}

TEST(EnvTest, CheckPutGuardsTheBrokerWhileTheMQTTPasswordIsLocked) {
  Env env = MustParse({{"VANTREL_MQTT_PASS", "p"}});
  Config cur = *env.Apply(ValidConfig());
  EXPECT_EQ(env.CheckPut(R"({"mqtt": {"broker": "tcp://first:1883"}})", cur).value(), "")
      << "the first broker is the admin's choice";
  cur.MQTT.Broker = "tcp://home:1883";
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"mqtt": {"broker": " tcp://home:1883 ", "user": "u"}})", ""},
      {R"({"mqtt": {"broker": "tcp://evil:1883"}})", "mqtt.broker"},
      {R"({"MQTT": {"Broker": ""}})", "mqtt.broker"},
      {R"({"mqtt": {"topic_prefix": "x"}})", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(env.CheckPut(tc.body, cur).value(), tc.want) << tc.body;
  }
}

TEST(EnvTest, LockedListsFollowTableOrder) {
  Env env = MustParse({{"VANTREL_WEBHOOK_RECEIVER", "+4915112345678"},
                       {"VANTREL_MQTT_PASS", "p"},
                       {"VANTREL_API_KEY", "k"}});
  EXPECT_EQ(env.Locked(),
            (std::vector<std::string>{"api_key", "mqtt.pass", "dsm_receiver", "dsm_enabled"}));
}

TEST(EnvTest, ContainerDetectionByMarkerFiles) {
  EXPECT_FALSE(DetectContainer([](const char*) { return false; }));
  EXPECT_TRUE(DetectContainer([](const char* p) { return std::string(p) == "/.dockerenv"; }));
  EXPECT_TRUE(
      DetectContainer([](const char* p) { return std::string(p) == "/run/.containerenv"; }));
}

TEST(EnvTest, FromOSReadsTheProcessEnvironment) {
  ::setenv("VANTREL_UI_PORT", " 9090 ", 1);
  ::setenv("VANTREL_IN_CONTAINER", "off", 1);
  auto env = Env::FromOS();
  ::setenv("VANTREL_UI_PORT", "nope", 1);
  auto bad = Env::FromOS();
  ::unsetenv("VANTREL_UI_PORT");
  ::unsetenv("VANTREL_IN_CONTAINER");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->UIPort, 9090);
  EXPECT_FALSE(env->InContainer);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(VANTREL_UI_PORT: invalid port "nope")");
}

}  // namespace
}  // namespace vantrel::config
