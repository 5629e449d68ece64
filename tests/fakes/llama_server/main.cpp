// A stand-in for `llama-server`: accepts its command line, prints its readiness and failure lines
// and answers chat-completions requests the way the app relies on, without any model.
//
// Like the real server it keeps a prompt cache of one slot: the tokens of the last prompt and of
// the reply it generated. A chat request evaluates only the tokens after the longest common
// prefix with them, and every reply says so in "timings" ("prompt_n": tokens evaluated,
// "cache_n": tokens reused), in the last event of a streamed reply. Its tokens are its own (each
// run of letters and digits, each other visible character, and a marker per message boundary of
// the chat template), not the model's: what matters is that a changed beginning costs what it
// costs the real server, and that the beginning of an unchanged prompt costs nothing.
//
// Like the real server it reports on its output what the app reads there: the layers it put on
// the GPU once loaded, and its timings after every chat reply, buffered or streamed, in the
// real server's format (tools/server/server.cpp, print_timings), on standard error:
//   slot print_timing: id  0 | task 3 | prompt eval time =      80.00 ms /    40 tokens (    2.00 ms per token,   500.00 tokens per second)
//   slot print_timing: id  0 | task 3 |        eval time =     250.00 ms /    10 tokens (   25.00 ms per token,    40.00 tokens per second)
//   slot print_timing: id  0 | task 3 |       total time =     330.00 ms /    50 tokens
// The token counts are the reply's prompt_n and predicted_n; the times are made up at 2 ms per
// prompt token and 25 ms per generated token.
//
// Like the real server it writes what a client sent into its log when it rejects a request: a
// chat request whose "response_format" has a "type" other than "text", "json_object" or
// "json_schema" gets 400 and, on standard error, the line the real server's handler wrapper
// writes for the exception that oaicompat_chat_params_parse throws
// (tools/server/server-common.cpp, tools/server/server.cpp):
//   got exception: {"code":400,"message":"response_format type must be one of \"text\" or \"json_object\", but got: <the client's type>","type":"invalid_request_error"}
// JSON on one line, whatever the client's text holds (a line end in it is escaped), however
// long it is. Nothing else of the reply or the log changes; a rejected request has no timings.
//
// On the GPU it fails the ways the real server does, when asked to (knobs below): a backend that
// does not start, and device memory that runs out while loading, each with the real server's
// lines.
//
// Command line (anything else is ignored):
//   -m PATH  --host H  --port P  --ctx-size N  --no-warmup  --n-gpu-layers L  --alias NAME
//   --port 0 binds an ephemeral port; the listening line names the real one.
//
// Behaviour, in order:
//   1. Records the argument list and working directory (FAKE_LLAMA_ARGS_FILE).
//   2. Prints FAKE_LLAMA_EXTRA_LINES when FAKE_LLAMA_EXTRA_LINES_AT is "start" (the default).
//   3. Binds and listens. Until loading ends every request is answered
//      503 {"error":{"message":"Loading model","type":"unavailable_error","code":503}}.
//   4. After FAKE_LLAMA_LOAD_MS: either fails loading (FAKE_LLAMA_FAIL_LOAD) or becomes ready and
//      prints on standard error
//        load_tensors: offloaded K/M layers to GPU    (only for --n-gpu-layers L > 0:
//                                                      M = FAKE_LLAMA_MODEL_LAYERS, default 36,
//                                                      Gemma 3n E4B's 35 blocks and its output
//                                                      layer; K = the smaller of L and M)
//        main: server is listening on http://HOST:PORT
//        main: starting the main loop...
//      then FAKE_LLAMA_EXTRA_LINES when FAKE_LLAMA_EXTRA_LINES_AT is "ready".
//   5. Serves until killed, or until FAKE_LLAMA_EXIT_AFTER_MS.
//
// Like the real server it reads the model's GGUF header for general.architecture when loading
// ends, and a model of an architecture it does not know (a name outside its list, a subset of
// llama.cpp's, such as "clip": a projector file dropped instead of a model) fails to load with
// the real server's lines and exit status:
//   llama_model_load: error loading model: error loading model architecture: unknown model architecture: 'NAME'
//   llama_model_load_from_file_impl: failed to load model
//   srv    load_model: failed to load model, 'PATH'
//   main: exiting due to model loading error
// A file that is no GGUF at all (most tests' stand-in models) loads as before.
//
// Requests once ready:
//   POST /v1/chat/completions   a small chat.completion JSON; with "stream": true, server-sent
//                               events "data: {...}\n\n", one chunk each, flushed one by one,
//                               then "data: [DONE]\n\n" (chunked transfer encoding).
//                               Message contents over FAKE_LLAMA_CONTEXT_BYTES, or prompts of
//                               more tokens than FAKE_LLAMA_CONTEXT_TOKENS, get 400
//                               exceed_context_size_error as plain JSON, streamed or not; the
//                               cache stays as it was.
//                               A body that is not a JSON object gets 400 invalid_request_error.
//   GET /v1/models, /models     the model list, naming the model by its alias, else by its path.
//   anything else               200 {"status":"ok"}.
//   Every response carries "X-Fake-Llama: llama-server-standin" and echoes the request in
//   "X-Fake-Llama-Host" (the Host header as received), "X-Fake-Llama-Method" and
//   "X-Fake-Llama-Target".
//
// Knobs (environment variables; all optional):
//   FAKE_LLAMA_ARGS_FILE        write {"args":[...],"cwd":"...","argv0":"...","pid":N} here
//                               (atomically, via a temporary file and rename) at start.
//   FAKE_LLAMA_FDS_FILE         write the descriptors it was started with, one a line, here.
//   FAKE_LLAMA_LOAD_MS          loading time in ms before ready (default 0).
//   FAKE_LLAMA_FAIL_LOAD=1      at the end of loading print on standard error
//                                 llama_model_load: error loading model: ...
//                                 main: exiting due to model loading error
//                               and exit with status 1.
//   FAKE_LLAMA_FAIL_LOAD_BESIDE=NAME  the same, but only when a file NAME lies in its working
//                               directory (its own folder, where the app starts it): a release
//                               that fails to load, like a Vulkan build whose driver is broken.
//   FAKE_LLAMA_BIND_FAILS_ONCE=PATH  the first server to start (the one that finds no file PATH,
//                               and makes it) cannot bind its port, as when another program took
//                               it after the app found it free: it prints the real server's
//                                 main: couldn't bind HTTP server socket, hostname: H, port: P
//                               and exits with status 1.
//   FAKE_LLAMA_FAIL_BACKEND_BESIDE=NAME  when a file NAME lies in its working directory, end
//                               loading as a Vulkan build whose GPU backend does not start:
//                                 llama_init_from_model: failed to initialize the context: failed to initialize Vulkan0 backend
//                                 common_init_from_params: failed to create context with model '...'
//                                 main: exiting due to model loading error
//                               and exit with status 1.
//   FAKE_LLAMA_GPU_FREE_MIB=N   with --n-gpu-layers L > 0, print as loading begins
//                                 llama_model_load_from_file_impl: using device Vulkan0 (Stand-in GPU) - N MiB free
//   FAKE_LLAMA_GPU_HOLDS_LAYERS=K  with --n-gpu-layers above K, end loading as the real server
//                               does when device memory runs out:
//                                 ggml_vulkan: Device memory allocation of size 1073741824 failed.
//                                 ggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory
//                                 alloc_tensor_range: failed to allocate Vulkan0 buffer of size 1073741824
//                                 llama_model_load: error loading model: unable to allocate Vulkan0 buffer
//                                 llama_model_load_from_file_impl: failed to load model
//                                 main: exiting due to model loading error
//                               and exit with status 1.
//   FAKE_LLAMA_STREAM_EVENTS    number of data events of a streamed reply before [DONE]
//                               (default 3).
//   FAKE_LLAMA_STREAM_DELAY_MS  pause before each streamed event (default 0).
//   FAKE_LLAMA_REPLY            assistant text of a non-streamed reply (default
//                               "Hello from the stand-in server.").
//   FAKE_LLAMA_CONTEXT_BYTES    budget: when the sum of the UTF-8 byte lengths of the messages'
//                               string contents (and of "text" members of content parts) is
//                               above it, answer 400 with
//                               {"error":{"code":400,"message":"the request exceeds the available
//                               context size, try increasing it","type":"exceed_context_size_error",
//                               "n_prompt_tokens":N,"n_ctx":M}}, N = that byte sum, M = the budget.
//                               Unset: no limit.
//   FAKE_LLAMA_CONTEXT_TOKENS   the context in the stand-in's tokens: a prompt of more tokens
//                               gets the same 400 with N = its tokens, M = this context.
//                               Unset: no limit.
//   FAKE_LLAMA_PROMPT_TOKENS_PER_S  pause before a reply as long as evaluating its prompt_n tokens
//                               at this rate takes (default 0: no pause).
//   FAKE_LLAMA_REQUEST_LOG      append one JSON line per received request:
//                               {"method","target","headers":{lower-case name: value},"body"}.
//                               Written before the answer is sent.
//   FAKE_LLAMA_FORCE_STATUS     answer every chat request with this status ...
//   FAKE_LLAMA_FORCE_BODY       ... and this body (default empty), Content-Type application/json.
//   FAKE_LLAMA_EXTRA_LINES      lines to print, separated by newlines or by the two characters
//                               backslash n.
//   FAKE_LLAMA_EXTRA_LINES_TO   "stderr" (default) or "stdout".
//   FAKE_LLAMA_EXTRA_LINES_AT   "start" (default, before loading) or "ready" (after the
//                               listening lines).
//   FAKE_LLAMA_EXIT_AFTER_MS    exit this many ms after start ...
//   FAKE_LLAMA_EXIT_STATUS      ... with this status (default 0).
//
// Canned replies, for tests of what a client makes of a reply (a page that shows the model's
// text): when a streamed request's last message is the user's and starts with one of these
// words, the reply is the given text. It comes in pieces of at most 16 bytes (never splitting a
// UTF-8 character), one event each, the last with the timings of the real server's stream
// ("predicted_per_second" among them: 40, at 25 ms per generated token).
//   /echo TEXT                  the text as it is
//   /repeat N TEXT              the text over and over, N bytes in all
//   /slow MS TEXT               the text, each piece MS ms after the one before
//   /cut TEXT                   the first half of the pieces, 50 ms apart, then 200 ms later the
//                               connection closes in the middle of the reply, without its end,
//                               like a server that dies while it generates
//   FAKE_LLAMA_STREAM_LOG       append one line per canned reply once it has ended:
//                               {"pieces":N,"sent":K,"end":"complete"|"client closed"|"cut"};
//                               "client closed" when a write failed: the client hung up.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../open_descriptors.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;

