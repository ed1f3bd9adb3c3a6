// Reader and codec throughput on a realistic agent line (~1 KB), against
// nlohmann's DOM parse.
#include "json/codec.h"
#include "json/nlohmann.h"

#include <benchmark/benchmark.h>

using namespace tolk;

namespace {

// The adjacent raw literals join into one JSON line. Inside them \n and \" stay as JSON escapes,
// so each reader also has to unescape the text block.
constexpr std::string_view LINE =
    R"({"type":"assistant","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant",)"
    R"("model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"I'll look at the failing test first, )"
    R"(then check how the parser handles a trailing comma.\nThe error says \"expected value at line 3\", so the )"
    R"(fixture is probably truncated."},{"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9","name":"Bash",)"
    R"("input":{"command":"cd /home/user/project && ctest --test-dir build -R parser --output-on-failure 2>&1 | tail -40",)"
    R"("description":"Run the parser tests","timeout":120000}}],"stop_reason":null,"stop_sequence":null,)"
    R"("usage":{"input_tokens":4,"cache_creation_input_tokens":1523,"cache_read_input_tokens":18822,)"
    R"("output_tokens":186,"service_tier":"standard"}},"parent_tool_use_id":null,)"
    R"("session_id":"2f0d6f4e-8c1a-4a5e-9d3b-7c2e1f0a9b8d","uuid":"0198c4a2-5e7f-7b3c-9a1d-4e6f8b2c0d1e"})";

// LINE's usage object also carries service_tier, which has no member here, so decoding meets keys
// that the records do not name.
struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    std::uint64_t output_tokens = 0;
};
struct TextBlock {
    std::string text;
};
struct ToolUse {
    std::string id;
    std::string name;
    // A tool's arguments have no fixed shape, so they stay a generic JSON value instead of a
    // record.
    json::Json input;
};
struct OtherBlock {};
using Block = std::variant<TextBlock, ToolUse, OtherBlock>;
struct Message {
    std::string id;
    std::string model;
    std::vector<Block> content;
    std::optional<std::string> stop_reason;
    Usage usage;
};
struct Assistant {
    Message message;
    std::optional<std::string> parent_tool_use_id;
    std::string session_id;
};

} // namespace

// These specializations stand outside the unnamed namespace because C++ wants them in a namespace
// that encloses the template's own. They must also come before the first decode or encode that
// uses them.
template<>
inline constexpr auto json::RECORD<Usage> = json::record(
    "Usage", json::defaulted("input_tokens", &Usage::input_tokens),
    json::defaulted("cache_creation_input_tokens", &Usage::cache_creation_input_tokens),
    json::defaulted("cache_read_input_tokens", &Usage::cache_read_input_tokens),
    json::defaulted("output_tokens", &Usage::output_tokens));
template<>
inline constexpr auto json::RECORD<TextBlock> = json::record("TextBlock", json::required("text", &TextBlock::text));
template<>
inline constexpr auto json::RECORD<ToolUse> = json::record("ToolUse", json::required("id", &ToolUse::id),
                                                           json::required("name", &ToolUse::name),
                                                           json::required("input", &ToolUse::input));
template<>
inline constexpr auto json::RECORD<OtherBlock> = json::record<OtherBlock>("OtherBlock");
// The tags follow the order of Block's alternatives: "text" for TextBlock, "tool_use" for ToolUse,
// "other" for OtherBlock. Change both lists together. LINE holds one text and one tool_use block,
// so OtherBlock is not exercised.
template<>
inline constexpr auto json::UNION<Block> =
    json::internally_tagged<Block>("Block", "type", { "text", "tool_use", "other" }, json::CatchAll::Last);
// LINE has null for stop_reason, hence the std::optional member.
template<>
inline constexpr auto json::RECORD<Message> = json::record(
    "Message", json::required("id", &Message::id), json::required("model", &Message::model),
    json::required("content", &Message::content), json::optional("stop_reason", &Message::stop_reason),
    json::required("usage", &Message::usage));
template<>
inline constexpr auto json::RECORD<Assistant> = json::record(
    "Assistant", json::required("message", &Assistant::message),
    json::optional("parent_tool_use_id", &Assistant::parent_tool_use_id),
    json::required("session_id", &Assistant::session_id));

static void BM_parse_document(benchmark::State& state)
{
    for (auto _ : state) {
        auto doc = json::parse(LINE);
        // Keeps the compiler from dropping a parse whose result nobody reads. The document is
        // destroyed inside the loop, so freeing it is timed too.
        benchmark::DoNotOptimize(doc);
    }
    // Total input over all iterations, from which the library derives bytes per second: 1,000
    // iterations over a 1,000-byte line would count 1,000,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LINE.size()));
}
BENCHMARK(BM_parse_document);

static void BM_nlohmann_parse(benchmark::State& state)
{
    for (auto _ : state) {
        // Same input and same byte count as BM_parse_document, so the two throughputs compare
        // directly.
        auto j = nlohmann::json::parse(LINE);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LINE.size()));
}
BENCHMARK(BM_nlohmann_parse);

static void BM_decode_record(benchmark::State& state)
{
    for (auto _ : state) {
        auto r = json::decode<Assistant>(LINE);
        // A failed decode marks the benchmark as errored with the decoder's message, so an early
        // exit on bad input cannot pass for high throughput.
        if (!r)
            state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LINE.size()));
}
BENCHMARK(BM_decode_record);

static void BM_encode_record(benchmark::State& state)
{
    // Decoded once before the loop, where the timer is not yet running, so only encoding is
    // measured.
    auto value = json::decode<Assistant>(LINE).value();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = json::encode(value);
        // Counts the bytes produced, not LINE.size(): Assistant does not hold keys such as uuid or
        // role, so the output differs in length from LINE.
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_encode_record);
