#include "cloudsync/syncer.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/ticker.hpp"

namespace vantrel::cloudsync {

std::string KeyPrint(std::string_view cloud_url, std::string_view api_key) {
  std::string in;
  in.reserve(cloud_url.size() + 1 + api_key.size());
  in.append(cloud_url).append("|").append(api_key);
  auto digest = base::SHA256(in);
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

base::Status Syncer::Save(const base::Context& ctx, const std::string& cursor,
                          const std::string& print) {
  if (auto ok = o_.kv.SetKV(ctx, std::string(kCursorKey), cursor); !ok) {
    return ok;
  }
  return o_.kv.SetKV(ctx, std::string(kCursorPrintKey), print);
}

base::Status Syncer::SyncOnce(const base::Context& ctx) {
  // One copy for the client and the fingerprint, so a cursor is never filed under settings it
  // was not obtained with.
  config::Config cfg = o_.config.Get();
  auto client = o_.queue.Client(cfg);
  if (!client) {
    return {};
  }
  auto open = o_.store.CountOpenCloud(ctx);
  if (!open) {
    return base::Fail(open.error());
  }
  if (*open == 0) {
    return {};
  }
  std::string print = KeyPrint(cfg.CloudURL, cfg.APIKey);
  auto cursor = o_.kv.GetKV(ctx, std::string(kCursorKey));
  if (!cursor) {
    return base::Fail(cursor.error());
  }
  auto stored_print = o_.kv.GetKV(ctx, std::string(kCursorPrintKey));
  if (!stored_print) {
    return base::Fail(stored_print.error());
  }
  std::string since;
  if (stored_print->value_or("") == print) {
    since = cursor->value_or("");
  }

  for (int page = 0; page < o_.max_pages; ++page) {
    base::Instant read_at = o_.queue.Now();
    auto got = client->Since(ctx, since, o_.page_size);
    if (!got) {
      const auto* api = cloud::AsAPIError(got.error());
      if (api != nullptr && api->code == "invalid_cursor") {
        // A cloud that lost its history (restored, replaced) no longer knows our position.
        log::Info("sync: cursor not known to the cloud, reading all changes again");
        since.clear();
        if (auto ok = Save(ctx, since, print); !ok) {
          return ok;
        }
        continue;
      }
      return base::Fail(got.error());
    }
    auto applied = o_.queue.ApplyCloudPage(ctx, got->data, read_at);
    if (!applied) {
      return base::Fail(applied.error());
    }
    // The cloud's answer for a held-back message settles its later entries in the page as well.
    std::unordered_set<std::string_view> settled;
    for (size_t i = 0; i < got->data.size(); ++i) {
      const cloud::Message& m = got->data[i];
      if ((*applied)[i] != Applied::kStale || !settled.insert(m.id).second) {
        continue;
      }
      // The message was written after this page was asked for, and the page may still be the
      // newer word (the cloud built it later); the cursor moves past it for good. Asked for
      // now, after that write, the cloud's answer is the newest there is: nothing else writes
      // a message that has a cloud id. When the cloud cannot answer now, the page's cursor is
      // not saved and the page comes again; a message the cloud no longer has is passed over.
      auto current = client->Get(ctx, m.id);
      if (!current) {
        const cloud::APIError* api = cloud::AsAPIError(current.error());
        if (api == nullptr || api->http >= 500 || api->http == 429) {
          return base::Fail(current.error());
        }
        log::Warn("sync: cloud change not settled", {{"cloud_id", m.id}, {"err", current.error()}});
        continue;
      }
      if (auto again = o_.queue.ApplyCloud(ctx, *current, base::Instant::max()); !again) {
        return base::Fail(again.error());
      }
    }
    if (!got->next_cursor.empty()) {
      since = got->next_cursor;
    }
    if (auto ok = Save(ctx, since, print); !ok) {
      return ok;
    }
    if (static_cast<int>(got->data.size()) < o_.page_size) {
      break;
    }
  }
  return {};
}

void Syncer::Run(const base::Context& ctx) {
  base::Ticker ticker(o_.interval);
  do {
    if (auto ok = SyncOnce(ctx); !ok && !ctx.Done()) {
      log::Warn("sync: status sync failed", {{"err", ok.error()}});
    }
  } while (ticker.Wait(ctx));
}

}  // namespace vantrel::cloudsync
