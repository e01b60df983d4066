// The peer of the remote-call benchmark: a plain Boost.Beast server on two threads that answers every request
// with the reply app_version gives ("1.1.0" as JSON), keep-alive, with no guard, authentication or dispatch.
//
// usage: plain-reply-server  (prints "listening http://127.0.0.1:PORT", serves until killed)

#include <utility>  // before Asio, which misses it in 1.74

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Runs once per connection and owns its stream, so the socket closes when the coroutine ends. A
// read or write error, or a request without keep-alive, ends the loop.
asio::awaitable<void> serve(beast::tcp_stream stream) {
  // Lives across rounds because a read may take in bytes beyond the current request; the next read
  // starts from them.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    auto read = http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(read);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = "\"1.1.0\"";
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, here 7 bytes with the two quotes, so it must follow the
    // body assignment.
    res.prepare_payload();
    auto sent = http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(sent);
    if (ec || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept(tcp::acceptor acceptor) {
  for (;;) {
    // Two threads run the context, so each connection gets its own strand, which keeps its
    // handlers from running at the same time.
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    beast::error_code ec;
    auto accepted = acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(accepted);
    if (ec) continue;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

}  // namespace

int main() {
  asio::io_context io(2);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("listening http://127.0.0.1:%u\n", acceptor.local_endpoint().port());
  // Into a pipe, stdout is usually block-buffered; without the flush a waiting reader would not
  // learn the port.
  std::fflush(stdout);
  // Queued before either run() starts, because run() returns at once when the context has no work.
  asio::co_spawn(io, accept(std::move(acceptor)), asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
}
