// Read-only file trees for static content: the embedded user-interface files (a map of path to
// bytes) and a directory on disk (tests, development). ServeContent answers one file with its
// content type, byte ranges and HEAD; FileServer is a plain handler over a tree. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"

namespace vantrel::net {

inline constexpr base::ErrorKind kFileNotFound{"file does not exist"};

struct FileEntry {
  bool is_dir = false;
  std::string_view data;                  // the file's bytes; valid while the entry lives
  std::shared_ptr<const std::string> owned;  // keeps data alive when the tree read it
  std::string_view content_type;  // empty: decided from the name and the content
  std::string_view etag;          // a quoted strong validator, empty when the tree has none
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // path is relative and "/"-separated ("index.html", "assets/app.js"; "" is the root).
  // Paths with "." or ".." segments are refused. Fails with kFileNotFound or a read error.
  [[nodiscard]] virtual base::Result<FileEntry> Open(std::string_view path) const = 0;
};

// Files held in memory (embedded at build time); directories are implied by the paths. The
// bytes are not copied: they must outlive the tree and every server that serves it.
class MapFileTree final : public FileTree {
 public:
  struct File {
    std::string_view data;
    std::string_view content_type;  // may be empty
    std::string_view etag;          // may be empty
  };
  explicit MapFileTree(std::map<std::string, std::string_view, std::less<>> files);
  explicit MapFileTree(std::map<std::string, File, std::less<>> files);
  [[nodiscard]] base::Result<FileEntry> Open(std::string_view path) const override;

 private:
  std::map<std::string, File, std::less<>> files_;
};

// Files read from a directory on each Open.
class DirFileTree final : public FileTree {
 public:
  explicit DirFileTree(std::filesystem::path root);
  [[nodiscard]] base::Result<FileEntry> Open(std::string_view path) const override;

 private:
  std::filesystem::path root_;
};

// The media type for a file name's extension; for unknown extensions the content decides
// (HTML, UTF-8 text or application/octet-stream).
std::string ContentTypeFor(std::string_view name, std::string_view data);

struct ContentMeta {
  std::string_view content_type;  // empty: ContentTypeFor(name, data)
  std::string_view etag;          // empty: no ETag, no conditional answers
  bool borrow = false;            // data outlives the server: sent without a copy
};

// Answers GET or HEAD with the content under the given name: Content-Type, Accept-Ranges, single
// and multiple byte ranges (206, or 416 when none can be served). With an ETag, If-None-Match
// answers 304 and If-Range is honoured. No Last-Modified is sent; the caller may add headers
// (Cache-Control) to the result.
Response ServeContent(const Request& req, std::string_view name, std::string_view data,
                      const ContentMeta& meta = {});
// The same for an opened file of a tree (its type, its ETag, borrowed when the tree owns it).
Response ServeFile(const Request& req, std::string_view name, const FileEntry& file);

// Serves the tree at the request path: GET and HEAD only (405 otherwise), a directory answers
// its "index.html", anything missing 404 "404 page not found".
Handler FileServer(std::shared_ptr<const FileTree> tree);

}  // namespace vantrel::net
