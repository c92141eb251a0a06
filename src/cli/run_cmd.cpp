#include "cli/run_cmd.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "bridge/bridge.hpp"
#include "bridge/service/service.hpp"
#include "cli/flags.hpp"

namespace vantrel::cli {

namespace {

constexpr int64_t kLogMax = 5 * 1024 * 1024;
constexpr auto kStopLimit = std::chrono::seconds(30);

// The program the service layer starts and stops: one bridge Instance.
class BridgeProgram final : public service::Program {
 public:
  explicit BridgeProgram(bridge::Options opts) : opts_(std::move(opts)) {}

  base::Status Start() override {
    auto inst = bridge::Instance::Start(base::Context::Background(), opts_);
    if (!inst) {
      return base::Fail(inst.error());
    }
    inst_ = std::move(*inst);
    return {};
  }

  base::Status Stop() override {
    if (!inst_) {
      return {};
    }
    auto st = inst_->Stop(kStopLimit);
    if (!st) {
      // The shutdown sequence still runs on its thread and uses the instance: it is never
      // destroyed, and the process ends without running destructors.
      stuck_ = true;
      (void)inst_.release();
    }
    return st;
  }

  bool Stuck() const { return stuck_; }

 private:
  const bridge::Options opts_;
  std::unique_ptr<bridge::Instance> inst_;
  bool stuck_ = false;
};

}  // namespace

int RunCommand(const std::vector<std::string>& args, const config::Env& env, const Streams& io) {
  std::string dir = env.DataDir;
  int64_t port = env.UIPort;
  std::string log_path;
  FlagSet flags("run");
  flags.String("data", &dir, "data directory (env VANTREL_DATA_DIR)");
  flags.Int("ui-port", &port, "port of the web interface (env VANTREL_UI_PORT)");
  flags.String("log", &log_path, "log file, rotated at 5 MB (default: stderr)");
  if (flags.ParseAll(args, io.err) != FlagSet::Outcome::kOk) {
    return 2;
  }
  if (port < 1 || port > 65535) {  // checked before the narrowing below can wrap it
    std::fprintf(io.err, "invalid value \"%lld\" for flag -ui-port: not a port (1-65535)\n",
                 static_cast<long long>(port));
    return 2;
  }

  std::unique_ptr<logfile::File> file;
  if (!log_path.empty()) {
    std::filesystem::path parent = std::filesystem::path(log_path).parent_path();
    if (!parent.empty()) {
      if (auto st = base::MakeDirs(parent.string(), 0700); !st) {
        std::fprintf(io.err, "log: %s\n", st.error().Text().c_str());
        return 1;
      }
    }
    auto f = logfile::File::Open(log_path, kLogMax);
    if (!f) {
      std::fprintf(io.err, "log: %s\n", f.error().Text().c_str());
      return 1;
    }
    file = std::move(*f);
  }

  // Before any thread exists, so every thread inherits the blocked stop signals.
  service::BlockStopSignals();
  // Standard error may be a pipe whose reader goes away (a log collector restarting): the
  // write fails and the record is dropped, instead of the signal ending the gateway mid-work.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection is a descriptor: the usual soft limit of 1,024 would let a few hundred
  // idle peers starve the database and the cloud connections. The hard limit is ours to take.
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  log::SetMinLevel(log::Level::kInfo);
  if (file) {
    // A failed write drops the record; the process carries on.
    log::SetSink([f = file.get()](std::string_view line) { (void)f->Write(line); });
  }
  struct LogReset {
    logfile::File* f;
    ~LogReset() {
      log::SetSink(nullptr);  // no record reaches the file once this returns
      if (f != nullptr) {
        (void)f->Close();
      }
    }
  } reset{file.get()};

  bridge::Options opts;
  opts.Env = env;
  opts.Env.DataDir = dir;
  opts.Env.UIPort = static_cast<int>(port);
  opts.Version = VANTREL_VERSION;
  if (auto def = service::MakeDefinition("", ""); !def) {
    log::Error("service", {{"err", def.error()}});
    return 1;
  }
  BridgeProgram program(std::move(opts));
  if (auto st = service::Run(program); !st) {
    log::Error("bridge stopped", {{"err", st.error()}});
    if (program.Stuck()) {
      std::_Exit(1);
    }
    return 1;
  }
  return 0;
}

}  // namespace vantrel::cli
