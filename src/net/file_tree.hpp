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
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // path is relative and "/"-separated ("index.html", "assets/app.js"; "" is the root).
  // Paths with "." or ".." segments are refused. Fails with kFileNotFound or a read error.
  [[nodiscard]] virtual base::Result<FileEntry> Open(std::string_view path) const = 0;
};

// Files held in memory (embedded at build time); directories are implied by the paths.
class MapFileTree final : public FileTree {
 public:
  explicit MapFileTree(std::map<std::string, std::string_view, std::less<>> files);
  [[nodiscard]] base::Result<FileEntry> Open(std::string_view path) const override;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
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

// Answers GET or HEAD with the content under the given name: Content-Type, Accept-Ranges, single
// and multiple byte ranges (206, or 416 when none can be served). No Last-Modified is sent; the
// caller may add headers (Cache-Control) to the result.
Response ServeContent(const Request& req, std::string_view name, std::string_view data);

// Serves the tree at the request path: GET and HEAD only (405 otherwise), a directory answers
// its "index.html", anything missing 404 "404 page not found".
Handler FileServer(std::shared_ptr<const FileTree> tree);

}  // namespace vantrel::net
