// What the control API needs of its neighbours: the listener manager ("interfaces") and the
// cloud client, as small abstract seams so that tests pass fakes. Implementations must be
// thread-safe: the control handlers call them from many request threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cloud/records.hpp"
#include "config/config.hpp"
#include "inputs/listeners/status.hpp"
#include "net/http_client.hpp"

namespace vantrel::control {

// The listener manager as the control API sees it.
class Interfaces {
 public:
  virtual ~Interfaces() = default;
  // Brings the inputs in line with c. New ports are bound before old ones are given up; when a
  // port cannot be bound nothing changes and the error carries a listeners::BindError detail.
  [[nodiscard]] virtual base::Status Apply(const config::Config& c) = 0;
  // The records "rest", "get", "smtp", "mqtt" in this order; switches are taken from c.
  virtual std::vector<listeners::Status> Status(const config::Config& c) const = 0;
  // The address the REST port is bound to ("[::]:3456"), "" when none.
  virtual std::string RESTAddr() const = 0;
};

// The cloud as the status and estimate handlers see it.
class Cloud {
 public:
  virtual ~Cloud() = default;
  [[nodiscard]] virtual base::Result<cloud::Account> Account(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<cloud::Estimate> Estimate(const base::Context& ctx,
                                                               const cloud::SendRequest& req) = 0;
};

// The cloud client for configuration c, or nullptr when c lacks a cloud URL or an API key.
using CloudFn = std::function<std::unique_ptr<Cloud>(const config::Config& c)>;

// A CloudFn over cloud::Client; a null http uses the cloud client's shared default.
CloudFn CloudClients(std::shared_ptr<net::HttpClient> http = nullptr);

}  // namespace vantrel::control
