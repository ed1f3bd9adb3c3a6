#include "json/nlohmann.h"

#include "json/arena.h"
#include "json/value.h"
#include "json/writer.h"

#include <new>

namespace tolk::json {

static_assert(sizeof(nlohmann::json) <= sizeof(Json) && alignof(nlohmann::json) <= 8,
              "Json's storage must hold one nlohmann::json");

namespace {
nlohmann::json* raw(unsigned char* s) { return std::launder(reinterpret_cast<nlohmann::json*>(s)); }
nlohmann::json const* raw(unsigned char const* s)
{
    return std::launder(reinterpret_cast<nlohmann::json const*>(s));
}

nlohmann::json convert(Value const& v)
{
    switch (v.type()) {
    case Type::Null: return nullptr;
    case Type::Bool: return v.as_bool();
    case Type::Number:
        switch (v.number_kind()) {
        case NumberKind::Unsigned: return v.as_u64();
        case NumberKind::Negative: return v.as_i64();
        case NumberKind::Float: return v.as_double();
        }
        break;
    case Type::String: return std::string(v.as_string());
    case Type::Array: {
        nlohmann::json out(nlohmann::json::value_t::array);
        auto& a = out.get_ref<nlohmann::json::array_t&>();
        a.reserve(v.size());
        for (Value const& item : v.items())
            a.push_back(convert(item));
        return out;
    }
    case Type::Object: {
        nlohmann::json out(nlohmann::json::value_t::object);
        auto& o = out.get_ref<nlohmann::json::object_t&>();
        for (Member const& m : v.members()) {
            // Keys that arrive in order (as this system writes them) go in
            // at the end after one comparison; a repeated key is assigned.
            std::size_t before = o.size();
            auto it = o.emplace_hint(o.end(), std::string(m.key), convert(m.value));
            if (o.size() == before)
                it->second = convert(m.value);
        }
        return out;
    }
    }
    return nullptr;
}

void emit(Writer& w, nlohmann::json const& j)
{
    using T = nlohmann::json::value_t;
    switch (j.type()) {
    case T::null:
    case T::discarded: w.null(); return;
    case T::boolean: w.boolean(j.get<bool>()); return;
    case T::number_integer: w.number(j.get<std::int64_t>()); return;
    case T::number_unsigned: w.number(j.get<std::uint64_t>()); return;
    case T::number_float: w.number(j.get<double>()); return;
    case T::string: w.string(j.get_ref<std::string const&>()); return;
    case T::binary:
        w.begin_array();
        for (auto byte : j.get_binary())
            w.number(static_cast<std::uint64_t>(byte));
        w.end_array();
        return;
    case T::array:
        w.begin_array();
        for (auto const& item : j)
            emit(w, item);
        w.end_array();
        return;
    case T::object:
        w.begin_object();
        for (auto const& [k, item] : j.items()) {
            w.key(k);
            emit(w, item);
        }
        w.end_object();
        return;
    }
}
} // namespace

Json::Json() { new (m_storage) nlohmann::json(); }
Json::Json(nlohmann::json const& j) { new (m_storage) nlohmann::json(j); }
Json::Json(nlohmann::json&& j) { new (m_storage) nlohmann::json(std::move(j)); }
Json::Json(Json const& other) { new (m_storage) nlohmann::json(other.get()); }
Json::Json(Json&& other) noexcept { new (m_storage) nlohmann::json(std::move(other.get())); }
Json& Json::operator=(Json const& other)
{
    get() = other.get();
    return *this;
}
Json& Json::operator=(Json&& other) noexcept
{
    get() = std::move(other.get());
    return *this;
}
namespace {
// nlohmann's destructor first moves a container's children into a heap
// stack, so that no depth can exhaust the call stack: an allocation per
// container freed. Values as deep as the reader allows are emptied here
// from the leaves up, which leaves it only empty containers; anything
// deeper is left to it.
void empty_in_place(nlohmann::json& j, std::size_t depth)
{
    if (depth > JSON_MAX_DEPTH + 1)
        return;
    if (j.is_object()) {
        auto& o = j.get_ref<nlohmann::json::object_t&>();
        for (auto& [key, item] : o)
            empty_in_place(item, depth + 1);
        o.clear();
    } else if (j.is_array()) {
        auto& a = j.get_ref<nlohmann::json::array_t&>();
        for (auto& item : a)
            empty_in_place(item, depth + 1);
        a.clear();
    }
}
} // namespace

Json::~Json()
{
    nlohmann::json* j = raw(m_storage);
    empty_in_place(*j, 0);
    j->~basic_json();
}

Json Json::object() { return Json(nlohmann::json::object()); }
Json Json::array() { return Json(nlohmann::json::array()); }
Json Json::from_value(Value const& v) { return Json(convert(v)); }

Result<Json> Json::parse(std::string_view text)
{
    detail::ScratchArena scratch;
    Value root;
    TRY(detail::parse_into(scratch.arena(), text, root, false));
    return from_value(root);
}

nlohmann::json& Json::get() { return *raw(m_storage); }
nlohmann::json const& Json::get() const { return *raw(m_storage); }
bool Json::is_null() const { return get().is_null(); }
bool Json::is_object() const { return get().is_object(); }

std::string Json::dump() const
{
    Writer w;
    emit(w, get());
    return w.take();
}

std::string Json::dump_pretty() const
{
    Writer w(Style::Pretty);
    emit(w, get());
    return w.take();
}

void Json::write(Writer& w) const { emit(w, get()); }

bool operator==(Json const& a, Json const& b) { return a.get() == b.get(); }

namespace detail {

void rest_insert(Json& rest, std::string_view key, Value const& v)
{
    auto& j = rest.get();
    if (!j.is_object())
        j = nlohmann::json::object();
    j[std::string(key)] = convert(v);
}

void rest_write(Writer& w, Json const& rest, std::span<std::string_view const> known)
{
    auto const& j = rest.get();
    if (!j.is_object())
        return;
    for (auto const& [k, item] : j.items()) {
        if (std::find(known.begin(), known.end(), k) != known.end())
            continue; // a declared field already wrote it; a repeat would not read back
        w.key(k);
        emit(w, item);
    }
}

} // namespace detail

} // namespace tolk::json
