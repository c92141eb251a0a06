#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/control/fixture_for_tests.hpp"
#include "base/log.hpp"
#include "cloudsync/syncer.hpp"
#include "inputs/listeners/bind_error.hpp"

namespace vantrel::control {
namespace {

using ::testing::HasSubstr;
using testing::kAPIKey;
using testing::kDSMToken;
using testing::kToken;

class ControlConfigTest : public testing::ControlTest {
 protected:
  net::Response Put(std::string body) { return Do("PUT", "/config", std::move(body)); }
};

TEST_F(ControlConfigTest, RoutesAnswerTheirMethodsOnly) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/config", 200},
           {"HEAD", "/config", 200},
           {"HEAD", "/status", 200},
           {"POST", "/status", 404},
           {"GET", "/send", 404},
           {"DELETE", "/config", 404},
           {"GET", "/nothing", 404},
           {"GET", "/", 404},
       }) {
    net::Response r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(Code(r), "not_found");
    }
  }
  // The mount only takes its own prefix.
  net::Request outside = localapi::testing::MakeRequest("GET", "/api/controlx/config");
  EXPECT_EQ(handler_(outside).status, 404);
  // The caller's request keeps its full path.
  net::Request inside = localapi::testing::MakeRequest("GET", "/api/control/config");
  EXPECT_EQ(handler_(inside).status, 200);
  EXPECT_EQ(inside.path, "/api/control/config");
}

TEST_F(ControlConfigTest, ViewHidesTheKeyAndTheMQTTPassword) {
  config::Config c = testing::BaseConfig();
  c.MQTT.Pass = "broker-secret";
  Rebuild(c);
  net::Response r = Do("GET", "/config");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(kAPIKey), std::string::npos);
  EXPECT_EQ(r.body.find("broker-secret"), std::string::npos);
  Json view = Body(r)["config"];
  EXPECT_FALSE(view.contains("api_key"));
  EXPECT_EQ(view["api_key_set"], true);
  EXPECT_EQ(view["api_key_hint"], "5678");
  EXPECT_FALSE(view["mqtt"].contains("pass"));
  EXPECT_EQ(view["mqtt"]["pass_set"], true);
  EXPECT_EQ(view["local_token"], kToken);
  EXPECT_EQ(view["dsm_token"], kDSMToken);

  // The hint needs at least 8 bytes of key.
  c.APIKey = "1234567";
  EXPECT_EQ(ConfigView(c)["api_key_hint"], "");
  c.APIKey = "12345678";
  EXPECT_EQ(ConfigView(c)["api_key_hint"], "5678");
  c.APIKey = "";
  EXPECT_EQ(ConfigView(c)["api_key_set"], false);
}

TEST_F(ControlConfigTest, PutMergesOverTheStoredConfiguration) {
  config::Config c = testing::BaseConfig();
  c.MQTT = {.Enabled = false, .Broker = "tcp://old:1883", .User = "u", .Pass = "pw",
            .TopicPrefix = "vantrel"};
  c.AllowCIDRs = {"10.0.0.0/8"};
  Rebuild(c);
  net::Response r = Put(R"({"QUEUE_MODE":"off","mqtt":{"topic_prefix":"home"},
      "allow_cidrs":["192.168.1.0/24"],"local_token":"nas_zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
      "dsm_token":"dsm_zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz","unknown":{"deep":[1,2,3]}})");
  ASSERT_EQ(r.status, 200) << r.body;
  config::Config got = holder_->Get();
  EXPECT_EQ(got.QueueMode, "off");  // names match without regard to case
  EXPECT_EQ(got.MQTT.TopicPrefix, "home");
  EXPECT_EQ(got.MQTT.Pass, "pw");  // an absent member keeps the stored value
  EXPECT_EQ(got.MQTT.User, "u");
  EXPECT_EQ(got.AllowCIDRs, std::vector<std::string>{"192.168.1.0/24"});  // lists replace
  EXPECT_EQ(got.LocalToken, kToken);  // tokens change only by rotation
  EXPECT_EQ(got.DSMToken, kDSMToken);
  EXPECT_EQ(got.APIKey, kAPIKey);
  EXPECT_EQ(Body(r)["api_key_cleared"], false);
  EXPECT_EQ(Body(r)["mqtt_pass_cleared"], false);
  EXPECT_EQ(Body(r)["config"]["mqtt"]["pass_set"], true);
  EXPECT_EQ(ifaces_.Applied().size(), 1u);
  EXPECT_EQ(ifaces_.Applied()[0], got);
}

