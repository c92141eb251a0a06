/*
 * Serves static files. Two FileTree implementations turn a relative path into a FileEntry, either
 * from an in-memory map of borrowed bytes or by reading a file under a root directory, and both
 * refuse unsafe paths through SafeRelative. ServeContent builds the Response for one body of
 * bytes: it handles If-None-Match, If-Range and Range (single part, multipart or 416) and calls
 * ContentTypeFor when no type is given. FileServer cleans the request path, opens it, falls back
 * to index.html for directories, and passes the entry through ServeFile to ServeContent.
 */
#include "net/file_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/crypto.hpp"
#include "base/utf8.hpp"

namespace vantrel::net {
namespace {

// Accepts only paths that stay under the root: no leading '/', no NUL byte and no "." or ".."
// segment. Empty segments, as in "a//b" or a trailing slash, pass, and so does the empty path,
// which names the root.
bool SafeRelative(std::string_view path) {
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) {
    return false;
  }
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg == "." || seg == "..") {
      return false;
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return true;
}

// Refused paths and missing files share this error, so an unsafe path looks the same as an absent
// one.
base::Error NotFound(std::string_view path) {
  return base::Error(kFileNotFound, fmt::format("open {}: file does not exist", path));
}

// After clamping, start < size and 1 <= length <= size - start.
struct ByteRange {
  size_t start;
  size_t length;
};

// kNone serves the whole content; kUnsatisfiable becomes a 416.
enum class RangeResult { kNone, kOk, kUnsatisfiable };

// Parses "bytes=a-b, c-, -n" against a size. Syntax errors and ranges that all lie beyond the
// end are unsatisfiable; single ranges beyond the end are dropped.
RangeResult ParseRanges(std::string_view header, size_t size, std::vector<ByteRange>& out) {
  if (header.empty()) {
    return RangeResult::kNone;
  }
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) {
    return RangeResult::kUnsatisfiable;
  }
  header.remove_prefix(kPrefix.size());
  bool overlap_failed = false;
  auto parse_num = [](std::string_view s, size_t& v) {
    // Nineteen digits always fit in 64 bits, so std::stoull cannot overflow. The digit check also
    // rules out the signs and spaces that stoull would accept.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    v = std::stoull(std::string(s));
    return true;
  };
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view part = base::TrimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (part.empty()) {
      continue;
    }
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      return RangeResult::kUnsatisfiable;
    }
    std::string_view a = base::TrimSpace(part.substr(0, dash));
    std::string_view b = base::TrimSpace(part.substr(dash + 1));
    ByteRange r{};
    // Suffix form "-n" means the last n bytes, clamped to the size: on 10 bytes "-2" gives {8, 2}
    // and "-20" gives {0, 10}. A zero-length suffix counts as a range beyond the end.
    if (a.empty()) {
      size_t n = 0;
      if (!parse_num(b, n)) {
        return RangeResult::kUnsatisfiable;
      }
      n = std::min(n, size);
      r = {size - n, n};
      if (n == 0) {
        overlap_failed = true;
        continue;
      }
    } else {
      size_t start = 0;
      if (!parse_num(a, start)) {
        return RangeResult::kUnsatisfiable;
      }
      // A start at or past the end drops only this range. On 10 bytes, "bytes=20-30, 2-3" still
      // serves 2-3, while "bytes=10-" alone ends as kUnsatisfiable.
      if (start >= size) {
        overlap_failed = true;
        continue;
      }
      size_t end = size - 1;
      if (!b.empty()) {
        // An end before the start fails the whole header, but an end past the last byte is
        // clamped: "5-100" on 10 bytes becomes {5, 5}.
        if (!parse_num(b, end) || end < start) {
          return RangeResult::kUnsatisfiable;
        }
        end = std::min(end, size - 1);
      }
      r = {start, end - start + 1};
    }
    out.push_back(r);
  }
  // When nothing is kept, the result is unsatisfiable only if some range was dropped for lying
  // beyond the end. Otherwise, as with a header of only commas, the full content is served.
  if (out.empty()) {
    return overlap_failed ? RangeResult::kUnsatisfiable : RangeResult::kNone;
  }
  return RangeResult::kOk;
}

