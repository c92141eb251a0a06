// The MIME structure of a mail: media types (read with GMime) and multipart bodies, walked to a
// bounded depth to find the text to send. Multipart reading stops at the first malformed part,
// which GMime's lenient parser cannot do, so the walk is ours. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::smtpin {

// Bodies and parts are read up to this many bytes; the rest is ignored.
inline constexpr size_t kMaxBodyBytes = 262144;
// Multipart entities are opened while their depth (the top-level body has 0) is at most this.
inline constexpr int kMaxDepth = 5;

struct MediaType {
  std::string type;  // "type/subtype", lower case
  std::string charset;
  std::string boundary;
};

// A Content-Type value; nullopt when it does not parse cleanly (GMime warns about it).
std::optional<MediaType> ParseMediaType(std::string_view value);

// Reads the parts of a multipart body in order. A part is malformed when no delimiter line
// follows it; reading ends there, or at the closing delimiter.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary);
  // The raw bytes (headers and body) of the next part; nullopt at the end or at a fault.
  std::optional<std::string_view> Next();

 private:
  std::string_view rest_;
  std::string delimiter_;  // "--" + boundary
  bool started_ = false;
  bool done_ = false;
};

// The text of one MIME entity: multiparts give their best part (plain before HTML before any
// other non-empty part; attachments skipped), text/plain and text/html their decoded UTF-8
// text (HTML reduced to lines), anything else nothing.
std::string BodyText(std::string_view content_type, std::string_view transfer_encoding,
                     std::string_view body, int depth);

}  // namespace vantrel::smtpin
