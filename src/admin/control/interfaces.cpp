/*
 * Adapts cloud::Client to the Cloud seam. CloudClients returns a factory that builds one client
 * per configuration and passes Account and Estimate straight through. It yields nullptr while the
 * configuration is not Configured.
 */
#include "admin/control/interfaces.hpp"

#include "cloud/client.hpp"

namespace vantrel::control {
namespace {

class ClientCloud final : public Cloud {
 public:
  explicit ClientCloud(cloud::Client client) : client_(std::move(client)) {}
  base::Result<cloud::Account> Account(const base::Context& ctx) override {
    return client_.Account(ctx);
  }
  base::Result<cloud::Estimate> Estimate(const base::Context& ctx,
                                         const cloud::SendRequest& req) override {
    return client_.Estimate(ctx, req);
  }

 private:
  cloud::Client client_;
};

}  // namespace

CloudFn CloudClients(std::shared_ptr<net::HttpClient> http) {
  return [http = std::move(http)](const config::Config& c) -> std::unique_ptr<Cloud> {
    if (!c.Configured()) {
      return nullptr;
    }
    // Every client built shares the one captured http.
    return std::make_unique<ClientCloud>(cloud::Client::New(c.CloudURL, c.APIKey, http));
  };
}

}  // namespace vantrel::control