namespace {

struct Config {
    std::vector<std::string> args;
    std::string model;
    std::string alias;
    std::string host = "127.0.0.1";
    unsigned short port = 8080;
    long ctxSize = 0;
    long loadMs = 0;
    bool failLoad = false;
    long gpuLayers = 0;
    long streamEvents = 3;
    long streamDelayMs = 0;
    std::string reply = "Hello from the stand-in server.";
    std::optional<long long> contextBytes;
    std::optional<long long> contextTokens;
    double promptTokensPerSecond = 0;
    std::string requestLog;
    std::optional<int> forceStatus;
    std::string forceBody;
};

Config cfg;
std::atomic<bool> ready{false};
std::mutex logMu;

// The one slot's cache: the tokens of the last prompt evaluated and of the reply generated.
std::mutex cacheMu;
std::vector<std::string> cachedTokens;

std::string env(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

// Whether this process is the first to claim `path` (empty: never): it makes the file, atomically.
bool claimOnce(const std::string& path) {
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

long envLong(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtol(v, nullptr, 10);
}

// One write(2) per line so lines from several threads never interleave.
void printLine(int fd, const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::vector<std::string> splitExtraLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            lines.push_back(cur);
            cur.clear();
            ++i;
        } else {
            cur += text[i];
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

void printExtraLines(const std::string& when) {
    if (env("FAKE_LLAMA_EXTRA_LINES_AT", "start") != when) return;
    std::string text = env("FAKE_LLAMA_EXTRA_LINES");
    if (text.empty()) return;
    int fd = env("FAKE_LLAMA_EXTRA_LINES_TO", "stderr") == "stdout" ? STDOUT_FILENO : STDERR_FILENO;
    for (const auto& line : splitExtraLines(text)) printLine(fd, line);
}

void writeArgsFile(const char* argv0) {
    std::string path = env("FAKE_LLAMA_ARGS_FILE");
    if (path.empty()) return;
    std::error_code ec;
    json record = {{"args", cfg.args},
                   {"cwd", std::filesystem::current_path(ec).string()},
                   {"argv0", argv0},
                   {"pid", static_cast<long>(::getpid())}};
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    {
        std::FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return;
        std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::rename(tmp.c_str(), path.c_str());
}

void logRequest(const http::request<http::string_body>& req) {
    if (cfg.requestLog.empty()) return;
    json headers = json::object();
    for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[name] = std::string(field.value());
    }
    json line = {{"method", std::string(req.method_string())},
                 {"target", std::string(req.target())},
                 {"headers", headers},
                 {"body", req.body()}};
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(logMu);
    int fd = ::open(cfg.requestLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

long long contentBytes(const json& body) {
    long long total = 0;
    auto it = body.find("messages");
    if (it == body.end() || !it->is_array()) return 0;
    for (const auto& msg : *it) {
        if (!msg.is_object()) continue;
        auto c = msg.find("content");
        if (c == msg.end()) continue;
        if (c->is_string()) {
            total += static_cast<long long>(c->get_ref<const std::string&>().size());
        } else if (c->is_array()) {
            for (const auto& part : *c) {
                if (part.is_object() && part.contains("text") && part["text"].is_string()) {
                    total += static_cast<long long>(part["text"].get_ref<const std::string&>().size());
                }
            }
        }
    }
    return total;
}

// The stand-in's tokens of a text: each run of letters, digits and bytes of multi-byte
// characters, and each other character that is not white space.
void tokenize(const std::string& text, std::vector<std::string>& out) {
    std::string word;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c >= 0x80) {
            word += ch;
            continue;
        }
        if (!word.empty()) out.push_back(std::move(word));
        word.clear();
        if (!std::isspace(c)) out.emplace_back(1, ch);
    }
    if (!word.empty()) out.push_back(std::move(word));
}

// The prompt the chat template makes of the messages, as tokens: a turn marker and the role,
// the content (string content, or the "text" members of content parts), an end marker; then the
// marker that opens the model's turn.
std::vector<std::string> promptTokens(const json& body) {
    std::vector<std::string> tokens;
    auto it = body.find("messages");
    if (it != body.end() && it->is_array()) {
        for (const auto& msg : *it) {
            if (!msg.is_object()) continue;
            tokens.emplace_back("<start_of_turn>");
            auto role = msg.find("role");
            // Gemma's template calls the assistant "model", as it opens the model's turn below: the
            // reply the server generated is then the prompt's continuation on the next turn.
            std::string name = role != msg.end() && role->is_string() ? role->get<std::string>() : "user";
            tokens.push_back(name == "assistant" ? "model" : name);
            auto c = msg.find("content");
            if (c != msg.end() && c->is_string()) {
                tokenize(c->get_ref<const std::string&>(), tokens);
            } else if (c != msg.end() && c->is_array()) {
                for (const auto& part : *c) {
                    if (part.is_object() && part.contains("text") && part["text"].is_string()) {
                        tokenize(part["text"].get_ref<const std::string&>(), tokens);
                    }
                }
            }
            tokens.emplace_back("<end_of_turn>");
        }
    }
    tokens.emplace_back("<start_of_turn>");
    tokens.emplace_back("model");
    return tokens;
}

struct Timings {
    long long promptN = 0;
    long long cacheN = 0;
    long long predictedN = 0;
};

json timingsJson(const Timings& t) {
    return {{"prompt_n", t.promptN}, {"cache_n", t.cacheN}, {"predicted_n", t.predictedN}};
}

// Evaluates a prompt against the slot's cache, as the server does: the common prefix is reused,
// the rest evaluated (at least one token, even for a prompt the cache holds whole); afterwards
// the cache holds the prompt and the reply.
Timings evaluate(const std::vector<std::string>& prompt, const std::string& reply) {
    std::vector<std::string> generated;
    tokenize(reply, generated);
    Timings t;
    {
        std::lock_guard lock(cacheMu);
        std::size_t common = 0;
        while (common < prompt.size() && common < cachedTokens.size() && prompt[common] == cachedTokens[common]) ++common;
        if (common == prompt.size() && common > 0) --common;
        t.cacheN = static_cast<long long>(common);
        t.promptN = static_cast<long long>(prompt.size() - common);
        cachedTokens = prompt;
        cachedTokens.insert(cachedTokens.end(), generated.begin(), generated.end());
    }
    t.predictedN = static_cast<long long>(generated.size());
    if (cfg.promptTokensPerSecond > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(
            static_cast<long long>(static_cast<double>(t.promptN) / cfg.promptTokensPerSecond * 1e6)));
    }
    return t;
}

// The real server's three lines after a completed request, one write each.
void printTimings(const Timings& t) {
    static std::atomic<long> tasks{0};
    const std::string slot = "slot print_timing: id  0 | task " + std::to_string(tasks++) + " | ";
    const double promptMs = 2.0 * static_cast<double>(t.promptN);
    const double evalMs = 25.0 * static_cast<double>(t.predictedN);
    auto timing = [](const char* name, double ms, long long n) {
        char text[200];
        std::snprintf(text, sizeof text, "%s = %10.2f ms / %5lld tokens (%8.2f ms per token, %8.2f tokens per second)",
                      name, ms, n, ms / static_cast<double>(n), 1e3 / ms * static_cast<double>(n));
        return std::string(text);
    };
    char total[120];
    std::snprintf(total, sizeof total, "      total time = %10.2f ms / %5lld tokens", promptMs + evalMs,
                  t.promptN + t.predictedN);
    printLine(STDERR_FILENO, slot + timing("prompt eval time", promptMs, t.promptN));
    printLine(STDERR_FILENO, slot + timing("       eval time", evalMs, t.predictedN));
    printLine(STDERR_FILENO, slot + total);
}

template <class Body>
void decorate(http::response<Body>& res, const http::request<http::string_body>& req) {
    res.set(http::field::server, "llama-server-standin");
    res.set("X-Fake-Llama", "llama-server-standin");
    res.set("X-Fake-Llama-Host", req[http::field::host]);
    res.set("X-Fake-Llama-Method", req.method_string());
    res.set("X-Fake-Llama-Target", req.target());
    res.keep_alive(req.keep_alive());
}

http::response<http::string_body> jsonResponse(const http::request<http::string_body>& req, http::status status,
                                               std::string body) {
    http::response<http::string_body> res{status, req.version()};
    decorate(res, req);
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

std::string modelName(const json& body) {
    if (body.contains("model") && body["model"].is_string()) return body["model"].get<std::string>();
    return std::filesystem::path(cfg.model).filename().string();
}

json completion(const json& body, const Timings& timings) {
    long long prompt = timings.promptN + timings.cacheN;
    return {{"id", "chatcmpl-standin"},
            {"object", "chat.completion"},
            {"created", static_cast<long long>(std::time(nullptr))},
            {"model", modelName(body)},
            {"choices",
             json::array({{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", cfg.reply}}},
                           {"finish_reason", "stop"}}})},
            {"usage",
             {{"prompt_tokens", prompt},
              {"completion_tokens", timings.predictedN},
              {"total_tokens", prompt + timings.predictedN}}},
            {"timings", timingsJson(timings)}};
}

// Streams the reply; each event is its own chunk, written as soon as it is produced.
void streamReply(tcp::socket& socket, const http::request<http::string_body>& req, const json& body,
                 const Timings& timings, beast::error_code& ec) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    decorate(res, req);
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(socket, sr, ec);
    if (ec) return;
    std::string model = modelName(body);
    for (long i = 0; i < cfg.streamEvents; ++i) {
        if (cfg.streamDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg.streamDelayMs));
        json delta = i == 0 ? json{{"role", "assistant"}, {"content", "token" + std::to_string(i)}}
                            : json{{"content", " token" + std::to_string(i)}};
        json chunk = {{"id", "chatcmpl-standin"},
                      {"object", "chat.completion.chunk"},
                      {"created", static_cast<long long>(std::time(nullptr))},
                      {"model", model},
                      {"choices",
                       json::array({{{"index", 0},
                                     {"delta", delta},
                                     {"finish_reason", i + 1 == cfg.streamEvents ? json("stop") : json()}}})}};
        if (i + 1 == cfg.streamEvents) chunk["timings"] = timingsJson(timings);
        std::string frame = "data: " + chunk.dump() + "\n\n";
        net::write(socket, http::make_chunk(net::buffer(frame)), ec);
        if (ec) return;
    }
    std::string done = "data: [DONE]\n\n";
    net::write(socket, http::make_chunk(net::buffer(done)), ec);
    if (ec) return;
    net::write(socket, http::make_chunk_last(), ec);
}

// ---- canned replies (see the opening comment) ----------------------------------------------------

struct Canned {
    std::string text;
    long pauseMs = 0;
    bool cut = false;
};

std::optional<Canned> cannedReply(const json& body) {
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty()) return std::nullopt;
    const json& last = messages->back();
    if (!last.is_object()) return std::nullopt;
    auto role = last.find("role");
    auto content = last.find("content");
    if (role == last.end() || *role != "user" || content == last.end() || !content->is_string()) return std::nullopt;
    std::string_view text = content->get_ref<const std::string&>();
    auto word = [&](std::string_view w) {
        if (!text.starts_with(w)) return false;
        text.remove_prefix(w.size());
        return true;
    };
    // A number and the blank after it.
    auto number = [&] {
        std::size_t digits = 0;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        long value = std::strtol(std::string(text.substr(0, digits)).c_str(), nullptr, 10);
        text.remove_prefix(std::min(text.size(), digits + 1));
        return value;
    };
    Canned canned;
    if (word("/echo ")) {
        canned.text = text;
    } else if (word("/repeat ")) {
        const auto size = static_cast<std::size_t>(std::max(0L, number()));
        if (text.empty()) return std::nullopt;
        while (canned.text.size() < size) canned.text += text;
        canned.text.resize(size);
    } else if (word("/slow ")) {
        canned.pauseMs = number();
        canned.text = text;
    } else if (word("/cut ")) {
        canned.cut = true;
        canned.text = text;
    } else {
        return std::nullopt;
    }
    return canned;
}

// Pieces of at most `size` bytes that never split a UTF-8 character.
std::vector<std::string> cannedPieces(const std::string& text, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.size(), at + size);
        while (end < text.size() && end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

void logCannedStream(std::size_t pieces, std::size_t sent, const char* end) {
    const std::string path = env("FAKE_LLAMA_STREAM_LOG");
    if (path.empty()) return;
    const std::string line =
        json{{"pieces", pieces}, {"sent", sent}, {"end", end}}.dump() + "\n";
    std::lock_guard lock(logMu);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void streamCanned(tcp::socket& socket, const http::request<http::string_body>& req, const json& body,
                  const Canned& canned, const Timings& timings, beast::error_code& ec) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    decorate(res, req);
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.chunked(true);
    const auto pieces = cannedPieces(canned.text, 16);
    const std::size_t count = canned.cut ? pieces.size() / 2 : pieces.size();
    const std::string model = modelName(body);
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(socket, sr, ec);
    if (ec) return;
    auto send = [&](const json& chunk) {
        const std::string frame = "data: " + chunk.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
        net::write(socket, http::make_chunk(net::buffer(frame)), ec);
    };
    auto chunkWith = [&](json delta, json finish) {
        return json{{"id", "chatcmpl-standin"},
                    {"object", "chat.completion.chunk"},
                    {"created", static_cast<long long>(std::time(nullptr))},
                    {"model", model},
                    {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
    };
    const long pauseMs = canned.cut ? 50 : canned.pauseMs;
    for (std::size_t i = 0; i < count; ++i) {
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        json delta = {{"content", pieces[i]}};
        if (i == 0) delta["role"] = "assistant";
        send(chunkWith(std::move(delta), nullptr));
        if (ec) {
            logCannedStream(pieces.size(), i, "client closed");
            return;
        }
    }
    if (canned.cut) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        ec = net::error::connection_aborted;
        logCannedStream(pieces.size(), count, "cut");
        return;
    }
    json last = chunkWith(json::object(), "stop");
    const double promptMs = 2.0 * static_cast<double>(timings.promptN);
    const double predictedMs = 25.0 * static_cast<double>(timings.predictedN);
    last["timings"] = {{"cache_n", timings.cacheN},
                       {"prompt_n", timings.promptN},
                       {"prompt_ms", promptMs},
                       {"prompt_per_second", timings.promptN ? 500.0 : 0.0},
                       {"predicted_n", timings.predictedN},
                       {"predicted_ms", predictedMs},
                       {"predicted_per_second", timings.predictedN ? 40.0 : 0.0}};
    send(last);
    if (!ec) net::write(socket, http::make_chunk(net::buffer(std::string_view("data: [DONE]\n\n"))), ec);
    if (!ec) net::write(socket, http::make_chunk_last(), ec);
    logCannedStream(pieces.size(), count, ec ? "client closed" : "complete");
    if (!ec) printTimings(timings);
}

// ---- rejected requests, echoed into the log as the real server does ---------------------------

// The error of a chat request that the real server rejects before anything else, or nothing.
std::optional<json> rejectedField(const json& body) {
    auto format = body.find("response_format");
    if (format == body.end() || !format->is_object()) return std::nullopt;
    auto type = format->find("type");
    if (type == format->end() || !type->is_string()) return std::nullopt;
    const std::string& value = type->get_ref<const std::string&>();
    if (value.empty() || value == "text" || value == "json_object" || value == "json_schema") return std::nullopt;
    return json{{"code", 400},
                {"message", "response_format type must be one of \"text\" or \"json_object\", but got: " + value},
                {"type", "invalid_request_error"}};
}

// The handler wrapper's log line and its 400 (the JSON on one line, as safe_json_to_str writes it).
void rejectRequest(tcp::socket& socket, const http::request<http::string_body>& req, const json& error,
                   beast::error_code& ec) {
    printLine(STDERR_FILENO, "got exception: " + error.dump(-1, ' ', false, json::error_handler_t::replace));
    http::write(socket, jsonResponse(req, http::status::bad_request, json{{"error", error}}.dump()), ec);
}

// ---- the GPU's failures while loading -----------------------------------------------------------

// Before loading: the free memory of the device the model loads on, when asked to say it.
void printDeviceMemory() {
    if (cfg.gpuLayers <= 0) return;
    if (auto mib = env("FAKE_LLAMA_GPU_FREE_MIB"); !mib.empty()) {
        printLine(STDERR_FILENO, "llama_model_load_from_file_impl: using device Vulkan0 (Stand-in GPU) - " + mib + " MiB free");
    }
}

// At the end of loading: a backend that does not start, or device memory that runs out; either
// ends the server as the real one ends.
void failOnTheGpu() {
    bool backend = false;
    if (auto beside = env("FAKE_LLAMA_FAIL_BACKEND_BESIDE"); !beside.empty()) {
        std::error_code ec;
        backend = std::filesystem::exists(beside, ec);
    }
    const long holds = envLong("FAKE_LLAMA_GPU_HOLDS_LAYERS", -1);
    const bool memory = holds >= 0 && cfg.gpuLayers > holds;
    if (backend) {
        printLine(STDERR_FILENO, "llama_init_from_model: failed to initialize the context: failed to initialize Vulkan0 backend");
        printLine(STDERR_FILENO, "common_init_from_params: failed to create context with model '" + cfg.model + "'");
    } else if (memory) {
        printLine(STDERR_FILENO, "ggml_vulkan: Device memory allocation of size 1073741824 failed.");
        printLine(STDERR_FILENO, "ggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory");
        printLine(STDERR_FILENO, "alloc_tensor_range: failed to allocate Vulkan0 buffer of size 1073741824");
        printLine(STDERR_FILENO, "llama_model_load: error loading model: unable to allocate Vulkan0 buffer");
        printLine(STDERR_FILENO, "llama_model_load_from_file_impl: failed to load model");
    } else {
        return;
    }
    printLine(STDERR_FILENO, "main: exiting due to model loading error");
    std::_Exit(1);
}

void handle(tcp::socket& socket, const http::request<http::string_body>& req, beast::error_code& ec) {
    logRequest(req);
    if (!ready.load()) {
        http::write(socket,
                    jsonResponse(req, http::status::service_unavailable,
                                 R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})"),
                    ec);
        return;
    }
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    bool chat = req.method() == http::verb::post && (path == "/v1/chat/completions" || path == "/chat/completions");
    if (req.method() == http::verb::get && (path == "/v1/models" || path == "/models")) {
        // Like the real server: the model goes by its alias, or else by the path it was loaded from.
        const std::string id = cfg.alias.empty() ? cfg.model : cfg.alias;
        json models = {{"object", "list"},
                       {"models", json::array({{{"name", id}, {"model", id}}})},
                       {"data", json::array({{{"id", id}, {"object", "model"}, {"owned_by", "llamacpp"}}})}};
        http::write(socket, jsonResponse(req, http::status::ok, models.dump()), ec);
        return;
    }
    if (!chat) {
        http::write(socket, jsonResponse(req, http::status::ok, R"({"status":"ok"})"), ec);
        return;
    }
    if (cfg.forceStatus) {
        auto res = jsonResponse(req, static_cast<http::status>(*cfg.forceStatus), cfg.forceBody);
        http::write(socket, res, ec);
        return;
    }
    json body = json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        http::write(socket,
                    jsonResponse(req, http::status::bad_request,
                                 R"({"error":{"code":400,"message":"invalid JSON body","type":"invalid_request_error"}})"),
                    ec);
        return;
    }
    if (auto error = rejectedField(body)) return rejectRequest(socket, req, *error, ec);
    long long used = contentBytes(body);
    if (cfg.contextBytes && used > *cfg.contextBytes) {
        json err = {{"error",
                     {{"code", 400},
                      {"message", "the request exceeds the available context size, try increasing it"},
                      {"type", "exceed_context_size_error"},
                      {"n_prompt_tokens", used},
                      {"n_ctx", *cfg.contextBytes}}}};
        http::write(socket, jsonResponse(req, http::status::bad_request, err.dump()), ec);
        return;
    }
    auto prompt = promptTokens(body);
    if (cfg.contextTokens && static_cast<long long>(prompt.size()) > *cfg.contextTokens) {
        json err = {{"error",
                     {{"code", 400},
                      {"message", "the request exceeds the available context size, try increasing it"},
                      {"type", "exceed_context_size_error"},
                      {"n_prompt_tokens", static_cast<long long>(prompt.size())},
                      {"n_ctx", *cfg.contextTokens}}}};
        http::write(socket, jsonResponse(req, http::status::bad_request, err.dump()), ec);
        return;
    }
    auto stream = body.find("stream");
    const bool streamed = stream != body.end() && stream->is_boolean() && stream->get<bool>();
    if (auto canned = streamed ? cannedReply(body) : std::nullopt) {
        streamCanned(socket, req, body, *canned, evaluate(prompt, canned->text), ec);
        return;
    }
    // A streamed reply is the events' text; the cache keeps it as the reply.
    std::string reply;
    if (streamed) {
        for (long i = 0; i < cfg.streamEvents; ++i) reply += (i == 0 ? "token" : " token") + std::to_string(i);
    } else {
        reply = cfg.reply;
    }
    const Timings timings = evaluate(prompt, reply);
    if (streamed) {
        streamReply(socket, req, body, timings, ec);
    } else {
        http::write(socket, jsonResponse(req, http::status::ok, completion(body, timings).dump()), ec);
    }
    if (!ec) printTimings(timings);
}

// One connection: read a request, answer it, repeat while the client keeps the connection.
void session(tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(256 * 1024 * 1024);
        http::read(socket, buffer, parser, ec);
        if (ec) break;  // end of stream, reset, bad request: nothing to report
        auto req = parser.release();
        handle(socket, req, ec);
        if (ec || !req.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

// The architecture a GGUF file names, or nothing when the file is no GGUF or names none. Reads the
// metadata in order as far as general.architecture, as llama.cpp's loader finds it by key.
std::optional<std::string> ggufArchitecture(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
    auto read = [&](void* out, std::size_t n) { return std::fread(out, 1, n, f) == n; };
    auto u32 = [&]() -> std::optional<uint32_t> {
        uint32_t v;
        return read(&v, 4) ? std::optional(v) : std::nullopt;
    };
    auto u64 = [&]() -> std::optional<uint64_t> {
        uint64_t v;
        return read(&v, 8) ? std::optional(v) : std::nullopt;
    };
    auto string = [&](bool keep) -> std::optional<std::string> {
        auto len = u64();
        if (!len || *len > (1u << 20)) return std::nullopt;
        if (!keep) return std::fseek(f, static_cast<long>(*len), SEEK_CUR) == 0 ? std::optional(std::string()) : std::nullopt;
        std::string out(*len, '\0');
        return read(out.data(), out.size()) ? std::optional(out) : std::nullopt;
    };
    auto fixed = [](uint32_t type) -> long {
        switch (type) {
            case 0: case 1: case 7: return 1;
            case 2: case 3: return 2;
            case 4: case 5: case 6: return 4;
            case 10: case 11: case 12: return 8;
            default: return 0;
        }
    };
    char magic[4];
    if (!read(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return std::nullopt;
    if (!u32() || !u64()) return std::nullopt;
    auto keys = u64();
    for (uint64_t i = 0; keys && i < *keys; ++i) {
        auto key = string(true);
        auto type = u32();
        if (!key || !type) return std::nullopt;
        if (*key == "general.architecture" && *type == 8) return string(true);
        if (fixed(*type) > 0) {
            if (std::fseek(f, fixed(*type), SEEK_CUR) != 0) return std::nullopt;
        } else if (*type == 8) {
            if (!string(false)) return std::nullopt;
        } else if (*type == 9) {
            auto elem = u32();
            auto count = u64();
            if (!elem || !count) return std::nullopt;
            for (uint64_t k = 0; *elem == 8 && k < *count; ++k) {
                if (!string(false)) return std::nullopt;
            }
            if (*elem != 8 && (fixed(*elem) == 0 || *count > (1ULL << 40) ||
                               std::fseek(f, static_cast<long>(*count) * fixed(*elem), SEEK_CUR) != 0)) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Ends the process the way llama-server does when the model names an architecture it has no
// code for.
void failOnUnknownArchitecture(const std::string& model) {
    static const char* const kKnown[] = {
        "llama", "llama4", "deci", "falcon", "grok", "gpt2", "gptj", "gptneox", "mpt", "baichuan", "starcoder",
        "bert", "nomic-bert", "bloom", "stablelm", "qwen", "qwen2", "qwen2moe", "qwen2vl", "qwen3", "qwen3moe",
        "phi2", "phi3", "phimoe", "gemma", "gemma2", "gemma3", "gemma3n", "starcoder2", "mamba", "mamba2",
        "command-r", "cohere2", "olmo", "olmo2", "deepseek", "deepseek2", "chatglm", "glm4", "t5", "nemotron",
        "exaone", "granite", "granitemoe", "mistral3", "smollm3", "gpt-oss",
    };
    auto arch = ggufArchitecture(model);
    if (!arch || std::find(std::begin(kKnown), std::end(kKnown), *arch) != std::end(kKnown)) return;
    printLine(STDERR_FILENO, "llama_model_load: error loading model: error loading model architecture: unknown model "
                             "architecture: '" + *arch + "'");
    printLine(STDERR_FILENO, "llama_model_load_from_file_impl: failed to load model");
    printLine(STDERR_FILENO, "srv    load_model: failed to load model, '" + model + "'");
    printLine(STDERR_FILENO, "main: exiting due to model loading error");
    std::_Exit(1);
}

bool parseArgs(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) cfg.args.emplace_back(argv[i]);
    for (std::size_t i = 0; i < cfg.args.size(); ++i) {
        const std::string& a = cfg.args[i];
        bool hasValue = i + 1 < cfg.args.size();
        auto value = [&] { return cfg.args[++i]; };
        if ((a == "-m" || a == "--model") && hasValue) {
            cfg.model = value();
        } else if (a == "--host" && hasValue) {
            cfg.host = value();
        } else if (a == "--port" && hasValue) {
            cfg.port = static_cast<unsigned short>(std::strtoul(value().c_str(), nullptr, 10));
        } else if ((a == "--ctx-size" || a == "-c") && hasValue) {
            cfg.ctxSize = std::strtol(value().c_str(), nullptr, 10);
        } else if ((a == "--alias" || a == "-a") && hasValue) {
            cfg.alias = value();
        } else if ((a == "--n-gpu-layers" || a == "-ngl") && hasValue) {
            cfg.gpuLayers = std::strtol(value().c_str(), nullptr, 10);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    fakes::listOpenDescriptors("FAKE_LLAMA_FDS_FILE");
    ::signal(SIGPIPE, SIG_IGN);
    auto started = std::chrono::steady_clock::now();
    parseArgs(argc, argv);
    cfg.loadMs = envLong("FAKE_LLAMA_LOAD_MS", 0);
    cfg.failLoad = env("FAKE_LLAMA_FAIL_LOAD") == "1";
    if (auto beside = env("FAKE_LLAMA_FAIL_LOAD_BESIDE"); !beside.empty()) {
        // The working directory is the program's own folder (the app starts it there).
        std::error_code ec;
        cfg.failLoad = cfg.failLoad || std::filesystem::exists(beside, ec);
    }
    cfg.streamEvents = envLong("FAKE_LLAMA_STREAM_EVENTS", 3);
    cfg.streamDelayMs = envLong("FAKE_LLAMA_STREAM_DELAY_MS", 0);
    cfg.reply = env("FAKE_LLAMA_REPLY", cfg.reply);
    if (auto v = env("FAKE_LLAMA_CONTEXT_BYTES"); !v.empty()) cfg.contextBytes = std::strtoll(v.c_str(), nullptr, 10);
    if (auto v = env("FAKE_LLAMA_CONTEXT_TOKENS"); !v.empty()) cfg.contextTokens = std::strtoll(v.c_str(), nullptr, 10);
    if (auto v = env("FAKE_LLAMA_PROMPT_TOKENS_PER_S"); !v.empty()) cfg.promptTokensPerSecond = std::strtod(v.c_str(), nullptr);
    cfg.requestLog = env("FAKE_LLAMA_REQUEST_LOG");
    if (auto v = env("FAKE_LLAMA_FORCE_STATUS"); !v.empty()) cfg.forceStatus = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
    cfg.forceBody = env("FAKE_LLAMA_FORCE_BODY");

    writeArgsFile(argv[0]);

    if (long exitAfter = envLong("FAKE_LLAMA_EXIT_AFTER_MS", -1); exitAfter >= 0) {
        int status = static_cast<int>(envLong("FAKE_LLAMA_EXIT_STATUS", 0));
        std::thread([=] {
            std::this_thread::sleep_until(started + std::chrono::milliseconds(exitAfter));
            std::_Exit(status);
        }).detach();
    }

    printExtraLines("start");

    net::io_context ioc;
    tcp::acceptor acceptor(ioc);
    beast::error_code ec;
    auto address = net::ip::make_address(cfg.host, ec);
    if (ec) {
        printLine(STDERR_FILENO, "main: invalid hostname: " + cfg.host);
        return 1;
    }
    tcp::endpoint endpoint(address, cfg.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec && claimOnce(env("FAKE_LLAMA_BIND_FAILS_ONCE"))) ec = net::error::address_in_use;
    if (ec) {
        printLine(STDERR_FILENO, "main: couldn't bind HTTP server socket, hostname: " + cfg.host +
                                     ", port: " + std::to_string(cfg.port) + ": " + ec.message());
        return 1;
    }
    unsigned short port = acceptor.local_endpoint().port();

    std::thread([&acceptor, &ioc] {
        for (;;) {
            tcp::socket socket(ioc);
            beast::error_code aec;
            acceptor.accept(socket, aec);
            if (aec) {
                if (aec == net::error::bad_descriptor || aec == net::error::operation_aborted) return;
                continue;
            }
            std::thread(session, std::move(socket)).detach();
        }
    }).detach();

    printDeviceMemory();
    if (cfg.loadMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg.loadMs));
    failOnTheGpu();
    if (cfg.failLoad) {
        printLine(STDERR_FILENO, "llama_model_load: error loading model: error loading model vocabulary: unknown "
                                 "model file '" + cfg.model + "'");
        printLine(STDERR_FILENO, "main: exiting due to model loading error");
        std::_Exit(1);
    }
    failOnUnknownArchitecture(cfg.model);
    ready.store(true);
    if (cfg.gpuLayers > 0) {
        long total = envLong("FAKE_LLAMA_MODEL_LAYERS", 36);
        printLine(STDERR_FILENO, "load_tensors: offloaded " + std::to_string(std::min(cfg.gpuLayers, total)) + "/" +
                                     std::to_string(total) + " layers to GPU");
    }
    printLine(STDERR_FILENO, "main: server is listening on http://" + cfg.host + ":" + std::to_string(port));
    printLine(STDERR_FILENO, "main: starting the main loop...");
    printExtraLines("ready");

    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
