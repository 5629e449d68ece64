// A dropped file's header texts against the server's own lines: a file whose keys, strings,
// tokens or tensor names would print a line that the app reads as the server's is refused; the
// line breaks of real metadata are not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/modelserver/dropped_model.hpp"
#include "gemma3n_gguf.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using testing::GgufWriter;

// Each test writes GGUF files to disk, hands them to checkDroppedModel and compares the outcome
// with an exact refusal text or with the fields of an accepted model. The check() helper does the
// small files: a test passes a function that adds keys or tensors to a minimal header. The fixture
// gives every test its own temporary directory and removes it afterwards. The last step of the
// accepting test bypasses check() and writes a sparse file, as its size rules out real data.
class DroppedModel : public ::testing::Test {
protected:
    void SetUp() override { dir_ = testing::makeTempDir(); }
    void TearDown() override { testing::removeTree(dir_); }

    // A small model named "gemma3n" with what `extra` adds, checked as a dropped file.
    Result<modelserver::DroppedModel> check(const std::function<void(GgufWriter&)>& extra) const {
        GgufWriter w;
        w.kvStr("general.architecture", "gemma3n");
        extra(w);
        w.tensor("output_norm.weight", {64}, GgufWriter::F32);
        const std::string path = dir_ + "/model.gguf";
        // The table describes tensor data, so that many zero bytes must follow the header: 256 for
        // the 64 floats of output_norm, 512 when a case adds a second tensor of that shape.
        // Without them the file would be refused for its length, not for its text.
        testing::writeFile(path, w.header() + std::string(w.dataBytes(), '\0'));
        return modelserver::checkDroppedModel(path);
    }

    std::string dir_;
};

// The common start of the metadata refusals; each case appends the key in parentheses.
const std::string kSpoofs = "its metadata holds a line that the server's log would show as one of its own ";

TEST_F(DroppedModel, AHeaderTextThatPassesForAServerLineIsRefused) {
    auto str = [](std::string key, std::string value) {
        // The key and value are captured by copy, because the returned function runs long after
        // the parameters of str are gone.
        return [=](GgufWriter& w) { w.kvStr(key, value); };
    };
    struct Case {
        const char* name;
        std::function<void(GgufWriter&)> extra;
        std::string refusal;
    };
    // The spoofed line stands in turn at the very start, after \n, after \r\n, after a lone \r,
    // and behind an escape sequence with a log prefix. In the expected texts a line break inside a
    // key or tensor name becomes '?', and a key of more than 64 bytes is cut there and marked with
    // "...".
    const std::vector<Case> cases = {
        {"no usable GPU after the name", str("general.name", "Gemma\nwarning: no usable GPU found"),
         kSpoofs + "(general.name)"},
        {"listening after a CRLF in the template",
         str("tokenizer.chat_template", "{{ bos_token }}\r\nmain: server is listening on http://127.0.0.1:1"),
         kSpoofs + "(tokenizer.chat_template)"},
        {"a load failure in the template",
         str("tokenizer.chat_template", "{{ bos_token }}\nllama_model_load: error loading model: x"),
         kSpoofs + "(tokenizer.chat_template)"},
        {"the GPU's memory behind a colour and a log prefix",
         str("general.name", "G\n\x1b[0m0.00.123.456 E ggml_vulkan: Device memory allocation of size 1 failed."),
         kSpoofs + "(general.name)"},
        {"the first line alone", str("general.name", "warning: no usable GPU found"), kSpoofs + "(general.name)"},
        {"after a lone carriage return", str("general.name", "Gemma\rmain: server is listening on x"),
         kSpoofs + "(general.name)"},
        {"a line inside a whole template",
         str("tokenizer.chat_template", "{% for m in messages %}\n{{ m['content'] }}\n"
                                        "load_tensors: offloaded 36/36 layers to GPU\n{% endfor %}"),
         kSpoofs + "(tokenizer.chat_template)"},
        // llama.cpp prints the tokens the header names as special ones, its keys and, in errors,
        // the tensors' names as they are.
        {"a token",
         [](GgufWriter& w) { w.kvStrs("tokenizer.ggml.tokens", {"<pad>", "<eos>\nwarning: no usable GPU found"}); },
         kSpoofs + "(tokenizer.ggml.tokens)"},
        {"a key", [](GgufWriter& w) { w.kvU32("general.x\nwarning: no usable GPU found", 1); },
         kSpoofs + "(general.x?warning: no usable GPU found)"},
        {"a tensor's name",
         [](GgufWriter& w) { w.tensor("t\nwarning: no usable GPU found", {64}, GgufWriter::F32); },
         "its tensor table holds a name that the server's log would show as a line of its own "
         "(t?warning: no usable GPU found)"},
        // The key as the page shows it: a line of its first 64 bytes.
        {"a long key", str(std::string(100, 'k') + "\nmain: server is listening on x", "v"),
         kSpoofs + "(" + std::string(64, 'k') + "...)"},
        {"a string longer than is looked at", str("tokenizer.chat_template", std::string((1 << 20) + 1, 'x')),
         "its GGUF header does not read: metadata \"tokenizer.chat_template\" holds a string of 1048577 bytes, "
         "more than the 1 MiB this reader looks at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check(c.extra);
        // A case that is accepted ends the whole test here, since error() on the next line needs a
        // failed result.
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), c.refusal);
    }
}

