/*
 * Reduces HTML to plain lines in two passes. HTMLToText walks the tokenizer's tokens, keeping text
 * outside script, style and head, and turns every block tag, opening or closing, into a line feed.
 * Collapse then trims each line and drops the empty lines those extra line feeds leave.
 */
#include "inputs/smtpin/html.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "inputs/smtpin/html_tokenizer.hpp"

namespace vantrel::smtpin {
namespace {

constexpr std::array<std::string_view, 17> kBlockTags = {
    "p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6",
    "table", "ul", "ol", "blockquote", "pre", "hr",
};

bool IsBlock(std::string_view name) {
  return std::find(kBlockTags.begin(), kBlockTags.end(), name) != kBlockTags.end();
}

bool IsSkipped(std::string_view name) { return name == "script" || name == "style" || name == "head"; }

}  // namespace

std::string HTMLToText(std::string_view html) {
  HTMLTokenizer tokenizer(html);
  std::string buf;
  // Depth of open skipped elements: each start tag, self-closing form included, needs its own end
  // tag before text shows again.
  int skip = 0;
  for (;;) {
    HTMLTokenizer::Token t = tokenizer.Next();
    if (t == HTMLTokenizer::Token::kEnd) {
      break;
    }
    switch (t) {
      case HTMLTokenizer::Token::kText:
        if (skip == 0) {
          buf.append(tokenizer.Text());
        }
        break;
      case HTMLTokenizer::Token::kStartTag:
      case HTMLTokenizer::Token::kSelfClosingTag:
        if (IsSkipped(tokenizer.TagName())) {
          ++skip;
        }
        // Opening and closing block tags both break the line, so <p>a</p>b gives a line feed, a, a
        // line feed, b; Collapse leaves two lines.
        if (IsBlock(tokenizer.TagName())) {
          buf.push_back('\n');
        }
        break;
      case HTMLTokenizer::Token::kEndTag:
        if (IsSkipped(tokenizer.TagName()) && skip > 0) {
          --skip;
        }
        if (IsBlock(tokenizer.TagName())) {
          buf.push_back('\n');
        }
        break;
      default:
        break;
    }
  }
  return Collapse(buf);
}

std::string Collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_has_text = false;  // the current output line holds a word
  bool pending_space = false;  // white space seen since the last word of this line
  size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = base::DecodeUTF8(text.substr(i));
    if (cp == '\r') {
      i += len;
      continue;
    }
    if (cp == '\n') {
      line_has_text = false;
      pending_space = false;
      i += len;
      continue;
    }
    // pending_space stays false until the line has a word, which drops leading blanks; a space is
    // only written before a following word, so trailing blanks never reach out.
    if (cp == 0xA0 || (cp != base::kInvalidRune && base::IsSpace(cp))) {
      pending_space = line_has_text;
      i += len;
      continue;
    }
    if (!line_has_text) {
      // The line feed goes before a line's first word and only after earlier output, so empty
      // lines and a final line end never appear.
      if (!out.empty()) {
        out.push_back('\n');
      }
      line_has_text = true;
    } else if (pending_space) {
      out.push_back(' ');
    }
    pending_space = false;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace vantrel::smtpin
