/*
 * Sends one blocking HTTP/1.1 request per call, on a connection of its own, and returns the status
 * with the parsed body. The other helpers all go through LocalApi::request: some work on API
 * objects, others on the request log and faults under /_local. Only the address is kept between
 * calls.
 */
#include "local_api.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace network_operator::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

Reply LocalApi::request(const std::string& method, const std::string& target, const json& body,
                        const std::string& content_type) const {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    const auto colon = address_.rfind(':');
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(resolver.resolve(address_.substr(0, colon), address_.substr(colon + 1)));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, address_);
    if (!body.is_null()) {
        req.set(http::field::content_type, content_type);
        req.body() = body.dump();
    }
    // Must follow the body assignment, because it derives Content-Length from the body.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises Beast's default limit to 67108864 bytes; a longer body makes the read throw.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    beast::error_code ec;
    // The reply is already complete here, so a shutdown error, such as the peer having closed
    // first, is ignored.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    auto res = parser.release();
    // Parsing with exceptions off lets the status reach the caller even when the body is empty or
    // not JSON.
    return Reply{static_cast<int>(res.result_int()), json::parse(res.body(), nullptr, false, true)};
}

json LocalApi::create(const std::string& collection, const json& object) const {
    auto r = request("POST", collection, object);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the caller still gets the error body.
    EXPECT_EQ(r.status, 201) << collection << ": " << r.body;
    return r.body;
}

json LocalApi::requests() const { return get("/_local/requests").body["items"]; }
void LocalApi::clear_requests() const { request("DELETE", "/_local/requests"); }

void LocalApi::fail(const std::string& method, const std::string& path, int status, long count,
                    const std::string& message) const {
    auto r = request("POST", "/_local/faults",
                     json{{"action", "fail"}, {"method", method}, {"path", path}, {"status", status},
                          {"count", count}, {"message", message}});
    EXPECT_EQ(r.status, 200) << r.body;
}
void LocalApi::clear_faults() const { request("DELETE", "/_local/faults"); }

}  // namespace network_operator::testing
