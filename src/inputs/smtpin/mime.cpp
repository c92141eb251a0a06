/*
 * Finds the text to send from a mail body. BodyText decodes a text/plain or text/html entity to
 * UTF-8 and hands multiparts to MultipartText, which reads parts with MultipartReader, parses each
 * with ParseEntity, calls BodyText on it one level deeper and keeps the best candidate.
 * Content-Type values go through GMime in ParseMediaType, which first makes sure the library is
 * initialized once per process.
 */
#include "inputs/smtpin/mime.hpp"

#include <gmime/gmime.h>

#include <cctype>
#include <mutex>

#include "base/utf8.hpp"
#include "inputs/smtpin/charset.hpp"
#include "inputs/smtpin/header.hpp"
#include "inputs/smtpin/html.hpp"
#include "inputs/smtpin/transfer.hpp"

namespace vantrel::smtpin {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

void InitGMime() {
  static std::once_flag once;
  // call_once makes concurrent first calls run g_mime_init exactly once before any parse.
  std::call_once(once, [] { g_mime_init(); });
}

// Installed as GMime's parser warning callback; user_data is the counter in ParseMediaType.
void CountWarning(gint64, GMimeParserWarning, const gchar*, gpointer user_data) {
  ++*static_cast<int*>(user_data);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

enum class Delimiter { kNone, kNext, kClose };

// Takes a line without its line end. With boundary b: --b is kNext, --b-- followed by blanks is
// kClose, --bc is kNone because only blanks may follow.
Delimiter Classify(std::string_view line, std::string_view delimiter) {
  if (!line.starts_with(delimiter)) {
    return Delimiter::kNone;
  }
  line.remove_prefix(delimiter.size());
  Delimiter kind = Delimiter::kNext;
  if (line.starts_with("--")) {
    kind = Delimiter::kClose;
    line.remove_prefix(2);
  }
  for (char c : line) {
    if (!IsBlank(c)) {
      return Delimiter::kNone;  // a longer boundary, not this one
    }
  }
  return kind;
}

// The line starting at s (without its end) and the bytes after its end.
std::pair<std::string_view, std::string_view> SplitLine(std::string_view s) {
  // A last line without a line feed comes back whole with an empty rest; a CR is removed only
  // before LF.
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) {
    return {s, {}};
  }
  std::string_view line = s.substr(0, nl);
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return {line, s.substr(nl + 1)};
}

enum class Kind { kPlain, kHTML, kOther };

// Missing, blank and unparsable types count as plain, as BodyText falls back to text/plain for
// them; a nested multipart counts as plain too, so its chosen text wins like a plain part.
Kind Classify(const std::optional<std::string>& content_type) {
  if (!content_type || base::TrimSpace(*content_type).empty()) {
    return Kind::kPlain;
  }
  auto mt = ParseMediaType(*content_type);
  if (!mt || mt->type == "text/plain" || mt->type.starts_with("multipart/")) {
    return Kind::kPlain;
  }
  return mt->type == "text/html" ? Kind::kHTML : Kind::kOther;
}

std::string Trimmed(std::string s) {
  std::string_view t = base::TrimSpace(s);
  if (t.size() == s.size()) {
    return s;
  }
  return std::string(t);
}

std::string MultipartText(const MediaType& mt, std::string_view body, int depth) {
  // The top body has depth 0, so multiparts open through depth 5 and one at depth 6 gives nothing;
  // an empty boundary also gives nothing.
  if (depth > kMaxDepth || mt.boundary.empty()) {
    return {};
  }
  std::optional<std::string> html;
  std::optional<std::string> any;
  MultipartReader reader(body, mt.boundary);
  while (auto raw = reader.Next()) {
    auto part = ParseEntity(*raw);
    // Candidates from earlier parts still count; only reading stops.
    if (!part) {
      break;  // a malformed part ends the multipart
    }
    // Compared in lower case by prefix, so Attachment; filename=x is skipped.
    if (Lower(part->Get("Content-Disposition").value_or("")).starts_with("attachment")) {
      continue;
    }
    auto content_type = part->Get("Content-Type");
    std::string text = Trimmed(BodyText(content_type.value_or(""),
                                        part->Get("Content-Transfer-Encoding").value_or(""),
                                        part->body.substr(0, kMaxBodyBytes), depth + 1));
    if (text.empty()) {
      continue;
    }
    switch (Classify(content_type)) {
      case Kind::kPlain:
        return text;  // the first plain candidate wins; later parts cannot change that
      case Kind::kHTML:
        // Only the first non-empty HTML part is kept; any holds the first non-empty part of
        // whatever kind as the last fallback.
        if (!html) {
          html = text;
        }
        break;
      case Kind::kOther:
        break;
    }
    if (!any) {
      any = std::move(text);
    }
  }
  if (html) {
    return *html;
  }
  return any.value_or("");
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view value) {
  // GMime gets the value as a C string, which would end at an embedded NUL and parse less than was
  // given.
  if (value.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  InitGMime();
  int warnings = 0;
  GMimeParserOptions* options = g_mime_parser_options_new();
  // Any parser warning makes the value unparsable, even when GMime still returns a content type.
  g_mime_parser_options_set_warning_callback(options, CountWarning, &warnings);
  std::string text(value);
  GMimeContentType* ct = g_mime_content_type_parse(options, text.c_str());
  g_mime_parser_options_free(options);
  if (ct == nullptr) {
    return std::nullopt;
  }
  std::optional<MediaType> out;
  const char* type = g_mime_content_type_get_media_type(ct);
  const char* subtype = g_mime_content_type_get_media_subtype(ct);
  if (warnings == 0 && type != nullptr && subtype != nullptr && *type != '\0' && *subtype != '\0') {
    out.emplace();
    // Only the type is lower-cased; charset and boundary keep their case, and the boundary is
    // matched byte for byte against delimiter lines.
    out->type = Lower(std::string(type) + "/" + subtype);
    const char* charset = g_mime_content_type_get_parameter(ct, "charset");
    const char* boundary = g_mime_content_type_get_parameter(ct, "boundary");
    out->charset = charset != nullptr ? charset : "";
    out->boundary = boundary != nullptr ? boundary : "";
  }
  g_object_unref(ct);
  return out;
}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : rest_(body), delimiter_("--" + std::string(boundary)) {}

std::optional<std::string_view> MultipartReader::Next() {
  if (done_) {
    return std::nullopt;
  }
  if (!started_) {
    // The preamble before the first delimiter line is not a part.
    for (;;) {
      if (rest_.empty()) {
        done_ = true;
        return std::nullopt;
      }
      auto [line, after] = SplitLine(rest_);
      rest_ = after;
      Delimiter d = Classify(line, delimiter_);
      // A closing delimiter before any opening one means the multipart has no parts.
      if (d == Delimiter::kClose) {
        done_ = true;
        return std::nullopt;
      }
      if (d == Delimiter::kNext) {
        started_ = true;
        break;
      }
    }
  }
  // All views point into the same body, so the pointer arithmetic below stays inside it.
  const char* part_start = rest_.data();
  std::string_view scan = rest_;
  while (!scan.empty()) {
    auto [line, after] = SplitLine(scan);
    Delimiter d = Classify(line, delimiter_);
    if (d != Delimiter::kNone) {
      // The line break before the delimiter belongs to the delimiter.
      const char* end = line.data();
      // With boundary b, the CR LF lines --b, X: y, an empty line, hi, --b-- yield the part X: y
      // CR LF CR LF hi and end reading; a delimiter on the part's first line yields an empty part.
      if (end > part_start && end[-1] == '\n') {
        --end;
        if (end > part_start && end[-1] == '\r') {
          --end;
        }
      }
      rest_ = after;
      done_ = d == Delimiter::kClose;
      return std::string_view(part_start, static_cast<size_t>(end - part_start));
    }
    scan = after;
  }
  done_ = true;  // no delimiter after this part: it is cut off
  return std::nullopt;
}

std::string BodyText(std::string_view content_type, std::string_view transfer_encoding,
                     std::string_view body, int depth) {
  // A blank or unparsable Content-Type reads as text/plain with no charset.
  MediaType mt{"text/plain", "", ""};
  if (!base::TrimSpace(content_type).empty()) {
    if (auto parsed = ParseMediaType(content_type)) {
      mt = std::move(*parsed);
    }
  }
  if (mt.type.starts_with("multipart/")) {
    // The same depth is passed on; MultipartText adds one for its parts.
    return MultipartText(mt, body, depth);
  }
  if (mt.type != "text/plain" && mt.type != "text/html") {
    return {};
  }
  std::string decoded;
  std::string_view bytes = body;
  // DecodeCTE runs only when Transforms holds for the encoding; otherwise the body bytes are used
  // as they are.
  if (Transforms(transfer_encoding)) {
    decoded = DecodeCTE(transfer_encoding, body);
    bytes = decoded;
  }
  std::string text = ToUTF8(bytes, mt.charset);
  if (mt.type == "text/html") {
    return HTMLToText(text);
  }
  // A mail's lines end in CR LF on the wire; in the SMS each carriage return would be a
  // character of its own, so line ends become plain line feeds.
  size_t out = 0;
  // Compacts in place, dropping each CR directly before an LF; a lone CR stays, so a CR LF b CR c
  // becomes a LF b CR c.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') {
      text[out++] = text[i];
    }
  }
  text.resize(out);
  return text;
}

}  // namespace vantrel::smtpin
