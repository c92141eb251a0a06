/*
 * Decodes mail bodies by their Content-Transfer-Encoding. DecodeCTE trims the encoding name,
 * compares it without regard to letter case, and dispatches to the base64 or quoted-printable
 * decoder; any other name returns the body copied unchanged. Transforms applies the same test.
 * Both decoders make one forward pass and never fail.
 */
#include "inputs/smtpin/transfer.hpp"

#include <array>
#include <cctype>

namespace vantrel::smtpin {
namespace {

// Built at compile time: each byte maps to its 6-bit value in the base64 alphabet, and every other
// byte maps to -1.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}();

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DecodeBase64(std::string_view text) {
  std::string out;
  // Every four characters yield at most three bytes; the extra three cover rounding.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int have = 0;     // characters of the current group
  int padding = 0;  // "=" seen in the current group
  bool ended = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    }
    if (ended) {
      break;  // data after the padded last group
    }
    if (c == '=') {
      // "=" counts toward the group but is accepted only as its third or fourth character;
      // earlier, decoding stops.
      if (have < 2) {
        break;
      }
      ++padding;
      ++have;
    } else {
      int8_t v = kBase64Values[static_cast<unsigned char>(c)];
      // A data character after "=" in the same group also stops decoding.
      if (v < 0 || padding > 0) {
        break;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
      ++have;
    }
    if (have < 4) {
      continue;
    }
    // Padding shifts the group into place. For "TQ==", the group is 19<<6|16 = 1232 and is shifted
    // by 12 to 5046272; >>16 gives 77, so only "M" is pushed.
    group <<= 6 * padding;
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) {
      out.push_back(static_cast<char>(group >> 8));
    }
    if (padding < 1) {
      out.push_back(static_cast<char>(group));
    }
    // After a padded group, the next non-blank character ends decoding.
    ended = padding > 0;
    group = 0;
    have = 0;
    padding = 0;
  }
  return out;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::string_view ending;
    if (nl != std::string_view::npos) {
      // The line keeps its own ending, CRLF or LF; a final line without a newline gets none.
      ending = line.ends_with('\r') ? std::string_view("\r\n") : std::string_view("\n");
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      text.remove_prefix(nl + 1);
    } else {
      text = {};
    }
    // Trailing blanks are cut first, so "=" followed by spaces still makes a soft break.
    while (!line.empty() && IsBlank(line.back())) {
      line.remove_suffix(1);
    }
    bool soft_break = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '=') {
        out.push_back(line[i]);
        continue;
      }
      if (i + 1 == line.size()) {
        soft_break = true;
        break;
      }
      int hi = HexValue(line[i + 1]);
      // Bounds check: "=4" at a line end gives lo = -1, so "=" is kept and "4" is copied on the
      // next turn.
      int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // A bare "=" written by a careless sender: kept as it stands, as RFC 2045 advises,
        // rather than losing the rest of the text.
        out.push_back('=');
        continue;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    // A soft break adds no ending, so the next line joins this one.
    if (!soft_break) {
      out.append(ending);
    }
  }
  return out;
}

bool Transforms(std::string_view encoding) {
  encoding = Trim(encoding);
  return EqualFold(encoding, "base64") || EqualFold(encoding, "quoted-printable");
}

std::string DecodeCTE(std::string_view encoding, std::string_view body) {
  encoding = Trim(encoding);
  if (EqualFold(encoding, "base64")) {
    return DecodeBase64(body);
  }
  if (EqualFold(encoding, "quoted-printable")) {
    return DecodeQuotedPrintable(body);
  }
  // Any other name (7bit, 8bit, binary, empty) returns the body as it is.
  return std::string(body);
}

}  // namespace vantrel::smtpin
