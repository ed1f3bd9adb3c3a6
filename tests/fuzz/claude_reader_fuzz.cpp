// Arbitrary bytes as Claude Code stdout lines: each line goes through what
// the output reader does with it (parse, refuse or map), and every event
// made is written and read back as the log would. Two mappers see the
// lines: a fresh one per input, and one kept across inputs so that state
// carried between lines (open messages, block counts, subagents, pending
// requests) meets lines it was not built from.
#include "events/event.h"
#include "harness/claude_code/mapper.h"
#include "harness/claude_code/parser.h"
#include "harness/claude_code/permissions.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

using namespace tolk;
namespace cc = tolk::harness::claude_code;

namespace {

// The kept mapper's maps and pending table grow with every new id; starting
// it afresh now and then keeps a long run inside the fuzzer's memory limit.
constexpr std::uint64_t INPUTS_PER_KEPT_MAPPER = 5000;

struct MapperState {
    cc::mapper::SeqCounter seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<harness::PendingTable> pending = std::make_shared<harness::PendingTable>();
    cc::mapper::Mapper mapper { seq, pending };
};

[[noreturn]] void fault(char const* what, std::string_view detail)
{
    std::fprintf(stderr, "claude_reader_fuzz: %s: %.*s\n", what, int(detail.size()), detail.data());
    std::abort();
}

// What the log and the front end would get must read back as the same event.
void check_event(AgentEvent const& event)
{
    std::string line = encode_event(event);
    auto back = decode_event(line);
    if (!back)
        fault("a mapped event does not read back", back.error().chain() + "\n" + line);
    if (encode_event(*back) != line)
        fault("a mapped event reads back changed", line);
}

enum class Check { Event, MapOnly };

void map_into(MapperState& state, cc::parser::ClaudeCodeEvent event, Check check)
{
    auto mapped = state.mapper.map(std::move(event));
    if (!mapped) {
        if (mapped.error().text().empty())
            fault("a mapping failure has no message", "");
        return;
    }
    if (*mapped && check == Check::Event)
        check_event(**mapped);
}

void one_line(std::string_view raw, MapperState& fresh, MapperState& kept)
{
    if (raw.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos)
        return;
    auto parsed = cc::parser::parse_line(raw);
    if (!parsed) {
        // The failure record's detail.
        if (parsed.error().text().rfind("Failed to parse ", 0) != 0)
            fault("a parse failure lacks its prefix", parsed.error().text());
        return;
    }
    // The reader's classifier lives beside its coroutine (asio), which this
    // build leaves out; the one line kind it keeps from the mapper is this.
    if (auto const* c = std::get_if<cc::parser::line::ControlRequest>(&*parsed);
        c && std::holds_alternative<cc::parser::request::Unsupported>(c->request)) {
        auto deny = cc::permissions::error_response(c->request_id, cc::permissions::UNANSWERABLE);
        if (deny.dump().empty())
            fault("an empty refusal", c->request_id);
        return;
    }
    // The kept mapper's events differ from the fresh one's only in numbers
    // and references: reading them back too would cost time and find nothing new.
    map_into(kept, *parsed, Check::MapOnly);
    map_into(fresh, std::move(*parsed), Check::Event);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static std::unique_ptr<MapperState> kept;
    static std::uint64_t inputs = 0;
    if (!kept || ++inputs % INPUTS_PER_KEPT_MAPPER == 0)
        kept = std::make_unique<MapperState>();
    MapperState fresh;

    // Lines as the reader splits them: at line feeds, one carriage return
    // before a line feed dropped, a last line without a line feed kept.
    std::string_view text(reinterpret_cast<char const*>(data), size);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        one_line(line, fresh, *kept);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }

    // A reader's output can end with background tasks still listed.
    if (fresh.mapper.last_session_id)
        check_event(fresh.mapper.synthesize(*fresh.mapper.last_session_id, BackgroundTasksChanged {}));
    return 0;
}
