// The console's one Boost.Beast translation unit for HTTP: listener, connections and their registry.
#include "web/http/server.h"

#include <utility>  // before Asio, which misses it in 1.74

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <string>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/reply.h"
#include "base/semaphore.h"
#include "web/http/upgrade_hold.h"
#include "web/platform/send_file.h"
#include "web/http/upgraded.h"

namespace orvek::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr std::string_view kTarget = "orvek_web";
constexpr std::string_view kFilesTarget = "orvek_web::files";
using Parser = http::request_parser<http::string_body>;
// What a closing connection still reads, and for how long, of a body it refused.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
// The most a request's header may take: its request line, its fields and the empty line that ends it.
constexpr std::size_t kHeaderLimit = 8192;
// What a chunked body may send beyond its data's limit: its chunk sizes, extensions and trailer.
constexpr std::size_t kChunkSyntaxAllowance = 64 * 1024;
// A header whole within this time of its first byte came promptly: a client sends it in one go, and it arrives
// within a round trip, or two with a lost segment sent again; one trickled a few bytes at a time takes longer.
constexpr auto kPromptHeader = std::chrono::milliseconds(300);

enum class HeaderEnd : std::uint8_t { More, Found, BadLineEnd, TooLarge };

// Where the request header at the start of `bytes` ends (`end`, just past its empty line), judged on the bytes
// alone, however they were cut on the way: Beast's parser, fed piece by piece, counts its limit from where its
// first piece left it and waits for the header's end before it looks at a line, so a request would get one answer
// in one piece and another in seven-byte pieces. The header must end within kHeaderLimit bytes, and each of its
// lines in CR LF: a lone CR or LF is refused as soon as it is seen. `scanned`: the bytes judged so far, kept
// between calls.
HeaderEnd scan_header(std::string_view bytes, std::size_t& scanned, std::size_t& end) {
  const std::size_t window = std::min(bytes.size(), kHeaderLimit);
  const char* const base = bytes.data();
  while (scanned < window) {
    const auto* lf = static_cast<const char*>(std::memchr(base + scanned, '\n', window - scanned));
    const std::size_t stop = lf != nullptr ? static_cast<std::size_t>(lf - base) : window;
    // A CR may stand only just before the LF.
    if (const auto* cr = static_cast<const char*>(std::memchr(base + scanned, '\r', stop - scanned))) {
      const auto at = static_cast<std::size_t>(cr - base);
      if (at + 1 < stop) return HeaderEnd::BadLineEnd;
      if (lf == nullptr) {  // the window's last byte: what follows it decides
        if (window == kHeaderLimit) return HeaderEnd::TooLarge;
        scanned = at;
        return HeaderEnd::More;
      }
    } else if (lf != nullptr) {
      return HeaderEnd::BadLineEnd;
    }
    if (lf == nullptr) {
      scanned = window;
      break;
    }
    // An empty line, at the start or after another line, ends the header.
    if (stop == 1 || base[stop - 2] == '\n') {
      end = stop + 1;
      return HeaderEnd::Found;
    }
    scanned = stop + 1;
  }
  return window == kHeaderLimit ? HeaderEnd::TooLarge : HeaderEnd::More;
}

// The request targets the console serves: a path, or an absolute http or https URL with a host (whose host the
// guard takes when no Host field is sent). "*", a bare authority or a path without its leading "/" names nothing
// here.
bool is_served_target(std::string_view target) {
  if (target.starts_with('/')) return true;
  const std::size_t sep = target.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = target.substr(0, sep);
  if (!iequals_ascii(scheme, "http") && !iequals_ascii(scheme, "https")) return false;
  const std::string_view rest = target.substr(sep + 3);
  return !rest.empty() && rest.find_first_of("/?") != 0;
}

// What a request's framing fields allow (RFC 9112 section 6): a body framed by Content-Length, by chunked alone, or
// none. Anything else is answered and the connection closed, its bytes never read as a next request: a
// Transfer-Encoding that does not end in chunked (the body's end cannot be told), chunked twice, beside
// Content-Length (in either order), or in an HTTP/1.0 request; a coding before chunked that is not understood.
enum class Framing : std::uint8_t { Sound, Faulty, NotImplemented };

Framing judge_framing(const http::request<http::string_body>& req) {
  bool any = false, length = false, chunked_last = false, faulty = false, other = false;
  int chunked = 0;
  for (const auto& f : req.base()) {
    if (f.name() == http::field::content_length) length = true;
    if (f.name() != http::field::transfer_encoding) continue;
    any = true;
    // A list of codings, each a token with optional parameters; empty elements are allowed and skipped.
    std::string_view rest = f.value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
      while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
      if (element.empty()) continue;
      if (iequals_ascii(element, "chunked")) {
        ++chunked;
        chunked_last = true;
      } else {
        if (chunked > 0) faulty = true;  // a coding after chunked
        other = true;
        chunked_last = false;
      }
    }
  }
  if (!any) return Framing::Sound;
  if (length || req.version() < 11 || !chunked_last || chunked != 1 || faulty) return Framing::Faulty;
  return other ? Framing::NotImplemented : Framing::Sound;
}

class Connection;

// The open connections of one listener, so that a stop can reach each and wait for the last one.
class Registry {
 public:
  // False once stopping: the connection is not served.
  bool add(std::uint64_t id, const std::shared_ptr<Connection>& c);
  void remove(std::uint64_t id);
  // Tells every connection to finish; the reply comes when none is left.
  ReplyReceiver<bool> shut_down();

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> open_;
  bool stopping_ = false;
  std::optional<ReplySender<bool>> drained_;
};

