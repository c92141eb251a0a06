/*
 * Turns HTML into tokens by hand. Next picks plaintext mode, raw-text mode (while raw_tag_ names
 * the element to close) or Data, which dispatches on the byte at pos_ to Tag, Comment,
 * BogusComment or a text run. A start tag read by Tag can switch later calls into raw text or
 * plaintext. Text runs go through AppendText, which turns line ends into line feeds, drops NULs
 * and, when asked, decodes references against the sorted named-reference table.
 */
#include "inputs/smtpin/html_tokenizer.hpp"

#include <algorithm>
#include <cctype>

#include "base/utf8.hpp"
#include "inputs/smtpin/html_entities.hpp"

namespace vantrel::smtpin {
namespace {

bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only s is folded, so prefix must already be lower case; both callers pass a lower-case literal
// or tag name.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != prefix[i]) {
      return false;
    }
  }
  return true;
}

// Binary search, so kNamedReferences must be sorted by Name() in the same byte order; only an
// exact match, semicolon included, counts.
const NamedReference* FindReference(std::string_view name) {
  const NamedReference* end = kNamedReferences + kNamedReferenceCount;
  const NamedReference* it =
      std::lower_bound(kNamedReferences, end, name,
                       [](const NamedReference& r, std::string_view n) { return r.Name() < n; });
  return it != end && it->Name() == name ? it : nullptr;
}

// Numeric references to 0x80..0x9F mean the windows-1252 characters (0 = keep the control).
constexpr char16_t kWindows1252C1[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Numbers that overflow are clamped to 0x110000 by the caller, so they take this branch and become
// U+FFFD too.
char32_t NumericReference(uint32_t v) {
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    return 0xFFFD;
  }
  if (v >= 0x80 && v <= 0x9F && kWindows1252C1[v - 0x80] != 0) {
    return kWindows1252C1[v - 0x80];
  }
  return v;
}

bool IsRawTextElement(std::string_view name) {
  return name == "script" || name == "style" || name == "xmp" || name == "iframe" ||
         name == "noembed" || name == "noframes" || name == "noscript";
}

}  // namespace

HTMLTokenizer::Token HTMLTokenizer::Next() {
  // Both buffers are cleared on every call, so Text() and TagName() describe only the latest
  // token.
  text_.clear();
  tag_.clear();
  if (pos_ >= in_.size()) {
    return Token::kEnd;
  }
  // Once a plaintext start tag is seen, the rest of the input is one text token with references
  // left undecoded.
  if (plaintext_) {
    AppendText(pos_, in_.size(), false);
    pos_ = in_.size();
    return Token::kText;
  }
  if (!raw_tag_.empty()) {
    return RawText();
  }
  return Data();
}

HTMLTokenizer::Token HTMLTokenizer::Data() {
  const size_t n = in_.size();
  if (in_[pos_] != '<') {
    size_t lt = std::min(in_.find('<', pos_), n);
    AppendText(pos_, lt, true);
    pos_ = lt;
    return Token::kText;
  }
  std::string_view rest = in_.substr(pos_);
  if (rest.size() >= 2 && IsAlpha(rest[1])) {
    pos_ += 1;
    return Tag(false);
  }
  if (rest.starts_with("</")) {
    // </ at the very end of the input is kept as text.
    if (rest.size() == 2) {
      AppendText(pos_, n, false);
      pos_ = n;
      return Token::kText;
    }
    if (IsAlpha(rest[2])) {
      pos_ += 2;
      return Tag(true);
    }
    if (rest[2] == '>') {
      pos_ += 3;  // "</>" is dropped
      return Token::kComment;
    }
    // Any other </, as in </ 5>, is skipped through the next >.
    pos_ += 2;
    BogusComment();
    return Token::kComment;
  }
  if (rest.starts_with("<!--")) {
    pos_ += 4;
    return Comment();
  }
  if (StartsWithFold(rest, "<!doctype")) {
    pos_ += 9;
    BogusComment();
    return Token::kDoctype;
  }
  if (rest.starts_with("<!") || rest.starts_with("<?")) {
    // For <? only the < is passed over; the ? lies inside the skipped span either way.
    pos_ += rest[1] == '!' ? 2 : 1;
    BogusComment();
    return Token::kComment;
  }
  // A "<" that opens nothing is text.
  size_t lt = std::min(in_.find('<', pos_ + 1), n);
  // The run holds this < and stops at the next one, so n bare < in a row give n one-byte tokens.
  AppendText(pos_, lt, true);
  pos_ = lt;
  return Token::kText;
}

