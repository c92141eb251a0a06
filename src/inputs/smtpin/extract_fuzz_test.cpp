// Random mails and HTML with a fixed seed: pieces that matter to the parsers (boundaries,
// encodings, charsets, tags, references) shuffled with random bytes. Checks the properties
// callers rely on: no crash, valid UTF-8, "both" built from "subject" and "body", collapsed
// output.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "inputs/smtpin/charset.hpp"
#include "inputs/smtpin/extract.hpp"
#include "inputs/smtpin/html.hpp"

namespace vantrel::smtpin {
namespace {

// Pieces mixed with random bytes: header lines, encoded words that are good, have an unknown
// charset or are bare delimiters, multipart boundaries, transfer encodings, all three line ends,
// quoted-printable and base64 fragments, HTML bits, invalid UTF-8 and NUL.
const std::vector<std::string> kMailPieces = {
    "Subject: ", "=?utf-8?B?w4RyZ2Vy?=", "=?iso-8859-1?q?=E4?=", "=?x?q?a?=", "=?", "?=",
    "Content-Type: multipart/mixed; boundary=b\r\n", "Content-Type: multipart/alternative; boundary=\"b\"\r\n",
    "Content-Type: text/html; charset=windows-1252\r\n", "Content-Type: text/plain; charset=shift_jis\r\n",
    "Content-Type: text/plain; charset=utf-16\r\n", "Content-Type: ;;\r\n",
    "Content-Transfer-Encoding: base64\r\n", "Content-Transfer-Encoding: quoted-printable\r\n",
    "Content-Disposition: attachment\r\n", "--b\r\n", "--b--\r\n", "\r\n", "\n", "\r", " ", "\t",
    "=C3=A4", "=\r\n", "=Z", "w4RyZ2Vy", "====", "<p>", "</p>", "<head>", "&amp;", "&#x1F600;", "\xE4",
    "\xF0\x9F", std::string(1, '\0'), ":", "X-A: b\r\n",
};

// Tags of elements whose content is raw text, comment forms, entity references cut short or out of
// range, and non-ASCII, invalid and NUL bytes.
const std::vector<std::string> kHTMLPieces = {
    "<p>", "</p>", "<br/>", "<tr>", "<td>", "<script>", "</script>", "<style>", "</style>", "<head>",
    "</head>", "<title>", "</title>", "<textarea>", "<plaintext>", "<!--", "-->", "--!>", "<!DOCTYPE x>",
    "<?", "</", "<", ">", "=", "\"", "'", "&", "&amp;", "&nbsp;", "&notin", "&#", "&#x", "&#1234;",
    "&#x110000;", "&Counter", "a", "b", " ", "\r\n", "\t", "\xC2\xA0", "\xE2\x80\x83", "\xFF", std::string(1, '\0'),
};

// n pieces are drawn. The distribution includes both ends, so it has pieces.size() + 4 outcomes,
// and the top four give a random byte; with the 37 mail pieces, about 4 picks in 41 are random
// bytes.
std::string RandomText(std::mt19937& rng, const std::vector<std::string>& pieces, size_t n) {
  std::string out;
  std::uniform_int_distribution<size_t> pick(0, pieces.size() + 3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < n; ++i) {
    size_t k = pick(rng);
    if (k < pieces.size()) {
      out += pieces[k];
    } else {
      out.push_back(static_cast<char>(byte(rng)));
    }
  }
  return out;
}

// Passes when Collapse leaves the text unchanged; empty text passes without calling Collapse.
bool Collapsed(const std::string& s) {
  if (s.empty()) {
    return true;
  }
  return Collapse(s) == s;
}

TEST(SmtpExtractFuzzTest, RandomMailsKeepTheInvariants) {
  // A fixed seed makes each run the same, so a failing mail can be reproduced from its printed
  // form.
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<size_t> len(0, 120);
  for (int i = 0; i < 20000; ++i) {
    std::string mail = RandomText(rng, kMailPieces, len(rng));
    std::string subject = ExtractText(mail, "subject");
    std::string body = ExtractText(mail, "body");
    std::string both = ExtractText(mail, "both");
    ASSERT_TRUE(base::ValidUTF8(subject)) << testing::PrintToString(mail);
    ASSERT_TRUE(base::ValidUTF8(body)) << testing::PrintToString(mail);
    ASSERT_EQ(base::TrimSpace(subject), subject);
    ASSERT_EQ(base::TrimSpace(body), body);
    // The expected "both" follows the rule ExtractText keeps: the body alone when the Subject is
    // empty, the Subject alone when the body is empty, and otherwise both joined by a blank line.
    std::string want = subject.empty() ? body : body.empty() ? subject : subject + "\n\n" + body;
    ASSERT_EQ(both, want) << testing::PrintToString(mail);
    Trimmed t = TrimParts(both);
    // Whether it cuts or not, TrimParts must return a prefix of its input.
    ASSERT_TRUE(std::string_view(both).starts_with(t.text));
  }
}

TEST(SmtpExtractFuzzTest, RandomHTMLGivesCollapsedUTF8) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> len(0, 200);
  for (int i = 0; i < 20000; ++i) {
    std::string html = RandomText(rng, kHTMLPieces, len(rng));
    // On raw bytes only crashes are checked and the result is thrown away; the checked call gets
    // input repaired by ValidUTF8.
    HTMLToText(html);  // raw bytes must not break it either
    std::string text = HTMLToText(ValidUTF8(html));
    ASSERT_TRUE(base::ValidUTF8(text)) << testing::PrintToString(html);
    ASSERT_TRUE(Collapsed(text)) << testing::PrintToString(html);
    // No carriage return may survive the conversion, whatever the line ends of the input.
    ASSERT_EQ(text.find('\r'), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::smtpin
