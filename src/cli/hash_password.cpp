#include "cli/hash_password.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "admin/errors.hpp"
#include "admin/password.hpp"

namespace vantrel::cli {

namespace {

struct Line {
  std::string text;        // the password, complete unless too_long
  bool too_long = false;   // more than the rule's byte limit: the rest was read and dropped
  int read_error = 0;      // errno of a failed read, 0 when none
};

// Reads up to and including the first line feed. Carriage returns are held back until a later
// byte shows they are not trailing, so a long run of them before the line end costs nothing.
Line ReadLineLocked(std::FILE* in) {
  Line line;
  size_t pending_cr = 0;
  for (;;) {
    int c = getc_unlocked(in);
    if (c == EOF) {
      if (std::ferror(in)) {
        line.read_error = errno != 0 ? errno : EIO;
      }
      return line;
    }
    if (c == '\n') {
      return line;
    }
    if (c == '\r') {
      ++pending_cr;
      continue;
    }
    if (line.too_long) {
      pending_cr = 0;
      continue;
    }
    if (line.text.size() + pending_cr + 1 > admin::kMaxPasswordBytes) {
      line.too_long = true;
      line.text.clear();
      pending_cr = 0;
      continue;
    }
    line.text.append(pending_cr, '\r');
    pending_cr = 0;
    line.text.push_back(static_cast<char>(c));
  }
}

Line ReadLine(std::FILE* in) {
  flockfile(in);
  Line line = ReadLineLocked(in);
  funlockfile(in);
  return line;
}

}  // namespace

int HashPassword(std::FILE* in, std::FILE* out, std::FILE* err) {
  int fd = fileno(in);
  if (fd >= 0 && isatty(fd) == 1) {
    std::fputs("Password: ", err);
    std::fflush(err);
  }
  errno = 0;
  Line line = ReadLine(in);
  if (line.read_error != 0) {
    std::fprintf(err, "%s\n", std::strerror(line.read_error));
    return 1;
  }
  if (line.too_long || !admin::CheckStrength(line.text)) {
    std::fprintf(err, "%s\n", admin::PasswordRuleError().Text().c_str());
    return 1;
  }
  auto hash = admin::HashPassword(line.text);
  if (!hash) {
    std::fprintf(err, "%s\n", hash.error().Text().c_str());
    return 1;
  }
  if (std::fprintf(out, "%s\n", hash->c_str()) < 0 || std::fflush(out) != 0) {
    std::fprintf(err, "%s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace vantrel::cli
