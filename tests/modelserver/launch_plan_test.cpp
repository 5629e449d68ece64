/*
 * Covers the steps around launching the model server and reading its output, using plain values
 * and strings with no child process. The launch tests go from a memory-based context size and a
 * model size to a plan, then from a plan to an argument list and its log form. The remaining tests
 * cover file mode text, UTF-8 repair, and the parsing of timing and layer lines. Only the reply
 * speed test carries state from one input line to the next, so the order of its rows matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/modelserver/launch_plan.hpp"
#include "app/modelserver/reply_speed.hpp"
#include "support/text.hpp"

using namespace tolvar::modelserver;

namespace {

TEST(LaunchPlan, OnTheCpuTheContextFollowsMemoryAndALargeModelCapsIt) {
    // One byte under the limit, so the pairs below show that a model of exactly kLargeModelBytes
    // already counts as large.
    constexpr uint64_t small = kLargeModelBytes - 1;
    struct Case {
        int ctxFromMemory;
        uint64_t model;
        int ctx;
    };
    // The cap only lowers a context: with a large model 16384 becomes 8192, while 4096 stays 4096.
    // A model size of 0 counts as small and leaves 32768 as it is.
    const Case cases[] = {
        {2048, small, 2048},   {2048, kLargeModelBytes, 2048},   {4096, small, 4096},
        {4096, kLargeModelBytes, 4096}, {8192, small, 8192},     {8192, kLargeModelBytes, 8192},
        {16384, small, 16384}, {16384, kLargeModelBytes, 8192}, {32768, small, 32768},
        {32768, kLargeModelBytes, 8192}, {32768, 0, 32768},      {32768, 40ULL << 30, 8192},
    };
    for (const auto& c : cases) {
        LaunchPlan plan = planLaunch(c.ctxFromMemory, c.model);
        EXPECT_EQ(plan.ctxSize, c.ctx) << c.ctxFromMemory << " / " << c.model;
        EXPECT_EQ(plan.gpuLayers, 0) << c.ctxFromMemory << " / " << c.model;
    }
}

TEST(LaunchPlan, ArgumentListAndItsLogForm) {
    // The 50 GPU layers are passed on as given, although the plan has 36 in total, and that total
    // does not appear among the arguments. The alias is the model path without its folder.
    auto args = serverArgs("/m/gemma.gguf", 8081, LaunchPlan{.ctxSize = 16384, .gpuLayers = 50, .totalLayers = 36});
    EXPECT_EQ(bracketList(args),
              "[-m /m/gemma.gguf --host 127.0.0.1 --port 8081 --ctx-size 16384 --no-warmup --n-gpu-layers 50 "
              "--alias gemma.gguf]");
    EXPECT_EQ(bracketList({}), "[]");
}

TEST(LaunchPlan, ModePrintsLikeADirectoryListing) {
    // Special bits take the place of an execute letter. Setuid on 0755 gives a lowercase s because
    // the owner may execute; setgid on 0640 gives a capital S because the group may not.
    const std::pair<mode_t, const char*> cases[] = {
        {S_IFREG | 0755, "-rwxr-xr-x"},
        {S_IFREG | 0644, "-rw-r--r--"},
        {S_IFDIR | 0700, "drwx------"},
        {S_IFLNK | 0777, "lrwxrwxrwx"},
        {S_IFREG | S_ISUID | 0755, "-rwsr-xr-x"},
        {S_IFREG | S_ISGID | 0640, "-rw-r-S---"},
        {S_IFDIR | S_ISVTX | 0777, "drwxrwxrwt"},
    };
    for (const auto& [mode, text] : cases) EXPECT_EQ(modeString(mode), text);
}

TEST(ServerText, InvalidUtf8BecomesReplacementCharacters) {
    // Each byte of a broken sequence gets its own replacement character: the cut two-byte tail
    // gives two and the three-byte surrogate gives three. The row with a zero byte passes its
    // length, since a plain literal would end at the a.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"gr\xC3\xBC\xC3\x9F \xE2\x9C\x93 \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x9C", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tolvar::validUtf8(in), out);
}

}  // namespace

namespace {

// The task argument also carries the slot number, as in "0 | task 7", and name keeps its leading
// spaces, so rows control the exact text of the line.
std::string timing(const char* task, const char* name, const char* figures) {
    return std::string("slot print_timing: id  ") + task + " | " + name + " = " + figures;
}

TEST(ReplySpeed, OneLinePerReplyFromThePromptAndEvalTimings) {
    // Two slots whose replies end at the same time interleave their lines. A reply's three lines
    // are consumed: its speed line stands for them.
    ReplySpeed speed;
    // An empty speed means that the line must not yield one.
    struct Row {
        std::string line;
        bool consumed;
        std::string speed;
    };
    // Task 9 finishes while task 7 is still open, so their prompt figures must be kept apart: 0
    // tokens for task 9, 40 for task 7. The nan prompt rate is shown as a dash. The total line of
    // task 7 is still consumed after its speed has been reported.
    const Row rows[] = {
        {timing("0 | task 7", "prompt eval time", "     80.00 ms /    40 tokens (    2.00 ms per token,   500.00 tokens per second)"),
         true, ""},
        {timing("1 | task 9", "prompt eval time", "      0.00 ms /     0 tokens (     nan ms per token,      nan tokens per second)"),
         true, ""},
        {timing("1 | task 9", "       eval time", "   1000.00 ms /    42 tokens (   23.81 ms per token,    42.00 tokens per second)"),
         true, "Reply speed: 42 tokens at 42.0 tokens/s; prompt 0 tokens at - tokens/s"},
        {timing("0 | task 7", "       eval time", "    250.00 ms /    10 tokens (   25.00 ms per token,    40.00 tokens per second)"),
         true, "Reply speed: 10 tokens at 40.0 tokens/s; prompt 40 tokens at 500.0 tokens/s"},
        {timing("0 | task 7", "      total time", "    330.00 ms /    50 tokens"), true, ""},
        // An eval line whose prompt line was never seen, and lines that only look like timings,
        // stay lines of their own.
        {timing("0 | task 8", "       eval time", "    250.00 ms /    10 tokens (   25.00 ms per token,    40.00 tokens per second)"),
         false, ""},
        {timing("0 | task 9", "prompt eval time", "     80.00 ms / many tokens"), false, ""},
        {timing("0 | task 9", "      total time", "    330.00 ms /    50 tokens, and more"), false, ""},
        {"the eval time was long", false, ""},
        // Timing text anywhere but at the start of the line is a line of its own, and takes no
        // slot: a request's text quoted by the server ("got exception: ...") cannot make a speed.
        {"got exception: " + timing("0 | task 8", "prompt eval time", "1.00 ms / 1 tokens (1.00 ms per token, 9999.00 tokens per second)"),
         false, ""},
        {"got exception: " + timing("0 | task 8", "       eval time", "1.00 ms / 1 tokens (1.00 ms per token, 9999.00 tokens per second)"),
         false, ""},
        {" " + timing("0 | task 8", "prompt eval time", "1.00 ms / 1 tokens (1.00 ms per token, 9999.00 tokens per second)"),
         false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        // One ReplySpeed object takes all rows in turn, so an eval line can only be matched with a
        // prompt line fed earlier.
        auto got = speed.feed(r.line);
        EXPECT_EQ(got.consumed, r.consumed);
        EXPECT_EQ(got.speed.value_or(""), r.speed);
        if (got.speed) {
            EXPECT_GT(got.tokensPerSecond, 0);
        }
    }
}

TEST(ReplySpeed, TheServersOwnLayerCount) {
    // A count is taken only when the whole line fits: a negative number, one too large for an int,
    // text after the end or text before the start gives nothing. A partial offload such as 20/36
    // is valid.
    const std::pair<const char*, std::optional<std::pair<int, int>>> cases[] = {
        {"load_tensors: offloaded 36/36 layers to GPU", std::pair{36, 36}},
        {"load_tensors: offloaded 20/36 layers to GPU", std::pair{20, 36}},
        {"load_tensors: offloading 36 repeating layers to GPU", std::nullopt},
        {"load_tensors: offloaded -1/36 layers to GPU", std::nullopt},
        {"load_tensors: offloaded 99999999999/36 layers to GPU", std::nullopt},
        {"load_tensors: offloaded 36/36 layers to GPU and more", std::nullopt},
        {"got exception: load_tensors: offloaded 0/36 layers to GPU", std::nullopt},
    };
    for (const auto& [line, want] : cases) {
        auto got = offloadedLayers(line);
        // This has to stop the test on a mismatch, because want is dereferenced below on the
        // strength of got having a value.
        ASSERT_EQ(got.has_value(), want.has_value()) << line;
        if (got) {
            EXPECT_EQ(std::pair(got->layers, got->total), *want) << line;
        }
    }
}

}  // namespace