class Connection : public std::enable_shared_from_this<Connection>, public ConnectionHooks {
 public:
  Connection(tcp::socket socket, std::uint64_t id, std::shared_ptr<const Router> router,
             std::shared_ptr<Registry> registry, ServeLimits limits, std::string peer)
      : stream_(std::move(socket)), watchdog_(stream_.get_executor()), id_(id), router_(std::move(router)),
        registry_(std::move(registry)), limits_(limits), peer_(std::move(peer)), fd_(stream_.socket().native_handle()) {}

  beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }
  void set_slot(std::uint64_t slot) { slot_ = slot; }
  // The accept loop's turn, given back as the first read starts (see Acceptor).
  void set_first_read(Permit turn) { first_read_.emplace(std::move(turn)); }

  // Gives the slot up to a newer connection: closed at once, whatever it was doing. Any thread.
  void evict() {
    evicted_.store(true, std::memory_order_release);
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
  }

  // Finishes the request in progress, or closes at once when between requests. Any thread.
  void shut_down_gracefully() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->draining_ = true;
      if (self->idle_) self->stream_.close();
    });
  }

  Task<void> run();

  // Where its request stands, as the router's layers tell it.
  void waiting_for_check(bool suspect) override {
    if (!admitted_) router_->slots().waiting(slot_, suspect, header_prompt_);
  }
  bool header_prompt() const override { return header_prompt_; }
  // Pushed out, or closed by the client: the peer's end with nothing unread, or a reset. Asked on the
  // connection's strand, where the socket is closed, so the descriptor is still this connection's.
  bool gone() const override {
    if (evicted_.load(std::memory_order_acquire)) return true;
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  void admitted() override {
    if (admitted_) return;
    admitted_ = true;
    router_->slots().admit(slot_);
  }

 private:
  enum class Served : std::uint8_t { KeepAlive, Close, TakenOver };
  // Answers one request whose header has been read.
  Task<Served> serve(Parser& parser);
  Task<void> discard_incoming();
  // Reads into buffer_ until it holds the whole header (scan_header), then has the parser read that at once,
  // with one asynchronous operation per read instead of Beast's two composed layers over http::async_read_header.
  Task<beast::error_code> read_header(Parser& parser);
  // Answers a request that cannot be served and closes, as every malformed request is answered.
  Task<void> refuse(int status);
  Task<std::expected<std::string, BodyError>> read_body(Parser& parser, std::size_t limit);
  Task<bool> write(Response response, unsigned version, bool head, bool keep_alive);
  // What send_at_once() left: nothing (the answer sent whole), a broken connection, all of it (not a plain
  // answer), or the rest after `sent` bytes of head and body, or after the head and the file up to `file_from`.
  struct AtOnce {
    enum class Left : std::uint8_t { Nothing, Broken, All, Rest } left;
    std::size_t sent = 0;
    std::uint64_t file_from = 0;
  };
  AtOnce send_at_once(const Response& response, unsigned version, bool head, bool keep_alive);
  Task<bool> write_rest_at_once(Response response, unsigned version, bool head, bool keep_alive, AtOnce first);
  Task<bool> send_file(const Response& response, unsigned version, bool head, bool keep_alive);
  // What is left of `header` with the file's first piece from `offset`, then the rest piece by piece.
  Task<bool> send_pieces(std::shared_ptr<const FileBody> file, std::string_view header, std::uint64_t offset);
  void leave();
  // The time-out of a request's header: from now, `limit` at the most; the connection is closed when it passes.
  void start_header_clock(std::chrono::milliseconds limit);
  void stop_header_clock() { header_deadline_ = header_limit_ = std::chrono::steady_clock::time_point::max(); }
  // A pending connection's header, `bytes` of it so far, has to keep up the minimum rate from `first` on.
  void keep_header_rate(std::chrono::steady_clock::time_point first, std::size_t bytes);
  void arm_watchdog(std::chrono::steady_clock::time_point at);

  using Clock = std::chrono::steady_clock;
  beast::tcp_stream stream_;
  // The header time-out without a timer per request: one timer, set for the deadline when none is set and moved
  // on only when it fires before the deadline (a kept-alive connection's next request comes long before).
  asio::steady_timer watchdog_;
  Clock::time_point header_deadline_ = Clock::time_point::max();
  Clock::time_point header_limit_ = Clock::time_point::max();  // the header's whole time, whatever its rate
  Clock::time_point watchdog_at_ = Clock::time_point::max();  // max: not set
  std::uint64_t watchdog_turn_ = 0;  // tells a cancelled wait from the current one
  beast::flat_buffer buffer_;
  const std::uint64_t id_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<Registry> registry_;
  const ServeLimits limits_;
  const std::string peer_;   // the client's address key, for the slots and the password-guess throttle
  const int fd_;             // the socket's, for looking whether the client has gone
  RequestView view_;         // the last request's view, whose strings the next one reuses
  std::uint64_t slot_ = 0;
  bool admitted_ = false;  // a request of it has passed the guard and the authentication
  bool idle_ = false;      // waiting for the next request's header
  bool draining_ = false;  // the server stops: no request after this one
  bool left_ = false;
  bool unread_body_ = false;  // the last answer went out with the request's body not read
  bool header_prompt_ = true;  // the last header came whole within kPromptHeader of its first byte
  std::atomic<bool> evicted_{false};  // its slot went to a newer connection
  std::optional<Permit> first_read_;  // held from the accept until the first read starts
};

