// Many streamed requests at once; for every event, the delay between its send stamp and its
// arrival here.
//   bench_sse_client PORT STREAMS EVENTS INTERVAL_US
// Prints: "events N p50_us P p99_us Q max_us M".
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<int64_t> delays;
int failures = 0;

std::string chatPath = "/v1/chat/completions";

net::awaitable<void> oneStream(unsigned short port, int events, long intervalUs) {
    beast::tcp_stream stream(co_await net::this_coro::executor);
    auto [ec] = co_await stream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), use_tuple);
    if (ec) {
        ++failures;
        co_return;
    }
    stream.socket().set_option(tcp::no_delay(true));
    http::request<http::string_body> req(http::verb::post, chatPath, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}],"events":)" +
                 std::to_string(events) + ",\"interval_us\":" + std::to_string(intervalUs) + "}";
    req.prepare_payload();
    std::tie(ec, std::ignore) = co_await http::async_write(stream, req, use_tuple);
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    if (!ec) std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec || parser.get().result_int() != 200) {
        ++failures;
        co_return;
    }
    char buf[16384];
    std::string pending;
    while (!parser.is_done()) {
        parser.get().body().data = buf;
        parser.get().body().size = sizeof buf;
        std::tie(ec, std::ignore) = co_await http::async_read_some(stream, buffer, parser, use_tuple);
        int64_t arrived = nowNs();
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            ++failures;
            co_return;
        }
        pending.append(buf, sizeof buf - parser.get().body().size);
        for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
            auto at = pending.find("\"t\":");
            if (at != std::string::npos && at < end) delays.push_back(arrived - std::atoll(pending.c_str() + at + 4));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s PORT STREAMS EVENTS INTERVAL_US [PATH_PREFIX]\n", argv[0]);
        return 2;
    }
    if (argc == 6) chatPath = std::string(argv[5]) + chatPath;  // the link's "/<key>"
    auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    int streams = std::atoi(argv[2]), events = std::atoi(argv[3]);
    long intervalUs = std::atol(argv[4]);
    net::io_context ioc(1);
    for (int i = 0; i < streams; ++i) net::co_spawn(ioc, oneStream(port, events, intervalUs), net::detached);
    ioc.run();
    if (delays.empty()) {
        std::printf("events 0 failures %d\n", failures);
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    auto pct = [&](double p) { return delays[std::min(delays.size() - 1, static_cast<std::size_t>(p * delays.size()))] / 1000.0; };
    std::printf("events %zu p50_us %.1f p99_us %.1f max_us %.1f failures %d\n", delays.size(), pct(0.50), pct(0.99),
                delays.back() / 1000.0, failures);
    return failures ? 1 : 0;
}
