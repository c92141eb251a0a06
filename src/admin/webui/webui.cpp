#include "admin/webui/webui.hpp"

#include <deque>
#include <map>
#include <string>

namespace vantrel::webui {

std::shared_ptr<const net::FileTree> Assets() {
  // Built once. The tree points into `texts`, whose elements never move; it is made after and
  // destroyed before them.
  static std::deque<std::string> texts;
  static const std::shared_ptr<const net::FileTree> tree = [] {
    auto& own = texts;
    std::map<std::string, net::MapFileTree::File, std::less<>> entries;
    for (const EmbeddedFile& f : Files()) {
      std::string_view type = f.content_type;
      if (type.empty()) {
        type = own.emplace_back(net::ContentTypeFor(f.path, f.data));
      }
      // A strong validator from the content hash (128 bits are plenty to tell versions apart).
      std::string_view etag = own.emplace_back("\"" + std::string(f.sha256.substr(0, 32)) + "\"");
      entries.emplace(std::string(f.path), net::MapFileTree::File{f.data, type, etag});
    }
    return std::make_shared<const net::MapFileTree>(std::move(entries));
  }();
  return tree;
}

}  // namespace vantrel::webui
