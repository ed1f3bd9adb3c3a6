/*
 * Keeps one process-wide event sink and passes events to it on the emitting thread; without a sink
 * an event is dropped.
 */
#include "command/emit.h"

#include <memory>
#include <mutex>

namespace tolk::command {

static std::mutex SINK_LOCK;
static std::shared_ptr<EventSink> SINK;

void set_event_sink(EventSink sink)
{
    std::lock_guard guard(SINK_LOCK);
    SINK = std::make_shared<EventSink>(std::move(sink));
}

void emit_json(std::string_view name, std::string payload_json)
{
    std::shared_ptr<EventSink> sink;
    {
        std::lock_guard guard(SINK_LOCK);
        sink = SINK;
    }
    // Called outside the lock, so a sink may itself emit; the shared pointer keeps it alive if it
    // is replaced meanwhile.
    if (sink && *sink)
        (*sink)(name, payload_json);
}

} // namespace tolk::command