bool Registry::add(std::uint64_t id, const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  open_.emplace(id, c);
  return true;
}

void Registry::remove(std::uint64_t id) {
  std::optional<ReplySender<bool>> done;
  {
    std::lock_guard lock(mutex_);
    open_.erase(id);
    if (stopping_ && open_.empty() && drained_) done = std::exchange(drained_, std::nullopt);
  }
  if (done) done->send(true);
}

ReplyReceiver<bool> Registry::shut_down() {
  auto [tx, rx] = make_reply<bool>();
  std::vector<std::shared_ptr<Connection>> told;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (open_.empty()) {
      tx.send(true);
    } else {
      drained_.emplace(std::move(tx));
      for (auto& [id, weak] : open_)
        if (auto c = weak.lock()) told.push_back(std::move(c));
    }
  }
  for (auto& c : told) c->shut_down_gracefully();
  return std::move(rx);
}

void Connection::start_header_clock(std::chrono::milliseconds limit) {
  header_deadline_ = header_limit_ = Clock::now() + limit;
  if (header_deadline_ < watchdog_at_) arm_watchdog(header_deadline_);
}

void Connection::keep_header_rate(Clock::time_point first, std::size_t bytes) {
  const auto earned = std::chrono::microseconds(bytes * 1'000'000 / std::max<std::size_t>(limits_.header_min_rate, 1));
  const auto due = std::chrono::time_point_cast<Clock::duration>(first + limits_.header_rate_grace + earned);
  header_deadline_ = std::min(header_limit_, due);
  // Later as bytes come: the watchdog moves on when it fires; earlier only once, at the first byte.
  if (header_deadline_ < watchdog_at_) arm_watchdog(header_deadline_);
}

// Runs on the connection's strand, as the coroutine does.
void Connection::arm_watchdog(Clock::time_point at) {
  watchdog_at_ = at;
  watchdog_.expires_at(at);  // a wait set before ends as cancelled; its turn is gone
  watchdog_.async_wait([self = shared_from_this(), turn = ++watchdog_turn_](const beast::error_code& ec) {
    if (turn != self->watchdog_turn_) return;
    self->watchdog_at_ = Clock::time_point::max();
    if (ec || self->header_deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < self->header_deadline_) {
      self->arm_watchdog(self->header_deadline_);
      return;
    }
    beast::error_code ignored;
    self->stream_.socket().close(ignored);  // the header read ends, as it would at its own time-out
  });
}

void Connection::leave() {
  if (left_) return;
  left_ = true;
  registry_->remove(id_);
  router_->slots().give_back(slot_);
}

// The request as the router sees it, written into `view`'s strings: a connection's next request reuses the room
// its last one took.
void fill_view(RequestView& view, const http::request<http::string_body>& req) {
  view.method.assign(req.method_string());
  view.target.assign(req.target());
  std::size_t n = 0;
  for (const auto& f : req.base()) {
    if (n == view.headers.size()) view.headers.emplace_back();
    view.headers[n].name.assign(f.name_string());
    view.headers[n].value.assign(f.value());
    ++n;
  }
  view.headers.resize(n);
}

bool starts_with_http2_preface(const beast::flat_buffer& buffer) {
  constexpr std::string_view kPreface = "PRI * HTTP/2";
  const auto data = buffer.data();
  const std::string_view got(static_cast<const char*>(data.data()), std::min(data.size(), kPreface.size()));
  return got.size() == kPreface.size() && got == kPreface;
}

bool is_http2_preface(const http::request<http::string_body>& r) {
  return r.method_string() == "PRI" && r.target() == "*" && r.version() == 20;
}

Task<std::expected<std::string, BodyError>> Connection::read_body(Parser& parser, std::size_t limit) {
  if (parser.is_done()) co_return std::move(parser.get().body());
  // The declared length is checked here: the parser tests it only while reading the header.
  if (auto declared = parser.content_length(); declared && *declared > limit)
    co_return std::unexpected(BodyError::TooLarge);
  parser.body_limit(limit);
  // Beast reads at most the buffer's free capacity per call: room for up to 64 KiB keeps a large body (1 MiB of
  // remote-call JSON) to a few reads instead of hundreds.
  constexpr std::size_t kBodyChunk = 64 * 1024;
  buffer_.reserve(buffer_.size() + std::min<std::size_t>(parser.content_length().value_or(kBodyChunk), kBodyChunk));
  beast::error_code ec;
  if (auto expect = parser.get().find(http::field::expect);
      expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
    auto sent = http::async_write(stream_, go_on, asio::redirect_error(use_awaitable, ec));
    co_await std::move(sent);
    if (ec) co_return std::unexpected(BodyError::Broken);
  }
  // Every byte of the body as sent counts, a chunked body's sizes, extensions and trailer too: the parser limits
  // only the data, and holds a chunk's line or the trailer whole until it ends.
  const std::size_t wire_limit = limit + kChunkSyntaxAllowance;
  std::size_t wire = 0;
  stream_.expires_after(limits_.header_timeout);
  bool too_large = false;
  parser.eager(true);
  while (!ec) {
    while (buffer_.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer_.data(), ec);
      if (ec == http::error::need_more) ec = {};
      buffer_.consume(used);
      wire += used;
      if (ec || used == 0) break;
    }
    if (ec || parser.is_done()) break;
    const std::size_t room = std::min(kBodyChunk, wire_limit + 1 - std::min(wire_limit + 1, wire + buffer_.size()));
    if (room == 0) {
      too_large = true;
      break;
    }
    auto read = stream_.async_read_some(buffer_.prepare(room), asio::redirect_error(use_awaitable, ec));
    buffer_.commit(co_await std::move(read));
  }
  stream_.expires_never();
  if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();  // an idle connection keeps no body-sized buffer
  if (too_large || ec == http::error::body_limit) co_return std::unexpected(BodyError::TooLarge);
  if (ec) co_return std::unexpected(BodyError::Broken);
  co_return std::move(parser.get().body());
}

