/*
 * Tests the static-file code. It checks ServeContent's ranges, validators and borrowed bodies on a
 * 10-byte string, and ContentTypeFor's extension table and content sniffing. It also checks that
 * MapFileTree and DirFileTree agree on the same files and on refused paths, and that FileServer
 * answers real HTTP requests through a Server on loopback.
 */
#include "net/file_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/server.hpp"
#include "net/test_socket.hpp"

namespace vantrel::net {
namespace {

using testing::BodyOf;
using testing::RawConn;
using testing::StatusOf;

// Builds a bare GET and adds Range only when range is non-empty, so "" exercises the no-range
// path.
Request RangeRequest(std::string range) {
  Request r;
  r.method = "GET";
  if (!range.empty()) {
    r.headers.emplace("Range", std::move(range));
  }
  return r;
}

TEST(ServeContentTest, ByteRanges) {
  const std::string data = "0123456789";  // 10 bytes
  struct Case {
    std::string range;
    int status;
    std::string body;           // for 200/206 single ranges
    std::string content_range;  // "" when absent
  };
  // On size 10, "bytes=4-2", "bytes=x-2" and "items=0-1" are syntax errors that give 416 just like
  // "bytes=10-". The case "bytes=20-30, 2-3" drops its first range and serves only 2-3.
  const Case cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes= 1-1 ", 206, "1", "bytes 1-1/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=4-2", 416, "", "bytes */10"},
      {"bytes=x-2", 416, "", "bytes */10"},
      {"items=0-1", 416, "", "bytes */10"},
      {"bytes=20-30, 2-3", 206, "23", "bytes 2-3/10"},
      // Overlapping ranges asking for more than the file get the whole file.
      {"bytes=0-9,0-9", 200, "0123456789", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    Response r = ServeContent(RangeRequest(tc.range), "a.txt", data);
    EXPECT_EQ(r.status, tc.status);
    auto cr = r.headers.find("Content-Range");
    EXPECT_EQ(cr == r.headers.end() ? "" : cr->second, tc.content_range);
    // A 416 carries its own text body, so only 200 and 206 rows check body and Content-Type; the
    // name "a.txt" gives the plain-text type.
    if (tc.status != 416) {
      EXPECT_EQ(r.body, tc.body);
      EXPECT_EQ(r.headers.find("Content-Type")->second, "text/plain; charset=utf-8");
    }
  }

  Response multi = ServeContent(RangeRequest("bytes=0-1,8-"), "a.txt", data);
  EXPECT_EQ(multi.status, 206);
  std::string type = multi.headers.find("Content-Type")->second;
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The boundary is random, so it is read back from the Content-Type and used to build the
  // expected body.
  std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01" +
                            "\r\n--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 8-9/10\r\n\r\n89" +
                            "\r\n--" + b + "--\r\n");

