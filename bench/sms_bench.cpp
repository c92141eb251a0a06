// Text analysis and receiver normalisation, each next to a baseline measured in the same run:
// a plain UTF-8 validity walk over the same text, and the phone-number library's own
// parse + validate + format of an already clean number.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include "base/utf8.hpp"
#include "sms/number.hpp"
#include "sms/receiver.hpp"
#include "sms/text.hpp"

namespace {

using namespace vantrel;

// 1,530 default-alphabet characters: ten full parts of German text with umlauts.
std::string GSMText() {
  const std::string sentence = "Die W\u00E4rmepumpe meldet St\u00F6rung 17, bitte pr\u00FCfen! ";
  std::string s;
  while (base::CountRunes(s) < 1530) {
    s += sentence;
  }
  while (base::CountRunes(s) > 1530) {
    s.pop_back();
  }
  return s;
}

// 670 UTF-16 units: Cyrillic text with five emoji (surrogate pairs).
std::string UCS2Text() {
  const std::string word = "\u0422\u0435\u0441\u0442 ";  // "Тест "
  std::string s;
  for (int i = 0; i < 5; ++i) {
    s += "\U0001F525";
  }
  while (base::CountRunes(s) < 665) {
    s += word;
  }
  while (base::CountRunes(s) > 665) {
    s.resize(s.size() - 1);
    while (!base::ValidUTF8(s)) {
      s.pop_back();
    }
  }
  return s;
}

const std::string kGSM = GSMText();
const std::string kUCS2 = UCS2Text();

void BM_BaselineValidUTF8_GSM(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::ValidUTF8(kGSM));
  }
}
BENCHMARK(BM_BaselineValidUTF8_GSM);

void BM_Analyze_GSM1530(benchmark::State& state) {
  auto a = sms::Analyze(kGSM);
  if (a.encoding != sms::Encoding::kGSM7 || a.units != 1530 || a.parts != 10) {
    state.SkipWithError("GSM text is not 1,530 septets in 10 parts");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(sms::Analyze(kGSM));
  }
}
BENCHMARK(BM_Analyze_GSM1530);

void BM_Split_GSM1530(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(sms::Split(kGSM));
  }
}
BENCHMARK(BM_Split_GSM1530);

void BM_BaselineValidUTF8_UCS2(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::ValidUTF8(kUCS2));
  }
}
BENCHMARK(BM_BaselineValidUTF8_UCS2);

void BM_Analyze_UCS2670(benchmark::State& state) {
  auto a = sms::Analyze(kUCS2);
  if (a.encoding != sms::Encoding::kUCS2 || a.units != 670 || a.parts != 10) {
    state.SkipWithError("UCS-2 text is not 670 units in 10 parts");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(sms::Analyze(kUCS2));
  }
}
BENCHMARK(BM_Analyze_UCS2670);



struct Receiver {
  std::string text;
  std::string label;
  std::string facility_input;  // what reaches the library after our checks; empty: nothing
};

const std::string kPadded = "+49" + std::string(237, ' ') + "1712345678";

const std::vector<Receiver> kReceivers = {
    {"+491712345678", "e164", "+491712345678"},
    {"0171 2345678", "national", "0171 2345678"},
    {"+49 (0) 171 2345678", "trunk_zero", "+49  171 2345678"},
    {"0049 171 2345678", "00_prefix", "+49 171 2345678"},
    {"1712345678", "ambiguous", ""},
    {"0171 234567x", "bad_character", ""},
    {"+800 1234 5678", "freephone", "+800 1234 5678"},
    // 250 characters, the most the library is given: the slowest accepted shape.
    {kPadded, "padded_250", kPadded},
};

// The library alone on the text our checks hand it: parse, validate, region, E.164.
void BM_BaselineLibphonenumber(benchmark::State& state) {
  using i18n::phonenumbers::PhoneNumber;
  using i18n::phonenumbers::PhoneNumberUtil;
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  const Receiver& r = kReceivers[static_cast<size_t>(state.range(0))];
  state.SetLabel(r.label);
  if (r.facility_input.empty()) {
    state.SkipWithError("refused before the library");
  }
  for (auto _ : state) {
    PhoneNumber n;
    std::string region;
    std::string out;
    bool ok = util.Parse(r.facility_input, "DE", &n) == PhoneNumberUtil::NO_PARSING_ERROR &&
              util.IsValidNumber(n);
    util.GetRegionCodeForNumber(n, &region);
    util.Format(n, PhoneNumberUtil::E164, &out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BaselineLibphonenumber)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(6)->Arg(7);

// The same text again and again: after the first call the answer is remembered.
void BM_NormalizeReceiver(benchmark::State& state) {
  const Receiver& r = kReceivers[static_cast<size_t>(state.range(0))];
  state.SetLabel(r.label);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sms::NormalizeReceiver(r.text));
  }
}
BENCHMARK(BM_NormalizeReceiver)->DenseRange(0, static_cast<int>(kReceivers.size()) - 1);

// A receiver not seen before on every call (the remembered answers never help): the library's
// full cost plus ours.
void BM_NormalizeReceiverFresh(benchmark::State& state) {
  static const char* const kFormats[] = {"+49171{:07}", "0171 {:07}", "+49 (0) 171 {:07}",
                                         "0049 171 {:07}"};
  const char* format = kFormats[state.range(0)];
  std::vector<std::string> texts;
  for (int i = 0; i < (1 << 16); ++i) {
    texts.push_back(fmt::format(fmt::runtime(format), i * 149 % 10000000));
  }
  state.SetLabel(format);
  size_t i = 0;
  for (auto _ : state) {
    auto r = sms::NormalizeReceiver(texts[i++ % texts.size()]);
    if (!r) {
      state.SkipWithError("refused a valid number");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NormalizeReceiverFresh)->DenseRange(0, 3);

}  // namespace

int main(int argc, char** argv) {
  sms::Preload();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