// A HEAD answer has the GET answer's headers, its length included, and no body.
template <class Body>
Task<bool> send_answer(beast::tcp_stream& stream, http::response<Body>& res, const Response& response, bool head,
                       bool keep_alive, std::chrono::milliseconds send_timeout) {
  for (const auto& h : response.headers) res.insert(h.name, h.value);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  beast::error_code ec;
  // A peer that stops reading is cut rather than holding the answer for ever.
  stream.expires_after(send_timeout);
  if (head) {
    http::response<http::empty_body> headers_only{std::move(res.base())};
    auto sent = http::async_write(stream, headers_only, asio::redirect_error(use_awaitable, ec));
    co_await std::move(sent);
  } else {
    auto sent = http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    co_await std::move(sent);
  }
  stream.expires_never();
  co_return !ec;
}

// The piece of a download read and sent at a time: one per download in memory, whatever the file's size.
constexpr std::size_t kFilePiece = 256 * 1024;

// Up to `size` bytes at `offset`; fewer only at the end of the file; -1 with errno on a read error.
ssize_t read_piece(int fd, char* buf, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

Task<bool> Connection::write(Response response, unsigned version, bool head, bool keep_alive) {
  const auto status = static_cast<http::status>(response.status);
  if (response.file_body) {
    Task<bool> sent = send_file(response, version, head, keep_alive);
    co_return co_await std::move(sent);
  }
  if (response.fixed_body.data()) {
    http::response<http::span_body<const char>> res{status, version};
    res.body() = beast::span<const char>(response.fixed_body.data(), response.fixed_body.size());
    Task<bool> sent = send_answer(stream_, res, response, head, keep_alive, limits_.send_timeout);
    co_return co_await std::move(sent);
  }
  http::response<http::string_body> res{status, version};
  res.body() = std::move(response.body);
  Task<bool> sent = send_answer(stream_, res, response, head, keep_alive, limits_.send_timeout);
  co_return co_await std::move(sent);
}

// The head Beast's serializer writes for a plain answer (no file) with a body of `length` bytes, for HTTP/1.0
// and 1.1: the status line, the answer's fields in order, Connection as keep_alive() leaves it, Content-Length.
// Nothing for an answer that needs more of its rules (a status without a body, fields of the framing of its own,
// another version) or that does not fit `out`.
std::optional<std::string_view> plain_head(std::span<char> out, const Response& response, unsigned version,
                                           bool keep_alive, std::size_t length) {
  if (version != 10 && version != 11) return std::nullopt;
  const int status = response.status;
  if (status < 200 || status > 999 || status == 204 || status == 304) return std::nullopt;
  std::size_t at = 0;
  const auto put = [&](std::string_view text) {
    if (at + text.size() > out.size()) return false;
    std::memcpy(out.data() + at, text.data(), text.size());
    at += text.size();
    return true;
  };
  const char status_line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                              static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + status / 100),
                              static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10), ' '};
  bool fits = put(std::string_view(status_line, sizeof status_line)) &&
              put(http::obsolete_reason(static_cast<http::status>(status))) && put("\r\n");
  for (const HeaderField& h : response.headers) {
    if (iequals_ascii(h.name, "Connection") || iequals_ascii(h.name, "Content-Length") ||
        iequals_ascii(h.name, "Transfer-Encoding"))
      return std::nullopt;
    fits = fits && put(h.name) && put(": ") && put(h.value) && put("\r\n");
  }
  // keep_alive(): HTTP/1.1 says "close" when the connection ends, HTTP/1.0 "keep-alive" when it stays.
  if (version == 11 && !keep_alive) fits = fits && put("Connection: close\r\n");
  if (version == 10 && keep_alive) fits = fits && put("Connection: keep-alive\r\n");
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, length);
  fits = fits && error == std::errc{} && put("Content-Length: ") && put(std::string_view(digits, end - digits)) &&
         put("\r\n\r\n");
  if (!fits) return std::nullopt;
  return std::string_view(out.data(), at);
}

// What an answer made at once has in the form it is sent in: the head (into `room`), the body from memory, or the
// file the page cache holds (FileBody::cached). No head: not a plain answer, for write().
struct AtOnceParts {
  std::optional<std::string_view> head;
  std::string_view body;
  const FileBody* file = nullptr;  // the response's
};

AtOnceParts at_once_parts(std::span<char> room, const Response& response, unsigned version, bool head,
                          bool keep_alive) {
  AtOnceParts parts;
  parts.file = response.file_body && response.file_body->cached ? response.file_body.get() : nullptr;
  parts.body = parts.file                    ? std::string_view()
               : response.fixed_body.data() ? response.fixed_body
                                            : std::string_view(response.body);
  if (response.file_body && !parts.file) return parts;
  parts.head = plain_head(room, response, version, keep_alive, parts.file ? parts.file->size : parts.body.size());
  if (head) parts.body = {};
  return parts;
}

