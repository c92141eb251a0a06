/*
 * Checks the embedded files against their hashes and content types, and checks the tree that
 * Assets builds from them.
 */
#include "admin/webui/webui.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace vantrel::webui {
namespace {

TEST(WebUITest, EmbeddedFilesCarryTheirTypeAndHash) {
  auto files = Files();
  ASSERT_FALSE(files.empty());
  bool index = false;
  bool hashed_asset = false;
  for (const EmbeddedFile& f : files) {
    SCOPED_TRACE(std::string(f.path));
    EXPECT_EQ(f.sha256, base::SHA256Hex(f.data));
    // The build-time type agrees with the one the server would decide itself.
    if (!f.content_type.empty()) {
      EXPECT_EQ(f.content_type, net::ContentTypeFor(f.path, f.data));
    }
    index = index || f.path == "index.html";
    hashed_asset = hashed_asset || f.path.starts_with("assets/");
  }
  EXPECT_TRUE(index);
  EXPECT_TRUE(hashed_asset);

  auto tree = Assets();
  auto page = tree->Open("index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  // 32 hex characters of the hash plus the two quotes make 34.
  EXPECT_EQ(page->etag.size(), 34u);
  EXPECT_EQ(page->owned, nullptr);  // served from the program's own memory
  // "assets" opens as a directory, and a path climbing above the root opens nothing.
  EXPECT_TRUE(tree->Open("assets")->is_dir);
  EXPECT_FALSE(tree->Open("../index.html").has_value());
}

}  // namespace
}  // namespace vantrel::webui
