// The status sync: pages through the cloud's list of changed messages with a cursor and hands
// each one to the queue. The cursor lives in the key-value table ("sync_cursor", with the
// fingerprint of the cloud settings it belongs to in "sync_cursor_key"), so a restart continues
// where the last run stopped. One Run per process; SyncOnce calls must not overlap.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cloudsync/applier.hpp"
#include "config/holder.hpp"
#include "store/kv.hpp"
#include "store/store.hpp"

namespace vantrel::cloudsync {

inline constexpr std::string_view kCursorKey = "sync_cursor";
inline constexpr std::string_view kCursorPrintKey = "sync_cursor_key";

struct Options {
  store::KV& kv;
  store::Store& store;  // counts the messages still open in the cloud
  config::Holder& config;
  Applier& queue;
  std::chrono::milliseconds interval{30000};
  int page_size = 500;
  int max_pages = 20;
};

// The first 8 bytes of SHA-256(cloud_url "|" api_key) as 16 lower-case hex digits.
std::string KeyPrint(std::string_view cloud_url, std::string_view api_key);

class Syncer {
 public:
  explicit Syncer(Options opts) : o_(opts) {}

  // Runs SyncOnce at once and then every interval until ctx ends; failures are logged.
  void Run(const base::Context& ctx);
  // One run of at most max_pages pages. No request while the cloud is not configured or no
  // stored message is open. Fails with the first store, cloud or apply error.
  [[nodiscard]] base::Status SyncOnce(const base::Context& ctx);

 private:
  base::Status Save(const base::Context& ctx, const std::string& cursor, const std::string& print);

  Options o_;
};

}  // namespace vantrel::cloudsync
