#include "bridge/core/app.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "admin/control/selftest.hpp"
#include "bridge/core/inputs.hpp"
#include "cloud/client.hpp"
#include "inputs/localapi/policy.hpp"
#include "net/curl_client.hpp"

namespace vantrel::core {

// Two gateways on one database would run two retry loops over the same queue. The kernel drops
// the lock when the process ends in any way, kill -9 included.
base::Result<int> LockDir(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / "vantrel.lock").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Failf("open {}: {}", path, std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return base::Failf("data directory {} is in use by another running bridge", dir);
    }
    return base::Failf("lock {}: {}", path, std::strerror(err));
  }
  return fd;
}

base::Result<std::unique_ptr<App>> App::Open(const base::Context& ctx, OpenOptions opts) {
  if (auto st = base::MakeDirs(opts.dir, 0700); !st) {
    return base::Fail(st.error());
  }
  std::unique_ptr<App> app(new App());
  app->dir_ = opts.dir;
  // From here on every early return destroys app, which closes what is open.
  auto fd = LockDir(opts.dir);
  if (!fd) {
    return base::Fail(fd.error());
  }
  app->lock_fd_ = *fd;

  auto st = store::Store::Open((std::filesystem::path(opts.dir) / "vantrel.db").string());
  if (!st) {
    return base::Fail(st.error());
  }
  app->store_ = std::move(*st);
  store::Store& s = *app->store_;

  auto cfg = config::Load(ctx, s);
  if (!cfg) {
    return base::Fail(cfg.error());
  }
  if (opts.override_fn) {
    auto over = opts.override_fn(*cfg);
    if (!over) {
      return base::Fail(over.error());
    }
    if (auto v = over->Validate(); !v) {
      return base::Fail(v.error());
    }
    if (auto saved = config::Save(ctx, s, *over); !saved) {
      return base::Fail(saved.error());
    }
    cfg = std::move(over);
  }
  auto id = config::InstallID(ctx, s);
  if (!id) {
    return base::Fail(id.error());
  }

  app->config_ = std::make_unique<config::Holder>(s, cfg->Clone());
  if (!opts.queue.http) {
    // Cloud requests share the runtime's curl thread and its connections.
    opts.queue.http = std::make_shared<net::CurlClient>(
        *opts.runtime, net::ClientOptions{.timeout = std::chrono::seconds(30),
                                          .max_body = cloud::kMaxBody,
                                          .use_env_proxy = true,
                                          .reuse_connections = true});
  }
  std::shared_ptr<net::HttpClient> cloud_http = opts.queue.http;
  app->queue_ = queue::Queue::New(s, *app->config_, *id, std::move(opts.queue));
  app->syncer_ = std::make_unique<cloudsync::Syncer>(cloudsync::Options{
      .kv = s,
      .store = s,
      .config = *app->config_,
      .queue = *app->queue_,
      .interval = std::chrono::seconds(30),
      .page_size = 500,
      .max_pages = 20,
  });
  queue::Queue& q = *app->queue_;
  app->local_ = std::make_unique<localapi::Server>(
      q, s, *app->config_, [&q](int64_t local_id) { return q.IdempotencyKey(local_id); });
  app->local_->SetHostnames(localapi::OSHostnames);
  app->interfaces_ = std::make_unique<listeners::Manager>(listeners::Options{
      .runtime = *opts.runtime,
      .handler = app->local_->Handler(),
      .rest_addr = opts.rest_addr,
      .host = "",
      .smtp = SMTPStarter(q, *app->config_),
      .mqtt = MQTTStarter(q, *opts.runtime),
  });
  app->control_ = std::make_unique<control::Server>(control::Options{
      .Queue = q,
      .Store = s,
      .Config = *app->config_,
      .Interfaces = *app->interfaces_,
      .Cloud = control::CloudClients(cloud_http),
      .Version = opts.version,
      .Env = control::DetectEnvironment,
      .SelfTestHost = "127.0.0.1",
      .SelfTestHTTP = std::make_shared<net::CurlClient>(*opts.runtime, control::SelfTestClientOptions()),
      .Now = base::SystemNow,
      .Dial = control::DialTCP,
  });
  return app;
}

App::~App() { Close(); }

base::Status App::Start() { return interfaces_->Start(config_->Get()); }

void App::Run(const base::Context& ctx) {
  // The first retry pass and status sync after a start change the statuses that MQTT
  // subscribers wait for, and a change made before the broker connection is up is not
  // published. A broker that answers connects within milliseconds; one that does not costs the
  // loops a short delay.
  const auto until = std::chrono::steady_clock::now() + kMQTTStartWait;
  while (interfaces_->MQTTConnecting() && std::chrono::steady_clock::now() < until && !ctx.Done()) {
    ctx.SleepFor(std::chrono::milliseconds(10));
  }
  std::thread retry([&] { queue_->Run(ctx); });
  std::thread sync([&] { syncer_->Run(ctx); });
  while (!ctx.Done()) {
    ctx.SleepFor(std::chrono::hours(1));
  }
  // Submissions still waiting for the cloud answer their callers now, before the inputs close.
  queue_->Interrupt();
  retry.join();
  sync.join();
}

void App::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (queue_) {
    queue_->Interrupt();
  }
  if (interfaces_) {
    interfaces_->Close();
  }
  if (store_) {
    (void)store_->Close();
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the lock
    lock_fd_ = -1;
  }
}

}  // namespace vantrel::core
