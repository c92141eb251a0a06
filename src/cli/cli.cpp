#include "cli/cli.hpp"

namespace vantrel::cli {

int Main(const std::vector<std::string>&, Streams) { return 0; }

}  // namespace vantrel::cli
