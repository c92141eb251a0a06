/*
 * Turns route patterns into an optional method plus literal or placeholder segments, and picks the
 * most specific route for a request method and decoded path. Handle parses a pattern once, when it
 * is registered. Find splits the path and drops routes whose method or segment shape cannot match.
 * It compares the routes left position by position, using method rank as the tiebreak. It then
 * fills path_values from the winner's placeholders. HandleAsync goes through Handle and attaches
 * its handler to the route just appended. The fallback is returned only when no route matched.
 */
#include <boost/container/small_vector.hpp>
#include <cassert>

#include "net/server.hpp"

namespace vantrel::net {

struct Router::Route {
  std::string method;  // empty: any method
  struct Segment {
    std::string text;
    bool placeholder = false;
  };
  std::vector<Segment> segments;
  // Set when the pattern ended in '/': the route then matches paths with more segments than its
  // own.
  bool subtree = false;
  Handler handler;
  AsyncHandler async_handler;
  RouteOptions options;
};

namespace {

// Paths rarely have more than a few segments: they stay off the heap.
using Segments = boost::container::small_vector<std::string_view, 12>;

// Drops the leading '/', which callers check for, and splits on every '/', keeping empty segments:
// "/a//b" gives "a", "", "b", and "/" gives a single empty segment.
Segments SplitPath(std::string_view path) {
  Segments out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Higher is more specific: a literal segment, then a placeholder, then the rest of a subtree.
int SegmentRank(const Router::Route& r, size_t i) {
  // Find only reaches positions past a route's own segments for subtree routes, because exact
  // routes have as many segments as the path.
  if (i >= r.segments.size()) {
    return 1;
  }
  return r.segments[i].placeholder ? 2 : 3;
}

// Returns 3 for the same method, 2 for a GET route asked for HEAD, 1 for a route of any method and
// 0 for no match. An explicit method therefore wins only when the segment ranks tie.
int MethodRank(const Router::Route& r, std::string_view method) {
  if (r.method.empty()) {
    return 1;
  }
  if (r.method == method) {
    return 3;
  }
  if (method == "HEAD" && r.method == "GET") {
    return 2;
  }
  return 0;
}

}  // namespace

void Router::Handle(std::string pattern, Handler handler, RouteOptions options) {
  auto route = std::make_shared<Route>();
  std::string_view p = pattern;
  // The method is whatever precedes the first space, and further spaces are skipped: "GET  /x"
  // gives method "GET" and path "/x".
  if (size_t sp = p.find(' '); sp != std::string_view::npos) {
    route->method = std::string(p.substr(0, sp));
    p.remove_prefix(sp + 1);
    while (!p.empty() && p.front() == ' ') {
      p.remove_prefix(1);
    }
  }
  assert(!p.empty() && p.front() == '/' && "route pattern must start with /");
  // Without assertions, a pattern that does not start with '/' is dropped and nothing is
  // registered.
  if (p.empty() || p.front() != '/') {
    return;
  }
  // "/static/" becomes subtree "/static" with one segment. A bare "/" leaves no segments and, as a
  // subtree, matches every path, since a split path always has at least one segment.
  if (p.back() == '/') {
    route->subtree = true;
    p.remove_suffix(1);
  }
  if (!p.empty()) {
    for (std::string_view seg : SplitPath(p)) {
      Route::Segment s;
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        s.placeholder = true;
        s.text = std::string(seg.substr(1, seg.size() - 2));
      } else {
        s.text = std::string(seg);
      }
      route->segments.push_back(std::move(s));
    }
  }
  route->handler = std::move(handler);
  route->options = options;
  routes_.push_back(std::move(route));
}

// The route holds an empty Handler. The async handler is attached only if Handle really appended a
// route, so a rejected pattern cannot overwrite the previous route's handler.
void Router::HandleAsync(std::string pattern, AsyncHandler handler, RouteOptions options) {
  const size_t before = routes_.size();
  Handle(std::move(pattern), Handler(), options);
  if (routes_.size() > before) {
    routes_.back()->async_handler = std::move(handler);
  }
}

// Replaces any earlier fallback. It has no method or segments and is used only when Find matched
// nothing.
void Router::Fallback(Handler handler, RouteOptions options) {
  fallback_ = std::make_shared<Route>();
  fallback_->handler = std::move(handler);
  fallback_->options = options;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match best;
  const Route* best_route = nullptr;
  int best_method = 0;
  // A target such as "*" skips routing and can only get the fallback.
  if (!path.empty() && path.front() == '/') {
    Segments segs = SplitPath(path);
    for (const auto& rp : routes_) {
      const Route& r = *rp;
      int mrank = MethodRank(r, method);
      if (mrank == 0) {
        continue;
      }
      size_t n = r.segments.size();
      // "/static/" (one segment) matches "/static/" (split as "static", "") and "/static/a", but
      // not "/static".
      if (r.subtree ? segs.size() <= n : segs.size() != n) {
        continue;
      }
      bool ok = true;
      for (size_t i = 0; i < n && ok; ++i) {
        ok = r.segments[i].placeholder ? !segs[i].empty() : segs[i] == r.segments[i].text;
      }
      if (!ok) {
        continue;
      }
      bool better = best_route == nullptr;
      if (!better) {
        int diff = 0;
        // The first position where ranks differ decides. On "/a/b", "/a/b" beats "/a/{id}" at the
        // second segment (3 against 2). A full tie keeps the route registered first, since only a
        // strictly higher method rank replaces it.
        for (size_t i = 0; i < segs.size() && diff == 0; ++i) {
          diff = SegmentRank(r, i) - SegmentRank(*best_route, i);
        }
        better = diff > 0 || (diff == 0 && mrank > best_method);
      }
      if (better) {
        best_route = &r;
        best_method = mrank;
      }
    }
    if (best_route != nullptr) {
      // Every placeholder index is below the path's segment count, because of the shape check
      // above. If two placeholders share a name, the later one's value is kept.
      for (size_t i = 0; i < best_route->segments.size(); ++i) {
        if (best_route->segments[i].placeholder) {
          best.path_values[best_route->segments[i].text] = std::string(segs[i]);
        }
      }
    }
  }
  if (best_route == nullptr) {
    best_route = fallback_.get();
  }
  if (best_route != nullptr) {
    // The pointers refer to routes the router owns and stay valid only while it is alive and
    // unchanged.
    best.handler = &best_route->handler;
    best.async_handler = best_route->async_handler ? &best_route->async_handler : nullptr;
    best.options = &best_route->options;
  }
  return best;
}

}  // namespace vantrel::net