TEST_F(ControlConfigTest, EmptyBodyStoresUnchangedAndMakesAMissingDSMToken) {
  config::Config c = testing::BaseConfig();
  c.DSMToken = "";
  Rebuild(c);
  net::Response r = Put("{}");
  ASSERT_EQ(r.status, 200) << r.body;
  config::Config got = holder_->Get();
  EXPECT_TRUE(got.DSMToken.starts_with("dsm_"));
  EXPECT_EQ(got.DSMToken.size(), 36u);
  got.DSMToken = "";
  EXPECT_EQ(got, c);
  EXPECT_EQ(Body(r)["api_key_cleared"], false);
}

TEST_F(ControlConfigTest, CloudURLAndAPIKey) {
  struct Case {
    const char* name;
    const char* body;
    std::string want_url;
    std::string want_key;
    bool cleared;
  };
  const std::string other = "https://other.example";
  for (const Case& c : std::initializer_list<Case>{
           {"new url without key clears it", R"({"cloud_url":"https://other.example"})", other,
            "", true},
           {"new url with a null key clears it too",
            R"({"cloud_url":"https://other.example","Api_Key":null})", other, "", true},
           {"new url with a key keeps that key",
            R"({"cloud_url":"https://other.example","api_key":" new-key "})", other, "new-key",
            false},
           {"new url with an empty key", R"({"cloud_url":"https://other.example","API_KEY":""})",
            other, "", false},
           {"same url trimmed keeps the key",
            R"({"cloud_url":"  https://api.vantrel.example// "})",
            std::string(config::kDefaultCloudURL), kAPIKey, false},
           {"empty key removes it", R"({"api_key":""})", std::string(config::kDefaultCloudURL),
            "", false},
       }) {
    Rebuild(testing::BaseConfig());
    net::Response r = Put(c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(holder_->Get().CloudURL, c.want_url) << c.name;
    EXPECT_EQ(holder_->Get().APIKey, c.want_key) << c.name;
    EXPECT_EQ(Body(r)["api_key_cleared"], c.cleared) << c.name;
  }
}

TEST_F(ControlConfigTest, TheMQTTPasswordStaysWithItsBroker) {
  struct Case {
    const char* name;
    const char* body;
    std::string want_pass;
    bool cleared;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"new broker without a password clears it", R"({"mqtt":{"broker":"tcp://other:1883"}})",
            "", true},
           {"new broker with a null password clears it too",
            R"({"mqtt":{"broker":"tcp://other:1883","pass":null}})", "", true},
           {"new broker with a password takes it",
            R"({"mqtt":{"broker":"tcp://other:1883","PASS":"new-pw"}})", "new-pw", false},
           {"same broker keeps it", R"({"mqtt":{"broker":" tcp://home:1883 ","user":"v"}})", "pw",
            false},
           {"the first broker takes a password saved before it",
            R"({"mqtt":{"broker":"tcp://first:1883"}})", "pw", false},
       }) {
    config::Config base = testing::BaseConfig();
    const bool first = std::string_view(c.name).starts_with("the first");
    base.MQTT = {.Enabled = false, .Broker = first ? "" : "tcp://home:1883", .User = "u",
                 .Pass = "pw", .TopicPrefix = "vantrel"};
    Rebuild(base);
    net::Response r = Put(c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(holder_->Get().MQTT.Pass, c.want_pass) << c.name;
    EXPECT_EQ(Body(r)["mqtt_pass_cleared"], c.cleared) << c.name;
  }
}

TEST_F(ControlConfigTest, WildcardsInTheTopicPrefixAreRefused) {
  for (const char* body : {R"({"mqtt":{"topic_prefix":"home/+"}})",
                           R"({"mqtt":{"topic_prefix":"#"}})",
                           R"({"mqtt":{"topic_prefix":"a\u0000b"}})"}) {
    net::Response r = Put(body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(Body(r)["error"]["code"], "invalid_config") << body;
    EXPECT_EQ(holder_->Get().MQTT.TopicPrefix, "vantrel") << body;
  }
  EXPECT_EQ(Put(R"({"mqtt":{"topic_prefix":"/home/sms/"}})").status, 200);
}

TEST_F(ControlConfigTest, ABrokerURLWithAUserOrPasswordIsRefused) {
  for (const char* body : {R"({"mqtt":{"broker":"tcp://user:secret@nas:1883"}})",
                           R"({"mqtt":{"broker":"user@nas:1883"}})"}) {
    net::Response r = Put(body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(Body(r)["error"]["field"], "mqtt.broker") << body;
    EXPECT_EQ(holder_->Get().MQTT.Broker, "") << body;
  }
  EXPECT_EQ(Put(R"({"mqtt":{"broker":"ws://nas:9001/mqtt?a=b@c"}})").status, 200);

  // One stored before (or set by the environment) does not block other changes.
  config::Config stored = testing::BaseConfig();
  stored.MQTT.Broker = "tcp://user:secret@nas:1883";
  stored.MQTT.TopicPrefix = "home/+";
  Rebuild(stored);
  EXPECT_EQ(Put(R"({"queue_hours":12})").status, 200);
}

TEST_F(ControlConfigTest, ChangedCloudResetsTheSyncPositionAndTheAccountCache) {
  base::Context ctx = base::Context::Background();
  ASSERT_TRUE(store_->SetKV(ctx, std::string(cloudsync::kCursorKey), "c-42").has_value());
  ASSERT_TRUE(store_->SetKV(ctx, std::string(cloudsync::kCursorPrintKey), "fp").has_value());
  ASSERT_EQ(Do("GET", "/status").status, 200);
  ASSERT_EQ(Do("GET", "/status").status, 200);
  EXPECT_EQ(cloud_->AccountCalls(), 1);

  // A new key alone keeps the position; the cache is emptied by every saved change.
  ASSERT_EQ(Put(R"({"api_key":"another-key-0000"})").status, 200);
  EXPECT_EQ(*store_->GetKV(ctx, std::string(cloudsync::kCursorKey)), "c-42");
  ASSERT_EQ(Do("GET", "/status").status, 200);
  EXPECT_EQ(cloud_->AccountCalls(), 2);

  ASSERT_EQ(Put(R"({"cloud_url":"https://other.example","api_key":"k-1234567890"})").status,
            200);
  EXPECT_EQ(*store_->GetKV(ctx, std::string(cloudsync::kCursorKey)), "");
  EXPECT_EQ(*store_->GetKV(ctx, std::string(cloudsync::kCursorPrintKey)), "");
}

TEST_F(ControlConfigTest, DSMReceiver) {
  struct Case {
    const char* body;
    int status;
    std::string code;  // "" for success
    std::string stored;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"dsm_receiver":" 0170 1234567 "})", 200, "", "+491701234567"},
           {R"({"dsm_receiver":"   "})", 200, "", ""},
           {R"({"dsm_receiver":"   ","dsm_enabled":true})", 422, "receiver_missing", ""},
           {R"({"dsm_enabled":true})", 422, "receiver_missing", ""},
           {R"({"DSM_Receiver":"1701234567"})", 422, "ambiguous_receiver", ""},
           {R"({"dsm_receiver":"call me"})", 422, "invalid_receiver", ""},
       }) {
    Rebuild(testing::BaseConfig());
    size_t applied = ifaces_.Applied().size();
    net::Response r = Put(c.body);
    ASSERT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.code.empty()) {
      Json err = Body(r)["error"];
      EXPECT_EQ(err["code"], c.code) << c.body;
      EXPECT_EQ(err["field"], "dsm_receiver") << c.body;
      EXPECT_EQ(err["message"], c.code == "receiver_missing" ? "dsm_enabled needs dsm_receiver"
                                                             : "invalid dsm_receiver");
      EXPECT_EQ(ifaces_.Applied().size(), applied);
    } else {
      EXPECT_EQ(holder_->Get().DSMReceiver, c.stored) << c.body;
    }
  }
}

// Hostile or malformed bodies: each gets its error and nothing is applied or stored.
TEST_F(ControlConfigTest, BadBodiesChangeNothing) {
  std::string deep(60000, '[');
  // Well-formed but nested far deeper than any configuration.
  std::string deep_member = R"({"x":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  std::string spaces = std::string(65530, ' ') + "{}";
  std::string too_much = std::string(65537, ' ');
  // 10,000 entries within the body limit.
  std::string cidrs = R"({"auth_mode":"ip_allowlist","allow_cidrs":[)";
  for (int i = 0; i < 10000; ++i) {
    cidrs += (i ? "," : "") + std::string(R"("::")");
  }
  std::string bad_cidrs = cidrs + R"(,"10.0.0.0/33"]})";
  cidrs += "]}";
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {too_much, 413, "payload_too_large"},
           {"[]", 400, "invalid_json"},
           {"null", 400, "invalid_json"},
           {"", 400, "invalid_json"},
           {deep, 400, "invalid_json"},
           {deep_member, 400, "invalid_json"},
           {"{} trailing", 400, "invalid_json"},
           {"{\"cloud_url\":\"https://x.example/\xff\"}", 400, "invalid_json"},
           {R"({"rest_port":"4000"})", 400, "invalid_json"},
           {R"({"rest_port":4000.5})", 400, "invalid_json"},
           {R"({"rest_port":99999999999})", 400, "invalid_json"},
           {R"({"rest_enabled":"yes"})", 400, "invalid_json"},
           {R"({"allow_cidrs":"10.0.0.0/8"})", 400, "invalid_json"},
           {R"({"allow_cidrs":[1]})", 400, "invalid_json"},
           {R"({"mqtt":"tcp://x"})", 400, "invalid_json"},
           {R"({"mqtt":{"enabled":1}})", 400, "invalid_json"},
           {bad_cidrs, 422, "invalid_config"},
           {R"({"rest_port":-1})", 422, "invalid_config"},
           {R"({"rest_port":80})", 422, "invalid_config"},
           {R"({"auth_mode":"open"})", 422, "invalid_config"},
           {R"({"cloud_url":"http://evil.example"})", 422, "invalid_config"},
       }) {
    Rebuild(testing::BaseConfig());
    net::Response r = Put(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(Code(r), c.code) << c.body.substr(0, 60);
    EXPECT_TRUE(ifaces_.Applied().empty()) << c.body.substr(0, 60);
    EXPECT_EQ(holder_->Get(), testing::BaseConfig()) << c.body.substr(0, 60);
    EXPECT_EQ(kv_.Writes(), 0) << c.body.substr(0, 60);
  }

  Rebuild(testing::BaseConfig());
  EXPECT_EQ(Put(spaces).status, 200);
  EXPECT_EQ(Put(cidrs).status, 200);
  EXPECT_EQ(holder_->Get().AllowCIDRs.size(), 10000u);

  net::Response invalid = Put(R"({"rest_port":2525,"smtp_port":2525})");
  EXPECT_EQ(Body(invalid)["error"]["message"], "rest_port and smtp_port must differ");
}

TEST_F(ControlConfigTest, PortInUseLeavesEverythingAsItWas) {
  ifaces_.FailNext({listeners::MakeBindError(
      "rest", 4000, base::Error("listen tcp :4000: bind: address already in use"))});
  net::Response r = Put(R"({"rest_port":4000})");
  ASSERT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"port_in_use","message":"rest: port 4000 is not available: )"
            R"(listen tcp :4000: bind: address already in use","interface":"rest","port":4000}})"
            "\n");
  EXPECT_EQ(holder_->Get().RESTPort, 3456);
  EXPECT_EQ(kv_.Writes(), 0);

  log::Capture logs;
  ifaces_.FailNext({base::Error("smtp server exploded")});
  r = Put(R"({"smtp_enabled":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Code(r), "internal");
  EXPECT_FALSE(holder_->Get().SMTPEnabled);
  EXPECT_THAT(logs.All(), HasSubstr(R"(msg="control: internal" err="smtp server exploded")"
                                    R"( path=/config)"));
}

TEST_F(ControlConfigTest, FailedStoreRevertsTheInputs) {
  log::Capture logs;
  kv_.FailNext("store: disk full");
  net::Response r = Put(R"({"rest_port":4000})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Code(r), "internal");
  std::vector<config::Config> applied = ifaces_.Applied();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].RESTPort, 4000);
  EXPECT_EQ(applied[1], testing::BaseConfig());  // back to the old set
  EXPECT_EQ(holder_->Get(), testing::BaseConfig());
  EXPECT_THAT(logs.All(), HasSubstr("store: disk full"));
  EXPECT_THAT(logs.All(), ::testing::Not(HasSubstr("control: revert interfaces")));

  ifaces_.FailNext({std::nullopt, base::Error("rebind failed")});
  kv_.FailNext("store: disk full");
  EXPECT_EQ(Put(R"({"rest_port":4000})").status, 500);
  EXPECT_THAT(logs.All(), HasSubstr(R"(msg="control: revert interfaces" err="rebind failed")"));
}

TEST_F(ControlConfigTest, RotationMakesNewTokens) {
  net::Response r = Do("POST", "/token/rotate", "ignored");
  ASSERT_EQ(r.status, 200);
  std::string token = Body(r)["local_token"];
  EXPECT_TRUE(token.starts_with("nas_"));
  EXPECT_NE(token, kToken);
  EXPECT_EQ(holder_->Get().LocalToken, token);

  r = Do("POST", "/dsm/rotate");
  ASSERT_EQ(r.status, 200);
  std::string dsm = Body(r)["dsm_token"];
  EXPECT_TRUE(dsm.starts_with("dsm_"));
  EXPECT_NE(dsm, kDSMToken);
  EXPECT_EQ(holder_->Get().DSMToken, dsm);
  EXPECT_EQ(holder_->Get().LocalToken, token);

  log::Capture logs;
  kv_.FailNext("store: locked");
  r = Do("POST", "/token/rotate");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(holder_->Get().LocalToken, token);
  EXPECT_THAT(logs.All(), HasSubstr("control: internal"));
}

TEST_F(ControlConfigTest, DSMTemplate) {
  config::Config c = testing::BaseConfig();
  c.DSMReceiver = "+491701234567";
  c.DSMEnabled = true;
  Rebuild(c);
  struct Case {
    const char* query;
    const char* host;
    const char* url;
  };
  const std::string key = kDSMToken;
  for (const Case& t : std::initializer_list<Case>{
           {"?host=nas.local", "nas.local", "http://nas.local:3456/dsm?key="},
           {"?host=%5Bfd00::20%5D", "fd00::20", "http://[fd00::20]:3456/dsm?key="},
           {"?host=fd00::20&host=other", "fd00::20", "http://[fd00::20]:3456/dsm?key="},
           {"?host=my_nas", "127.0.0.1", "http://127.0.0.1:3456/dsm?key="},
           {"?host=nas!", "127.0.0.1", "http://127.0.0.1:3456/dsm?key="},
           {"", "127.0.0.1", "http://127.0.0.1:3456/dsm?key="},
       }) {
    net::Response r = Do("GET", std::string("/dsm-template") + t.query);
    ASSERT_EQ(r.status, 200);
    Json j = Body(r);
    EXPECT_EQ(j["host"], t.host) << t.query;
    EXPECT_EQ(j["url"], t.url + key) << t.query;
  }
  Json j = Body(Do("GET", "/dsm-template"));
  EXPECT_EQ(j.dump(), R"({"url":"http://127.0.0.1:3456/dsm?key=)" + key +
                          R"(","receiver":"+491701234567","host":"127.0.0.1","port":3456,)"
                          R"("enabled":true,"get_enabled":true})");

  c.DSMToken = "";
  c.DSMReceiver = "";
  c.DSMEnabled = false;
  Rebuild(c);
  j = Body(Do("GET", "/dsm-template"));
  EXPECT_EQ(j["url"], "");
  EXPECT_EQ(j["receiver_error"], "receiver_missing");
}

}  // namespace
}  // namespace vantrel::control
