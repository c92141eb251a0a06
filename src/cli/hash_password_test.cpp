/*
 * Tests HashPassword with temporary files, or a pseudo-terminal, as input and captures out and err
 * in temporary files. Outcome also records the input position after the call, which shows how far
 * the reader went.
 */
#include "cli/hash_password.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "admin/password.hpp"

namespace vantrel::cli {
namespace {

// A temporary file holding data, positioned at its start.
std::FILE* Input(const std::string& data) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::rewind(f);
  return f;
}

std::string Contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    s.append(buf, n);
  }
  return s;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
  long consumed;  // bytes of input read
};

Outcome HashOf(std::FILE* in) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Braced initialisers run left to right, so both outputs and the ftell position are taken after
  // HashPassword returns.
  Outcome r{HashPassword(in, out, err), Contents(out), Contents(err), std::ftell(in)};
  std::fclose(out);
  std::fclose(err);
  return r;
}

Outcome HashOf(const std::string& input) {
  std::FILE* in = Input(input);
  Outcome r = HashOf(in);
  std::fclose(in);
  return r;
}

const char kRuleMessage[] = "auth: password must have 10 to 256 characters\n";

TEST(HashPasswordTest, HashesTheFirstLine) {
  // Ten characters in twenty bytes are accepted.
  const std::string two_byte_ten = "\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00df";
  // Only carriage returns directly before the line end are dropped: spaces, tabs and inner ones
  // stay, and 100000 of them after 256 bytes still leave exactly those 256.
  struct Case {
    std::string input;
    std::string password;
  } cases[] = {
      {two_byte_ten + "\n", two_byte_ten},
      {"  spaces kept\t \r\n", "  spaces kept\t "},
      {"no line end", "no line end"},
      {"inner\rreturn kept\r\r\nsecond line\n", "inner\rreturn kept"},
      {std::string(256, 'x') + std::string(100000, '\r') + "\n", std::string(256, 'x')},
  };
  for (const auto& c : cases) {
    Outcome r = HashOf(c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no prompt when the input is not a terminal";
    ASSERT_TRUE(r.out.ends_with("\n"));
    const std::string hash = r.out.substr(0, r.out.size() - 1);
    EXPECT_TRUE(admin::ValidHash(hash)) << hash;
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
    EXPECT_TRUE(admin::VerifyPassword(hash, c.password)) << c.input.substr(0, 40);
  }
}

TEST(HashPasswordTest, RefusesPasswordsOutsideTheRule) {
  // Refused: nine characters, no input, an empty line, five characters once trailing returns go,
  // 257 bytes, and 256 bytes whose return stops being trailing at the 'y'.
  const std::string inputs[] = {
      "123456789\n",
      "",
      "\r\n",
      "short\r\r\r\r\r\r\r\r\r\r\n",
      std::string(257, 'x') + "\n",
      std::string(256, 'x') + "\ry\n",
  };
  for (const auto& input : inputs) {
    Outcome r = HashOf(input);
    EXPECT_EQ(r.status, 1) << input.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRuleMessage);
  }
}

TEST(HashPasswordTest, HugeLineIsRefusedByTheRuleAndReadToItsEnd) {
  const size_t size = 10 * 1024 * 1024;
  // Ten megabytes on one line must be refused and read through its line feed, leaving the next
  // line unread.
  std::FILE* in = Input(std::string(size, 'a') + "\nnext line\n");
  Outcome r = HashOf(in);
  std::fclose(in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kRuleMessage);
  EXPECT_EQ(r.consumed, static_cast<long>(size + 1)) << "reads up to the line feed, no further";
}

TEST(HashPasswordTest, PromptsOnlyOnATerminal) {
  // The input is the terminal side opened by name, so isatty holds and the prompt appears on err.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::FILE* in = std::fopen(ptsname(master), "r");
  ASSERT_NE(in, nullptr);
  const std::string line = "terminal password\n";
  // The line is written through the master before reading, so the read finds it waiting.
  ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));

  Outcome r = HashOf(in);
  std::fclose(in);
  close(master);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Password: ");
  EXPECT_TRUE(admin::VerifyPassword(r.out.substr(0, r.out.size() - 1), "terminal password"));
}

TEST(HashPasswordTest, ReadErrorIsReported) {
  // A stream open only for writing fails the first read.
  std::FILE* in = std::fopen("/dev/null", "w");
  ASSERT_NE(in, nullptr);
  Outcome r = HashOf(in);
  std::fclose(in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The text is strerror of the failed read's errno.
  EXPECT_EQ(r.err, "Bad file descriptor\n");
}

}  // namespace
}  // namespace vantrel::cli
