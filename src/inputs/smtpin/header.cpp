/*
 * Splits a message or MIME part into header fields and body, and decodes RFC 2047 encoded words in
 * header values. ParseEntity walks the lines until the first empty one. It stretches the previous
 * value over each continuation line and rejects the whole input on a line with no colon, an
 * invalid name or a leading continuation. Names, values and body are slices of the raw text, so it
 * must outlive the Entity. Entity::Get returns the first field of a name with line breaks removed
 * and blanks trimmed. DecodeWords finds words with ParseWord, decodes their bytes with WordBase64
 * or WordQ, and converts each run of same-charset words through DecodeCharset; any failure returns
 * nullopt so the caller keeps the raw value.
 */
#include "inputs/smtpin/header.hpp"

#include <cctype>

#include "inputs/smtpin/charset.hpp"
#include "inputs/smtpin/transfer.hpp"

namespace vantrel::smtpin {
namespace {

// Only space and tab start a continuation line or pad a name; other control characters do not.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// ASCII case folding with no other normalisation, so strings of different lengths never match.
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

// One line without its end, and the rest after the end.
struct Line {
  std::string_view text;
  std::string_view rest;
  bool ended;  // a line feed was found
};

// One CR before the LF is dropped, and a lone CR stays in the text. A final line without LF is
// returned whole, with an empty rest.
Line NextLine(std::string_view s) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) {
    return {s, {}, false};
  }
  std::string_view text = s.substr(0, nl);
  if (text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  return {text, s.substr(nl + 1), true};
}

// Printable ASCII from 33 to 126 without the colon. Trailing blanks are stripped by the caller
// first, so "Subject :" is accepted.
bool ValidName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126 || c == ':') {
      return false;
    }
  }
  return true;
}

// Base64 of an encoded word must decode completely; missing padding is tolerated.
std::optional<std::string> WordBase64(std::string_view text) {
  // The text is padded to a multiple of four, and the word is accepted only when the output has
  // data * 3 / 4 bytes. For "w4Q", the padded form is "w4Q=", data is 3 and 2 bytes are expected.
  // A decoder output that stops short, as on "w4R!", fails the check.
  std::string padded(text);
  while (padded.size() % 4 != 0) {
    padded.push_back('=');
  }
  std::string out = DecodeBase64(padded);
  size_t data = padded.size();
  while (data > 0 && padded[data - 1] == '=') {
    --data;
  }
  if (out.size() != data * 3 / 4) {
    return std::nullopt;
  }
  return out;
}

// Returns 0 to 15 for a hex digit in either case, or -1 for anything else.
int Hex(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// "_" stands for a space, and "=XY" is one byte given in hex; a bad or truncated escape fails the
// whole word. For example, "caf=C3=A9" gives the bytes c, a, f, 0xC3, 0xA9.
std::optional<std::string> WordQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out.push_back(' ');
    } else if (text[i] == '=') {
      int hi = i + 1 < text.size() ? Hex(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? Hex(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// All views point into the header value; length lets the caller skip the whole word.
struct Word {
  std::string_view charset;
  char encoding;
  std::string_view text;
  size_t length;  // bytes of the whole word, "=?" to "?="
};

// An encoded word at the start of s, or nullopt when s does not start with one. Every scan
// stops at the next "?" or blank, so a header full of "=?" costs linear time.
std::optional<Word> ParseWord(std::string_view s) {
  if (!s.starts_with("=?")) {
    return std::nullopt;
  }
  // The charset runs from offset 2 to the first "?". An empty charset, a blank or line end before
  // the "?", or no "?X?" after it means there is no word.
  size_t q1 = s.find_first_of("? \t\r\n", 2);
  if (q1 == std::string_view::npos || s[q1] != '?' || q1 == 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') {
    return std::nullopt;
  }
  char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(s[q1 + 1])));
  if (enc != 'B' && enc != 'Q') {
    return std::nullopt;
  }
  // The text ends at the next "?", which must be followed by "=". A blank inside the text means
  // there is no word, so "=? 5 ?=" stays plain. For "=?utf-8?q?a?=", q1 is 7, the text is "a" and
  // length is 13.
  size_t end = s.find_first_of("? \t\r\n", q1 + 3);
  if (end == std::string_view::npos || s[end] != '?' || end + 1 >= s.size() || s[end + 1] != '=') {
    return std::nullopt;
  }
  return Word{s.substr(2, q1 - 2), enc, s.substr(q1 + 3, end - q1 - 3), end + 2};
}

// An RFC 2231 language suffix is dropped, so "utf-8*en" compares as "utf-8"; without "*", find
// returns npos and the whole charset is kept.
std::string_view CharsetOf(const Word& w) {
  return w.charset.substr(0, w.charset.find('*'));  // RFC 2231 language
}

// utf-8 and us-ascii skip the label lookup and are only repaired by ValidUTF8. An unknown label
// returns nullopt, which fails the whole DecodeWords call.
std::optional<std::string> DecodeCharset(const std::string& bytes, std::string_view charset) {
  if (EqualFold(charset, "utf-8") || EqualFold(charset, "us-ascii")) {
    return ValidUTF8(bytes);
  }
  auto encoding = EncodingForLabel(charset);
  if (!encoding) {
    return std::nullopt;
  }
  return Decode(bytes, *encoding);
}

}  // namespace

