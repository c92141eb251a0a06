/*
 * Checks the mqttc topic helpers. Prefix trims outer slashes or falls back to the default, and
 * Topics builds its names from the result. TopicNumber turns digit strings into E.164 or returns a
 * typed receiver error. StatusPayload keeps its key order and escapes or replaces bad text.
 */
#include "inputs/mqttc/topics.hpp"

#include <gtest/gtest.h>

#include "sms/receiver.hpp"

namespace vantrel::mqttc {
namespace {

TEST(MqttTopicsTest, PrefixLosesOuterSlashesAndDefaultsWhenEmpty) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {Case{"/home/sms/", "home/sms"}, Case{"", "vantrel"}, Case{"///", "vantrel"},
                        Case{"gw", "gw"}, Case{"a//b/", "a//b"}}) {
    EXPECT_EQ(Prefix(c.in), c.want) << c.in;
  }
  Topics t("home/sms");
  EXPECT_EQ(t.availability, "home/sms/availability");
  EXPECT_EQ(t.send, "home/sms/send");
  EXPECT_EQ(t.send_number, "home/sms/send/+");
  EXPECT_EQ(t.Status(42), "home/sms/status/42");
}

TEST(MqttTopicsTest, TopicNumberTakesDigitsWithInternationalOrNationalPrefix) {
  struct Case {
    std::string_view in;
    std::string_view want;  // E.164, or the receiver error code
  };
  for (const Case& c : {
           // "00" becomes "+" and a single leading 0 takes the national country code, so both
           // forms give the same E.164 number.
           Case{"00491712345678", "+491712345678"},
           Case{"01712345678", "+491712345678"},
           Case{"0041791234567", "+41791234567"},
           Case{"491712345678", sms::kAmbiguousReceiver},
           Case{"0171 2345678", sms::kInvalidReceiver},
           Case{"+491712345678", sms::kInvalidReceiver},
           Case{"", sms::kInvalidReceiver},
           Case{"0171234567x", sms::kInvalidReceiver},
           Case{"\xef\xbc\x90\xef\xbc\x91\xef\xbc\x97\xef\xbc\x91",
                sms::kInvalidReceiver},  // full-width
           Case{"00", sms::kInvalidReceiver},
       }) {
    auto got = TopicNumber(c.in);
    if (got) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // A refusal must carry a ReceiverError whose Code names the case and whose error is of the
      // receiver error kind.
      const auto* re = got.error().As<sms::ReceiverError>();
      ASSERT_NE(re, nullptr) << c.in;
      EXPECT_EQ(re->Code, c.want) << c.in;
      EXPECT_TRUE(got.error().Is(sms::kReceiverErrorKind));
    }
  }
}

TEST(MqttTopicsTest, StatusPayloadKeepsKeyOrderAndSurvivesBadText) {
  store::Message m;
  m.LocalID = 7;
  m.Status = "failed";
  m.ErrorCode = "cloud_rejected";
  EXPECT_EQ(StatusPayload(m), R"({"id":7,"status":"failed","error_code":"cloud_rejected"})");
  m.Status = "sent";
  m.ErrorCode.clear();
  EXPECT_EQ(StatusPayload(m), R"({"id":7,"status":"sent","error_code":""})");
  // The invalid byte 0xff becomes the U+FFFD replacement character, and the quote is escaped, by
  // the JSON-library path.
  m.Status = std::string("x\xff\"", 3);
  EXPECT_EQ(StatusPayload(m), "{\"id\":7,\"status\":\"x\xef\xbf\xbd\\\"\",\"error_code\":\"\"}");
  // Valid text that is not plain still goes through the library, which escapes the backslash and
  // the newline.
  m.Status = "a\\b\n";
  EXPECT_EQ(StatusPayload(m), R"({"id":7,"status":"a\\b\n","error_code":""})");
}

}  // namespace
}  // namespace vantrel::mqttc
