/*
 * Checks ParseNumber, Ambiguous and NormalizeReceiver against tables of typed spellings. Accepted
 * spellings must reach one E.164 string. Refused ones must all fail with kInvalidNumber, and
 * NormalizeReceiver must turn each refusal into its own receiver code. Further cases cover a
 * length limit on the input, answers that stay the same when a text is asked again after many
 * others, and concurrent calls from four threads. Each assertion streams the input, so a failure
 * names its case.
 */
#include "sms/number.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sms/receiver.hpp"

namespace vantrel::sms {
namespace {

// A leading single 0 is read in the given region. With 00 or +, the country comes from the text
// whatever the region is, as the +33 rows under DE show.
TEST(ParseNumberTest, AcceptedForms) {
  struct Case {
    std::string text;
    std::string region;
    std::string want;
  };
  const Case cases[] = {
      {"+49 (0) 171 2345678", "DE", "+491712345678"},
      {"0049 171 2345678", "DE", "+491712345678"},
      {"0171/2345678", "DE", "+491712345678"},
      {"0171-234 56 78", "DE", "+491712345678"},
      {"+491712345678", "DE", "+491712345678"},
      {"01712345678", "DE", "+491712345678"},
      {"(0171) 234.56.78", "DE", "+491712345678"},
      {"+49( 0 )1712345678", "DE", "+491712345678"},
      {" \t+49 171 2345678\r\n", "DE", "+491712345678"},
      {"0049 (0) 171 2345678", "DE", "+491712345678"},
      {"030 1234567", "DE", "+49301234567"},
      {"+33 1 23 45 67 89", "DE", "+33123456789"},
      {"0033 1 23 45 67 89", "DE", "+33123456789"},
      {"01 23 45 67 89", "FR", "+33123456789"},
  };
  for (const Case& c : cases) {
    auto got = ParseNumber(c.text, c.region);
    // ASSERT rather than EXPECT, because the next line dereferences got and must not run when got
    // holds an error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// These go through the one-argument ParseNumber. Every refusal, whatever its reason, must carry
// the same kind and the same text.
TEST(ParseNumberTest, RefusedForms) {
  const std::string cases[] = {
      "49+1712345678",            // "+" not first
      "++491712345678",           // leading "++"
      "0171 234567x",             // letter
      "0171 2345678 ext. 9",      // extension words
      "+49 171 2345678#",         // other punctuation
      "\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x97\xEF\xBC\x91 2345678",  // full-width digits
      "",
      "   ",
      "(0)",
      "+",
      "00",
      "+49 171",                  // too short to be valid
      "+49 171 2345678 1234567",  // too long
      "+800 1234 5678",           // international freephone: no country
      "00800 1234 5678",
      std::string("0171\0" "2345678", 12),
      "0171 2345678\xff",
  };
  for (const std::string& text : cases) {
    auto got = ParseNumber(text);
    // The streamed *got is evaluated only when the assertion fails, which means only when got
    // holds a value.
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_TRUE(got.error().Is(kInvalidNumber));
    EXPECT_EQ(got.error().Text(), "sms: invalid E.164 number");
  }
}

// Worked sizes: the accepted text is 3 + 200 + 10 = 213 characters, and the first refused text is
// 3 + 238 + 10 = 251.
TEST(ParseNumberTest, LongInputIsRefusedQuickly) {
  // The library's parser slows down steeply on long runs of separators; past its documented
  // input limit of 250 characters the text is refused before it gets there.
  const std::string padded_ok = "+49" + std::string(200, ' ') + "1712345678";
  auto ok = ParseNumber(padded_ok);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "+491712345678");
  const std::string refused[] = {
      "+49" + std::string(238, ' ') + "1712345678",  // 251 characters
      "+49" + std::string(1 << 20, ' ') + "1712345678",
      std::string(1 << 20, '1'),
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(ParseNumber(text).has_value()) << text.size();
    auto r = NormalizeReceiver(text);
    ASSERT_FALSE(r.has_value());
    // A text starting with '+' is unambiguous but unparseable, so it gets invalid_receiver. The
    // all-digit text has no leading '+' or '0', so Ambiguous rejects it first.
    EXPECT_EQ(r.error().As<ReceiverError>()->Code,
              text[0] == '+' ? "invalid_receiver" : "ambiguous_receiver");
  }
}

TEST(ParseNumberTest, RepeatedAnswersStayTheSame) {
  // More distinct numbers than are remembered, each asked twice, with refusals in between.
  for (int i = 0; i < 1100; ++i) {
    // For i up to 1099, i * 7919 stays below 10^7, so the modulo never wraps and every i gives a
    // distinct number. For example, i = 1 gives "0171 0007919" and expects "+491710007919".
    const std::string text = fmt::format("0171 {:07}", i * 7919 % 10000000);
    const std::string want = fmt::format("+49171{:07}", i * 7919 % 10000000);
    for (int round = 0; round < 2; ++round) {
      auto got = ParseNumber(text);
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(*got, want);
      EXPECT_FALSE(ParseNumber("+800 1234 5678").has_value());
    }
  }
  // These check that the answer depends on the region too: the same text parses under DE and is
  // refused under US.
  EXPECT_EQ(*ParseNumber("0171 2345678", "DE"), "+491712345678");
  EXPECT_FALSE(ParseNumber("0171 2345678", "US").has_value());
}

// From the cases, Ambiguous is true for digits with optional space, '-', '.', '/' or parentheses,
// without a leading '+' or '0'. A tab inside, a letter, blank text and separator-only text give
// false.
TEST(AmbiguousTest, Cases) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"1712345678", true},     {"491712345678", true},   {" 171-234 56 78 ", true},
      {"(171) 234.56/78", true}, {"+491712345678", false}, {"01712345678", false},
      {"00491712345678", false}, {"", false},             {"   ", false},
      {"()-./", false},         {"171\t2345678", false},  {"171234567x", false},
      {"1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ambiguous(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(NormalizeReceiverTest, Cases) {
  struct Case {
    std::string text;
    std::string want;  // E.164, or the error code
    bool ok;
  };
  const Case cases[] = {
      {"   ", "receiver_missing", false},
      {"", "receiver_missing", false},
      {"\t\n", "receiver_missing", false},
      {"1712345678", "ambiguous_receiver", false},
      {"491712345678", "ambiguous_receiver", false},
      {"0171 234567x", "invalid_receiver", false},
      {"+800 1234 5678", "invalid_receiver", false},
      {"++491712345678", "invalid_receiver", false},
      {"+491712345678", "+491712345678", true},
      {"01712345678", "+491712345678", true},
      {" +49 (0) 171 2345678 ", "+491712345678", true},
  };
  for (const Case& c : cases) {
    auto got = NormalizeReceiver(c.text);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().Is(kReceiverErrorKind));
    EXPECT_FALSE(got.error().Is(kInvalidNumber));
    EXPECT_EQ(got.error().Text(), "receiver: " + c.want);
    const ReceiverError* detail = got.error().As<ReceiverError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Code, c.want);
  }
}

TEST(NormalizeReceiverTest, ManyThreadsAtOnce) {
  std::vector<std::jthread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own slot of failures, so no lock is needed.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        auto ok = NormalizeReceiver("0171 234 56 78");
        auto bad = NormalizeReceiver("1712345678");
        if (!ok || *ok != "+491712345678" || bad ||
            bad.error().As<ReceiverError>()->Code != "ambiguous_receiver") {
          ++failures[t];
        }
      }
    });
  }
  // Clearing the vector joins every jthread, so failures is read only after all threads are done.
  threads.clear();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vantrel::sms
