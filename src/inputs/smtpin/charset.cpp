/*
 * Converts MIME text to UTF-8 from a charset label. A label is trimmed, lower-cased and looked up
 * by binary search in a sorted copy of the WHATWG label table, which gives an encoding name.
 * Decode then handles utf-8, iso-8859-16, replacement and x-user-defined itself and hands the
 * encodings in kConverters to ICU. ICU's UTF-16 output is re-encoded to UTF-8, with bad input
 * turned into U+FFFD. An empty, unknown or UTF-8/US-ASCII label falls back to ValidUTF8, so the
 * output is always valid UTF-8.
 */
#include "inputs/smtpin/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/utf8.hpp"

namespace vantrel::smtpin {
namespace {

// Both views point at string literals, so entries stay valid for the whole program.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// Every label of the WHATWG Encoding Standard and the encoding it names.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "utf-8"}, {"unicode11utf8", "utf-8"}, {"unicode20utf8", "utf-8"},
    {"utf-8", "utf-8"}, {"utf8", "utf-8"}, {"x-unicode20utf8", "utf-8"},
    {"866", "ibm866"}, {"cp866", "ibm866"}, {"csibm866", "ibm866"}, {"ibm866", "ibm866"},
    {"csisolatin2", "iso-8859-2"}, {"iso-8859-2", "iso-8859-2"}, {"iso-ir-101", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"}, {"iso88592", "iso-8859-2"}, {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"}, {"l2", "iso-8859-2"}, {"latin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"}, {"iso-8859-3", "iso-8859-3"}, {"iso-ir-109", "iso-8859-3"},
    {"iso8859-3", "iso-8859-3"}, {"iso88593", "iso-8859-3"}, {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"}, {"l3", "iso-8859-3"}, {"latin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"}, {"iso-8859-4", "iso-8859-4"}, {"iso-ir-110", "iso-8859-4"},
    {"iso8859-4", "iso-8859-4"}, {"iso88594", "iso-8859-4"}, {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"}, {"l4", "iso-8859-4"}, {"latin4", "iso-8859-4"},
    {"csisolatincyrillic", "iso-8859-5"}, {"cyrillic", "iso-8859-5"}, {"iso-8859-5", "iso-8859-5"},
    {"iso-ir-144", "iso-8859-5"}, {"iso8859-5", "iso-8859-5"}, {"iso88595", "iso-8859-5"},
    {"iso_8859-5", "iso-8859-5"}, {"iso_8859-5:1988", "iso-8859-5"},
    {"arabic", "iso-8859-6"}, {"asmo-708", "iso-8859-6"}, {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"}, {"csisolatinarabic", "iso-8859-6"}, {"ecma-114", "iso-8859-6"},
    {"iso-8859-6", "iso-8859-6"}, {"iso-8859-6-e", "iso-8859-6"}, {"iso-8859-6-i", "iso-8859-6"},
    {"iso-ir-127", "iso-8859-6"}, {"iso8859-6", "iso-8859-6"}, {"iso88596", "iso-8859-6"},
    {"iso_8859-6", "iso-8859-6"}, {"iso_8859-6:1987", "iso-8859-6"},
    {"csisolatingreek", "iso-8859-7"}, {"ecma-118", "iso-8859-7"}, {"elot_928", "iso-8859-7"},
    {"greek", "iso-8859-7"}, {"greek8", "iso-8859-7"}, {"iso-8859-7", "iso-8859-7"},
    {"iso-ir-126", "iso-8859-7"}, {"iso8859-7", "iso-8859-7"}, {"iso88597", "iso-8859-7"},
    {"iso_8859-7", "iso-8859-7"}, {"iso_8859-7:1987", "iso-8859-7"}, {"sun_eu_greek", "iso-8859-7"},
    {"csiso88598e", "iso-8859-8"}, {"csisolatinhebrew", "iso-8859-8"}, {"hebrew", "iso-8859-8"},
    {"iso-8859-8", "iso-8859-8"}, {"iso-8859-8-e", "iso-8859-8"}, {"iso-ir-138", "iso-8859-8"},
    {"iso8859-8", "iso-8859-8"}, {"iso88598", "iso-8859-8"}, {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"}, {"visual", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"}, {"iso-8859-8-i", "iso-8859-8-i"}, {"logical", "iso-8859-8-i"},
    {"csisolatin6", "iso-8859-10"}, {"iso-8859-10", "iso-8859-10"}, {"iso-ir-157", "iso-8859-10"},
    {"iso8859-10", "iso-8859-10"}, {"iso885910", "iso-8859-10"}, {"l6", "iso-8859-10"},
    {"latin6", "iso-8859-10"},
    {"iso-8859-13", "iso-8859-13"}, {"iso8859-13", "iso-8859-13"}, {"iso885913", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"}, {"iso8859-14", "iso-8859-14"}, {"iso885914", "iso-8859-14"},
    {"csisolatin9", "iso-8859-15"}, {"iso-8859-15", "iso-8859-15"}, {"iso8859-15", "iso-8859-15"},
    {"iso885915", "iso-8859-15"}, {"iso_8859-15", "iso-8859-15"}, {"l9", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"cskoi8r", "koi8-r"}, {"koi", "koi8-r"}, {"koi8", "koi8-r"}, {"koi8-r", "koi8-r"},
    {"koi8_r", "koi8-r"},
    {"koi8-ru", "koi8-u"}, {"koi8-u", "koi8-u"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"}, {"l1", "windows-1252"}, {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"}, {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "gbk"}, {"csgb2312", "gbk"}, {"csiso58gb231280", "gbk"}, {"gb2312", "gbk"},
    {"gb_2312", "gbk"}, {"gb_2312-80", "gbk"}, {"gbk", "gbk"}, {"iso-ir-58", "gbk"},
    {"x-gbk", "gbk"},
    {"gb18030", "gb18030"},
    {"big5", "big5"}, {"big5-hkscs", "big5"}, {"cn-big5", "big5"}, {"csbig5", "big5"},
    {"x-x-big5", "big5"},
    {"cseucpkdfmtjapanese", "euc-jp"}, {"euc-jp", "euc-jp"}, {"x-euc-jp", "euc-jp"},
    {"csiso2022jp", "iso-2022-jp"}, {"iso-2022-jp", "iso-2022-jp"},
    {"csshiftjis", "shift_jis"}, {"ms932", "shift_jis"}, {"ms_kanji", "shift_jis"},
    {"shift-jis", "shift_jis"}, {"shift_jis", "shift_jis"}, {"sjis", "shift_jis"},
    {"windows-31j", "shift_jis"}, {"x-sjis", "shift_jis"},
    {"cseuckr", "euc-kr"}, {"csksc56011987", "euc-kr"}, {"euc-kr", "euc-kr"},
    {"iso-ir-149", "euc-kr"}, {"korean", "euc-kr"}, {"ks_c_5601-1987", "euc-kr"},
    {"ks_c_5601-1989", "euc-kr"}, {"ksc5601", "euc-kr"}, {"ksc_5601", "euc-kr"},
    {"windows-949", "euc-kr"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "utf-16be"}, {"utf-16be", "utf-16be"},
    {"csunicode", "utf-16le"}, {"iso-10646-ucs-2", "utf-16le"}, {"ucs-2", "utf-16le"},
    {"unicode", "utf-16le"}, {"unicodefeff", "utf-16le"}, {"utf-16", "utf-16le"},
    {"utf-16le", "utf-16le"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter for each encoding that ICU decodes the way browsers do. The others
// (utf-8, iso-8859-16, replacement, x-user-defined) are decoded here.
struct Converter {
  // The WHATWG name as it appears on the right side of kLabels; Decode compares against it
  // exactly.
  std::string_view encoding;
  // The converter name passed to ucnv_open.
  const char* icu;
};
// Decode scans this table in order; iso-8859-8 and iso-8859-8-i share one converter, and so do gbk
// and gb18030.
constexpr Converter kConverters[] = {
    {"ibm866", "ibm-866"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},  // its five unassigned bytes map to C1 controls, as browsers do
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"gbk", "gb18030"},  // browsers decode GBK with the GB 18030 decoder
    {"gb18030", "gb18030"},
    {"big5", "ibm-1375_P100-2008"},  // Big5 with the HKSCS extensions
    {"euc-jp", "EUC-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"shift_jis", "windows-31j"},
    {"euc-kr", "windows-949"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
};

// ISO-8859-16 (missing from the ICU data Debian ships): the code points of bytes A0..FF.
constexpr std::array<char16_t, 96> kISO885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// kLabels is grouped by encoding rather than by label, so a sorted copy is built once for
// lower_bound. The static is initialised on first call, once, even if several threads call
// together.
const std::vector<Label>& SortedLabels() {
  static const std::vector<Label> sorted = [] {
    std::vector<Label> v(std::begin(kLabels), std::end(kLabels));
    std::sort(v.begin(), v.end(), [](const Label& a, const Label& b) { return a.label < b.label; });
    return v;
  }();
  return sorted;
}

// The five ASCII whitespace characters trimmed from labels; vertical tab is not among them.
bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Compares byte by byte after tolower. The unsigned char casts keep bytes of 0x80 and above from
// reaching tolower as negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Every malformed or unmappable sequence becomes U+FFFD (ICU's own substitute is U+001A for
// some single-byte tables).
void SubstituteReplacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                           UConverterCallbackReason reason, UErrorCode* err) {
  // ICU's reasons up to UCNV_IRREGULAR cover unassigned, illegal and irregular input. Later
  // reasons are reset, close and clone notifications, which must leave err as it is.
  if (reason > UCNV_IRREGULAR) {
    return;
  }
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Deleter for unique_ptr, so the converter is closed on every return path of DecodeICU.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Appends UTF-16 units as UTF-8; a high surrogate at the end of a chunk waits in `pending`.
void AppendUTF16(std::string& out, const UChar* units, size_t n, char16_t& pending) {
  for (size_t i = 0; i < n; ++i) {
    char16_t u = units[i];
    if (pending != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        base::AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(pending) - 0xD800) << 10) + (u - 0xDC00));
        pending = 0;
        continue;
      }
      // No continue here: after the replacement, the current unit still goes through the checks
      // below, so a new high surrogate can start its own pair.
      base::AppendUTF8(out, 0xFFFD);
      pending = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      pending = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      base::AppendUTF8(out, 0xFFFD);
    } else {
      base::AppendUTF8(out, u);
    }
  }
}

// Converts in chunks of 2048 UTF-16 units. The whole input is offered on each call, with flush
// set, and ICU advances src by what it consumed. U_BUFFER_OVERFLOW_ERROR means the buffer filled
// and another pass is needed. Any other status ends the loop.
std::string DecodeICU(std::string_view bytes, const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name, &err));
  if (U_FAILURE(err) || !conv) {
    return ValidUTF8(bytes);  // the table names only converters ICU ships; kept total anyway
  }
  // Installs SubstituteReplacement so that malformed input becomes U+FFFD instead of ICU's default
  // substitute.
  ucnv_setToUCallBack(conv.get(), SubstituteReplacement, nullptr, nullptr, nullptr, &err);
  std::string out;
  // Only a capacity estimate; the string grows past it when needed.
  out.reserve(bytes.size() + bytes.size() / 2);
  UChar buf[2048];
  // Lives outside the loop because a surrogate pair can be split across two fills of buf.
  char16_t pending = 0;
  const char* src = bytes.data();
  const char* end = src + bytes.size();
  for (;;) {
    UChar* dst = buf;
    // ICU functions return at once if err already holds a failure, so it is reset before each
    // pass.
    err = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &dst, buf + std::size(buf), &src, end, nullptr, true, &err);
    AppendUTF16(out, buf, static_cast<size_t>(dst - buf), pending);
    if (err != U_BUFFER_OVERFLOW_ERROR) {
      break;
    }
  }
  // A high surrogate still waiting at the end of the input has no partner and becomes U+FFFD.
  if (pending != 0) {
    base::AppendUTF8(out, 0xFFFD);
  }
  return out;
}

// Bytes below 0xA0 keep their own code point; bytes 0xA0..0xFF index high at b - 0xA0, so 0xA0
// takes high[0] and 0xFF takes high[95].
std::string DecodeSingleByte(std::string_view bytes, const std::array<char16_t, 96>& high) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    base::AppendUTF8(out, b < 0xA0 ? char32_t{b} : char32_t{high[b - 0xA0]});
  }
  return out;
}

}  // namespace