TEST_F(DroppedModel, RealMetadataWithItsLineBreaksIsAModel) {
    // The \n inside the quoted template strings are real line breaks too, so some lines begin in
    // the middle of a template expression. One line ends in \r\n.
    const std::string gemmaTemplate =
        "{{ bos_token }}\n"
        "{%- if messages[0]['role'] == 'system' -%}\n"
        "    {%- set first_user_prefix = messages[0]['content'] + '\n\n' -%}\n"
        "{%- endif -%}\n"
        "{%- for message in messages -%}\n"
        "    {{ '<start_of_turn>' + message['role'] + '\n' + message['content'] | trim + '<end_of_turn>\n' }}\r\n"
        "{%- endfor -%}\n"
        "{%- if add_generation_prompt -%}\n"
        "    {{ '<start_of_turn>model\n' }}\n"
        "{%- endif -%}\n";
    auto checked = check([&](GgufWriter& w) {
        w.kvStr("general.name", "Gemma 3n E4B It");
        // These lines come close to the server's, "Warning:" with a capital and "main:" with other
        // words after it, so neither a line break nor such a beginning may be enough for a
        // refusal.
        w.kvStr("general.description", "A model.\nWarning: it may say wrong things.\nmain: see the card");
        w.kvStr("tokenizer.chat_template", gemmaTemplate);
        // Tokens that are nothing but line breaks are normal in a vocabulary, as are "▁main" and
        // ":" as separate entries.
        w.kvStrs("tokenizer.ggml.tokens", {"<pad>", "<eos>", "<bos>", "\n", "\n\n", "\r\n", "▁main", ":"});
    });
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(checked->architecture, "gemma3n");

    // Gemma 3n's whole header, with its 262144 tokens, as a multi-gigabyte sparse file.
    auto w = testing::gemma3nE4B({.vocabStrings = 262144});
    const std::string path = dir_ + "/gemma-3n-E4B-it-Q8_0.gguf";
    // The length must exceed the header plus all the tensor data the table describes; the hole
    // supplies that data as zeros.
    ASSERT_TRUE(testing::writeSparseModel(path, w.header(), 7'350'000'000ULL));
    auto gemma = modelserver::checkDroppedModel(path);
    ASSERT_TRUE(gemma) << gemma.error().text();
    // The reported size is the file's full length, hole included.
    EXPECT_EQ(gemma->bytes, 7'350'000'000ULL);
}

}  // namespace
}  // namespace tolvar
