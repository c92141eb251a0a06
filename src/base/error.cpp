/*
 * Implements error wrapping, the identity search along a cause chain, and the quoting of text for
 * messages; Wrap keeps its own copy of the cause so that Is and As can walk the chain.
 */
#include "base/error.hpp"

#include "base/utf8.hpp"

namespace vantrel::base {

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  // The wrapper takes neither the cause's kind nor its detail; Is and As find those by walking
  // cause_.
  Error e(std::string(prefix) + cause.text_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Wrap(const Error& cause, std::string_view prefix, const ErrorKind& kind) {
  Error e = Wrap(cause, prefix);
  e.kind_ = &kind;
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  // Walks from this error through each cause until one holds exactly this ErrorKind object's
  // address; names are never compared.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &kind) {
      return true;
    }
  }
  return false;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = DecodeUTF8(s.substr(i));
    // An invalid byte is escaped alone and decoding resumes at the next byte, so the byte 0xff
    // comes out as \xff.
    if (cp == kInvalidRune) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 15]);
        } else if (!IsPrintable(cp)) {
          out += cp > 0xffff ? fmt::format("\\U{:08x}", static_cast<uint32_t>(cp)) : fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        } else {
          // Printable characters are copied as their original UTF-8 bytes.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace vantrel::base