// Example: " Latin1 " is trimmed to "Latin1", lower-cased to "latin1", and found as windows-1252.
// An empty label or one longer than 32 characters returns nullopt before any copy is made.
std::optional<std::string_view> EncodingForLabel(std::string_view label) {
  while (!label.empty() && IsASCIISpace(label.front())) {
    label.remove_prefix(1);
  }
  while (!label.empty() && IsASCIISpace(label.back())) {
    label.remove_suffix(1);
  }
  if (label.empty() || label.size() > 32) {
    return std::nullopt;
  }
  std::string lower(label);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto& labels = SortedLabels();
  auto it = std::lower_bound(labels.begin(), labels.end(), lower,
                             [](const Label& l, const std::string& key) { return l.label < key; });
  // lower_bound gives the first label not less than the key, so an exact match must still be
  // checked.
  if (it == labels.end() || it->label != lower) {
    return std::nullopt;
  }
  return it->encoding;
}

// Runs of ASCII are copied whole. A valid multibyte sequence is copied unchanged, and each invalid
// byte advances by one. Consecutive invalid bytes collapse into a single U+FFFD. For example,
// "a\xFF\xFEb" becomes "a", one U+FFFD, then "b".
std::string ValidUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool in_bad_run = false;
  size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are copied without decoding.
    size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) {
      ++j;
    }
    if (j > i) {
      out.append(bytes.substr(i, j - i));
      in_bad_run = false;
      i = j;
      continue;
    }
    // base::DecodeUTF8 gives the code point and the length of the sequence at i; kInvalidRune
    // marks a byte that starts no valid sequence.
    auto [cp, len] = base::DecodeUTF8(bytes.substr(i));
    if (cp == base::kInvalidRune) {
      if (!in_bad_run) {
        out.append("\xEF\xBF\xBD");
        in_bad_run = true;
      }
      i += 1;
      continue;
    }
    // The original bytes are copied rather than re-encoded, since the sequence is already valid.
    out.append(bytes.substr(i, len));
    in_bad_run = false;
    i += len;
  }
  return out;
}

