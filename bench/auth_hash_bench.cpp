// One admin-password hash against libargon2's own raw call with the same parameters: the
// wrapper (salt, base64, formatting) should add nothing measurable.
#include <argon2.h>

#include <string>

#include <benchmark/benchmark.h>

#include "admin/password.hpp"
#include "base/crypto.hpp"

namespace {

using namespace vantrel;

// Every benchmark hashes or verifies this same password, so the raw call and the wrapper work on
// input of the same length.
const std::string kPassword = "benchmark password";

void BM_Argon2idReference(benchmark::State& state) {
  // The output buffer is made once, outside the timed loop, and each iteration overwrites it.
  std::string key(admin::kArgonKeyBytes, '\0');
  for (auto _ : state) {
    // The salt is drawn inside the timed loop, so the reference also pays for fresh random bytes
    // on every hash.
    const std::string salt = base::RandomBytes(admin::kArgonSaltBytes);
    int rc = argon2id_hash_raw(admin::kArgonPasses, admin::kArgonMemoryKiB, admin::kArgonLanes,
                               kPassword.data(), kPassword.size(), salt.data(), salt.size(),
                               key.data(), key.size());
    if (rc != ARGON2_OK) {
      // On failure the benchmark stops and reports libargon2's message in place of a timing.
      state.SkipWithError(argon2_error_message(rc));
      return;
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2idReference)->Unit(benchmark::kMillisecond);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = admin::HashPassword(kPassword);
    if (!hash) {
      state.SkipWithError(hash.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword(benchmark::State& state) {
  // The hash is made once before the loop, so only VerifyPassword is timed, each time with the
  // matching password.
  auto hash = admin::HashPassword(kPassword);
  for (auto _ : state) {
    benchmark::DoNotOptimize(admin::VerifyPassword(*hash, kPassword));
  }
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
