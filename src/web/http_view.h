#pragma once
// The request and response as the console's gatekeeping layers see them: plain text and header lists, with no
// HTTP library behind them. The server turns its parsed requests into this view and these answers back.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async_wait.h"

namespace orvek::web {

struct HeaderField {
  std::string name;   // as received; names compare without regard to letter case
  std::string value;  // raw bytes
  bool operator==(const HeaderField&) const = default;
};

struct RequestView {
  std::string method;  // "GET", "POST", … (case matters)
  std::string target;  // "/api/rpc/x?y" (origin form) or "http://host:port/path" (absolute form)
  std::vector<HeaderField> headers;  // in the order received, repeats kept

  // The values of every header called `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // The first value of `name`, if any.
  const std::string* first(std::string_view name) const;
  // The authority of an absolute-form target ("host:port" of "http://host:port/…"); empty otherwise.
  std::string_view authority() const;
  // The path of the target without query; "/" when it is empty.
  std::string_view path() const;
};

// A body sent from an open file in bounded pieces as the peer takes them, so that a download costs the same
// memory whatever the file's size. The descriptor is owned and closed with the last holder.
struct FileBody {
  FileBody(int fd, std::uint64_t size, bool cached = false) : fd(fd), size(size), cached(cached) {}
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
  const int fd;
  const std::uint64_t size;  // the bytes sent, from the start of the file
  // The page cache held all of it when the answer was made: sent from the file on the connection's own thread
  // (no copy through the program's memory), not piece by piece from the blocking pool.
  const bool cached;
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  // Bytes that outlive every answer (the embedded page files): sent as they stand, without a copy, in place of
  // `body` when set.
  std::string_view fixed_body{};
  // Sent in place of `body` when set: the file's first `size` bytes, read as they are sent.
  std::shared_ptr<const FileBody> file_body{};
  bool operator==(const Response&) const = default;
};

// The layer behind a gatekeeping layer: takes the request on unchanged.
using NextLayer = std::move_only_function<Task<Response>(RequestView)>;

// Bytes a header value may hold to be used as text: horizontal tab or 32..126.
bool is_visible_ascii(std::string_view value);

bool iequals_ascii(std::string_view a, std::string_view b);
// A copy with ASCII capitals made small; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace orvek::web