// A plain answer in one send, without Beast's serializer, or its head followed by a file the page cache holds,
// sent from the file: usually the socket takes it all at once, and no coroutine is needed. The same bytes as
// write().
Connection::AtOnce Connection::send_at_once(const Response& response, unsigned version, bool head, bool keep_alive) {
  std::array<char, 1024> room;
  const AtOnceParts parts = at_once_parts(room, response, version, head, keep_alive);
  if (!parts.head) return {AtOnce::Left::All};
  const FileBody* file = parts.file;
  const bool file_follows = file && !head && file->size > 0;
  const std::array<asio::const_buffer, 2> out{asio::buffer(parts.head->data(), parts.head->size()),
                                              asio::buffer(parts.body.data(), parts.body.size())};
  const std::size_t total = out[0].size() + out[1].size();
  beast::error_code ec;
  auto& socket = stream_.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  // MSG_MORE: the head waits for the file's first bytes, to leave in one segment with them.
  const std::size_t sent = ec ? 0 : socket.send(out, file_follows ? MSG_MORE : 0, ec);
  if (!ec && sent == total) {
    if (!file_follows) return {AtOnce::Left::Nothing};
    const auto reached = send_from_file(socket.native_handle(), file->fd, 0, file->size);
    if (!reached) {
      if (reached.error() != EPIPE && reached.error() != ECONNRESET)
        log::error(kFilesTarget, "ファイルの送信を打ち切った: {}",
                   reached.error() == 0 ? std::string("ファイルが短くなった") : std::string(std::strerror(reached.error())));
      return {AtOnce::Left::Broken};
    }
    if (*reached == file->size) return {AtOnce::Left::Nothing};
    return {AtOnce::Left::Rest, total, *reached};
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return {AtOnce::Left::Broken};
  return {AtOnce::Left::Rest, ec ? 0 : sent, 0};
}

// What send_at_once left, written as any answer is, under the send time-out.
Task<bool> Connection::write_rest_at_once(Response response, unsigned version, bool head, bool keep_alive,
                                          AtOnce first) {
  if (first.left == AtOnce::Left::All) {
    Task<bool> sent = write(std::move(response), version, head, keep_alive);
    co_return co_await std::move(sent);
  }
  if (first.left != AtOnce::Left::Rest) co_return first.left == AtOnce::Left::Nothing;
  std::array<char, 1024> room;
  const AtOnceParts parts = at_once_parts(room, response, version, head, keep_alive);
  const std::string_view text = *parts.head;  // as it was a moment ago
  const bool file_follows = parts.file && !head && parts.file->size > 0;
  if (file_follows) {
    // The head was all sent once the file was reached.
    const std::size_t from_head = std::min(first.sent, text.size());
    Task<bool> rest = send_pieces(response.file_body, text.substr(from_head), first.file_from);
    co_return co_await std::move(rest);
  }
  // What is left of the two pieces.
  const std::size_t from_head = std::min(first.sent, text.size());
  const std::array<asio::const_buffer, 2> out{
      asio::buffer(text.data() + from_head, text.size() - from_head),
      asio::buffer(parts.body.data() + (first.sent - from_head), parts.body.size() - (first.sent - from_head))};
  beast::error_code ec;
  stream_.expires_after(limits_.send_timeout);
  auto rest = asio::async_write(stream_, out, asio::redirect_error(use_awaitable, ec));
  co_await std::move(rest);
  stream_.expires_never();
  co_return !ec;
}

// The header with the file's length, then the file piece by piece: each read on the blocking pool, each written
// before the next is read, so the socket's pace is the read's pace. The header goes out with the first piece, in
// one write: alone it would be a small segment that the peer's delayed acknowledgement holds back. Once the
// header is out, a failed read can only cut the connection (the peer sees the body end short).
Task<bool> Connection::send_file(const Response& response, unsigned version, bool head, bool keep_alive) {
  const std::shared_ptr<const FileBody> file = response.file_body;
  http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
  for (const auto& h : response.headers) res.insert(h.name, h.value);
  res.keep_alive(keep_alive);
  res.content_length(file->size);
  std::ostringstream header_text;
  header_text << res.base();
  const std::string header = std::move(header_text).str();
  beast::error_code ec;
  if (head || file->size == 0) {
    stream_.expires_after(limits_.send_timeout);
    auto sent = asio::async_write(stream_, asio::buffer(header), asio::redirect_error(use_awaitable, ec));
    co_await std::move(sent);
    stream_.expires_never();
    co_return !ec;
  }
  Task<bool> sent = send_pieces(file, header, 0);
  co_return co_await std::move(sent);
}

Task<bool> Connection::send_pieces(std::shared_ptr<const FileBody> file, std::string_view header,
                                   std::uint64_t offset) {
  beast::error_code ec;
  auto piece = std::make_shared<std::vector<char>>(std::min<std::uint64_t>(kFilePiece, file->size - offset));
  for (bool first = true; offset < file->size; first = false) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, file->size - offset));
    // The job owns what it touches: a connection cut meanwhile leaves it nothing dangling.
    auto job = spawn_blocking(router_->blocking(), [file, piece, want, offset] {
      const ssize_t n = read_piece(file->fd, piece->data(), want, offset);
      return n < 0 ? -errno : n;
    });
    auto read = co_await job.join();
    if (!read || *read <= 0) {
      log::error(kFilesTarget, "ファイルの送信を打ち切った: {}",
                 !read ? read.error().description()
                       : *read == 0 ? std::string("ファイルが短くなった") : std::string(std::strerror(static_cast<int>(-*read))));
      co_return false;
    }
    const std::array<asio::const_buffer, 2> out{
        asio::buffer(header.data(), first ? header.size() : 0),
        asio::buffer(piece->data(), static_cast<std::size_t>(*read))};
    stream_.expires_after(limits_.send_timeout);
    auto sent = asio::async_write(stream_, out, asio::redirect_error(use_awaitable, ec));
    co_await std::move(sent);
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(*read);
  }
  stream_.expires_never();
  co_return true;
}

