/*
 * Implements FlagSet: registering a flag records a pointer to the caller's variable and that
 * variable's current value as default text; Parse walks the arguments, writes each value through
 * the pointer and keeps whatever follows the flags in rest_; ParseAll adds the no-leftover rule,
 * and Usage lists the flags sorted by name.
 */
#include "cli/flags.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/error.hpp"

namespace vantrel::cli {

void FlagSet::String(std::string name, std::string* value, std::string help) {
  // The default text is fixed now, so parsed values never change what Usage shows.
  flags_.push_back({std::move(name), std::move(help), value, nullptr, *value});
}

void FlagSet::Int(std::string name, int64_t* value, std::string help) {
  flags_.push_back({std::move(name), std::move(help), nullptr, value, std::to_string(*value)});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) {
    sorted.push_back(&f);
  }
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += fmt::format("  -{} {}\n    \t{}", f->name, f->str ? "string" : "int", f->help);
    if (f->str) {
      // An empty string default and an int default of 0 are left out of the list.
      if (!f->default_text.empty()) {
        out += fmt::format(" (default {})", base::Quote(f->default_text));
      }
    } else if (f->default_text != "0") {
      out += fmt::format(" (default {})", f->default_text);
    }
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::FILE* err) {
  // On any failure rest_ stays empty, and flags parsed before the bad one keep their new values.
  auto fail = [&](const std::string& msg) {
    std::fprintf(err, "%s\n%s", msg.c_str(), Usage().c_str());
    return Outcome::kError;
  };
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Any word not starting with '-', and a lone "-", ends the flags and goes to rest_ with
    // everything after it.
    if (a.size() < 2 || a[0] != '-') {
      break;  // not a flag: parsing stops here
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;  // "--" ends the flags
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", a));
    }
    std::string name = body;
    std::optional<std::string> value;
    // "--data=/x" gives name data and value /x; "-data=" gives an empty value rather than taking
    // the next argument.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      // Only when no flag of that name is registered: the list goes to err and nothing after it is
      // parsed.
      if (name == "h" || name == "help") {
        std::fputs(Usage().c_str(), err);
        return Outcome::kHelp;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return fail(fmt::format("flag needs an argument: -{}", name));
      }
      // The next argument is taken even when it starts with '-': "-data -x" sets data to "-x".
      value = args[++i];
    }
    if (f->str) {
      *f->str = *value;
    } else {
      int64_t n = 0;
      std::string_view v = *value;
      std::string_view digits = v;
      if (!digits.empty() && digits[0] == '+') {
        digits.remove_prefix(1);
      }
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // An empty value or a lone "+" fails, as does any text from_chars cannot fit in int64.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
        return fail(fmt::format("invalid value {} for flag -{}: parse error", base::Quote(v), name));
      }
      *f->num = n;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

FlagSet::Outcome FlagSet::ParseAll(const std::vector<std::string>& args, std::FILE* err) {
  Outcome o = Parse(args, err);
  if (o == Outcome::kOk && !rest_.empty()) {
    std::fprintf(err, "unexpected argument %s\n%s", base::Quote(rest_.front()).c_str(),
                 Usage().c_str());
    return Outcome::kError;
  }
  return o;
}

}  // namespace vantrel::cli
