// The web interface counts SMS in the browser; both counters must agree on every case of the
// table they share (web/src/send/sms_cases.json).
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sms/text.hpp"

namespace vantrel::sms {
namespace {

TEST(SharedTextCasesTest, GatewayCountsLikeTheWebInterface) {
  std::ifstream in(VANTREL_SOURCE_DIR "/web/src/send/sms_cases.json");
  ASSERT_TRUE(in) << "shared case table missing";
  nlohmann::json table = nlohmann::json::parse(in);
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& c : table["cases"]) {
    std::string text;
    for (const auto& piece : c["pieces"]) {
      for (int i = 0; i < piece[1].get<int>(); ++i) {
        text += piece[0].get<std::string>();
      }
    }
    Analysis a = Analyze(text);
    std::string name = c["name"].get<std::string>();
    EXPECT_EQ(EncodingName(a.encoding), c["encoding"].get<std::string>()) << name;
    EXPECT_EQ(a.units, c["units"].get<int64_t>()) << name;
    EXPECT_EQ(a.parts, c["parts"].get<int64_t>()) << name;
  }
}

}  // namespace
}  // namespace vantrel::sms
