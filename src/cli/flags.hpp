// A small flag parser with the usual conventions: "-name" or "--name", the value after "=" or as
// the next argument, parsing stops at the first argument that is not a flag ("--" ends the flags
// and is consumed). "-h"/"-help" ask for the flag list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vantrel::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The pointed-to variables hold the defaults and receive the parsed values; they must outlive
  // the FlagSet.
  void String(std::string name, std::string* value, std::string help);
  void Int(std::string name, int64_t* value, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args. On kError the one-line error and the flag list are written to err; on kHelp the
  // flag list. Remaining (non-flag) arguments are available from Rest().
  Outcome Parse(const std::vector<std::string>& args, std::FILE* err);
  const std::vector<std::string>& Rest() const { return rest_; }
  // Parse for a command that takes no arguments after its flags: one left over is an error
  // (flags after it would otherwise be dropped without a word).
  Outcome ParseAll(const std::vector<std::string>& args, std::FILE* err);

  // "Usage of NAME:" followed by each flag, its kind, help text and default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* str = nullptr;
    int64_t* num = nullptr;
    std::string default_text;
  };
  const Flag* Find(std::string_view name) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace vantrel::cli
