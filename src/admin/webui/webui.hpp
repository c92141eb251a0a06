// The web user interface's built files, compiled into the program at build time (see
// webui.cmake): the web build's output when it was present, a small placeholder page otherwise.
// The bytes lie in read-only memory for the life of the program and are served without copying.
// Immutable; thread-safe.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "net/file_tree.hpp"

namespace vantrel::webui {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated: "index.html", "assets/index-1a2b.js"
  std::string_view data;
  std::string_view content_type;  // empty when the name's extension does not tell
  std::string_view sha256;        // lower-case hex of data
};

// Every embedded file, sorted by path. Defined by the generated source.
std::span<const EmbeddedFile> Files();

// The files as a tree rooted at the directory that holds "index.html" and "assets/", each with
// its content type and its hash as ETag.
std::shared_ptr<const net::FileTree> Assets();

}  // namespace vantrel::webui
