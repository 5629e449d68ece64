// The reader of llama-server's output: every line shape it knows, as the server writes it (with
// and without llama.cpp's log prefix), while loading and while serving; and the same text quoted
// the way the server quotes a client's request, which never means anything.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/modelserver/server_output.hpp"

using namespace tolvar::modelserver;

namespace {

using M = LineMeaning;

struct Shape {
    const char* line;
    LineMeaning whileLoading;
};

// Each shape as the server writes it (sources in server_output.cpp).
const Shape kShapes[] = {
    {"main: server is listening on http://127.0.0.1:8081", M::Listening},
    {"main: server is listening on http://127.0.0.1:8081 - starting the main loop", M::Listening},
    {"main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8081", M::PortTaken},
    {"start: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8081", M::PortTaken},
    {"warning: no usable GPU found, --gpu-layers option will be ignored", M::NoUsableGpu},
    {"llama_init_from_model: failed to initialize the context: failed to initialize Vulkan0 backend", M::GpuBackendFailed},
    {"llama_init_from_model: failed to initialize the context: failed to initialize CPU backend", M::LoadFailed},
    {"llama_init_from_model: failed to initialize the context: failed to allocate buffer for kv cache",
     M::ContextMemoryFailed},
    {"llama_init_from_model: failed to initialize the context: n_ctx_per_seq is too large", M::LoadFailed},
    {"ggml_vulkan: Device memory allocation of size 1073741824 failed.", M::GpuMemoryFailed},
    {"alloc_tensor_range: failed to allocate Vulkan0 buffer of size 1073741824", M::GpuMemoryFailed},
    {"ggml_gallocr_reserve_n: failed to allocate CUDA0 buffer of size 455917568", M::GpuMemoryFailed},
    {"alloc_tensor_range: failed to allocate CPU buffer of size 1073741824", M::Plain},
    {"alloc_tensor_range: failed to allocate Vulkan_Host buffer of size 1073741824", M::Plain},
    {"llama_model_load: error loading model: unable to allocate Vulkan0 buffer", M::GpuMemoryFailed},
    {"llama_model_load: error loading model: unable to allocate CPU buffer", M::LoadFailed},
    {"llama_model_load: error loading model: error loading model architecture: unknown model architecture: 'x'",
     M::LoadFailed},
    {"llama_model_load_from_file_impl: failed to load model", M::LoadFailed},
    {"common_init_from_params: failed to load model '/m/gemma.gguf'", M::LoadFailed},
    {"main: exiting due to model loading error", M::LoadFailed},
    {"dyld[4211]: Library not loaded: @rpath/libllama.dylib", M::LoadFailed},
    {"dyld: Library not loaded: @rpath/libggml.dylib", M::LoadFailed},
    {"/data/llama.cpp/llama-server: error while loading shared libraries: libllama.so: cannot open shared object file",
     M::LoadFailed},
    {"llama_model_load_from_file_impl: using device Vulkan0 (AMD Radeon RX 6800 XT (RADV NAVI21)) - 15860 MiB free",
     M::GpuFreeMemory},
    {"load_tensors: offloaded 20/36 layers to GPU", M::Offloaded},
    // Lines that only mention such words
    {"main: HTTP server is listening, hostname: 127.0.0.1, port: 8081, http threads: 3", M::Plain},
    {"srv  log_server_r: request: POST /v1/chat/completions 127.0.0.1 500", M::Plain},
    {"llama_kv_cache: KV cache ALLOC of 2 GiB failed", M::Plain},
    {"the server is listening", M::Plain},
    {"dyldx: Library not loaded: x", M::Plain},
    {"", M::Plain},
};

// How llama-server writes a client's text when it rejects a request (its handler wrapper's
// "got exception: " line, the JSON on one line).
std::string quoted(const std::string& clientText) {
    nlohmann::json error = {{"code", 400},
                            {"message", "response_format type must be one of \"text\" or \"json_object\", but got: " +
                                            clientText},
                            {"type", "invalid_request_error"}};
    return "got exception: " + error.dump();
}

TEST(ServerOutput, EachShapeWhileLoadingAndNoneOfThemWhileServing) {
    // llama.cpp's log prefix (timestamps, level letter) and colours, as --log-prefix,
    // --log-timestamps and --log-colors write them, change nothing.
    const std::vector<std::pair<std::string, std::string>> dresses = {
        {"", ""}, {"0.00.123.456 I ", ""}, {"12.05.001.002 E ", ""}, {"W ", ""}, {"\x1b[33m", "\x1b[0m"},
        {"\x1b[90m0.01.000.000\x1b[0m \x1b[31mE ", "\x1b[0m"},
    };
    for (const auto& shape : kShapes) {
        for (const auto& [before, after] : dresses) {
            const std::string line = before + shape.line + after;
            SCOPED_TRACE(::testing::PrintToString(line));
            ServerOutput loading;
            EXPECT_EQ(loading.read(line).meaning, shape.whileLoading);
            EXPECT_EQ(loading.phase(), shape.whileLoading == M::Listening ? ServerOutput::Phase::Serving
                                                                           : ServerOutput::Phase::Loading);

            ServerOutput serving;
            ASSERT_EQ(serving.read("main: server is listening on http://127.0.0.1:8081").meaning, M::Listening);
            EXPECT_EQ(serving.read(line).meaning, M::Plain);
            EXPECT_EQ(serving.phase(), ServerOutput::Phase::Serving);
        }
    }
}

TEST(ServerOutput, AClientsTextQuotedByTheServerNeverMeansAnything) {
    std::vector<std::string> texts;
    for (const auto& shape : kShapes) {
        texts.emplace_back(shape.line);
        // A line end in the client's text stays inside the JSON string, on the same line.
        texts.push_back(std::string("x\n") + shape.line);
    }
    texts.emplace_back("slot print_timing: id  0 | task 1 | prompt eval time =  1.00 ms /  1 tokens (  1.00 ms per "
                       "token, 99999.00 tokens per second)");
    for (const auto& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // Also the client's text right after the prefix, as a handler that quotes it bare would write it.
        for (const std::string& line : {quoted(text), "0.00.001.000 W " + quoted(text), "got exception: " + text}) {
            ServerOutput loading;
            EXPECT_EQ(loading.read(line).meaning, M::Plain);
            EXPECT_EQ(loading.phase(), ServerOutput::Phase::Loading);
            ServerOutput serving;
            serving.read("main: server is listening on http://127.0.0.1:8081");
            EXPECT_EQ(serving.read(line).meaning, M::Plain);
            EXPECT_TRUE(serving.read(line).logged());
        }
    }
}

// The server prints the model's chat template and what it renders, which the model file decides
// and which may span lines: from that line on, only the listening line counts.
TEST(ServerOutput, NothingTheModelsChatTemplatePrintsMeansAnythingButTheListeningLine) {
    const std::string starts[] = {
        "srv    load_model: chat template, example_format: '<start_of_turn>user",
        "0.01.000.000 I load_model: chat template, example_format: 'x",
        "main: chat template, chat_template: {{ bos_token }}, example_format: '<start_of_turn>user",
    };
    for (const auto& start : starts) {
        for (const auto& shape : kShapes) {
            if (shape.whileLoading == M::Listening) continue;
            SCOPED_TRACE(::testing::PrintToString(start + " / " + shape.line));
            ServerOutput out;
            EXPECT_EQ(out.read(start).meaning, M::Plain);
            EXPECT_EQ(out.read(shape.line).meaning, M::Plain);
            EXPECT_EQ(out.read("main: server is listening on http://127.0.0.1:8081").meaning, M::Listening);
        }
    }
    // Only a function's name before it starts the template's lines.
    ServerOutput out;
    EXPECT_EQ(out.read("srv  log_server_r: request: POST /x: chat template, 1").meaning, M::Plain);
    EXPECT_EQ(out.read("warning: no usable GPU found").meaning, M::NoUsableGpu);
}

TEST(ServerOutput, FiguresOfTheGpuLinesAndTheReplySpeed) {
    ServerOutput out;
    auto free = out.read("llama_model_load_from_file_impl: using device Vulkan0 (NVIDIA GeForce RTX 2060 with "
                         "Max-Q Design) - 5955 MiB free");
    EXPECT_EQ(free.meaning, M::GpuFreeMemory);
    EXPECT_EQ(free.freeBytes, 5955ULL << 20);
    EXPECT_EQ(out.read("llama_model_load_from_file_impl: using device Vulkan0 (X) - lots MiB free").meaning, M::Plain);
    auto offloaded = out.read("0.00.500.000 I load_tensors: offloaded 35/36 layers to GPU");
    EXPECT_EQ(offloaded.meaning, M::Offloaded);
    EXPECT_EQ(offloaded.offloaded.layers, 35);
    EXPECT_EQ(offloaded.offloaded.total, 36);

    // Timings mean nothing until the server listens; then a reply's lines make its speed line.
    const std::string prompt = "slot print_timing: id  0 | task 3 | prompt eval time =      80.00 ms /    40 tokens "
                               "(    2.00 ms per token,   500.00 tokens per second)";
    const std::string eval = "slot print_timing: id  0 | task 3 |        eval time =     250.00 ms /    10 tokens "
                             "(   25.00 ms per token,    40.00 tokens per second)";
    EXPECT_EQ(out.read(prompt).meaning, M::Plain);
    EXPECT_EQ(out.read(eval).meaning, M::Plain);
    EXPECT_EQ(out.read("main: server is listening on http://127.0.0.1:8081").meaning, M::Listening);
    EXPECT_EQ(out.read("main: server is listening on http://127.0.0.1:8081").meaning, M::Plain);
    auto first = out.read("0.10.000.000 I " + prompt);
    EXPECT_EQ(first.meaning, M::Timing);
    EXPECT_FALSE(first.logged());
    auto speed = out.read("0.10.000.100 I " + eval);
    EXPECT_EQ(speed.meaning, M::ReplySpeed);
    EXPECT_EQ(speed.speed, "Reply speed: 10 tokens at 40.0 tokens/s; prompt 40 tokens at 500.0 tokens/s");
    EXPECT_DOUBLE_EQ(speed.tokensPerSecond, 40.0);
}

}  // namespace
