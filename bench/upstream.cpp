// A fast stand-in for the inference server, for the gateway benchmark.
//   bench_upstream PORT [THREADS]
//   GET  /v1/models?size=big        1 MiB body with Content-Length (a route the gateway forwards)
//   POST with "stream": true        events "data: {"t":NS,"i":K}\n\n" (chunked), NS the
//                                   steady-clock time just before the write; the body's
//                                   "events" and "interval_us" say how many and how often
//   anything else                   a small chat-completion JSON
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

namespace {

const std::string kSmallReply =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gemma-3n",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I help you today?"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":9,"total_tokens":21}})";
const std::string kBigReply(std::size_t{1} << 20, 'x');

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

net::awaitable<bool> streamEvents(beast::tcp_stream& stream, const http::request<http::string_body>& req) {
    int events = 100;
    long intervalUs = 0;
    auto body = nlohmann::json::parse(req.body(), nullptr, false);
    if (body.is_object()) {
        events = body.value("events", events);
        intervalUs = body.value("interval_us", intervalUs);
    }
    http::response<http::empty_body> head(http::status::ok, req.version());
    head.set(http::field::content_type, "text/event-stream");
    head.chunked(true);
    head.keep_alive(req.keep_alive());
    http::response_serializer<http::empty_body> sr(head);
    auto [ec, _] = co_await http::async_write_header(stream, sr, use_tuple);
    if (ec) co_return false;
    net::steady_timer timer(stream.get_executor());
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
        if (intervalUs > 0) {
            next += std::chrono::microseconds(intervalUs);
            timer.expires_at(next);
            co_await timer.async_wait(use_tuple);
        }
        std::string event = "data: {\"t\":" + std::to_string(nowNs()) + ",\"i\":" + std::to_string(i) + "}\n\n";
        std::tie(ec, std::ignore) = co_await net::async_write(stream, http::make_chunk(net::buffer(event)), use_tuple);
        if (ec) co_return false;
    }
    std::string done = "data: [DONE]\n\n";
    std::tie(ec, std::ignore) = co_await net::async_write(stream, http::make_chunk(net::buffer(done)), use_tuple);
    if (!ec) std::tie(ec, std::ignore) = co_await net::async_write(stream, http::make_chunk_last(), use_tuple);
    co_return !ec && req.keep_alive();
}

net::awaitable<void> session(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, _] = co_await http::async_read(stream, buffer, req, use_tuple);
        if (ec) break;
        bool keepAlive = req.keep_alive();
        if (req.body().find("\"stream\":true") != std::string::npos) {
            if (!co_await streamEvents(stream, req)) break;
            continue;
        }
        http::response<http::string_body> res(http::status::ok, req.version());
        res.set(http::field::content_type, "application/json");
        res.body() = req.target() == "/v1/models?size=big" ? kBigReply : kSmallReply;
        res.keep_alive(keepAlive);
        res.prepare_payload();
        std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
        if (ec || !keepAlive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> listen(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) continue;
        socket.set_option(tcp::no_delay(true));
        auto ex = socket.get_executor();
        net::co_spawn(ex, session(beast::tcp_stream(std::move(socket))), net::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
        return 2;
    }
    int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    net::io_context ioc(1);
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(std::atoi(argv[1]))));
    net::co_spawn(ioc, listen(acceptor), net::detached);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
}
