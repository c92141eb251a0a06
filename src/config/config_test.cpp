/*
 * Exercises the configuration record end to end: its defaults and exact stored JSON, the lenient
 * decoder and its error texts, the ordered validation rules, address prefix parsing, loading and
 * first-run token creation from a key-value store, and the Holder that validates, saves and swaps
 * the live record. Most tests start from ValidConfig, which adds well-formed tokens so Validate
 * passes. They read raw stored text back through Stored. MemKV's FailNext injects one failing
 * call, and its Writes count shows whether a rejected change reached the store.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "config/holder.hpp"
#include "config/prefix.hpp"

namespace vantrel::config {
namespace {

// Shared context passed to every store and config call in these tests.
const base::Context kCtx = base::Context::Background();

// Default record plus a local token of nas_ and 32 lowercase letters and a dsm_ token with 32
// characters after the prefix, so Validate passes until a test changes a field.
Config ValidConfig() {
  Config c;
  c.LocalToken = "nas_" + std::string(32, 'a');
  c.DSMToken = "dsm_0123456789abcdefghijklmnopqrstuv";
  return c;
}

// Returns the raw text stored under key and fails the calling test if the read errors; both a read
// error and an absent key give an empty string.
std::string Stored(store::MemKV& kv, std::string_view key = kConfigKey) {
  auto v = kv.GetKV(kCtx, std::string(key));
  EXPECT_TRUE(v.has_value());
  return v && v->has_value() ? **v : std::string();
}

// Reads work, every write fails.
class ReadOnlyKV : public store::MemKV {
 public:
  // Only writes through this override fail; tests seed data by calling MemKV::SetKV on the base
  // class directly.
  base::Status SetKV(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail(base::Error("store: read-only"));
  }
};

// Pins the default values and the exact stored form, member order included; empty lists encode as
// null, and setting an API key alone makes Configured true.
TEST(ConfigTest, DefaultsAndStoredFormInTableOrder) {
  Config c;
  EXPECT_EQ(c.CloudURL, VANTREL_DEFAULT_CLOUD_URL);
  EXPECT_TRUE(c.CloudURL.starts_with("https://"));
  EXPECT_FALSE(c.CloudURL.ends_with("/"));
  EXPECT_FALSE(c.Configured());
  EXPECT_EQ(Encode(c),
            R"({"cloud_url":")" VANTREL_DEFAULT_CLOUD_URL R"(","api_key":"","auth_mode":"token",)"
            R"("local_token":"","allow_cidrs":null,"allow_hosts":null,"queue_mode":"hours",)"
            R"("queue_hours":24,"rest_port":3456,"rest_enabled":true,"get_enabled":true,)"
            R"("smtp_port":2525,"smtp_enabled":false,"smtp_allow_from":null,)"
            R"("smtp_body_mode":"both","mqtt":{"enabled":false,"broker":"","user":"","pass":"",)"
            R"("topic_prefix":"vantrel"},"dsm_enabled":false,"dsm_receiver":"","dsm_token":""})");
  c.APIKey = "k";
  EXPECT_TRUE(c.Configured());
}

// Gives every field a non-default value, including quotes and a non-ASCII letter, so any field
// that Encode or DecodeInto drops shows up as an inequality.
TEST(ConfigTest, EncodeDecodeRoundTripsEveryField) {
  Config c = ValidConfig();
  c.APIKey = "key \"quoted\" ü";
  c.AllowCIDRs = {"10.0.0.0/8", "::1"};
  c.AllowHosts = {"nas.local"};
  c.SMTPAllowFrom = {"a@b.c"};
  c.QueueMode = "off";
  // Decoding keeps values that validation could refuse, such as zero hours, so the round trip
  // holds them unchanged.
  c.QueueHours = 0;
  c.RESTPort = 4000;
  c.GETEnabled = false;
  c.SMTPEnabled = true;
  c.SMTPBodyMode = "subject";
  c.MQTT = {true, "tcp://127.0.0.1:1883", "u", "p", "home/sms"};
  c.DSMEnabled = true;
  c.DSMReceiver = "+4915112345678";
  Config back;
  ASSERT_TRUE(DecodeInto(std::string_view(Encode(c)), back));
  EXPECT_EQ(back, c);
}

// Member names match without regard to letter case, and unknown members of any shape are skipped.
// Members that are absent keep the target's prior value, and duplicate spellings are applied in
// document order.
TEST(ConfigTest, DecodeIsLenientAboutOrderCaseUnknownAndAbsentMembers) {
  Config c = ValidConfig();
  c.AllowHosts = {"keep.me"};
  c.AllowCIDRs = {"10.0.0.1"};
  ASSERT_TRUE(DecodeInto(std::string_view(R"({
      "MQTT": {"Broker": "b", "unknown": [1, {"x": null}]},
      "Rest_Port": 5000, "extra": {"deep": [[[]]]},
      "allow_hosts": null, "api_key": null, "API_KEY": "k2"})"),
                         c));
  EXPECT_EQ(c.RESTPort, 5000);
  EXPECT_EQ(c.MQTT.Broker, "b");
  EXPECT_EQ(c.MQTT.TopicPrefix, "vantrel");  // absent member keeps its value
  EXPECT_TRUE(c.AllowHosts.empty());         // null list reads as empty
  EXPECT_EQ(c.AllowCIDRs, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(c.APIKey, "k2");  // null keeps, the later spelling sets
  EXPECT_EQ(c.LocalToken, ValidConfig().LocalToken);
}

TEST(ConfigTest, DecodeRejectsBadInputWithoutCrashing) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // A number beyond 64 bits reads as not an integer, while one that fits 64 bits but not the field
  // reports out of range. The last case is one byte over kMaxConfigBytes, so the size limit, not
  // parsing, must produce its error.
  const std::vector<Case> cases = {
      {"not json", "parse error"},
      {R"({"rest_port": 1} trailing)", "parse error"},
      {"[1, 2]", "expected an object, got array"},
      {R"({"rest_port": "3456"})", "rest_port: expected an integer, got string"},
      {R"({"rest_port": 3456.5})", "rest_port: expected an integer, got number"},
      {R"({"rest_port": 99999999999})", "rest_port: number 99999999999 out of range"},
      {R"({"queue_hours": -99999999999999999999})", "queue_hours: expected an integer"},
      {R"({"rest_enabled": "yes"})", "rest_enabled: expected a boolean, got string"},
      {R"({"allow_cidrs": "10.0.0.0/8"})", "allow_cidrs: expected a list of strings, got string"},
      {R"({"allow_cidrs": ["a", 1]})", "allow_cidrs: expected a list of strings, got array"},
      {R"({"mqtt": {"enabled": 1}})", "mqtt.enabled: expected a boolean, got number"},
      {R"({"mqtt": []})", "mqtt: expected an object, got array"},
      {std::string(kMaxConfigBytes + 1, ' '), "too large"},
  };
  for (const auto& tc : cases) {
    Config c;
    auto st = DecodeInto(std::string_view(tc.text), c);
    // Prints only the first 60 characters so the oversized case does not flood the log.
    ASSERT_FALSE(st) << tc.text.substr(0, 60);
    EXPECT_NE(st.error().Text().find(tc.error_part), std::string::npos)
        << tc.text.substr(0, 60) << " -> " << st.error().Text();
  }
  // A type error does not stop the members after it.
  Config c;
  auto st = DecodeInto(std::string_view(R"({"rest_port": "x", "smtp_port": 2600})"), c);
  EXPECT_FALSE(st);
  // So a failed DecodeInto can leave its target partly changed.
  EXPECT_EQ(c.SMTPPort, 2600);
}

// Two hundred thousand nested brackets in an unknown member must decode without crashing, and the
// known member before them is still set.
TEST(ConfigTest, DeeplyNestedUnknownMemberIsHandled) {
  std::string deep =
      R"({"api_key":"k","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  Config c;
  ASSERT_TRUE(DecodeInto(std::string_view(deep), c));
  EXPECT_EQ(c.APIKey, "k");
}

// Mutates the encoded form with one to four random byte replacements per round from a fixed seed,
// so runs repeat exactly. Any text that still decodes must re-encode to text that decodes back to
// the same record.
TEST(ConfigTest, MangledStoredTextNeverCrashesAndDecodedRecordsRoundTrip) {
  Config full = ValidConfig();
  full.AllowCIDRs = {"10.0.0.0/8"};
  full.MQTT.Broker = "tcp://127.0.0.1:1883";
  const std::string good = Encode(full);
  std::mt19937 rng(7);
  // Replacement bytes are JSON punctuation, digits, letters of the JSON literals, a backslash and
  // two high bytes.
  const std::string bytes = "{}[]\",:0123456789.-eEtruefalsn \\\xc3\xff";
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = good;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
      text[rng() % text.size()] = bytes[rng() % bytes.size()];
    }
    // Starts from full, so members that the mangled text no longer carries keep their values.
    Config c = full;
    if (DecodeInto(std::string_view(text), c)) {
      ++decoded;
      Config again;
      ASSERT_TRUE(DecodeInto(std::string_view(Encode(c)), again)) << text;
      EXPECT_EQ(again, c) << text;
    }
  }
  // Guards against a seed where every mutation fails, which would let the loop prove nothing.
  EXPECT_GT(decoded, 0);
}

// A lone invalid byte is written as U+FFFD, so the stored text stays valid JSON and reads back as
// that character's three UTF-8 bytes.
TEST(ConfigTest, EncodeReplacesInvalidUTF8) {
  Config c;
  c.MQTT.Pass = std::string("p\xe4ss");
  std::string text = Encode(c);
  Config back;
  ASSERT_TRUE(DecodeInto(std::string_view(text), back));
  EXPECT_EQ(back.MQTT.Pass, "p\xef\xbf\xbdss");
}

// Each case starts from ValidConfig and compares the full error text; an empty want means Validate
// succeeds. The cases show http is accepted only for loopback hosts, including LOCALHOST, [::1]
// and a mapped 127 address, while look-alike hosts and userinfo tricks fail. Rules run in a fixed
// order, so only the first broken rule is reported.
TEST(ConfigTest, ValidateRulesInOrderWithExactMessages) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"defaults with tokens", [](Config&) {}, ""},
      {"http loopback v4 with port", [](Config& c) { c.CloudURL = "http://127.0.0.1:8080"; }, ""},
      {"http LOCALHOST", [](Config& c) { c.CloudURL = "http://LOCALHOST/api"; }, ""},
      {"http [::1]", [](Config& c) { c.CloudURL = "HTTP://[::1]:9/"; }, ""},
      {"http mapped loopback", [](Config& c) { c.CloudURL = "http://[::ffff:127.0.0.2]"; }, ""},
      {"http lan", [](Config& c) { c.CloudURL = "http://192.168.1.10"; },
       "config: cloud_url must be an https URL (http only for loopback)"},
      {"http localhost.evil", [](Config& c) { c.CloudURL = "http://localhost.evil.com"; },
       "config: cloud_url must be an https URL (http only for loopback)"},
      {"http userinfo trick", [](Config& c) { c.CloudURL = "http://127.0.0.1@evil.com"; },
       "config: cloud_url must be an https URL (http only for loopback)"},
      {"ftp", [](Config& c) { c.CloudURL = "ftp://example.com"; },
       "config: cloud_url must be an https URL (http only for loopback)"},
      {"empty", [](Config& c) { c.CloudURL = ""; },
       "config: cloud_url must be an https URL (http only for loopback)"},
      {"no host", [](Config& c) { c.CloudURL = "https:///x"; },
       "config: cloud_url must be an https URL (http only for loopback)"},
      {"bad port", [](Config& c) { c.CloudURL = "https://x:port"; },
       "config: cloud_url must be an https URL (http only for loopback)"},
      {"space in host", [](Config& c) { c.CloudURL = "https://a b.com"; },
       "config: cloud_url must be an https URL (http only for loopback)"},
      {"auth mode", [](Config& c) { c.AuthMode = "Token"; },
       R"(config: unknown auth_mode "Token")"},
      {"local token missing", [](Config& c) { c.LocalToken = ""; },
       "config: local_token must be nas_ + 32 characters [a-z0-9]"},
      {"local token upper", [](Config& c) { c.LocalToken = "nas_" + std::string(32, 'A'); },
       "config: local_token must be nas_ + 32 characters [a-z0-9]"},
      {"cidrs pass",
       [](Config& c) {
         c.AllowCIDRs = {"192.168.1.7", "10.1.2.3/8", "fd00::/8", " ::1 "};
       },
       ""},
      {"cidr mapped",
       [](Config& c) {
         // A mapped IPv6 prefix is refused; ParsePrefix asks for plain IPv4 instead, as PrefixTest
         // shows.
         c.AllowCIDRs = {"10.0.0.0/8", "::ffff:10.0.0.0/104"};
       },
       R"(config: invalid allow_cidrs entry "::ffff:10.0.0.0/104")"},
      {"hosts pass",
       [](Config& c) {
         // A trailing dot, surrounding spaces and a hyphen are all accepted.
         c.AllowHosts = {"nas.local.", " a ", "x-1.example"};
       },
       ""},
      {"host with port", [](Config& c) { c.AllowHosts = {"nas.local:8080"}; },
       R"(config: invalid allow_hosts entry "nas.local:8080" (host name without port))"},
      {"host empty", [](Config& c) { c.AllowHosts = {" "}; },
       R"(config: invalid allow_hosts entry " " (host name without port))"},
      {"host two dots", [](Config& c) { c.AllowHosts = {"a.."}; },
       R"(config: invalid allow_hosts entry "a.." (host name without port))"},
      {"host too long", [](Config& c) { c.AllowHosts = {std::string(254, 'a')}; },
       "config: invalid allow_hosts entry \"" + std::string(254, 'a') +
           "\" (host name without port)"},
      {"host 253 and dot", [](Config& c) { c.AllowHosts = {std::string(253, 'a') + "."}; }, ""},
      {"queue mode", [](Config& c) { c.QueueMode = "never"; },
       R"(config: unknown queue_mode "never")"},
      {"hours 0 unlimited",
       [](Config& c) {
         // Zero hours passes in unlimited mode but, as the next case shows, fails under the
         // default hours mode.
         c.QueueMode = "unlimited";
         c.QueueHours = 0;
       },
       ""},
      {"hours 0", [](Config& c) { c.QueueHours = 0; }, "config: queue_hours must be at least 1"},
      {"rest 80 before equality",
       [](Config& c) {
         // Both ports are equal and out of range, so the range rule must be reported before the
         // equality rule.
         c.RESTPort = 80;
         c.SMTPPort = 80;
       },
       "config: ports must be between 1024 and 65535"},
      {"smtp 65536", [](Config& c) { c.SMTPPort = 65536; },
       "config: ports must be between 1024 and 65535"},
      {"equal ports",
       [](Config& c) {
         c.RESTPort = 3456;
         c.SMTPPort = 3456;
       },
       "config: rest_port and smtp_port must differ"},
      {"body mode", [](Config& c) { c.SMTPBodyMode = "html"; },
       R"(config: unknown smtp_body_mode "html")"},
      {"dsm token empty ok", [](Config& c) { c.DSMToken = ""; }, ""},
      {"dsm token bad", [](Config& c) { c.DSMToken = "dsm_short"; },
       "config: dsm_token must be dsm_ + 32 characters [a-z0-9]"},
      {"dsm no receiver", [](Config& c) { c.DSMEnabled = true; },
       "config: dsm_enabled needs dsm_receiver"},
      {"dsm no token",
       [](Config& c) {
         c.DSMEnabled = true;
         c.DSMReceiver = "+4915112345678";
         c.DSMToken = "";
       },
       "config: dsm_enabled needs dsm_receiver"},
      {"first rule wins",
       [](Config& c) {
         // Two rules broken at once: the URL rule, checked first, is the one reported.
         c.CloudURL = "";
         c.AuthMode = "x";
       },
       "config: cloud_url must be an https URL (http only for loopback)"},
  };
  for (const auto& tc : cases) {
    Config c = ValidConfig();
    tc.change(c);
    auto st = c.Validate();
    EXPECT_EQ(st ? std::string() : st.error().Text(), tc.want) << tc.name;
  }
}

// Shows normalisation: surrounding whitespace is trimmed, host bits are cleared, and IPv4-mapped
// addresses become IPv4. A zone is dropped from a single address but refused when a length
// follows. Error cases compare only the start of the message.
TEST(PrefixTest, ParsePrefixForms) {
  struct Case {
    std::string in;
    std::string want;  // String() of the result, or "error: <text part>"
  };
  const std::vector<Case> cases = {
      {"192.168.1.7", "192.168.1.7/32"},
      {" 10.1.2.3/8\t", "10.0.0.0/8"},
      {"fd00::1/8", "fd00::/8"},
      {"::ffff:10.1.2.3", "10.1.2.3/32"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"::ffff:10.0.0.0/104", "error: config: use plain IPv4 in \"::ffff:10.0.0.0/104\""},
      {"1.2.3.4/33", "error: invalid prefix length"},
      {"1.2.3.4/08", "error: invalid prefix length"},
      {"1.2.3.4/", "error: invalid prefix length"},
      {"fe80::1%eth0/64", "error: invalid prefix \"fe80::1%eth0/64\": zones are not allowed"},
      {"fe80::1%", "error: invalid IP address"},
      {"01.2.3.4", "error: invalid IP address"},
      {"1.2.3", "error: invalid IP address"},
      {std::string("1.2.3.4\0x", 9), "error: invalid IP address"},
      {"", "error: invalid IP address"},
  };
  for (const auto& tc : cases) {
    auto p = ParsePrefix(tc.in);
    // Turns an error into "error: " plus its text, so one string compares both outcomes.
    std::string got = p ? p->String() : "error: " + p.error().Text();
    if (tc.want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(tc.want)) << tc.in << " -> " << got;
    } else {
      EXPECT_EQ(got, tc.want) << tc.in;
    }
  }
}

// A prefix matches only addresses of its own family, so a mapped address must be unmapped before
// it can match an IPv4 prefix.
TEST(PrefixTest, ContainsWithinFamily) {
  auto p = ParsePrefix("10.0.0.0/8");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains(*ParseAddr("10.200.1.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("11.0.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("::ffff:10.0.0.1")));
  EXPECT_TRUE(p->Contains(ParseAddr("::ffff:10.0.0.1")->Unmap()));
  // With 9 bits, fd00 through fd7f share the prefix, and fd80 differs in the ninth bit.
  auto v6 = ParsePrefix("fd00::/9");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*ParseAddr("fd7f::1")));
  EXPECT_FALSE(v6->Contains(*ParseAddr("fd80::1")));
}

// The first Load on an empty store generates tokens and writes once. The second finds the stored
// record, writes nothing and returns the same values.
TEST(ConfigStoreTest, LoadOnNewStoreWritesFreshTokensOnce) {
  store::MemKV kv;
  auto first = Load(kCtx, kv);
  ASSERT_TRUE(first);
  EXPECT_EQ(kv.Writes(), 1);
  EXPECT_TRUE(first->Validate()) << first->Validate().error().Text();
  EXPECT_NE(first->LocalToken, ValidConfig().LocalToken);
  EXPECT_TRUE(first->DSMToken.starts_with("dsm_"));
  auto second = Load(kCtx, kv);
  ASSERT_TRUE(second);
  EXPECT_EQ(kv.Writes(), 1);
  EXPECT_EQ(*second, *first);
  // Two generated local tokens differ, so the token is not a fixed value.
  EXPECT_NE(NewLocalToken(), NewLocalToken());
}

// Members absent from the stored text take their defaults, and missing tokens are generated. The
// completed record is then written back.
TEST(ConfigStoreTest, LoadFillsDefaultsAroundStoredMembers) {
  store::MemKV kv;
  ASSERT_TRUE(kv.SetKV(kCtx, "config", R"({"api_key":"abc","allow_hosts":null})"));
  auto c = Load(kCtx, kv);
  ASSERT_TRUE(c);
  Config want;
  want.APIKey = "abc";
  // Tokens are random, so they are copied from the result before the rest is compared.
  want.LocalToken = c->LocalToken;
  want.DSMToken = c->DSMToken;
  EXPECT_EQ(*c, want);
  EXPECT_FALSE(c->LocalToken.empty());
  // The filled-in record was saved in its stored form.
  EXPECT_EQ(Stored(kv), Encode(*c));
}

// A store read error comes back unchanged, and decode errors get a stored-config prefix. Failing
// to save generated tokens makes Load fail.
TEST(ConfigStoreTest, LoadErrors) {
  store::MemKV kv;
  kv.FailNext("store: disk on fire");
  auto c = Load(kCtx, kv);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "store: disk on fire");

  ASSERT_TRUE(kv.SetKV(kCtx, "config", R"({"rest_port":"x"})"));
  c = Load(kCtx, kv);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "config: stored config: rest_port: expected an integer, got string");

  ASSERT_TRUE(kv.SetKV(kCtx, "config", "{"));
  c = Load(kCtx, kv);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Text().starts_with("config: stored config: parse error"))
      << c.error().Text();

  // Tokens are missing, and saving them fails.
  ReadOnlyKV ro;
  // Seeds through the base class, since the override refuses every write.
  ASSERT_TRUE(ro.MemKV::SetKV(kCtx, "config", "{}"));
  c = Load(kCtx, ro);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "store: read-only");
}

// The ID has version 4 UUID layout: dashes at indices 8, 13, 18 and 23, a 4 at index 14, a variant
// digit of 8, 9, a or b at index 19, and lowercase hex throughout. It is stored and returned
// unchanged on later calls.
TEST(ConfigStoreTest, InstallIDIsAStableVersion4UUID) {
  store::MemKV kv;
  auto id = InstallID(kCtx, kv);
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  for (size_t i : {8u, 13u, 18u, 23u}) {
    EXPECT_EQ((*id)[i], '-');
  }
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(InstallID(kCtx, kv).value(), *id);
  EXPECT_EQ(Stored(kv, kInstallIDKey), *id);
  EXPECT_NE(NewUUID().value(), *id);

  // The injected store error is returned unchanged.
  store::MemKV failing;
  failing.FailNext("store: locked");
  EXPECT_EQ(InstallID(kCtx, failing).error().Text(), "store: locked");
}

// Set validates first, then writes to the store, and replaces the in-memory record only after both
// succeed.
TEST(HolderTest, SetValidatesSavesThenSwaps) {
  store::MemKV kv;
  Config initial = ValidConfig();
  Holder h(kv, initial);

  Config got = h.Get();
  got.AllowHosts.push_back("changed.local");
  EXPECT_TRUE(h.Get().AllowHosts.empty());  // a copy, not a view

  Config bad = ValidConfig();
  bad.RESTPort = 80;
  auto st = h.Set(kCtx, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "config: ports must be between 1024 and 65535");
  // A validation failure writes nothing to the store.
  EXPECT_EQ(kv.Writes(), 0);
  EXPECT_EQ(h.Get(), initial);

  Config next = ValidConfig();
  next.RESTPort = 4000;
  kv.FailNext("store: disk full");
  st = h.Set(kCtx, next);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "store: disk full");
  // A failed save leaves the live record unchanged.
  EXPECT_EQ(h.Get(), initial);

  ASSERT_TRUE(h.Set(kCtx, next));
  EXPECT_EQ(h.Get(), next);
  EXPECT_EQ(Stored(kv), Encode(next));
}

// Two writers each set a port pair with SMTP exactly 1000 above REST. Readers check that every Get
// shows either that gap or the initial 3456 and 2525 pair, never a mix.
TEST(HolderTest, ConcurrentReadersAndWritersSeeWholeRecords) {
  store::MemKV kv;
  Holder h(kv, ValidConfig());
  std::vector<std::jthread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        Config c = ValidConfig();
        c.RESTPort = 4000 + w;
        c.SMTPPort = 5000 + w;
        ASSERT_TRUE(h.Set(kCtx, c));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Config c = h.Get();
        // Fields written together are always read together.
        ASSERT_EQ(c.SMTPPort - c.RESTPort, c.RESTPort == 3456 ? 2525 - 3456 : 1000);
      }
    });
  }
  // Clearing the vector joins every jthread before the final check.
  threads.clear();
  Config last;
  // Whichever writer finished last, the store and memory must hold the same record.
  ASSERT_TRUE(DecodeInto(std::string_view(Stored(kv)), last));
  EXPECT_EQ(last, h.Get());  // memory and store agree
}

}  // namespace
}  // namespace vantrel::config
