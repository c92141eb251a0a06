/*
 * Keeps one process-wide map from lookup key to the parsed answer, refusals included, behind a
 * mutex. Both functions go through the single Memo that GetMemo creates on first use and never
 * frees.
 */
#include "sms/number_memo.hpp"

#include <unordered_map>

#include "base/thread_annotations.hpp"

namespace vantrel::sms {
namespace {

class Memo {
 public:
  std::optional<std::optional<std::string>> Find(const std::string& key) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  void Put(std::string key, std::optional<std::string> e164) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // When the map is full it is emptied completely, so its size never exceeds
    // kMaxRememberedNumbers.
    if (map_.size() >= kMaxRememberedNumbers) {
      map_.clear();
    }
    // emplace leaves an existing entry in place when the key is already present.
    map_.emplace(std::move(key), std::move(e164));
  }

 private:
  base::Mutex mu_;
  std::unordered_map<std::string, std::optional<std::string>> map_ GUARDED_BY(mu_);
};

Memo& GetMemo() {
  static Memo* const memo = new Memo();
  return *memo;
}

}  // namespace

std::optional<std::optional<std::string>> FindParsedNumber(const std::string& key) {
  return GetMemo().Find(key);
}

void RememberParsedNumber(std::string key, std::optional<std::string> e164) {
  GetMemo().Put(std::move(key), std::move(e164));
}

}  // namespace vantrel::sms