// Whether an If-None-Match list names etag ("*" names any); weak tags compare by their value.
bool EtagListed(std::string_view list, std::string_view etag) {
  // Both sides lose a leading "W/", so a weak tag in the list matches the same strong ETag value.
  auto strip_weak = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view tag = base::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (tag == "*" || strip_weak(tag) == strip_weak(etag)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Only the bytes are stored, so the content type and ETag stay empty: ServeContent sniffs the type
// and sends no ETag.
MapFileTree::MapFileTree(std::map<std::string, std::string_view, std::less<>> files) {
  for (auto& [path, data] : files) {
    files_.emplace(path, File{data, {}, {}});
  }
}

MapFileTree::MapFileTree(std::map<std::string, File, std::less<>> files)
    : files_(std::move(files)) {}

base::Result<FileEntry> MapFileTree::Open(std::string_view path) const {
  if (!SafeRelative(path)) {
    return base::Fail(NotFound(path));
  }
  if (auto it = files_.find(path); it != files_.end()) {
    const File& f = it->second;
    return FileEntry{false, f.data, nullptr, f.content_type, f.etag};
  }
  // A directory exists when some file lies below it.
  std::string prefix = path.empty() ? std::string() : std::string(path) + "/";
  // A path that already ends in '/' produced "x//" above, and one slash is dropped, so "assets"
  // and "assets/" probe the same prefix. The empty path keeps the empty prefix, which matches
  // every key, so the root is a directory whenever the map holds any file.
  if (!prefix.empty() && prefix.size() > 1 && prefix[prefix.size() - 2] == '/') {
    prefix.pop_back();  // "assets/" was asked for
  }
  // Keys that start with prefix sort right after lower_bound(prefix), so checking that one entry
  // decides whether any file lies below the path.
  auto it = files_.lower_bound(prefix);
  if (it != files_.end() && it->first.starts_with(prefix)) {
    return FileEntry{true, {}, nullptr, {}, {}};
  }
  return base::Fail(NotFound(path));
}

DirFileTree::DirFileTree(std::filesystem::path root) : root_(std::move(root)) {}

base::Result<FileEntry> DirFileTree::Open(std::string_view path) const {
  if (!SafeRelative(path)) {
    return base::Fail(NotFound(path));
  }
  // SafeRelative has already refused absolute paths and ".." segments, so the join stays under
  // root_; the empty path resolves to root_ itself.
  std::filesystem::path full = root_ / std::filesystem::path(std::string(path));
  std::error_code ec;
  auto status = std::filesystem::status(full, ec);
  if (ec || !std::filesystem::exists(status)) {
    return base::Fail(NotFound(path));
  }
  if (std::filesystem::is_directory(status)) {
    return FileEntry{true, {}, nullptr, {}, {}};
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    return base::Failf("open {}: cannot read", path);
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // The file is read whole into a shared string. The entry's data view points into it, and owned
  // keeps it alive while the entry or a copy of it exists.
  auto owned = std::make_shared<const std::string>(std::move(buf).str());
  return FileEntry{false, *owned, owned, {}, {}};
}

std::string ContentTypeFor(std::string_view name, std::string_view data) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  // Only the last path segment counts, so a dot in a directory name such as "v1.2/readme" is not
  // taken for an extension.
  size_t slash = name.rfind('/');
  std::string_view base_name = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base_name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base_name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto it = kTypes.find(ext); it != kTypes.end()) {
      return std::string(it->second);
    }
  }
  // Unknown extension: look at the first bytes.
  std::string_view head = base::TrimSpace(data.substr(0, 512));
  // Leading whitespace is trimmed first; 14 is the length of "<!doctype html".
  std::string lower(head.substr(0, 14));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) {
    return "text/html; charset=utf-8";
  }
  std::string_view sample = data.substr(0, 512);
  bool binary = std::any_of(sample.begin(), sample.end(), [](unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b;
  });
  // The last three bytes of the sample are left out of the UTF-8 check, so a multi-byte character
  // cut at the 512-byte limit does not make text look invalid.
  if (!binary && base::ValidUTF8(sample.substr(0, sample.size() >= 4 ? sample.size() - 3 : sample.size()))) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

