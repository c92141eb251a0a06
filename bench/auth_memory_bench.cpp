// Peak memory while many clients check the admin password at once. Usage:
//   auth_memory_bench [threads] [--unbounded]
// --unbounded calls VerifyPassword directly, without the Manager's verification slots: the
// baseline that shows what the slots save. Prints resident memory before and the peak during.
#include <barrier>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/auth.hpp"
#include "admin/password.hpp"

namespace {

using namespace vantrel;

// A "VmRSS:"/"VmHWM:" value of /proc/self/status in KiB.
long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) {
      return std::stol(line.substr(std::strlen(field)));
    }
  }
  return -1;
}

// Lets VmHWM start again from the current resident size (Linux 4.0 and later).
bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 50;
  bool unbounded = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unbounded") == 0) {
      unbounded = true;
    } else {
      threads = std::atoi(argv[i]);
    }
  }
  auto hash = admin::HashPassword("the admin password");
  if (!hash) {
    std::fprintf(stderr, "%s\n", hash.error().Text().c_str());
    return 1;
  }
  store::MemKV kv;
  auto created = admin::Manager::New(base::Context::Background(), kv, {*hash, "", nullptr});
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().Text().c_str());
    return 1;
  }
  admin::Manager& manager = *created->manager;

  std::barrier start(threads + 1);
  std::vector<std::jthread> workers;
  std::atomic<int> matched = 0;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      start.arrive_and_wait();
      bool ok = unbounded ? admin::VerifyPassword(*hash, "a wrong password")
                          : manager.Check("a wrong password");
      matched += ok ? 1 : 0;
    });
  }
  if (!ResetPeak()) {
    std::fprintf(stderr, "cannot reset the peak; figures include set-up\n");
  }
  const long before = StatusKiB("VmRSS:");
  start.arrive_and_wait();
  workers.clear();
  const long peak = StatusKiB("VmHWM:");
  std::printf("mode=%s threads=%d rss_before_kib=%ld peak_kib=%ld growth_kib=%ld "
              "per_verification_kib=%u matched=%d\n",
              unbounded ? "unbounded" : "manager", threads, before, peak, peak - before,
              admin::kArgonMemoryKiB, matched.load());
  return matched == 0 ? 0 : 1;
}
