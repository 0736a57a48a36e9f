#pragma once
// Forward declarations of the HTTP message types the transport's public
// headers name, so that those headers stay free of Beast and Asio.
#include <memory>
#include <string>

namespace boost::beast {
template <class Allocator>
class basic_multi_buffer;
}  // namespace boost::beast

namespace boost::beast::http {
template <bool isRequest, class Body, class Fields>
class message;
struct buffer_body;
template <class DynamicBuffer>
struct basic_dynamic_body;
template <class Allocator>
class basic_fields;
template <class CharT, class Traits, class Allocator>
struct basic_string_body;
}  // namespace boost::beast::http

namespace Zembrix::Kzp::Net {

using HttpFields = boost::beast::http::basic_fields<std::allocator<char>>;
using HttpStringBody = boost::beast::http::basic_string_body<char, std::char_traits<char>, std::allocator<char>>;
using HttpBufferBody = boost::beast::http::buffer_body;
using HttpDynamicBody = boost::beast::http::basic_dynamic_body<boost::beast::basic_multi_buffer<std::allocator<char>>>;

template <class Body>
using HttpRequest = boost::beast::http::message<true, Body, HttpFields>;
template <class Body>
using HttpResponse = boost::beast::http::message<false, Body, HttpFields>;

using StringRequest = HttpRequest<HttpStringBody>;
using StringResponse = HttpResponse<HttpStringBody>;

}  // namespace Zembrix::Kzp::Net
