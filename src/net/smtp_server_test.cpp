#include "net/smtp_server.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vantrel::net::smtp {
namespace {

TEST(SmtpServerTest, ErrorLinesCarryPrefixAndTime) {
  std::string line = FormatErrorLine(base::SystemNow(), "127.0.0.1:5000: read: i/o timeout");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(smtp/server \d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:5000: read: i/o timeout\n)")))
      << line;
}

}  // namespace
}  // namespace vantrel::net::smtp
