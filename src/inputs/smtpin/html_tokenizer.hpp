// An HTML tokenizer after the HTML5 tokenization rules, without a tree builder: text (character
// references decoded), start, end and self-closing tags (lower-case names; attributes are read
// and dropped), comments and doctypes. Raw-text elements (script, style, title ...) switch it to
// raw text until their end tag, as a browser does. One forward pass; not thread-safe per object.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::smtpin {

class HTMLTokenizer {
 public:
  enum class Token { kEnd, kText, kStartTag, kEndTag, kSelfClosingTag, kComment, kDoctype };

  explicit HTMLTokenizer(std::string_view html) : in_(html) {}

  Token Next();
  // The decoded text of a kText token; valid until the next call of Next().
  const std::string& Text() const { return text_; }
  // The lower-case name of a tag token.
  const std::string& TagName() const { return tag_; }

 private:
  Token Data();
  Token RawText();
  Token Tag(bool end);
  void BogusComment();
  Token Comment();
  // Appends the text of in_[from, to), decoding character references when asked.
  void AppendText(size_t from, size_t to, bool references);
  size_t CharacterReference(size_t at);  // at '&'; returns the position after what it consumed

  std::string_view in_;
  size_t pos_ = 0;
  std::string text_;
  std::string tag_;
  std::string raw_tag_;  // the element whose end tag closes raw text; empty in data
  bool raw_references_ = false;  // title and textarea decode character references
  bool plaintext_ = false;
};

}  // namespace vantrel::smtpin
