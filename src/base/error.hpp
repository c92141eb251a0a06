// Errors are values. An Error has the exact text callers print, an optional identity (kind)
// that callers test with Is(), an optional typed detail (a code, an HTTP status, a port) read
// with As<T>(), and the cause it wraps. Wrapping keeps the inner text: Wrap(e, "store: x: ")
// prints "store: x: " followed by e's text. Errors are immutable and cheap to copy.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantrel::base {

// The identity of a well-known error. Declare one `inline constexpr ErrorKind` per single error
// value; identity is the object's address, the name is for debugging only.
struct ErrorKind {
  std::string_view name;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const ErrorKind& kind, std::string text) : kind_(&kind), text_(std::move(text)) {}

  // An error with a typed detail, e.g. Error::WithDetail("vantrel api: ...", ApiDetail{...}).
  template <class T>
  static Error WithDetail(std::string text, T detail, const ErrorKind* kind = nullptr) {
    Error e(std::move(text));
    e.kind_ = kind;
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  // "prefix" + cause's text; Is() and As() see through to the cause.
  static Error Wrap(const Error& cause, std::string_view prefix);
  // As Wrap, and the wrapper itself has the given identity (a typed error that still unwraps).
  static Error Wrap(const Error& cause, std::string_view prefix, const ErrorKind& kind);
  // As Wrap, and the wrapper carries a typed detail (and optionally an identity) of its own.
  template <class T>
  static Error WrapWithDetail(const Error& cause, std::string_view prefix, T detail,
                              const ErrorKind* kind = nullptr) {
    Error e = Wrap(cause, prefix);
    e.kind_ = kind;
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  const std::string& Text() const { return text_; }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given identity.
  bool Is(const ErrorKind& kind) const;

  // The first typed detail of type T along the cause chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->detail_) {
        if (const T* d = std::any_cast<T>(e->detail_.get())) {
          return d;
        }
      }
    }
    return nullptr;
  }

 private:
  const ErrorKind* kind_ = nullptr;
  std::string text_;
  std::shared_ptr<const std::any> detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Quotes a text the way "%q" does: double quotes, Go-style escapes for control characters,
// quotes, backslashes and invalid UTF-8.
std::string Quote(std::string_view s);

}  // namespace vantrel::base