// Encodings decoded locally are checked first, then kConverters is searched by name.
std::string Decode(std::string_view bytes, std::string_view encoding) {
  if (encoding == "utf-8") {
    return ValidUTF8(bytes);
  }
  if (encoding == "replacement") {
    // Any non-empty input becomes exactly one U+FFFD; empty input stays empty.
    return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  }
  if (encoding == "iso-8859-16") {
    return DecodeSingleByte(bytes, kISO885916High);
  }
  if (encoding == "x-user-defined") {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
      auto b = static_cast<unsigned char>(c);
      // Bytes 0x80 and up map to consecutive code points from 0xF780, so 0x80 gives 0xF780 and
      // 0xFF gives 0xF7FF.
      base::AppendUTF8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + b - 0x80});
    }
    return out;
  }
  for (const Converter& c : kConverters) {
    if (c.encoding == encoding) {
      return DecodeICU(bytes, c.icu);
    }
  }
  // Every encoding named in kLabels is handled above, so this is reached only when a caller passes
  // a name that appears in neither list.
  return ValidUTF8(bytes);
}

// Empty, "utf-8" and "us-ascii" labels, in any case, skip the table. A us-ascii part is therefore
// validated as UTF-8 rather than decoded as windows-1252, the encoding the table would give it.
std::string ToUTF8(std::string_view bytes, std::string_view charset) {
  if (charset.empty() || EqualFold(charset, "utf-8") || EqualFold(charset, "us-ascii")) {
    return ValidUTF8(bytes);
  }
  auto encoding = EncodingForLabel(charset);
  // An unknown label does not fail the text; its bytes are kept where they form valid UTF-8.
  if (!encoding) {
    return ValidUTF8(bytes);
  }
  return Decode(bytes, *encoding);
}

}  // namespace vantrel::smtpin
