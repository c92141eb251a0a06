// A program run by the service layer for service_run_test: "ok" stops at once, "slow" in half a
// second, "hang" never finishes stopping, "fail" fails to start. It reports each step on standard output.
#include <cstdio>
#include <string>
#include <thread>

#include "bridge/service/service.hpp"

namespace {

class Program final : public vantrel::service::Program {
 public:
  explicit Program(std::string mode) : mode_(std::move(mode)) {}
  vantrel::base::Status Start() override {
    if (mode_ == "fail") {
      return vantrel::base::Failf("cannot start");
    }
    Say("started");
    return {};
  }
  vantrel::base::Status Stop() override {
    Say("stopping");
    if (mode_ == "slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    while (mode_ == "hang") {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    Say("stopped");
    return {};
  }

 private:
  static void Say(const char* s) {
    std::printf("%s\n", s);
    std::fflush(stdout);
  }
  std::string mode_;
};

}  // namespace

int main(int argc, char** argv) {
  Program p(argc > 1 ? argv[1] : "ok");
  if (auto st = vantrel::service::Run(p); !st) {
    std::printf("error: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
