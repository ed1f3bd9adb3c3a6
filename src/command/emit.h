#pragma once
// Events to the front end. Any thread may emit; nothing is stored for a
// listener that is not there yet.
#include <functional>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace tolk::command {

using EventSink = std::function<void(std::string_view name, std::string const& payload_json)>;

// The shell (or the headless driver) installs where events go.
void set_event_sink(EventSink sink);

void emit_json(std::string_view name, std::string payload_json);
inline void emit_null(std::string_view name) { emit_json(name, "null"); }

template<class T>
void emit(std::string_view name, T const& payload)
{
    emit_json(name, json::encode(payload));
}

} // namespace tolk::command
