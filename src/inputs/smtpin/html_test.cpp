/*
 * Tests HTML reduction end to end through HTMLToText, the tokenizer's tag tokens directly,
 * Collapse on its own, and that inputs built to provoke rescanning finish quickly.
 */
#include "inputs/smtpin/html.hpp"

#include <gtest/gtest.h>

#include "inputs/smtpin/html_tokenizer.hpp"

namespace vantrel::smtpin {
namespace {

TEST(SmtpHTMLTest, BlocksSkipsAndReferences) {
  // Among the cases: an unclosed head hides all that follows, td is no block tag, a script's text
  // holding </p> stays raw, 0x80..0x9F numbers go through the windows-1252 table, zero, surrogate
  // and out-of-range numbers become U+FFFD, and &notit; decodes only its not prefix.
  struct Case {
    std::string html;
    std::string want;
  } cases[] = {
      {"<p>Hello&nbsp;&amp; welcome</p><p>Line2</p><script>x()</script>", "Hello & welcome\nLine2"},
      {"<td>A</td><td>B</td>", "AB"},
      {"<tr><td>A</td></tr><tr><td>B</td></tr>", "A\nB"},
      {"a<b>b</b>", "ab"},
      {"<head><title>T</title><body>never shown", ""},
      {"<html><head><title>T</title></head><body><h1>Title</h1>text<br/>next</body></html>", "Title\ntext\nnext"},
      {"<style>p { color: red }</style><SCRIPT type=x>if (a<b) {}</SCRIPT>after", "after"},
      {"<script>document.write('</p>')</script>x", "x"},
      {"<p>a</p>\r\n\r\n<p>  b \t c  </p>", "a\nb c"},
      {"<!-- hidden <p>x</p> -->shown<!---->too<!-->also", "showntooalso"},
      {"before<!-- never closed <p>text", "before"},
      {"<!DOCTYPE html><?xml x?><![CDATA[c]]>t", "t"},
      {"1 < 2 and 3 <> 4 </ 5>6", "1 < 2 and 3 <> 4 6"},
      {"<a href=\"x>y\" title='>'>link</a>", "link"},
      {"<img alt=a/>x<br/>y", "x\ny"},
      {"<div", ""},
      {"<title>A &amp; B</title><textarea><p>raw</textarea>", "A & B<p>raw"},
      {"<plaintext><p>all raw &amp;", "<p>all raw &amp;"},
      {"&#x41;&#66;&#128;&#0;&#xD800;&#x110000;&#;&#x;", "AB€\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD&#;&#x;"},
      {"&notit; &notin; &amp &ampx &unknown; &NotEqualTilde;", "¬it; ∉ & &x &unknown; ≂̸"},
      {std::string("a\0b", 3), "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTMLToText(c.html), c.want) << c.html;
  }
}

TEST(SmtpHTMLTest, TokenizerReportsTagsInLowerCase) {
  // The attribute is read and dropped, and the end tag's mixed case folds to the same name as the
  // start tag.
  HTMLTokenizer t("<DIV Class=a>x</Div><BR/>");
  EXPECT_EQ(t.Next(), HTMLTokenizer::Token::kStartTag);
  EXPECT_EQ(t.TagName(), "div");
  EXPECT_EQ(t.Next(), HTMLTokenizer::Token::kText);
  EXPECT_EQ(t.Text(), "x");
  EXPECT_EQ(t.Next(), HTMLTokenizer::Token::kEndTag);
  EXPECT_EQ(t.TagName(), "div");
  EXPECT_EQ(t.Next(), HTMLTokenizer::Token::kSelfClosingTag);
  EXPECT_EQ(t.TagName(), "br");
  EXPECT_EQ(t.Next(), HTMLTokenizer::Token::kEnd);
}

TEST(SmtpHTMLTest, CollapseKeepsOneLinePerNonEmptyLine) {
  // The no-break space and the em space both count as blanks; several line ends in a row leave no
  // empty line.
  EXPECT_EQ(Collapse("  a \u00a0 b \r\n\n\n\t c\u2003d  \n"), "a b\nc d");
  EXPECT_EQ(Collapse(" \n \r\n"), "");
}

TEST(SmtpHTMLTest, PathologicalInputStaysLinear) {
  // Each finishes in well under a second; a quadratic scan would not.
  std::string refs;
  // Each ampersand starts a lookup whose name is cut at kMaxReferenceName bytes, so the work per
  // ampersand stays bounded.
  for (int i = 0; i < 100000; ++i) {
    refs += "&CounterClockwiseContourIntegralX";
  }
  EXPECT_FALSE(HTMLToText(refs).empty());
  // The closing quote is found with one forward search, and the > inside the value is never read
  // as the tag's end.
  std::string attr = "<a title=\"" + std::string(1 << 20, 'x') + "\">t</a>";
  EXPECT_EQ(HTMLToText(attr), "t");
  // Every -- found is neither --> nor --!>, so the search steps one byte on until the unclosed
  // comment runs to the end.
  EXPECT_EQ(HTMLToText("<!--" + std::string(1 << 20, '-')), "");
  // Each < is followed by another <, so each becomes a one-byte text token and the output equals
  // the input.
  std::string lts(1 << 20, '<');
  EXPECT_EQ(HTMLToText(lts), lts);
  // Inside script each </scrip fails to close it and the scan resumes after it, so the final
  // </script> is reached in one pass.
  std::string raw = "<script>" ;
  for (int i = 0; i < 100000; ++i) {
    raw += "</scrip";
  }
  EXPECT_EQ(HTMLToText(raw + "</script>end"), "end");
}

}  // namespace
}  // namespace vantrel::smtpin
