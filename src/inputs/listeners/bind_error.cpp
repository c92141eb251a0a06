#include "inputs/listeners/bind_error.hpp"

#include <fmt/format.h>

namespace vantrel::listeners {

base::Error MakeBindError(std::string name, int port, const base::Error& err) {
  std::string prefix = fmt::format("{}: port {} is not available: ", name, port);
  return base::Error::WrapWithDetail(err, prefix, BindError{std::move(name), port, err},
                                     &kBindError);
}

}  // namespace vantrel::listeners
