/*
 * Reads the data directory and web port for the one-shot commands: VANTREL_DATA_DIR when set, else
 * a fixed system path for root or an empty HOME, else under XDG_DATA_HOME, else under HOME;
 * VANTREL_UI_PORT replaces 8080 only when not blank.
 */
#include "cli/environment.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/utf8.hpp"

namespace vantrel::cli {

namespace {
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}
}  // namespace

// Interim reader of the two variables the one-shot commands need.
base::Result<CommandEnv> ReadCommandEnv() {
  CommandEnv env;
  env.data_dir = std::string(base::TrimSpace(Getenv("VANTREL_DATA_DIR")));
  if (env.data_dir.empty()) {
    std::string home = Getenv("HOME");
    std::string xdg = Getenv("XDG_DATA_HOME");
    if (::geteuid() == 0 || home.empty()) {
      env.data_dir = "/var/lib/vantrel-bridge";
    } else if (!xdg.empty()) {
      env.data_dir = xdg + "/vantrel-bridge";
    } else {
      env.data_dir = home + "/.local/share/vantrel-bridge";
    }
  }
  std::string port(base::TrimSpace(Getenv("VANTREL_UI_PORT")));
  if (!port.empty()) {
    std::string_view digits = port;
    if (digits[0] == '+') {
      digits.remove_prefix(1);
    }
    int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // After trimming and one optional '+', the whole value must be decimal in 1 to 65535: "+80"
    // gives 80, while "0", "65536" and "80x" fail, quoting the trimmed text.
    if (ec != std::errc() || p != digits.data() + digits.size() || n < 1 || n > 65535) {
      return base::Failf("VANTREL_UI_PORT: invalid port {}", base::Quote(port));
    }
    env.ui_port = n;
  }
  return env;
}

}  // namespace vantrel::cli
