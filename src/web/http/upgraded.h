#pragma once
// A connection as a protocol upgrade takes it over: the stream, the bytes read past the request, the request.
// Only the server and the upgrade's own session include this (it pulls in Boost.Beast).

#include <utility>  // before Asio, which misses it in 1.74

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/http/router.h"

namespace orvek::web {

struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace orvek::web
