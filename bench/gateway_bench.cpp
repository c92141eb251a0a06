// The whole gateway binary measured from outside, each process on its own: the gateway under
// test, the cloud simulator (a separate cloudsim process), a mosquitto broker, and this driver.
//   1. start-up: exec until the first 200 from the web interface's /api/health, against exec
//      until exit of `vantrel-bridge version` (the process start alone) in the same run;
//   2. idle with every input on (REST, web, SMTP, MQTT): Private_Dirty, VmRSS, threads;
//   3. POST /api/sms/send from 1, 16 and 64 keep-alive clients: messages per second, p50, p99,
//      each against the store-only rate (insert + update from as many threads) right before it;
//      the peak Private_Dirty of the gateway during the 64-client step.
// Usage: gateway_bench BRIDGE CLOUDSIM [seconds per load step, default 5] [start-ups, default 20]
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "load_client.hpp"
#include "process.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace vantrel;
using namespace std::chrono_literals;
using bench::Clock;
using testing::Process;

namespace {

// This same value is handed to the gateway as VANTREL_LOCAL_TOKEN and sent by SendLoad as the
// Bearer token, so the load requests are accepted.
constexpr const char* kToken = "nas_0123456789abcdefghijklmnopqrstuv";

// A field of /proc/PID/status or smaps_rollup in kB ("VmRSS", "Private_Dirty", "Threads").
int64_t ProcField(pid_t pid, const std::string& file, const std::string& key) {
  // The key must start the line and be followed by a colon; stoll skips the spaces and stops at "
  // kB", so "VmRSS:    5120 kB" gives 5120. A missing file or key gives -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return -1;
}

bool WaitHealth(int port, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // A new connection on every attempt: until the gateway listens, connect fails and Do returns
    // 0; the 1 ms sleep sets the resolution of the start-up time.
    bench::Conn c(port);
    if (c.Do("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") == 200) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Start must run before StartGateway, because Env reads the ports and cloud URL that Start fills
// in.
struct Rig {
  fs::path dir;
  std::string bridge, cloudsim;
  std::unique_ptr<Process> sim, broker, gw;
  std::string url;
  int ui = 0, rest = 0, smtp = 0, mqtt = 0;

  Process::Env Env() const {
    Process::Env e = {{"VANTREL_DATA_DIR", (dir / "data").string()},
                      {"VANTREL_UI_HOST", "127.0.0.1"},
                      {"VANTREL_UI_PORT", std::to_string(ui)},
                      {"VANTREL_REST_PORT", std::to_string(rest)},
                      {"VANTREL_LOCAL_TOKEN", kToken},
                      {"VANTREL_CLOUD_URL", url},
                      {"VANTREL_API_KEY", "sim-key"},
                      {"VANTREL_SMTP_ENABLED", "true"},
                      {"VANTREL_SMTP_PORT", std::to_string(smtp)}};
    // The broker address is set only when mosquitto was started, so without it the gateway runs
    // with MQTT off.
    if (broker) {
      e["VANTREL_MQTT_BROKER"] = "tcp://127.0.0.1:" + std::to_string(mqtt);
    }
    return e;
  }

  bool Start() {
    // The process id keeps concurrent runs apart, and remove_all clears what an earlier run with
    // the same id left.
    dir = fs::temp_directory_path() / ("vantrel-gateway-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ui = bench::FreePort();
    rest = bench::FreePort();
    smtp = bench::FreePort();
    mqtt = bench::FreePort();
    sim = std::make_unique<Process>(std::vector<std::string>{cloudsim});
    if (!sim->WaitForOutput("listening on ", 10s)) {
      return false;
    }
    // WaitForOutput returns once the marker appears; the pause gives the simulator time to write
    // the rest of the line before Output is read.
    std::this_thread::sleep_for(50ms);
    std::string out = sim->Output();
    // 13 is the length of "listening on "; the URL is the text from there up to the newline.
    size_t at = out.find("listening on ") + 13;
    url = out.substr(at, out.find('\n', at) - at);
    std::ofstream(dir / "mosquitto.conf") << "listener " << mqtt << " 127.0.0.1\nallow_anonymous true\n";
    if (fs::exists("/usr/sbin/mosquitto")) {
      broker = std::make_unique<Process>(
          std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (dir / "mosquitto.conf").string()});
    } else {
      std::printf("(no mosquitto: MQTT stays off)\n");
    }
    return true;
  }
  bool StartGateway() {
    // Each call replaces gw, and the start-up figure counts from this exec until health answers,
    // within 20 s at most.
    gw = std::make_unique<Process>(std::vector<std::string>{bridge, "run"}, Env());
    return WaitHealth(ui, 20s);
  }
  void StopGateway() {
    if (gw) {
      // SIGTERM first, up to 40 s for an orderly exit, then the Process object is dropped.
      gw->Signal(SIGTERM);
      gw->Wait(40s);
      gw.reset();
    }
  }
  // The gateway stops before the broker and simulator it talks to, and the directory goes last.
  ~Rig() {
    StopGateway();
    broker.reset();
    sim.reset();
    fs::remove_all(dir);
  }
};

// Percentile sorts its vector, so Median takes a copy.
double Median(std::vector<double> v) { return bench::Percentile(v, 0.5); }

void StartUp(Rig& rig, int runs) {
  std::vector<double> version, first;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    // Each `version` run is timed from exec to exit, the cost of the process start alone against
    // which the gateway figures are read.
    Process p({rig.bridge, "version"});
    p.Wait(10s);
    version.push_back(bench::Ms(Clock::now() - t0));
  }
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    // Every gateway start is stopped before the next, so each run is timed from exec; on failure
    // the gateway's errors are printed and no summary follows.
    if (!rig.StartGateway()) {
      std::printf("start-up: the gateway did not answer\n%s", rig.gw->Errors().c_str());
      return;
    }
    first.push_back(bench::Ms(Clock::now() - t0));
    rig.StopGateway();
  }
  std::printf("start-up (%d runs): exec to first /api/health median %.1f ms, p90 %.1f ms; "
              "exec to exit of `version` median %.1f ms\n",
              runs, Median(first), bench::Percentile(first, 0.9), Median(version));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gateway_bench BRIDGE CLOUDSIM [seconds] [start-ups]\n");
    return 2;
  }
  // atof and atoi give 0 for text that is not a number.
  double seconds = argc > 3 ? std::atof(argv[3]) : 5;
  int runs = argc > 4 ? std::atoi(argv[4]) : 20;
  Rig rig;
  rig.bridge = argv[1];
  rig.cloudsim = argv[2];
  if (!rig.Start()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  StartUp(rig, runs);

  if (!rig.StartGateway()) {
    std::fprintf(stderr, "the gateway did not start\n%s", rig.gw->Errors().c_str());
    return 1;
  }
  pid_t pid = rig.gw->Pid();
  // Three seconds of quiet before the idle readings, so start-up work has settled.
  std::this_thread::sleep_for(3s);
  std::printf("idle, every input on: Private_Dirty %lld kB, VmRSS %lld kB, threads %lld\n",
              static_cast<long long>(ProcField(pid, "smaps_rollup", "Private_Dirty")),
              static_cast<long long>(ProcField(pid, "status", "VmRSS")),
              static_cast<long long>(ProcField(pid, "status", "Threads")));
  std::fflush(stdout);

  // Silences this driver's own log output, so store messages do not break into the table.
  log::SetSink([](std::string_view) {});
  fs::path base_dir = rig.dir / "store-only";
  fs::create_directories(base_dir);
  // The baseline store is a separate database under the rig directory, not the gateway's data
  // directory.
  auto base_store = store::Store::Open((base_dir / "vantrel.db").string());
  if (!base_store) {
    std::fprintf(stderr, "store set-up failed\n");
    return 1;
  }
  // Two warm-up passes whose results are dropped: one store thread for 2 s, then 4 clients for 2
  // s.
  bench::StoreOnlyRate(**base_store, 2, 1);
  bench::SendLoad(rig.rest, kToken, 4, 2);  // warm-up
  std::printf("%-8s %12s %12s %9s %9s %9s %7s\n", "clients", "store msg/s", "gateway/s", "p50 ms",
              "p99 ms", "x store", "errors");
  // Written only by the sampler thread and read after its join.
  int64_t peak = 0, threads_peak = 0;
  for (int clients : {1, 16, 64}) {
    double store_rate = bench::StoreOnlyRate(**base_store, seconds, clients);
    // For 1 and 16 clients the sampler thread starts and leaves its loop at once, so peaks cover
    // only the 64-client step.
    std::atomic<bool> sampling{clients == 64};
    std::thread sampler([&] {
      while (sampling) {
        // One sample every 100 ms; a peak shorter than that can fall between samples.
        peak = std::max(peak, ProcField(pid, "smaps_rollup", "Private_Dirty"));
        threads_peak = std::max(threads_peak, ProcField(pid, "status", "Threads"));
        std::this_thread::sleep_for(100ms);
      }
    });
    bench::LoadResult r = bench::SendLoad(rig.rest, kToken, clients, seconds);
    sampling = false;
    sampler.join();
    // The ratio is 0 when the store rate is 0, which is what StoreOnlyRate returns on a failed
    // insert or update.
    std::printf("%-8d %12.0f %12.0f %9.2f %9.2f %9.2f %7lld\n", clients, store_rate, r.rate, r.p50,
                r.p99, store_rate > 0 ? r.rate / store_rate : 0.0, static_cast<long long>(r.errors));
    std::fflush(stdout);
  }
  std::printf("64 clients: peak Private_Dirty %lld kB, peak threads %lld, VmRSS after %lld kB\n",
              static_cast<long long>(peak), static_cast<long long>(threads_peak),
              static_cast<long long>(ProcField(pid, "status", "VmRSS")));
  return 0;
}
