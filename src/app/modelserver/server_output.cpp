// The shapes of llama-server's own lines, as its release b7668 writes them. Each rule names the
// source that prints the line it reads (paths in the llama.cpp repository). A rule matches the
// server's own text from its first character; none searches a line for words.
#include "app/modelserver/server_output.hpp"

#include <charconv>

namespace tolvar::modelserver {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// `s` without its leading run of at least `min` digits; false when there is no such run.
bool skipDigits(std::string_view& s, std::size_t min) {
    std::size_t n = 0;
    while (n < s.size() && isDigit(s[n])) ++n;
    if (n < min) return false;
    s.remove_prefix(n);
    return true;
}

bool skipLiteral(std::string_view& s, std::string_view text) {
    if (!s.starts_with(text)) return false;
    s.remove_prefix(text.size());
    return true;
}

std::optional<uint64_t> number(std::string_view text) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// A name as llama.cpp writes those of its functions and buffer types: letters, digits, "_".
bool isName(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_';
        if (!word) return false;
    }
    return true;
}

// A buffer type of a GPU's own memory, as ggml names them: "Vulkan0", "CUDA0", "Metal", "MTL0",
// "ROCm0". Not host memory: "CPU", "CPU_Mapped", "CPU_REPACK", and the pinned host buffers of
// the GPU backends ("Vulkan_Host", "CUDA_Host").
bool gpuBuffer(std::string_view name) {
    return !name.starts_with("CPU") && !name.ends_with("_Host") && isName(name);
}

// "<function>: failed to allocate <buffer type> buffer of size <bytes>": ggml's allocators
// (ggml/src/ggml-alloc.c, alloc_tensor_range and ggml_gallocr_reserve_n) when a backend buffer
// cannot be had; a GPU's buffer type means the GPU's memory ran out.
bool gpuBufferAllocationFailed(std::string_view s) {
    std::size_t colon = s.find(": failed to allocate ");
    // A function's name, nothing else, comes first.
    if (colon == std::string_view::npos || !isName(s.substr(0, colon))) return false;
    s.remove_prefix(colon + 21);
    std::size_t blank = s.find(' ');
    if (blank == std::string_view::npos || !gpuBuffer(s.substr(0, blank))) return false;
    s.remove_prefix(blank);
    return skipLiteral(s, " buffer of size ") && skipDigits(s, 1) && s.empty();
}

// "llama_model_load_from_file_impl: using device Vulkan0 (AMD Radeon RX 6800 XT (RADV NAVI21)) -
// 15860 MiB free" (src/llama.cpp, llama_model_load_from_file_impl, once per GPU the model loads
// on, just before loading): what the driver said was free then.
std::optional<uint64_t> freeOnDevice(std::string_view s) {
    if (!skipLiteral(s, "llama_model_load_from_file_impl: using device ") || !s.ends_with(" MiB free")) {
        return std::nullopt;
    }
    s.remove_suffix(9);
    std::size_t dash = s.rfind(" - ");
    if (dash == std::string_view::npos) return std::nullopt;
    auto mib = number(s.substr(dash + 3));
    if (!mib || *mib > (uint64_t{1} << 40)) return std::nullopt;
    return *mib << 20;
}

// "[srv  ]<function>: chat template, ": where the server starts to print the model's chat
// template and what it renders.
bool chatTemplateLine(std::string_view s) {
    if (skipLiteral(s, "srv")) {
        while (s.starts_with(' ')) s.remove_prefix(1);
    }
    std::size_t colon = s.find(": chat template, ");
    return colon != std::string_view::npos && isName(s.substr(0, colon));
}

// The dynamic loader, before the server's main() runs: macOS's dyld ("dyld[1234]: Library not
// loaded: @rpath/libllama.dylib") and glibc's ("/path/llama-server: error while loading shared
// libraries: libllama.so: cannot open shared object file"), whose first word is the program.
bool libraryMissing(std::string_view s) {
    std::string_view d = s;
    if (skipLiteral(d, "dyld")) {
        if (skipLiteral(d, "[") && !(skipDigits(d, 1) && skipLiteral(d, "]"))) return false;
        return d.starts_with(": Library not loaded: ");
    }
    std::size_t at = s.find(": error while loading shared libraries: ");
    return at != std::string_view::npos && at > 0 && s.substr(0, at).find(':') == std::string_view::npos;
}

}  // namespace

std::string ownText(std::string_view line) {
    // Colours first: they may wrap the prefix as well as the text (common/log.cpp).
    std::string text;
    text.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < line.size() && (isDigit(line[j]) || line[j] == ';')) ++j;
            if (j < line.size() && line[j] >= '@' && line[j] <= '~') {
                i = j + 1;
                continue;
            }
        }
        text.push_back(line[i++]);
    }
    // common/log.cpp, common_log_entry::print: "%d.%02d.%03d.%03d " (minutes, seconds,
    // milliseconds, microseconds) with timestamps on, then "I ", "W ", "E " or "D " with the
    // prefix on.
    std::string_view s = text;
    std::string_view t = s;
    if (skipDigits(t, 1) && skipLiteral(t, ".") && skipDigits(t, 2) && skipLiteral(t, ".") && skipDigits(t, 3) &&
        skipLiteral(t, ".") && skipDigits(t, 3) && skipLiteral(t, " ")) {
        s = t;
    }
    if (s.size() >= 2 && (s[0] == 'I' || s[0] == 'W' || s[0] == 'E' || s[0] == 'D') && s[1] == ' ') s.remove_prefix(2);
    return std::string(s);
}