HTMLTokenizer::Token HTMLTokenizer::Tag(bool end) {
  const size_t n = in_.size();
  size_t i = pos_;
  while (i < n && !IsTagSpace(in_[i]) && in_[i] != '/' && in_[i] != '>') {
    if (in_[i] != '\0') {
      tag_.push_back(Lower(in_[i]));
    }
    ++i;
  }
  bool self_closing = false;
  for (;;) {
    if (i >= n) {
      // A tag cut off by the end of the input is dropped.
      pos_ = n;
      tag_.clear();
      return Token::kEnd;
    }
    char c = in_[i];
    if (IsTagSpace(c)) {
      ++i;
      continue;
    }
    if (c == '>') {
      ++i;
      break;
    }
    // A / counts as self-closing only right before >; elsewhere it is passed over like white
    // space.
    if (c == '/') {
      if (i + 1 < n && in_[i + 1] == '>') {
        self_closing = true;
        i += 2;
        break;
      }
      ++i;
      continue;
    }
    // An attribute: its name (the first character may be "="), then perhaps a value.
    ++i;
    while (i < n && !IsTagSpace(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '=') {
      ++i;
    }
    while (i < n && IsTagSpace(in_[i])) {
      ++i;
    }
    if (i >= n || in_[i] != '=') {
      continue;
    }
    ++i;
    while (i < n && IsTagSpace(in_[i])) {
      ++i;
    }
    if (i >= n) {
      continue;
    }
    if (in_[i] == '"' || in_[i] == '\'') {
      // A value quoted with one quote character ends only at the same character, so > inside it
      // does not close the tag; an unclosed quote runs to the end and the tag is dropped.
      size_t close = in_.find(in_[i], i + 1);
      i = close == std::string_view::npos ? n : close + 1;
    } else if (in_[i] == '>') {
      ++i;
      break;
    } else {
      // An unquoted value takes in /, so <img alt=a/> has the value a/ and is a plain start tag,
      // not a self-closing one.
      while (i < n && !IsTagSpace(in_[i]) && in_[i] != '>') {
        ++i;
      }
    }
  }
  pos_ = i;
  if (end) {
    return Token::kEndTag;
  }
  // The self-closing form enters these modes too; end tags never change the mode.
  if (IsRawTextElement(tag_) || tag_ == "title" || tag_ == "textarea") {
    raw_tag_ = tag_;
    raw_references_ = tag_ == "title" || tag_ == "textarea";
  } else if (tag_ == "plaintext") {
    plaintext_ = true;
  }
  return self_closing ? Token::kSelfClosingTag : Token::kStartTag;
}

HTMLTokenizer::Token HTMLTokenizer::RawText() {
  const size_t n = in_.size();
  size_t from = pos_;
  for (;;) {
    size_t lt = in_.find("</", from);
    if (lt == std::string_view::npos) {
      AppendText(pos_, n, raw_references_);
      pos_ = n;
      return Token::kText;
    }
    size_t after = lt + 2 + raw_tag_.size();
    // The after < n test means a name cut off by the end of the input never closes the element.
    bool closes = after < n && StartsWithFold(in_.substr(lt + 2), raw_tag_) &&
                  (IsTagSpace(in_[after]) || in_[after] == '/' || in_[after] == '>');
    if (!closes) {
      // The search resumes past this </, so one call scans each byte once however many false
      // closings there are.
      from = lt + 2;
      continue;
    }
    // Text before the end tag goes out as its own token; the next call finds the end tag at pos_
    // and takes the branch below.
    if (lt > pos_) {
      AppendText(pos_, lt, raw_references_);
      pos_ = lt;
      return Token::kText;
    }
    raw_tag_.clear();
    pos_ = lt + 2;
    return Tag(true);
  }
}

void HTMLTokenizer::BogusComment() {
  size_t gt = in_.find('>', pos_);
  pos_ = gt == std::string_view::npos ? in_.size() : gt + 1;
}

HTMLTokenizer::Token HTMLTokenizer::Comment() {
  std::string_view rest = in_.substr(pos_);
  if (rest.starts_with(">")) {
    pos_ += 1;
    return Token::kComment;
  }
  if (rest.starts_with("->")) {
    pos_ += 2;
    return Token::kComment;
  }
  size_t from = pos_;
  for (;;) {
    // Stepping one byte past each -- lets ---> close at its last two dashes.
    size_t dashes = in_.find("--", from);
    if (dashes == std::string_view::npos) {
      pos_ = in_.size();  // an unclosed comment runs to the end
      return Token::kComment;
    }
    std::string_view tail = in_.substr(dashes + 2);
    if (tail.starts_with(">")) {
      pos_ = dashes + 3;
      return Token::kComment;
    }
    if (tail.starts_with("!>")) {
      pos_ = dashes + 4;
      return Token::kComment;
    }
    from = dashes + 1;
  }
}

void HTMLTokenizer::AppendText(size_t from, size_t to, bool references) {
  // Explicit lengths keep the NUL byte in the set; a plain literal would end at it.
  std::string_view special = references ? std::string_view("&\r\0", 3) : std::string_view("\r\0", 2);
  // Searching all of in_ would run past to on every call, making many short runs before a distant
  // & or CR quadratic.
  const std::string_view span = in_.substr(0, to);  // searches stop at `to`
  size_t i = from;
  while (i < to) {
    size_t stop = std::min(span.find_first_of(special, i), to);
    text_.append(in_.substr(i, stop - i));
    if (stop >= to) {
      break;
    }
    char c = in_[stop];
    if (c == '&') {
      i = CharacterReference(stop);
      continue;
    }
    if (c == '\r') {
      text_.push_back('\n');  // CR LF and a lone CR are one line feed
      i = stop + 1 < to && in_[stop + 1] == '\n' ? stop + 2 : stop + 1;
      continue;
    }
    i = stop + 1;  // NUL is dropped
  }
}

size_t HTMLTokenizer::CharacterReference(size_t at) {
  // A reference never holds "<", so it cannot run past the end of the text being appended.
  const size_t n = in_.size();
  size_t i = at + 1;
  if (i < n && in_[i] == '#') {
    size_t j = i + 1;
    bool hex = j < n && (in_[j] == 'x' || in_[j] == 'X');
    if (hex) {
      ++j;
    }
    size_t digits = j;
    uint32_t v = 0;
    while (j < n && (hex ? std::isxdigit(static_cast<unsigned char>(in_[j])) : std::isdigit(static_cast<unsigned char>(in_[j])))) {
      uint32_t d = std::isdigit(static_cast<unsigned char>(in_[j])) ? static_cast<uint32_t>(in_[j] - '0')
                                                                    : static_cast<uint32_t>(Lower(in_[j]) - 'a' + 10);
      // Clamping keeps v times 16 plus a digit within 32 bits for any number of digits.
      v = std::min<uint32_t>(v * (hex ? 16 : 10) + d, 0x110000);
      ++j;
    }
    // &# or &#x with no digits stays: only the & is written here, and the rest follows as plain
    // text.
    if (j == digits) {
      text_.push_back('&');
      return at + 1;
    }
    if (j < n && in_[j] == ';') {
      ++j;
    }
    base::AppendUTF8(text_, NumericReference(v));
    return j;
  }
  size_t j = i;
  while (j < n && j - i < kMaxReferenceName && IsAlnum(in_[j])) {
    ++j;
  }
  std::string_view run = in_.substr(i, j - i);
  // The name with its semicolon is tried first, so &notin; takes the notin; entry before any
  // shorter prefix.
  if (!run.empty() && j < n && in_[j] == ';') {
    std::string with_semicolon(run);
    with_semicolon.push_back(';');
    if (const NamedReference* r = FindReference(with_semicolon)) {
      text_.append(r->Text());
      return j + 1;
    }
  }
  // The longest name that starts the run; only names without ";" can match here.
  for (size_t k = run.size(); k > 0; --k) {
    // Example: &notit; has no notit; entry, so notit, noti and not are tried; not matches and it;
    // follows as text.
    if (const NamedReference* r = FindReference(run.substr(0, k))) {
      text_.append(r->Text());
      return i + k;
    }
  }
  text_.push_back('&');
  return at + 1;
}

}  // namespace vantrel::smtpin