  Request if_range = RangeRequest("bytes=0-1");
  // No ETag is passed to ServeContent here, so any If-Range discards the range and the answer is
  // 200.
  if_range.headers.emplace("If-Range", "\"x\"");
  EXPECT_EQ(ServeContent(if_range, "a.txt", data).status, 200);
}

TEST(ServeContentTest, ValidatorsAndBorrowedBytes) {
  const std::string data = "0123456789";
  // With borrow set, every 200 and 206 body should be a view into data.
  const ContentMeta meta{.content_type = "text/x-test", .etag = "\"v1\"", .borrow = true};
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // The W/-prefixed tag in the list matches "v1" because weak prefixes are stripped, and "*"
  // matches any ETag. A Range under a mismatched If-Range is served whole.
  const Case cases[] = {
      {{}, 200, "0123456789"},
      {{{"If-None-Match", "\"v1\""}}, 304, ""},
      {{{"If-None-Match", "\"v0\", W/\"v1\""}}, 304, ""},
      {{{"If-None-Match", "*"}}, 304, ""},
      {{{"If-None-Match", "\"v0\""}}, 200, "0123456789"},
      {{{"Range", "bytes=2-3"}, {"If-Range", "\"v1\""}}, 206, "23"},
      {{{"Range", "bytes=2-3"}, {"If-Range", "\"v0\""}}, 200, "0123456789"},
  };
  for (const auto& tc : cases) {
    Request r = RangeRequest("");
    for (const auto& [k, v] : tc.headers) {
      r.headers.emplace(k, v);
    }
    Response resp = ServeContent(r, "x.bin", data, meta);
    SCOPED_TRACE(tc.headers.empty() ? "-" : tc.headers.front().second);
    EXPECT_EQ(resp.status, tc.status);
    // The ETag header is present on every answer, 304 included.
    EXPECT_EQ(resp.headers.find("ETag")->second, "\"v1\"");
    EXPECT_EQ(resp.Body(), tc.body);
    if (tc.status != 304) {
      EXPECT_EQ(resp.headers.find("Content-Type")->second, "text/x-test");
      // The answer points into the caller's bytes instead of holding a copy.
      ASSERT_TRUE(resp.borrowed_body.has_value());
      EXPECT_GE(resp.borrowed_body->data(), data.data());
      EXPECT_TRUE(resp.body.empty());
    }
  }
}

TEST(ServeContentTest, ContentTypes) {
  struct Case {
    const char* name;
    std::string data;
    const char* type;
  };
  // ".JS" matches case-insensitively. "noext" has no dot, so its content decides, and ".bin" is
  // not in the table, so its control bytes make it octet-stream.
  const Case cases[] = {
      {"index.html", "", "text/html; charset=utf-8"},
      {"assets/app-1a2b.JS", "", "text/javascript; charset=utf-8"},
      {"assets/x.css", "", "text/css; charset=utf-8"},
      {"f.woff2", "", "font/woff2"},
      {"logo.svg", "", "image/svg+xml"},
      {"noext", "  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"noext", "plain words\n", "text/plain; charset=utf-8"},
      {"blob.bin", std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ContentTypeFor(tc.name, tc.data), tc.type) << tc.name;
  }
}

TEST(FileTreeTest, MapAndDirectoryTreesAgree) {
  // The process id in the name keeps concurrent runs from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("vantrel-ft-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<html>";
  std::ofstream(dir / "assets" / "app.js") << "js";
  // secret.txt sits beside the tree's root, so "../secret.txt" names a real file that a tree could
  // reach by climbing out.
  std::ofstream(dir.parent_path() / "secret.txt") << "no";
  DirFileTree disk(dir);
  MapFileTree mem({{"index.html", "<html>"}, {"assets/app.js", "js"}});
  for (const FileTree* tree : {static_cast<const FileTree*>(&disk), static_cast<const FileTree*>(&mem)}) {
    EXPECT_EQ(tree->Open("index.html")->data, "<html>");
    EXPECT_EQ(tree->Open("assets/app.js")->data, "js");
    EXPECT_TRUE(tree->Open("assets")->is_dir);
    EXPECT_TRUE(tree->Open("")->is_dir);
    // Traversal and absolute paths must fail with the same kFileNotFound as names that do not
    // exist.
    for (const char* missing : {"nope.txt", "assets/nope.js", "../secret.txt", "assets/../../secret.txt", "/etc/passwd"}) {
      auto e = tree->Open(missing);
      ASSERT_FALSE(e.has_value()) << missing;
      EXPECT_TRUE(e.error().Is(kFileNotFound)) << missing;
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(dir.parent_path() / "secret.txt");
}

TEST(FileTreeTest, FileServerOverLoopback) {
  auto tree = std::make_shared<MapFileTree>(std::map<std::string, std::string_view, std::less<>>{
      {"index.html", "<html>home</html>"}, {"assets/app.js", "console.log(1)"}});
  auto router = std::make_shared<Router>();
  router->Handle("/", FileServer(tree));
  Runtime rt(RuntimeOptions::Small());
  auto s = Server::Listen(rt, "127.0.0.1:0", router);
  ASSERT_TRUE(s.has_value());
  // One raw connection carries all the requests below, one after another.
  RawConn c(testing::PortOf((*s)->Addr()));
  auto ask = [&](std::string method, std::string target, std::string extra = "") {
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
    return c.ReadResponse(method == "HEAD");
  };
  // "console.log(1)" is 14 bytes, so "bytes=8-" covers bytes 8 to 13, which are "log(1)".
  std::string js = ask("GET", "/assets/app.js", "Range: bytes=8-\r\n");
  EXPECT_EQ(StatusOf(js), 206);
  EXPECT_EQ(BodyOf(js), "log(1)");
  EXPECT_NE(js.find("Content-Range: bytes 8-13/14\r\n"), std::string::npos);
  EXPECT_EQ(js.find("Last-Modified"), std::string::npos);
  // "/" resolves to "index.html", which is 17 bytes and typed from its extension.
  std::string head = ask("HEAD", "/");
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_NE(head.find("Content-Length: 17\r\n"), std::string::npos);
  EXPECT_NE(head.find("text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(StatusOf(ask("GET", "/missing.css")), 404);
  // Start 99 lies beyond the 14 bytes and is the only range, so the answer is 416.
  EXPECT_EQ(StatusOf(ask("GET", "/assets/app.js", "Range: bytes=99-\r\n")), 416);
  // Content-Length: 0 gives the POST a complete, empty body.
  std::string post = ask("POST", "/index.html", "Content-Length: 0\r\n");
  EXPECT_EQ(StatusOf(post), 405);
  EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::net