// The first field with the name wins. Removing CR and LF joins a folded value with its leading
// blanks kept, so "folded\r\n  over" becomes "folded  over". The result is empty when the value is
// all blanks and nullopt when the field is absent.
std::optional<std::string> Entity::Get(std::string_view name) const {
  for (const Field& f : fields) {
    if (!EqualFold(f.name, name)) {
      continue;
    }
    std::string out;
    out.reserve(f.value.size());
    for (char c : f.value) {
      if (c != '\r' && c != '\n') {
        out.push_back(c);
      }
    }
    size_t b = out.find_first_not_of(" \t");
    size_t e = out.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
  }
  return std::nullopt;
}

std::optional<Entity> ParseEntity(std::string_view raw) {
  Entity e;
  std::string_view rest = raw;
  while (!rest.empty()) {
    Line line = NextLine(rest);
    // The first empty line ends the header block, and the body is everything after it.
    if (line.text.empty()) {
      e.body = line.rest;
      return e;
    }
    if (IsBlank(line.text.front())) {
      if (e.fields.empty()) {
        return std::nullopt;  // a continuation with nothing to continue
      }
      Field& last = e.fields.back();
      // The value runs on to the end of this line, line breaks kept.
      const char* end = line.text.data() + line.text.size();
      // The value grows from its own start to the end of this line, taking the line break in
      // between. This works only because values and lines are slices of the same raw text, in
      // order.
      last.value = std::string_view(last.value.data(), static_cast<size_t>(end - last.value.data()));
      rest = line.rest;
      continue;
    }
    size_t colon = line.text.find(':');
    // One line without a colon rejects the whole input, not just that line.
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view name = line.text.substr(0, colon);
    // Blanks between the name and the colon are allowed and dropped.
    while (!name.empty() && IsBlank(name.back())) {
      name.remove_suffix(1);
    }
    if (!ValidName(name)) {
      return std::nullopt;
    }
    e.fields.push_back({name, line.text.substr(colon + 1)});
    rest = line.rest;
  }
  // Reached only when the input ends without an empty line: a header-only message, whose body is
  // the empty tail.
  e.body = rest;
  return e;
}

// Text that starts with "=?" but is not a word is copied unchanged. nullopt means that some word
// had bad bytes or an unknown charset.
std::optional<std::string> DecodeWords(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Adjacent words of one charset are decoded together: some mailers split the bytes of one
  // character across two words, neither of which then decodes alone.
  std::string run;
  std::string_view run_charset;
  // Converts the collected run and appends it. With no run open it does nothing and succeeds.
  auto flush = [&] {
    if (run_charset.empty()) {
      return true;
    }
    auto text = DecodeCharset(run, run_charset);
    if (!text) {
      return false;
    }
    out.append(*text);
    run.clear();
    run_charset = {};
    return true;
  };
  bool after_word = false;
  size_t i = 0;
  while (i < value.size()) {
    size_t start = value.find("=?", i);
    std::string_view plain = value.substr(i, start == std::string_view::npos ? std::string_view::npos : start - i);
    if (start == std::string_view::npos) {
      if (!flush()) {
        return std::nullopt;
      }
      out.append(plain);
      i = value.size();
      break;
    }
    auto word = ParseWord(value.substr(start));
    if (!word) {
      if (!flush()) {
        return std::nullopt;
      }
      // The output is copied through the "=?" and the scan resumes after it, so a word that starts
      // inside a failed one, as in "=?=?utf-8?...", is still found.
      out.append(value.substr(i, start + 2 - i));
      after_word = false;
      i = start + 2;
      continue;
    }
    // Only blanks and line breaks between two words: that gap is dropped. When both words have one
    // charset, their bytes join one run, so a character split across them still decodes.
    bool joins = after_word && plain.find_first_not_of(" \t\r\n") == std::string_view::npos;
    std::string_view charset = CharsetOf(*word);
    // With a new charset the run is flushed first. The gap is dropped whenever the words join,
    // even across charsets.
    if (!joins || !EqualFold(charset, run_charset)) {
      if (!flush()) {
        return std::nullopt;
      }
      if (!joins) {
        out.append(plain);
      }
    }
    auto bytes = word->encoding == 'B' ? WordBase64(word->text) : WordQ(word->text);
    if (!bytes) {
      return std::nullopt;
    }
    run.append(*bytes);
    run_charset = charset;
    after_word = true;
    // The scan goes on after "?=", so the bytes of the word are never scanned again.
    i = start + word->length;
  }
  if (!flush()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vantrel::smtpin