Response ServeContent(const Request& req, std::string_view name, std::string_view data,
                      const ContentMeta& meta) {
  Response resp;
  if (!meta.etag.empty()) {
    resp.SetHeader("ETag", std::string(meta.etag));
    // The 304 returns before any type or body is set, but the ETag header is already on it.
    if (req.HasHeader("If-None-Match") && EtagListed(req.Header("If-None-Match"), meta.etag)) {
      resp.status = 304;
      return resp;
    }
  }
  const std::string type =
      meta.content_type.empty() ? ContentTypeFor(name, data) : std::string(meta.content_type);
  std::vector<ByteRange> ranges;
  // If-Range names the representation the client holds: ranges only when it is this one.
  bool range_ok = !req.HasHeader("If-Range") ||
                  (!meta.etag.empty() && req.Header("If-Range") == meta.etag);
  // The Range header is discarded when an If-Range does not equal the ETag exactly, or when there
  // is an If-Range but no ETag. In both cases the whole content is sent with 200, and weak tags
  // never match here.
  std::string range_header = range_ok ? req.Header("Range") : std::string();
  RangeResult rr = ParseRanges(range_header, data.size(), ranges);
  if (rr == RangeResult::kOk) {
    size_t total = 0;
    for (const auto& r : ranges) {
      total += r.length;
    }
    // For example, "bytes=0-9,0-9" on 10 bytes totals 20, which is more than the content, so it is
    // answered as a plain 200.
    if (total > data.size()) {
      rr = RangeResult::kNone;  // overlapping ranges asking for more than the file: send it whole
    }
  }
  auto set_body = [&](std::string_view bytes) {
    // borrowed_body is a view into data and is valid only while data lives.
    if (meta.borrow) {
      resp.borrowed_body = bytes;
    } else {
      resp.body = std::string(bytes);
    }
  };
  resp.SetHeader("Accept-Ranges", "bytes");
  if (rr == RangeResult::kUnsatisfiable) {
    resp.status = 416;
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.SetHeader("Content-Range", fmt::format("bytes */{}", data.size()));
    resp.body = "invalid range\n";
    return resp;
  }
  if (rr == RangeResult::kNone) {
    resp.status = 200;
    resp.SetHeader("Content-Type", type);
    set_body(data);
    return resp;
  }
  resp.status = 206;
  if (ranges.size() == 1) {
    const auto& r = ranges.front();
    resp.SetHeader("Content-Type", type);
    resp.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, data.size()));
    set_body(data.substr(r.start, r.length));
    return resp;
  }
  // The boundary is 30 random hex digits. Multipart parts are always copied into resp.body,
  // whatever borrow says.
  const std::string boundary = base::RandomString(30, "0123456789abcdef");
  resp.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  for (const auto& r : ranges) {
    // Each part after the first starts with CRLF, which belongs to the delimiter and not to the
    // previous part's bytes; the closing delimiter adds "--".
    resp.body += fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                             resp.body.empty() ? "" : "\r\n", boundary, type, r.start,
                             r.start + r.length - 1, data.size());
    resp.body.append(data.substr(r.start, r.length));
  }
  resp.body += fmt::format("\r\n--{}--\r\n", boundary);
  return resp;
}

Response ServeFile(const Request& req, std::string_view name, const FileEntry& file) {
  // A null owned means the entry holds no copy of the bytes (the map tree), so the response
  // borrows them. Bytes a DirFileTree read are copied, since their shared string lives only as
  // long as the entry.
  return ServeContent(req, name, file.data,
                      {.content_type = file.content_type, .etag = file.etag, .borrow = file.owned == nullptr});
}

Handler FileServer(std::shared_ptr<const FileTree> tree) {
  return [tree = std::move(tree)](Request& req) -> Response {
    if (req.method != "GET" && req.method != "HEAD") {
      Response r = Response::Text(405, "method not allowed");
      r.SetHeader("Allow", "GET, HEAD");
      return r;
    }
    // CleanPath always returns a path that starts with '/' and has ".." resolved, so dropping the
    // first character gives a relative path: "/" becomes "" and "/assets/" stays "assets/".
    std::string name = CleanPath(req.path).substr(1);
    auto entry = tree->Open(name);
    if (entry && entry->is_dir) {
      // For example, "" gives "index.html", while "assets/" and "assets" both give
      // "assets/index.html".
      name = name.empty() || name.back() == '/' ? name + "index.html" : name + "/index.html";
      entry = tree->Open(name);
    }
    if (!entry || entry->is_dir) {
      return Response::Text(404, "404 page not found\n");
    }
    return ServeFile(req, name, *entry);
  };
}

}  // namespace vantrel::net
