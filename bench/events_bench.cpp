// Encoding and decoding a mixed stream of agent events, one thread: the
// items/s figure is events per second per core.
#include "events/event.h"

#include <benchmark/benchmark.h>

using namespace tolk;

namespace {

// A typical streamed turn: mostly text deltas, some tool calls and results.
std::vector<AgentEvent> mixed_stream()
{
    // Ten rounds of eleven events, 110 in all: block start, six text deltas, block stop, the full
    // text, and a tool call with its result. No input varies, so each call builds the same mix.
    std::vector<AgentEvent> out;
    Harness h(HarnessKind::ClaudeCode);
    // Rises by one with each event added, so the events carry 0 to 109 in order.
    std::uint64_t seq = 0;
    BlockRef ref { .messageId = "msg_01HZX4Q9ZK3V6E7Y8W", .index = 0 };
    // Takes the payload by value and moves it on; session, harness and turn are the same for all
    // events.
    auto add = [&](AgentEventPayload p) {
        out.push_back(AgentEvent::mint("0196f0c2-5a8e-7b11-9a3c-2f4d6e8a0b1c", h, seq++, std::string("turn-7"),
            std::nullopt, std::move(p)));
    };
    for (int round = 0; round < 10; ++round) {
        add(Delta { BlockStart { .block = ref, .blockType = block::Text {} } });
        for (int i = 0; i < 6; ++i)
            add(Delta { TextDelta { .block = ref, .text = "Let me look at the failing test and the code it covers. " } });
        add(Delta { BlockStop { .block = ref } });
        add(AssistantText { .block = ref, .text = "Let me look at the failing test and the code it covers." });
        auto input = json::Json::parse(R"({"command":"ninja -C build && ctest --test-dir build -R store","description":"Build and run the store tests","timeout":120000})");
        add(ToolCallStarted { .callId = "toolu_01A2B3C4D5E6F7G8H9", .name = "Bash", .toolType = ToolType::Shell,
            .input = std::move(input).value() });
        add(ToolCallCompleted { .callId = "toolu_01A2B3C4D5E6F7G8H9",
            .result = { .text = "[1/12] Building CXX object src/store/CMakeFiles/tolk_store.dir/index.cpp.o\n"
                                "100% tests passed, 0 tests failed out of 42\n",
                .exitCode = 0,
                .durationMs = 5321 } });
    }
    return out;
}

void BM_EncodeDecodeMixedEvents(benchmark::State& state)
{
    // Built before the loop, so minting the events is not timed.
    auto events = mixed_stream();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (auto const& e : events) {
            std::string line = encode_event(e);
            // Added up inside the loop, so the total already covers all passes and is reported
            // below without multiplying by the iterations.
            bytes += line.size();
            auto back = decode_event(line);
            benchmark::DoNotOptimize(back);
        }
    }
    state.SetItemsProcessed(state.iterations() * events.size());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeDecodeMixedEvents);

void BM_ParseEventLog(benchmark::State& state)
{
    // The whole stream as one text, so finding the lines is measured together with decoding them.
    std::string log = log_text(mixed_stream());
    // A second build just for the count, which matches the log because the stream is the same each
    // time.
    std::size_t n = mixed_stream().size();
    for (auto _ : state) {
        auto events = parse_event_lines(log);
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(state.iterations() * n);
    // The log's length is that of a single pass, so here it is multiplied.
    state.SetBytesProcessed(state.iterations() * log.size());
}
BENCHMARK(BM_ParseEventLog);

void BM_EncodeEvents(benchmark::State& state)
{
    // Encoding alone; set beside the round trip above, it shows how much of that time is decoding.
    auto events = mixed_stream();
    for (auto _ : state) {
        for (auto const& e : events)
            benchmark::DoNotOptimize(encode_event(e));
    }
    state.SetItemsProcessed(state.iterations() * events.size());
}
BENCHMARK(BM_EncodeEvents);

} // namespace