Task<Connection::Served> Connection::serve(Parser& parser) {
  auto& req = parser.get();
  Exchange exchange;
  exchange.request = std::move(view_);
  fill_view(exchange.request, req);
  exchange.read_body = [this, &parser](std::size_t limit) { return read_body(parser, limit); };
  exchange.peer = peer_;
  exchange.connection = this;
  const bool head = req.method() == http::verb::head;
  // A download from the caches is answered here and now, with no coroutine per layer.
  std::optional<Response> at_once = router_->answer_at_once(exchange);
  const bool answered_at_once = at_once.has_value();
  Response response;
  if (at_once) {
    response = std::move(*at_once);
  } else {
    Task<Response> handled = router_->handle(exchange);
    response = co_await std::move(handled);
  }

  if (exchange.takeover) {
    // The upgrade's session owns the connection from here; the server no longer waits for it.
    stop_header_clock();
    ++watchdog_turn_;
    watchdog_.cancel();
    leave();
    UpgradedPtr upgraded(new UpgradedConnection{std::move(stream_), std::move(buffer_), parser.release()});
    exchange.takeover(std::move(upgraded));
    co_return Served::TakenOver;
  }
  view_ = std::move(exchange.request);
  // Unread body bytes must never be parsed as a next request.
  unread_body_ = !parser.is_done();
  const bool keep_alive = req.keep_alive() && !unread_body_ && !draining_;
  bool written;
  const AtOnce first = answered_at_once ? send_at_once(response, req.version(), head, keep_alive) : AtOnce{AtOnce::Left::All};
  if (answered_at_once && (first.left == AtOnce::Left::Nothing || first.left == AtOnce::Left::Broken)) {
    written = first.left == AtOnce::Left::Nothing;
  } else {
    Task<bool> sent = answered_at_once ? write_rest_at_once(std::move(response), req.version(), head, keep_alive, first)
                                       : write(std::move(response), req.version(), head, keep_alive);
    written = co_await std::move(sent);
  }
  co_return written && keep_alive ? Served::KeepAlive : Served::Close;
}

Task<void> Connection::run() {
  for (;;) {
    if (draining_) break;
    Parser parser;
    // The route decides (see read_body); not boost::none, which this Beast compares as smaller than any length.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    idle_ = true;
    // Reading a header again: a request that waited for its check and was refused yields as a reading one.
    if (!admitted_) router_->slots().reading(slot_);
    start_header_clock(admitted_ ? limits_.header_timeout : limits_.first_header_timeout);
    // From the socket itself: the clock above is the time-out, with no timer set and cancelled per request.
    Task<beast::error_code> header = read_header(parser);
    ec = co_await std::move(header);
    idle_ = false;
    stop_header_clock();
    if (ec) {
      // HTTP/2 is not spoken: a connection that opens with its preface is closed without an answer.
      if (starts_with_http2_preface(buffer_)) break;
      std::optional<int> refusal;
      if (ec == http::error::header_limit) {
        refusal = 431;
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                 ec != asio::error::operation_aborted && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::bad_descriptor) {
        refusal = 400;
      }
      if (refusal) {
        unread_body_ = true;  // what the client sends after it is never parsed
        Task<void> refused = refuse(*refusal);
        co_await std::move(refused);
      }
      break;
    }
    if (is_http2_preface(parser.get())) break;
    if (!is_served_target(parser.get().target())) {
      unread_body_ = !parser.is_done();  // drained on the way out, never parsed
      Task<void> refused = refuse(400);
      co_await std::move(refused);
      break;
    }
    if (const Framing framing = judge_framing(parser.get()); framing != Framing::Sound) {
      unread_body_ = true;  // whatever follows is the body, or can't be told from it: drained, never parsed
      Task<void> refused = refuse(framing == Framing::Faulty ? 400 : 501);
      co_await std::move(refused);
      break;
    }
    Task<Served> one = serve(parser);
    const Served served = co_await std::move(one);
    if (served == Served::TakenOver) co_return;
    if (served == Served::Close) break;
  }
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body_) {
    // Closing with the peer's bytes unread would reset the connection and could destroy the answer before the
    // peer reads it: drain what it still sends, within bounds, and never parse it.
    Task<void> drain = discard_incoming();
    co_await std::move(drain);
  }
  stream_.close();
  ++watchdog_turn_;
  watchdog_.cancel();  // its wait holds the connection
  leave();
}

