/*
 * Unit tests for the base helpers: errors and quoting, context cancellation and deadlines, Base64,
 * hashing and random bytes, time formatting, UTF-8 decoding and the log line format.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace vantrel::base {
namespace {

inline constexpr ErrorKind kTestKind{"test"};

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  Error inner(kTestKind, "inner failed");
  // Wrap prefixes the text but keeps the inner kind, so Is still finds kTestKind through it.
  Error outer = Error::Wrap(inner, "store: migration 2: ");
  EXPECT_EQ(outer.Text(), "store: migration 2: inner failed");
  EXPECT_TRUE(outer.Is(kTestKind));
  EXPECT_FALSE(outer.Is(kCanceled));
  struct Detail {
    int code;
  };
  // A typed detail stays reachable through As<T> after wrapping; an error without one returns
  // null.
  Error typed = Error::WithDetail("x", Detail{42});
  Error wrapped = Error::Wrap(typed, "y: ");
  ASSERT_NE(wrapped.As<Detail>(), nullptr);
  EXPECT_EQ(wrapped.As<Detail>()->code, 42);
  EXPECT_EQ(inner.As<Detail>(), nullptr);
}

TEST(ErrorTest, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(Quote("a?b"), "\"a?b\"");
  // Tab, quote and backslash are escaped with a backslash, and bytes that are not valid UTF-8
  // become \x escapes.
  EXPECT_EQ(Quote("tab\there \"q\" \\"), "\"tab\\there \\\"q\\\" \\\\\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(Quote("ü€"), "\"ü€\"");
  // What shows no mark is escaped, so two different texts never look alike: spaces but U+0020,
  // format characters (bidi marks, tags), private use, unassigned code points.
  EXPECT_EQ(Quote("a\u00a0b\u200ec\u061cd\U000e0041e\ue000f\u0378g"),
            "\"a\\u00a0b\\u200ec\\u061cd\\U000e0041e\\ue000f\\u0378g\"");
  EXPECT_EQ(Quote("Ωж日😀\u0301"), "\"Ωж日😀\u0301\"");  // letters, symbols, combining marks
}

TEST(ContextTest, CancelPropagatesToChildrenButNotWithoutCancel) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, child_cancel] = parent.WithCancel();
  // The detached copy keeps no link to the cancellation, so cancelling parent leaves it running.
  Context detached = child.WithoutCancel();
  Context timed = child.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  cancel.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(timed.Cancelled());
  EXPECT_FALSE(detached.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
}

TEST(ContextTest, DeadlineIsDistinctFromCancel) {
  Context c = Context::Background().WithTimeout(std::chrono::milliseconds(1));
  // The 1 ms deadline cuts the 5 s sleep short, so SleepFor reports an early end and Err names the
  // deadline, not cancellation.
  EXPECT_FALSE(c.SleepFor(std::chrono::seconds(5)));
  ASSERT_TRUE(c.Err().has_value());
  EXPECT_TRUE(c.Err()->Is(kDeadlineExceeded));
  // A later deadline never extends an earlier one.
  Context later = c.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(later.Deadline(), c.Deadline());
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelling from another thread after 20 ms must wake the 30 s sleep, which then returns false.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(30)));
}

TEST(ContextTest, HookTravelsWithWithoutCancel) {
  int calls = 0;
  // The hook survives WithoutCancel and runs exactly once when called.
  Context c = Context::Background().WithHook([&] { ++calls; }).WithoutCancel();
  ASSERT_NE(c.HeadersWrittenHook(), nullptr);
  (*c.HeadersWrittenHook())();
  EXPECT_EQ(calls, 1);
}

TEST(CryptoTest, Base64Variants) {
  struct Case {
    std::string in;
    Base64 v;
    std::string out;
  };
  // Each case is encoded and then decoded back, so both directions are checked for the padded, raw
  // and URL alphabets.
  std::vector<Case> cases = {
      {"", Base64::kStd, ""},
      {"f", Base64::kStd, "Zg=="},
      {"fo", Base64::kStd, "Zm8="},
      {"foo", Base64::kStd, "Zm9v"},
      {"f", Base64::kStdRaw, "Zg"},
      {"\xfb\xff", Base64::kStd, "+/8="},
      {"\xfb\xff", Base64::kURL, "-_8="},
      {"\xfb\xff", Base64::kURLRaw, "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, c.v), c.out) << c.out;
    auto back = Base64Decode(c.out, c.v);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  // Short padding, leftover bits that are not zero, a lone character, a newline and a character
  // outside the alphabet are all refused.
  for (std::string bad : {"Zg=", "Zh==", "Z", "Zm9v\n", "Zm$v"}) {
    EXPECT_FALSE(Base64Decode(bad, Base64::kStd).has_value()) << bad;
  }
  // The raw variant rejects padding and, like the padded one, leftover bits that are not zero.
  EXPECT_FALSE(Base64Decode("Zg==", Base64::kStdRaw).has_value());
  EXPECT_FALSE(Base64Decode("Zh", Base64::kStdRaw).has_value());
}

TEST(CryptoTest, SHA256AndRandom) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  // Longer than one read from the kernel allows: the tail is filled too.
  std::string big = RandomBytes(1000);
  ASSERT_EQ(big.size(), 1000u);
  // 1000 − 744 leaves the last 256 bytes, which must not all be zero.
  EXPECT_NE(big.substr(744), std::string(256, '\0'));
  std::string s = RandomString(1000, "ab");
  EXPECT_EQ(s.find_first_not_of("ab"), std::string::npos);
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(TimeTest, MillisTruncateTowardsThePast) {
  // 123900 µs past a whole second truncates to 123 ms in both the number and the text.
  Instant t = FromUnixMillis(1714564800000) + std::chrono::microseconds(123900);
  EXPECT_EQ(ToUnixMillis(t), 1714564800123);
  EXPECT_EQ(FormatUTCMillis(t), "2024-05-01T12:00:00.123Z");
  // One microsecond before −1 ms floors to −2, not −1.
  EXPECT_EQ(ToUnixMillis(FromUnixMillis(-1) - std::chrono::microseconds(1)), -2);
}

TEST(TimeTest, FormatsPadEveryFieldAndShowTheOffset) {
  const struct {
    int64_t ms;
    const char* utc;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-2208988800000 + 7, "1900-01-01T00:00:00.007Z"},
      {1714564800000 - 1, "2024-05-01T11:59:59.999Z"},
      {ToUnixMillis(Instant::max()), "2262-04-11T23:47:16.854Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUTCMillis(FromUnixMillis(c.ms)), c.utc) << c.ms;
  }

  // TZ is saved and restored afterwards so that the zone changes do not leak into other tests.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  const struct {
    const char* tz;
    const char* local;
  } zones[] = {
      {"UTC0", "1970-01-01T00:00:00.005Z"},
      {"XST-5:30", "1970-01-01T05:30:00.005+05:30"},
      {"XST+3", "1969-12-31T21:00:00.005-03:00"},
      {"XST+11:45", "1969-12-31T12:15:00.005-11:45"},
  };
  for (const auto& z : zones) {
    // In POSIX TZ the sign is inverted: "XST-5:30" lies east of UTC, so 5 ms after the epoch
    // prints as 05:30:00.005+05:30.
    setenv("TZ", z.tz, 1);
    tzset();
    EXPECT_EQ(FormatLocalMillis(FromUnixMillis(5)), z.local) << z.tz;
  }
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Utf8Test, DecodeRejectsOverlongSurrogatesAndTruncation) {
  EXPECT_EQ(DecodeUTF8("\xc3\xbc").first, U'ü');
  // Each malformed sequence yields kInvalidRune and consumes exactly one byte, so a caller can
  // move on one byte at a time.
  for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    auto [cp, len] = DecodeUTF8(bad);
    EXPECT_EQ(cp, kInvalidRune);
    EXPECT_EQ(len, 1u);
  }
  EXPECT_EQ(TrimSpace("\u00a0 x y\t\n"), "x y");
  // The invalid trailing byte counts as one rune: "a", "€" and that byte make 3.
  EXPECT_EQ(CountRunes("a€\xff"), 3u);
}

}  // namespace
}  // namespace vantrel::base

namespace vantrel::log {
namespace {

TEST(LogTest, LineFormatAndQuoting) {
  base::Instant t = base::FromUnixMillis(1714564800007);
  base::Error err("dial tcp: connection refused");
  std::string line = FormatLine(t, Level::kWarn, "queue: cloud still unreachable",
                                {{"err", err}, {"local_id", 42}, {"ok", true}, {"addr", "[::]:8080"},
                                 {"empty", ""}, {"eq", "a=b"}, {"nl", "a\nb"},
                                 {"list", std::vector<std::string>{"a", "b"}},
                                 {"wait", std::chrono::milliseconds(90500)}});
  std::string tail = line.substr(line.find(" level="));
  // Values with spaces, "=", a newline, a list or an empty text are quoted; 90500 ms is written as
  // 1m30.5s.
  EXPECT_EQ(tail,
            " level=WARN msg=\"queue: cloud still unreachable\" err=\"dial tcp: connection refused\" "
            "local_id=42 ok=true addr=[::]:8080 empty=\"\" eq=\"a=b\" nl=\"a\\nb\" list=\"[a b]\" "
            "wait=1m30.5s\n");
  EXPECT_EQ(line.rfind("time=2024-05-01T", 0), 0u);
}

TEST(LogTest, DebugIsDroppedAndCaptureSeesLines) {
  // While cap lives it records the emitted lines; the debug line is not among them.
  Capture cap;
  Debug("hidden");
  Info("rest started", {{"addr", "127.0.0.1:3456"}});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"rest started\" addr=127.0.0.1:3456"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::log
