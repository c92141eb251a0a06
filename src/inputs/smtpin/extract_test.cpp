/*
 * Table-driven tests of the e-mail text extraction. Small builders make the input: Mail joins a
 * header block and a body, Multipart wraps parts between delimiters of the boundary "XX", and
 * Nested stacks multipart/mixed levels around one text part. The cases cover how the modes
 * combine, Subject encoded words, which part is chosen, how a broken multipart is handled, the
 * nesting limit, transfer encodings and charsets, charset labels, the ten-part cut of TrimParts,
 * and MessageID. Each case prints its input when it fails.
 */
#include "inputs/smtpin/extract.hpp"

#include <gtest/gtest.h>

#include "inputs/smtpin/charset.hpp"
#include "inputs/smtpin/header.hpp"
#include "inputs/smtpin/mime.hpp"
#include "inputs/smtpin/transfer.hpp"

namespace vantrel::smtpin {
namespace {

// The header block must end in its own CRLF; the CRLF added here is the empty line that starts the
// body.
std::string Mail(std::string_view headers, std::string_view body) {
  return std::string(headers) + "\r\n" + std::string(body);
}

std::string Multipart(std::string_view type, const std::vector<std::string>& parts) {
  // The Subject is empty, so only the chosen part matters in any mode; the preamble and epilogue
  // are outside every part and must never reach the text.
  std::string m = "Subject: \r\nContent-Type: multipart/" + std::string(type) + "; boundary=\"XX\"\r\n\r\npreamble\r\n";
  for (const std::string& p : parts) {
    m += "--XX\r\n" + p + "\r\n";
  }
  return m + "--XX--\r\nepilogue\r\n";
}

// The last three mails are rejected by ParseEntity, so even a valid Subject line before the fault
// gives empty text. A folded Subject keeps its leading blanks: two spaces stay two, and a tab
// becomes one space.
TEST(SmtpExtractTest, ModesCombineSubjectAndBody) {
  struct Case {
    std::string mail;
    std::string mode;
    std::string want;
  } cases[] = {
      {Mail("Subject: Alarm\r\n", "Door open\r\n"), "both", "Alarm\n\nDoor open"},
      {Mail("Subject: Alarm\r\n", "  \r\n"), "both", "Alarm"},
      {Mail("Subject:   \r\n", "Door open\r\n"), "both", "Door open"},
      {Mail("Subject: Alarm\r\n", "Door open\r\n"), "subject", "Alarm"},
      {Mail("Subject: Alarm\r\n", "Door open\r\n"), "body", "Door open"},
      {Mail("Subject: Alarm\r\n", "\r\n \tDoor\r\nopen \r\n\r\n"), "both", "Alarm\n\nDoor\nopen"},
      {Mail("Subject: Alarm\r\n", "\r\n \tDoor\r\nopen \r\n\r\n"), "body", "Door\nopen"},
      {Mail("From: a@b\r\n", "Door open\r\n"), "subject", ""},
      {"Subject: only headers\r\n", "both", "only headers"},
      {"Subject: folded\r\n  over two lines\r\n\r\nx", "subject", "folded  over two lines"},
      {"Subject: folded\r\n\twith a tab\r\n\r\nx", "subject", "folded with a tab"},
      {"subject: bare LF\n\nbody\n", "both", "bare LF\n\nbody"},
      // Not a message: a header line without a colon, a leading continuation line.
      {"hello world\r\n\r\nbody\r\n", "both", ""},
      {"Subject: a\r\nbad line\r\n\r\nbody", "both", ""},
      {" Subject: a\r\n\r\nbody", "both", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractText(c.mail, c.mode), c.want) << c.mail << " / " << c.mode;
  }
}

// An encoded word that fails makes DecodeWords fail for the whole value, so the Subject is kept
// raw, including its good words. A raw 0xE4 byte is invalid UTF-8 and becomes U+FFFD.
TEST(SmtpExtractTest, SubjectEncodedWords) {
  struct Case {
    std::string subject;
    std::string want;
  } cases[] = {
      {"=?UTF-8?B?w4RyZ2Vy?=", "Ärger"},
      {"=?utf-8?q?caf=C3=A9_au_lait?=", "café au lait"},
      {"=?iso-8859-1?Q?=80?= =?ISO-8859-1?q?_=E4?=", "€ ä"},  // latin1 means windows-1252
      {"Re: =?utf-8?B?w4Q=?= und =?utf-8?B?w7Y?=", "Re: Ä und ö"},  // padding may be missing
      // A character split across two adjacent words of one charset, as some mailers send it;
      // with text between the words each half stays alone and is replaced.
      {"=?UTF-8?Q?=C3?= =?utf-8?B?hHJnZXI=?=", "Ärger"},
      {"=?UTF-8?Q?=C3?= x =?UTF-8?Q?=84?=", "\xEF\xBF\xBD x \xEF\xBF\xBD"},
      {"=?x-unknown?Q?abc?= =?UTF-8?B?w4RyZ2Vy?=", "=?x-unknown?Q?abc?= =?UTF-8?B?w4RyZ2Vy?="},
      {"=?utf-8?B?w4R!?=", "=?utf-8?B?w4R!?="},     // bad base64
      {"=?utf-8?Q?a=ZZ?=", "=?utf-8?Q?a=ZZ?="},     // bad escape
      {"price =? 5 ?= no word", "price =? 5 ?= no word"},
      {"=?koi8-r?B?8NLJ18XU?=", "Привет"},
      {"raw \xE4 latin1", "raw \xEF\xBF\xBD latin1"},
  };
  for (const Case& c : cases) {
    // The empty line after the Subject leaves an empty body, so "subject" mode sees only the
    // header.
    EXPECT_EQ(ExtractText("Subject: " + c.subject + "\r\n\r\n", "subject"), c.want) << c.subject;
  }
}

// A plain part wins over HTML in either order, and a blank plain part does not count. Attachments
// are skipped, while an inline part counts and is taken before a later one. A part with no
// headers, or with a type that does not parse, is read as plain text. In the related case the
// nested alternative holds only HTML and comes first, so its HTML wins over the later plain part.
TEST(SmtpExtractTest, MultipartChoosesTheBestPart) {
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n\r\nplain text";
  const std::string html = "Content-Type: text/html\r\n\r\n<p>html <b>text</b></p>";
  const std::string blank = "Content-Type: text/plain\r\n\r\n   \r\n";
  const std::string attached = "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nfile";
  const std::string inline_part = "Content-Type: text/plain\r\nContent-Disposition: inline\r\n\r\ninline text";
  const std::string image = "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=";
  struct Case {
    std::string mail;
    std::string want;
  } cases[] = {
      {Multipart("alternative", {plain, html}), "plain text"},
      {Multipart("alternative", {html, plain}), "plain text"},
      {Multipart("alternative", {html}), "html text"},
      {Multipart("alternative", {blank, html}), "html text"},
      {Multipart("mixed", {attached, html}), "html text"},
      {Multipart("mixed", {attached}), ""},
      {Multipart("mixed", {inline_part, plain}), "inline text"},
      {Multipart("mixed", {image, "\r\nno headers at all"}), "no headers at all"},
      {Multipart("mixed", {"Content-Type: garbage!!\r\n\r\nunparseable type"}), "unparseable type"},
      {Multipart("related", {"Content-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\n" + html + "\r\n--in--", plain}),
       "html text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractText(c.mail, "body"), c.want) << c.mail;
  }
}

// Parts are read up to the first fault, and what was read before it is kept. "--bb" is not a
// delimiter for boundary "b". Blanks after a delimiter are allowed, and bare LF works as a line
// end.
TEST(SmtpExtractTest, MalformedMultipartStopsAtTheFault) {
  const std::string head = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      // The first part is complete; the second has no delimiter after it.
      {"--b\r\nContent-Type: text/html\r\n\r\n<p>one</p>\r\n--b\r\n\r\ntwo\r\n", "one"},
      // A malformed header block ends reading before a later plain part.
      {"--b\r\nContent-Type: text/html\r\n\r\none\r\n--b\r\nno colon here\r\n\r\ntwo\r\n--b\r\n\r\nthree\r\n--b--", "one"},
      {"no delimiter at all\r\n", ""},
      {"--b--\r\n", ""},
      {"--bb\r\n\r\nlonger boundary\r\n--b--", ""},
      {"--b  \r\n\r\npadded delimiter\r\n--b-- \r\n", "padded delimiter"},
      {"--b\n\nbare LF\n--b--", "bare LF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractText(head + c.body, "body"), c.want) << c.body;
  }
  // A multipart type without a boundary parameter gives no text, even though the body holds "--b"
  // lines.
  EXPECT_EQ(ExtractText("Content-Type: multipart/mixed\r\n\r\n--b\r\n\r\nx\r\n--b--", "body"), "");
}

// Levels are numbered b1 to bN from the outside in, and the close delimiters come out in reverse
// order. For example, Nested(2, "x") opens b1, then b2, then a text/plain part "x", then "--b2--"
// and "--b1--".
std::string Nested(int levels, std::string_view inner) {
  std::string head;
  std::string tail;
  for (int i = 1; i <= levels; ++i) {
    std::string b = "b" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
  }
  for (int i = levels; i >= 1; --i) {
    tail += "\r\n--b" + std::to_string(i) + "--";
  }
  return head + "Content-Type: text/plain\r\n\r\n" + std::string(inner) + tail;
}

// Six levels are read and seven are not, so the limit falls between them; a far deeper nest
// returns empty without walking every level.
TEST(SmtpExtractTest, NestingIsBounded) {
  EXPECT_EQ(ExtractText(Nested(6, "six levels"), "body"), "six levels");
  EXPECT_EQ(ExtractText(Nested(7, "seven levels"), "body"), "");
  // 10,000 levels open only the first six and return.
  EXPECT_EQ(ExtractText(Nested(10000, "deep"), "body"), "");
}

// Base64 stops at the first bad character ("Hello"). Quoted-printable joins soft line breaks,
// drops the blanks before a hard line end and turns CRLF into LF. A body with no charset, or an
// unknown one, is read as UTF-8: "\xE4\xE5" is one invalid run and gives one U+FFFD. text/calendar
// gives nothing. In HTML the script is dropped and each paragraph becomes its own line.
TEST(SmtpExtractTest, TransferEncodingsAndCharsets) {
  std::string b64 = "SGVsbG8gV29ybGQsIHRoaXMgaXMgYSBiYXNlNjQgYm9keSB0aGF0IGlzIGxvbmcgZW5vdWdoIHRv\r\n"
                    "IGJlIHdyYXBwZWQ=\r\n";
  struct Case {
    std::string headers;
    std::string body;
    std::string want;
  } cases[] = {
      {"Content-Transfer-Encoding: base64\r\n", b64, "Hello World, this is a base64 body that is long enough to be wrapped"},
      {"Content-Transfer-Encoding: BASE64 \r\n", "SGVsbG8=!!!!V29ybGQ=", "Hello"},
      {"Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain; charset=utf-8\r\n",
       "Gr=C3=BC=\r\nn und =C3=A4  \r\nzwei", "Grün und ä\nzwei"},
      // A bare "=" is kept as it stands and the text goes on.
      {"Content-Transfer-Encoding: quoted-printable\r\n", "ok=20so=XYfar", "ok so=XYfar"},
      {"Content-Transfer-Encoding: quoted-printable\r\n", "Temp = 25=3D ok\r\nend =4", "Temp = 25= ok\nend =4"},
      {"Content-Type: text/plain; charset=iso-8859-1\r\n", "\xE4", "ä"},
      {"Content-Type: text/plain\r\n", "\xE4", "\xEF\xBF\xBD"},
      {"Content-Type: text/plain; charset=x-nonsense\r\n", "a\xE4\xE5z", "a\xEF\xBF\xBDz"},
      {"Content-Type: text/plain; charset=shift_jis\r\n", "\x93\xfa\x96\x7b", "日本"},
      {"Content-Type: text/calendar\r\n", "BEGIN:VCALENDAR", ""},
      {"Content-Type: TEXT/HTML\r\n", "<p>Hello&nbsp;&amp; welcome</p><p>Line2</p><script>x()</script>",
       "Hello & welcome\nLine2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractText(Mail(c.headers, c.body), "body"), c.want) << c.headers << c.body;
  }
}

// The labels follow the WHATWG Encoding Standard. Labels mapped to "replacement" turn any input
// into a single U+FFFD (the hz-gb-2312 case). x-user-defined maps high bytes into the private use
// area, three UTF-8 bytes each.
TEST(SmtpExtractTest, CharsetLabels) {
  EXPECT_EQ(EncodingForLabel(" Latin1 "), "windows-1252");
  EXPECT_EQ(EncodingForLabel("utf8"), "utf-8");
  EXPECT_EQ(EncodingForLabel("iso-2022-kr"), "replacement");
  EXPECT_EQ(EncodingForLabel("x-unknown"), std::nullopt);
  EXPECT_EQ(ToUTF8("\x80\x81", "latin1"), "€\xC2\x81");  // undefined bytes become C1 controls
  EXPECT_EQ(ToUTF8("\xAA\xA4", "iso-8859-16"), "Ș€");
  EXPECT_EQ(ToUTF8("abc", "hz-gb-2312"), "\xEF\xBF\xBD");
  EXPECT_EQ(ToUTF8(std::string("\x3D\xD8\x00\xDE", 4), "utf-16le"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(ToUTF8("\x3D\xD8", "utf-16le"), "\xEF\xBF\xBD");  // lone surrogate
  EXPECT_EQ(ToUTF8("\x81\xFF", "x-user-defined"), "\xEF\x9E\x81\xEF\x9F\xBF");
}

// A GSM part holds 153 characters, so 1530 "a" fit ten parts exactly; three more make eleven, and
// the cut returns the first 1530.
TEST(SmtpExtractTest, TrimPartsCutsAtTenParts) {
  std::string ten(153 * 10, 'a');
  EXPECT_EQ(TrimParts(ten).text, ten);
  EXPECT_FALSE(TrimParts(ten).cut);
  std::string eleven = ten + "bcd";
  Trimmed t = TrimParts(eleven);
  EXPECT_TRUE(t.cut);
  EXPECT_EQ(t.text, ten);
  // UCS-2: 67 characters per part, a cut never divides a character.
  std::string cyrillic;
  for (int i = 0; i < 67 * 11; ++i) {
    cyrillic += "ж";
  }
  // 737 "ж" need eleven UCS-2 parts; ten parts hold 670 characters of two UTF-8 bytes each, which
  // is 1340 bytes.
  Trimmed u = TrimParts(cyrillic);
  EXPECT_TRUE(u.cut);
  EXPECT_EQ(u.text.size(), 67u * 10 * 2);
  // A character outside the GSM alphabet only past what ten UCS-2 parts hold: the text before it
  // is cut as GSM, to ten parts or to that character.
  struct Case {
    std::string text;
    size_t want;
  } late[] = {
      {std::string(1600, 'a') + "ł", 1530},
      {std::string(1000, 'a') + "ł" + std::string(600, 'a'), 1000},
      {std::string(600, 'a') + "ł" + std::string(1000, 'a'), 671},  // within: UCS-2, 670 units
  };
  for (const Case& c : late) {
    Trimmed l = TrimParts(c.text);
    EXPECT_TRUE(l.cut);
    EXPECT_EQ(l.text.size(), c.want) << c.text.size();
  }
}

// Get removes the CRLF of a folded value, and the blanks around it are trimmed away.
TEST(SmtpExtractTest, MessageIDKeepsBrackets) {
  EXPECT_EQ(MessageID("Message-ID:   <a.b@c>  \r\nSubject: x\r\n\r\nbody"), "<a.b@c>");
  EXPECT_EQ(MessageID("message-id:\r\n <folded@c>\r\n\r\n"), "<folded@c>");
  EXPECT_EQ(MessageID("Subject: x\r\n\r\nbody"), "");
  EXPECT_EQ(MessageID("not a message\r\n\r\n"), "");
}

}  // namespace
}  // namespace vantrel::smtpin