Task<beast::error_code> Connection::read_header(Parser& parser) {
  parser.eager(false);
  std::size_t scanned = 0;
  bool skipped_empty_line = false;
  beast::error_code ec;
  // When the header's first byte came, and how many came since: bytes already here came with the last request.
  std::optional<Clock::time_point> first_byte;
  std::size_t heard_bytes = 0;
  header_prompt_ = true;
  for (;;) {
    const auto data = buffer_.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    std::size_t end = 0;
    switch (scan_header(bytes, scanned, end)) {
      case HeaderEnd::Found:
        // One empty line before the request line is ignored (RFC 9112 section 2.2), as a client may send one
        // after a body.
        if (end == 2 && !skipped_empty_line) {
          skipped_empty_line = true;
          buffer_.consume(2);
          scanned = 0;
          continue;
        }
        if (first_byte) header_prompt_ = Clock::now() - *first_byte <= kPromptHeader;
        // The whole header at once: the parser judges it as it would a request that came in one piece.
        buffer_.consume(parser.put(asio::buffer(data.data(), end), ec));
        if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
        co_return ec;
      case HeaderEnd::BadLineEnd: co_return http::error::bad_line_ending;
      case HeaderEnd::TooLarge: co_return http::error::header_limit;
      case HeaderEnd::More: break;
    }
    const std::size_t size = beast::read_size(buffer_, 64 * 1024);
    if (size == 0 || buffer_.size() + size > buffer_.max_size()) co_return http::error::buffer_overflow;
    auto read = stream_.socket().async_read_some(buffer_.prepare(size), asio::redirect_error(use_awaitable, ec));
    first_read_.reset();  // given back as the read starts, never after it: a silent peer must not hold it
    const std::size_t got = co_await std::move(read);
    buffer_.commit(got);
    // A pending connection whose header is arriving is not the idlest one, as long as it keeps up the rate.
    if (got > 0 && !admitted_) {
      const auto now = Clock::now();
      if (!first_byte) first_byte = now;
      heard_bytes += got;
      router_->slots().heard(slot_, now);
      keep_header_rate(*first_byte, heard_bytes);
    } else if (got > 0 && !first_byte) {
      first_byte = Clock::now();
    }
    if (ec == asio::error::eof) {
      // The peer's end after part of a header leaves it unfinished; before any of it, it ends the stream.
      co_return buffer_.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

Task<void> Connection::refuse(int status) {
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  Task<bool> sent = write(Response{status, {}, {}}, 11, false, false);
  (void)co_await std::move(sent);
}

Task<void> Connection::discard_incoming() {
  std::size_t total = 0;
  std::vector<char> sink(64 * 1024);
  stream_.expires_after(kLingerTime);
  while (total < kLingerBytes) {
    beast::error_code ec;
    auto got = stream_.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    const std::size_t n = co_await std::move(got);
    if (ec) break;
    total += n;
  }
  stream_.expires_never();
}

Task<void> run_connection(std::shared_ptr<Connection> c) {
  try {
    Task<void> t = c->run();
    co_await std::move(t);
  } catch (const std::exception& e) {
    log::error(kTarget, "接続の処理が止まった: {}", e.what());
  }
}

bool is_transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// A connection's strand over the io_context's own executor where there is one, not over the polymorphic one that
// holds it: every asynchronous operation of the connection copies its executor (outstanding work, blocking), and
// through two polymorphic layers each such copy allocates.
asio::any_io_executor connection_strand(const asio::any_io_executor& io) {
  if (const auto* context = io.target<asio::io_context::executor_type>()) return asio::make_strand(*context);
  return asio::make_strand(io);
}

// How many accepted connections may wait for their first read. An accept loop that ran further ahead, as it does
// through a burst of connections waiting in the backlog, would fill the slots with connections nobody has read
// yet and push out a request on its way to make room for them; the backlog holds the rest meanwhile.
constexpr std::size_t kAcceptedAhead = 32;

// One listener's accept side. Lives on its own strand; the stop closes the acceptor there.
struct Acceptor : std::enable_shared_from_this<Acceptor> {
  Acceptor(asio::any_io_executor io, tcp::acceptor a)
      : io(io), acceptor(std::move(a)), pause(acceptor.get_executor()) {}
  asio::any_io_executor io;
  tcp::acceptor acceptor;
  asio::steady_timer pause;  // after an accept failure, and while every reader was heard lately; cancelled by the stop
  AsyncSemaphore ahead{kAcceptedAhead};  // closed by the stop
  CancellationToken stop;
  std::optional<ReplySender<bool>> ended;

  Task<void> loop(std::shared_ptr<const Router> router, std::shared_ptr<Registry> registry, ServeLimits limits) {
    std::uint64_t next_id = 0;
    while (!stop.is_cancelled()) {
      std::optional<Permit> turn = ahead.try_acquire();
      if (!turn) {
        auto acquired = ahead.acquire();
        turn = co_await std::move(acquired);
        if (!turn) break;  // stopped
      }
      tcp::socket socket(connection_strand(io));
      beast::error_code ec;
      auto accepted = acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
      co_await std::move(accepted);
      if (stop.is_cancelled()) break;
      if (ec) {
        if (is_transient_accept_error(ec)) continue;
        log::error(kTarget, "accept error: {}", ec.message());
        // The timer exists from the start: nothing new is made while descriptors may be exhausted.
        pause.expires_after(std::chrono::seconds(1));
        auto paused = pause.async_wait(asio::redirect_error(use_awaitable, ec));
        co_await std::move(paused);
        continue;
      }
      make_uninheritable(socket.native_handle());
      const auto remote = socket.remote_endpoint(ec);
      if (ec) continue;  // gone already
      std::string peer = client_key(remote.address().to_string());
      const int fd = socket.native_handle();
      auto c = std::make_shared<Connection>(std::move(socket), next_id, router, registry, limits, peer);
      // The look for unread bytes goes by the descriptor, never the connection: it runs under the slots' lock,
      // where the connection's last owner must not end it. A descriptor reused after the end only misleads
      // that one look.
      const auto evict = [weak = std::weak_ptr<Connection>(c)] {
        if (auto held = weak.lock()) held->evict();
      };
      ConnectionSlots::Taken taken;
      for (;;) {
        taken = router->slots().take(peer, evict, limits.max_connections, limits.max_pending_per_address,
                                     ConnectionSlots::Clock::now(), [fd] { return has_unread_bytes(fd); });
        if (!taken.again_at) break;
        // Every reader was heard lately: the next accepts wait in the backlog meanwhile.
        pause.expires_at(*taken.again_at);
        auto paused = pause.async_wait(asio::redirect_error(use_awaitable, ec));
        co_await std::move(paused);
        if (stop.is_cancelled()) break;
      }
      if (stop.is_cancelled()) break;
      const std::optional<std::uint64_t> slot = taken.slot;
      if (!slot) continue;  // every slot is admitted; dropping the connection closes its socket
      c->set_slot(*slot);
      c->set_first_read(std::move(*turn));
      if (!registry->add(next_id++, c)) {
        router->slots().give_back(*slot);
        continue;
      }
      // The connection's socket carries its strand: its coroutine runs there.
      asio::co_spawn(c->executor(), run_connection(c), asio::detached);
    }
    acceptor.close();
    if (ended) std::exchange(ended, std::nullopt)->send(true);
  }
};

}  // namespace

ServeLimits fit_open_file_limit(ServeLimits limits) {
  const rlim_t wanted = limits.max_connections + kOtherFiles;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return limits;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    // What the limit leaves beside the other descriptors; half of it when it is that low.
    const auto have = static_cast<std::size_t>(files.rlim_cur);
    limits.max_connections = have > 2 * kOtherFiles ? have - kOtherFiles : std::max<std::size_t>(have / 2, 1);
    limits.max_pending_per_address = std::min(limits.max_pending_per_address,
                                              std::max<std::size_t>(limits.max_connections / 2, 1));
  }
  return limits;
}

Task<std::expected<void, std::string>> serve_web_console(ListenSocket listener, std::shared_ptr<const Router> router,
                                                         Task<void> signal, ServeLimits limits) {
  asio::any_io_executor io = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(io);
  tcp::acceptor acceptor(strand);
  beast::error_code ec;
  const bool v6 = listener.is_v6();
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener.fd(), ec);
  if (ec) co_return std::unexpected(ec.message());
  (void)listener.release();

  auto registry = std::make_shared<Registry>();
  auto accepting = std::make_shared<Acceptor>(io, std::move(acceptor));
  auto [ended_tx, ended_rx] = make_reply<bool>();
  accepting->ended.emplace(std::move(ended_tx));
  asio::co_spawn(strand, [accepting, router, registry, limits]() -> Task<void> {
    Task<void> loop = accepting->loop(router, registry, limits);
    co_await std::move(loop);
  }, asio::detached);

  co_await std::move(signal);

  // Stop accepting (the acceptor is touched only on its strand), then drain.
  accepting->stop.cancel();
  asio::post(strand, [accepting] {
    beast::error_code ignored;
    accepting->acceptor.cancel(ignored);
    accepting->pause.cancel();
    accepting->ahead.close();
  });
  auto accept_ended = ended_rx.wait();
  (void)co_await std::move(accept_ended);
  ReplyReceiver<bool> drained = registry->shut_down();
  auto all_closed = drained.wait();
  (void)co_await std::move(all_closed);
  co_return std::expected<void, std::string>{};
}