ServerLine ServerOutput::read(std::string_view line) {
    const std::string own = ownText(line);
    // What follows is a rejected request's text: the client's words, never the server's, whatever
    // shape they take (glibc's missing-library line, say, is matched by what precedes its colon).
    if (own.starts_with("got exception: ")) return {};
    if (phase_ == Phase::Loading) return whileLoading(own);
    // Serving: the timings after each reply, and nothing else.
    auto timing = speed_.feed(own);
    ServerLine out;
    if (timing.speed) {
        out.meaning = LineMeaning::ReplySpeed;
        out.speed = std::move(*timing.speed);
        out.tokensPerSecond = timing.tokensPerSecond;
    } else if (timing.consumed) {
        out.meaning = LineMeaning::Timing;
    }
    return out;
}

ServerLine ServerOutput::whileLoading(std::string_view s) {
    ServerLine out;
    auto is = [&](LineMeaning meaning) {
        out.meaning = meaning;
        return out;
    };

    // tools/server/server.cpp, main(), once the model has loaded:
    //   LOG_INF("%s: server is listening on %s\n", __func__, ctx_http.listening_address)
    // (older releases add " - starting the main loop"). The earlier "HTTP server is listening"
    // line comes before the model loads: it says nothing about readiness.
    if (s.starts_with("main: server is listening on ")) {
        phase_ = Phase::Serving;
        return is(LineMeaning::Listening);
    }

    // The model's chat template, run on a sample conversation and printed as it comes out:
    //   LOG_INF("%s: chat template, example_format: '%s'\n", __func__, ...)
    // (load_model in tools/server/server-context.cpp; main() with "chat_template: %s, " before
    // it in older releases). The template is the model file's, and what it prints may hold line
    // breaks and any text: from here on only the listening line counts. The GPU, the layers and
    // the context were settled before the template was read.
    if (templateShown_) return out;
    if (chatTemplateLine(s)) {
        templateShown_ = true;
        return out;
    }

    // tools/server/server-http.cpp (main() in older releases), as the HTTP server starts, before
    // the model loads:
    //   LOG_ERR("%s: couldn't bind HTTP server socket, hostname: %s, port: %d\n", ...)
    // The port was free when the app chose it; another program took it before the server bound it.
    if (std::size_t colon = s.find(": couldn't bind HTTP server socket");
        colon != std::string_view::npos && isName(s.substr(0, colon))) {
        return is(LineMeaning::PortTaken);
    }

    // common/arg.cpp, while the arguments are read, by fprintf(stderr) without a prefix: the
    // GPU build's backend registered no device (no Vulkan loader, no driver, no device).
    if (s.starts_with("warning: no usable GPU found")) return is(LineMeaning::NoUsableGpu);

    // src/llama-context.cpp throws "failed to initialize %s backend" when a device's backend
    // does not start, and "failed to allocate buffer for kv cache" (src/llama-kv-cache.cpp)
    // when the cache does not fit; src/llama.cpp, llama_init_from_model, logs either as
    //   "%s: failed to initialize the context: %s\n"
    static constexpr std::string_view kContext = "llama_init_from_model: failed to initialize the context: ";
    if (std::string_view c = s; skipLiteral(c, kContext)) {
        if (skipLiteral(c, "failed to initialize ") && c.ends_with(" backend")) {
            c.remove_suffix(8);
            return is(gpuBuffer(c) ? LineMeaning::GpuBackendFailed : LineMeaning::LoadFailed);
        }
        if (c == "failed to allocate buffer for kv cache") return is(LineMeaning::ContextMemoryFailed);
        return is(LineMeaning::LoadFailed);
    }

    // ggml/src/ggml-vulkan/ggml-vulkan.cpp, ggml_vk_create_buffer, on std::cerr:
    //   "ggml_vulkan: Device memory allocation of size <bytes> failed."
    if (std::string_view a = s; skipLiteral(a, "ggml_vulkan: Device memory allocation of size ") && skipDigits(a, 1) &&
                                a.starts_with(" failed")) {
        return is(LineMeaning::GpuMemoryFailed);
    }
    if (gpuBufferAllocationFailed(s)) return is(LineMeaning::GpuMemoryFailed);

    // src/llama.cpp, llama_model_load: LLAMA_LOG_ERROR("%s: error loading model: %s\n", ...);
    // src/llama-model.cpp, load_tensors, throws "unable to allocate %s buffer" when a buffer
    // of the weights does not fit.
    static constexpr std::string_view kModel = "llama_model_load: error loading model: ";
    if (std::string_view m = s; skipLiteral(m, kModel)) {
        if (skipLiteral(m, "unable to allocate ") && m.ends_with(" buffer") && gpuBuffer(m.substr(0, m.size() - 7))) {
            return is(LineMeaning::GpuMemoryFailed);
        }
        return is(LineMeaning::LoadFailed);
    }
    // src/llama.cpp, llama_model_load_from_file_impl: "%s: failed to load model\n";
    // common/common.cpp: "%s: failed to load model '%s'\n";
    // tools/server/server.cpp, main(): "%s: exiting due to model loading error\n".
    if (s.starts_with("llama_model_load_from_file_impl: failed to load model") ||
        s.starts_with("common_init_from_params: failed to load model") ||
        s.starts_with("main: exiting due to model loading error") || libraryMissing(s)) {
        return is(LineMeaning::LoadFailed);
    }

    if (auto bytes = freeOnDevice(s)) {
        out.freeBytes = *bytes;
        return is(LineMeaning::GpuFreeMemory);
    }
    if (auto layers = offloadedLayers(s)) {
        out.offloaded = *layers;
        return is(LineMeaning::Offloaded);
    }
    return out;
}

}  // namespace tolvar::modelserver
