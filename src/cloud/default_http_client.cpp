#include <mutex>

#include "cloud/client.hpp"
#include "net/curl_client.hpp"

namespace vantrel::cloud {

std::shared_ptr<net::HttpClient> DefaultHttpClient() {
  // One client for the process, so every Client built without one shares its connections.
  static const std::shared_ptr<net::HttpClient> shared = [] {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.max_body = kMaxBody;
    return std::make_shared<net::CurlClient>(o);
  }();
  return shared;
}

}  // namespace vantrel::cloud