Task<void> run_web_server_task(ListenSocket listener, std::shared_ptr<const Router> router, StopReceiver stop,
                               ServeLimits limits) {
  Task<std::expected<void, std::string>> serving =
      serve_web_console(std::move(listener), std::move(router), shutdown_signal(std::move(stop)), limits);
  auto served = co_await std::move(serving);
  if (!served) log::error(kTarget, "待ち受けが止まった: {}", served.error());
}

namespace {
struct Held {
  explicit Held(UpgradedPtr c) : connection(std::move(*c)) {}
  UpgradedConnection connection;
};

Task<void> read_until_closed(std::shared_ptr<Held> held) {
  char sink[512];
  for (;;) {
    beast::error_code ec;
    auto got = held->connection.stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    co_await std::move(got);
    if (ec) break;
  }
  held->connection.stream.close();
}

Task<void> close_on_stop(std::weak_ptr<Held> weak, asio::any_io_executor ex, StopReceiver stop) {
  Task<void> signal = shutdown_signal(std::move(stop));
  co_await std::move(signal);
  asio::post(ex, [weak] {
    if (auto held = weak.lock()) held->connection.stream.close();
  });
}
}  // namespace

void UpgradedDeleter::operator()(UpgradedConnection* c) const { delete c; }

void hold_until_stop(UpgradedPtr connection, StopReceiver stop) {
  auto held = std::make_shared<Held>(std::move(connection));
  asio::any_io_executor ex = held->connection.stream.get_executor();
  asio::co_spawn(ex, read_until_closed(held), asio::detached);
  asio::co_spawn(ex, close_on_stop(held, ex, std::move(stop)), asio::detached);
}

}  // namespace orvek::web
