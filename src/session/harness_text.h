#pragma once
// Small helpers every harness shares: a harness's display label (from the
// agents' traits), the lookup that refuses unknown names, the PATH given to agent children, a
// keyword test, and a list field that reads JSON null as empty.
#include "events/harness.h"
#include "json/codec.h"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::session {

// What user-facing texts call the harness; an unrecognised one shows its name.
std::string label(Harness const& harness);

// One of the five by its exact wire name, or none: for callers that must
// refuse a name rather than carry it along.
std::optional<Harness> known_from_wire_name(std::string_view name);

// PATH for the agent program at `program`: the application's own PATH
// first, then the program's directory, the resolved agents' directories,
// Node's and the known installation directories, each once.
std::string agent_path(std::filesystem::path const& program);

// Whether the lower-cased text contains any needle; needles are given in
// lower case.
bool mentions_any(std::string_view text, std::initializer_list<std::string_view> needles);
bool mentions_any(std::string_view text, std::vector<std::string_view> const& needles);

// A list field of agent messages that some agents send as null.
template<class T>
struct NullAsDefault {
    std::vector<T> items;
    bool operator==(NullAsDefault const&) const = default;
};

} // namespace tolk::session

template<class T>
struct tolk::json::Codec<tolk::session::NullAsDefault<T>> {
    static bool decode(Value const& v, tolk::session::NullAsDefault<T>& out, Decoder& d)
    {
        out.items.clear();
        if (v.is_null())
            return true;
        return read(v, out.items, d);
    }
    static void encode(Writer& w, tolk::session::NullAsDefault<T> const& x) { write(w, x.items); }
};
