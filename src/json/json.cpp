/*
 * Keeps a free-form JSON value either as compact text or as an nlohmann tree, and turns the first
 * into the second when a caller needs the tree. from_value writes reader nodes straight to sorted
 * text with put_canonical; get() later parses that text through build and convert. While m_text is
 * set the text is the value; once it is dropped m_storage is. Output comes from the kept text or
 * from emit over the tree, so put_canonical and emit have to agree byte for byte, or a value's
 * text would change with its form.
 */
#include "json/nlohmann.h"

#include "json/arena.h"
#include "json/scan.h"
#include "json/value.h"
#include "json/writer.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tolk::json {

// The header sees just a forward declaration and reserves 16 raw bytes; a larger nlohmann::json
// would be constructed past m_storage and over m_text.
static_assert(sizeof(nlohmann::json) <= 16 && alignof(nlohmann::json) <= 8,
              "Json's storage must hold one nlohmann::json");

namespace {
nlohmann::json* raw(unsigned char* s) { return std::launder(reinterpret_cast<nlohmann::json*>(s)); }
nlohmann::json const* raw(unsigned char const* s)
{
    return std::launder(reinterpret_cast<nlohmann::json const*>(s));
}

// Copies a reader node and all below it into an owning tree, so the result outlives the arena and
// the text the node's views point into. The recursion goes as deep as the nesting, which the
// reader caps at JSON_MAX_DEPTH.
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
            // An unchanged size means the key was there and `it` points at the older entry. The
            // first converted value may have gone into the rejected node, so it is converted
            // again: {"a":1,"a":2} leaves one entry holding 2.
            if (o.size() == before) {
                it->second = convert(m.value);
                if (auto* lenient = Leniency::current())
                    lenient->note("duplicate field `" + std::string(m.key) + "`, the last one read");
            }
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
// nlohmann's destructor first moves a container's children into a heap
// stack, so that no depth can exhaust the call stack: an allocation per
// container freed. Values as deep as the reader allows are emptied here
// from the leaves up, which leaves it only empty containers; anything
// deeper is left to it.
void empty_in_place(nlohmann::json& j, std::size_t depth)
{
    // The root is depth 0, so a parsed tree's innermost container is at most at JSON_MAX_DEPTH -
    // 1; the margin leaves room for a parsed value hung under another object, as rest_insert does.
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

// The compact text of a value read from text, and the tree get() const
// built from it. The text follows in the same allocation.
struct Json::Text {
    // Null until the first const get(). Owned here, and atomic because several threads may read
    // one const Json while one of them publishes the tree.
    std::atomic<nlohmann::json*> tree { nullptr };
    std::size_t size = 0;

    std::string_view view() const { return { reinterpret_cast<char const*>(this + 1), size }; }

    static Text* make(std::string_view text)
    {
        void* mem = ::operator new(sizeof(Text) + text.size());
        Text* t = ::new (mem) Text;
        t->size = text.size();
        std::memcpy(reinterpret_cast<char*>(t + 1), text.data(), text.size());
        return t;
    }
    static void destroy(Text* t)
    {
        if (nlohmann::json* j = t->tree.load(std::memory_order_acquire)) {
            empty_in_place(*j, 0);
            delete j;
        }
        t->~Text();
        ::operator delete(t);
    }
};

namespace {

// The end of a reused buffer that text is written to through a pointer:
// one room check per piece rather than std::string's per append.
class Out {
public:
    explicit Out(std::string& buffer) : m_buffer(buffer)
    {
        // The string's size, not its capacity, is the writable room; bytes past m_p are left over
        // and text() cuts them off. A buffer that comes back keeps its length, so that room is not
        // zero-filled again.
        if (m_buffer.size() < 256)
            m_buffer.resize(256);
        m_p = m_buffer.data();
        m_end = m_p + m_buffer.size();
    }

    void need(std::size_t n)
    {
        if (static_cast<std::size_t>(m_end - m_p) < n) [[unlikely]]
            grow(n);
    }
    void put(char c)
    {
        need(1);
        *m_p++ = c;
    }
    void put(char const* s, std::size_t n)
    {
        need(n);
        std::memcpy(m_p, s, n);
        m_p += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    // Returned by reference so that writes advance m_p itself, and so that it stays right when
    // grow moves the buffer. need has to cover the bytes before they are written.
    char*& cursor() { return m_p; }
    std::string_view text() const { return { m_buffer.data(), static_cast<std::size_t>(m_p - m_buffer.data()) }; }

private:
    [[gnu::noinline]] void grow(std::size_t n)
    {
        auto used = static_cast<std::size_t>(m_p - m_buffer.data());
        // Doubles, or takes the exact need when that is more: 256 bytes with 250 used and 1000
        // wanted become 1250. The resize may move the text, so both pointers are rebuilt from the
        // offset.
        m_buffer.resize(std::max(m_buffer.size() * 2, used + n));
        m_p = m_buffer.data() + used;
        m_end = m_buffer.data() + m_buffer.size();
    }

    std::string& m_buffer;
    char* m_p;
    char* m_end;
};

// As append_string writes it. The reader lets only valid UTF-8 through, so
// no byte of a value's string needs replacing.
void put_string(Out& out, std::string_view s)
{
    static constexpr char HEX[] = "0123456789abcdef";
    char const* p = s.data();
    char const* const end = p + s.size();
    out.need(s.size() + 2);
    *out.cursor()++ = '"';
    for (;;) {
        // Copies the run before the next byte to escape, then that byte's escape. For a"b the
        // first round puts a and \", the second puts b, finds the end and stops.
        char const* q = scan::skip_unescaped(p, end);
        out.put(p, static_cast<std::size_t>(q - p));
        if (q == end)
            break;
        auto c = static_cast<unsigned char>(*q);
        p = q + 1;
        out.need(6);
        char*& w = out.cursor();
        *w++ = '\\';
        switch (c) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '\n': *w++ = 'n'; break;
        case '\r': *w++ = 'r'; break;
        case '\t': *w++ = 't'; break;
        case '\b': *w++ = 'b'; break;
        case '\f': *w++ = 'f'; break;
        default:
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = HEX[c >> 4];
            *w++ = HEX[c & 15];
        }
    }
    out.put('"');
}

void put_canonical(Out& out, Value const& v, std::vector<Member const*>& order);

void put_member(Out& out, Member const& m, std::vector<Member const*>& order)
{
    put_string(out, m.key);
    out.put(':');
    put_canonical(out, m.value, order);
}

// What emit(convert(v)) writes, without the tree: keys sorted, the last of
// repeated keys, numbers and strings as the writer puts them. `order` is
// scratch for objects whose keys do not arrive sorted; each object uses the
// end past its callers' part.
void put_canonical(Out& out, Value const& v, std::vector<Member const*>& order)
{
    switch (v.type()) {
    case Type::Null: out.put("null"); return;
    case Type::Bool: out.put(v.as_bool() ? std::string_view("true") : std::string_view("false")); return;
    case Type::Number: {
        // The longest integers, 18446744073709551615 and -9223372036854775808, take 20 characters,
        // so to_chars cannot run out of room. `w` is the cursor itself; assigning the end pointer
        // moves it on.
        out.need(24);
        char*& w = out.cursor();
        switch (v.number_kind()) {
        case NumberKind::Unsigned: w = std::to_chars(w, w + 24, v.as_u64()).ptr; return;
        case NumberKind::Negative: w = std::to_chars(w, w + 24, v.as_i64()).ptr; return;
        case NumberKind::Float:
            if (double d = v.as_double(); std::isfinite(d))
                out.put(format_double(d));
            else
                out.put("null");
            return;
        }
        return;
    }
    case Type::String: put_string(out, v.as_string()); return;
    case Type::Array: {
        out.put('[');
        bool first = true;
        for (Value const& item : v.items()) {
            if (!first)
                out.put(',');
            first = false;
            put_canonical(out, item, order);
        }
        out.put(']');
        return;
    }
    case Type::Object: {
        auto members = v.members();
        std::size_t const n = members.size();
        // Strictly ascending: two equal neighbours count as unsorted, which sends repeated keys to
        // the branch that drops the earlier ones. An object with no member or one is sorted.
        bool sorted = true;
        for (std::size_t i = 1; i < n && sorted; ++i)
            sorted = members[i - 1].key < members[i].key;
        out.put('{');
        if (sorted) {
            for (std::size_t i = 0; i < n; ++i) {
                if (i)
                    out.put(',');
                put_member(out, members[i], order);
            }
        } else {
            // Nested objects push past this part and cut back to it, and a push may move the
            // vector, so entries are reached by index. The Members they point to stay put.
            std::size_t const base = order.size();
            for (Member const& m : members)
                order.push_back(&m);
            // Stable: of repeated keys the last to arrive ends its run.
            std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(base), order.end(),
                             [](Member const* a, Member const* b) { return a->key < b->key; });
            bool first = true;
            for (std::size_t i = base; i < base + n; ++i) {
                // An entry whose next neighbour has the same key is an earlier repeat: b:1, a:2,
                // b:3 sorts to a:2, b:1, b:3, and b:1 is skipped.
                if (i + 1 < base + n && order[i + 1]->key == order[i]->key) {
                    if (auto* lenient = Leniency::current())
                        lenient->note("duplicate field `" + std::string(order[i]->key) + "`, the last one read");
                    continue;
                }
                if (!first)
                    out.put(',');
                first = false;
                put_member(out, *order[i], order);
            }
            order.resize(base);
        }
        out.put('}');
        return;
    }
    }
}

// The tree of a value's compact text (which always reads).
nlohmann::json build(std::string_view text)
{
    detail::ScratchArena scratch;
    Value root;
    if (!detail::parse_into(scratch.arena(), text, root, false))
        return nullptr;
    return convert(root);
}

} // namespace

Json::Json() { new (m_storage) nlohmann::json(); }
Json::Json(nlohmann::json const& j) { new (m_storage) nlohmann::json(j); }
Json::Json(nlohmann::json&& j) { new (m_storage) nlohmann::json(std::move(j)); }
Json::Json(Json const& other)
{
    if (other.m_text) {
        new (m_storage) nlohmann::json();
        m_text = Text::make(other.m_text->view());
    } else {
        new (m_storage) nlohmann::json(*raw(other.m_storage));
    }
}
// Takes over the text block with any tree beside it. The moved-from nlohmann value is left null,
// so the source ends as a valid null Json.
Json::Json(Json&& other) noexcept : m_text(std::exchange(other.m_text, nullptr))
{
    new (m_storage) nlohmann::json(std::move(*raw(other.m_storage)));
}
Json& Json::operator=(Json const& other)
{
    if (this == &other)
        return *this;
    if (other.m_text) {
        // Copied before the old value is touched: if the allocation throws, this keeps what it
        // had.
        Text* copy = Text::make(other.m_text->view());
        drop_text();
        *raw(m_storage) = nullptr;
        m_text = copy;
    } else {
        drop_text();
        *raw(m_storage) = *raw(other.m_storage);
    }
    return *this;
}
Json& Json::operator=(Json&& other) noexcept
{
    if (this == &other)
        return *this;
    drop_text();
    *raw(m_storage) = std::move(*raw(other.m_storage));
    m_text = std::exchange(other.m_text, nullptr);
    return *this;
}

void Json::drop_text()
{
    if (m_text)
        Text::destroy(std::exchange(m_text, nullptr));
}

Json::~Json()
{
    drop_text();
    nlohmann::json* j = raw(m_storage);
    empty_in_place(*j, 0);
    j->~basic_json();
}

Json Json::object() { return Json(nlohmann::json::object()); }
Json Json::array() { return Json(nlohmann::json::array()); }

Json Json::from_value(Value const& v)
{
    // Written here first: its final size is known only at the end.
    thread_local std::string buffer;
    thread_local std::vector<Member const*> order;
    Out out(buffer);
    put_canonical(out, v, order);
    Json j;
    j.m_text = Text::make(out.text());
    // One large value would otherwise pin its buffer for the thread's life. The size is the room
    // grown so far, not the last text's length.
    if (buffer.size() > (std::size_t(1) << 20))
        std::string().swap(buffer);
    return j;
}

Result<Json> Json::parse(std::string_view text)
{
    detail::ScratchArena scratch;
    Value root;
    TRY(detail::parse_into(scratch.arena(), text, root, false));
    return Json(convert(root));
}

nlohmann::json& Json::get()
{
    if (m_text) {
        // Reuses the tree that get() const may have built, else parses. The text is dropped only
        // after, because the view and the tree's pointer live in its block.
        nlohmann::json* built = m_text->tree.load(std::memory_order_acquire);
        *raw(m_storage) = built ? std::move(*built) : build(m_text->view());
        drop_text();
    }
    return *raw(m_storage);
}

nlohmann::json const& Json::get() const
{
    if (!m_text)
        return *raw(m_storage);
    nlohmann::json* t = m_text->tree.load(std::memory_order_acquire);
    if (!t) {
        // Threads that meet here each build one; the first to store it wins.
        auto* built = new nlohmann::json(build(m_text->view()));
        // On failure the exchange loads the winner's pointer into t, so the losing thread frees
        // its own tree and returns the same reference as the others.
        if (m_text->tree.compare_exchange_strong(t, built, std::memory_order_acq_rel, std::memory_order_acquire)) {
            t = built;
        } else {
            empty_in_place(*built, 0);
            delete built;
        }
    }
    return *t;
}

// Kept text has no leading whitespace, so its first byte gives the type without building a tree:
// among JSON values only null starts with n and only an object with {.
bool Json::is_null() const { return m_text ? m_text->view().front() == 'n' : raw(m_storage)->is_null(); }
bool Json::is_object() const { return m_text ? m_text->view().front() == '{' : raw(m_storage)->is_object(); }

std::optional<std::string_view> Json::kept_text() const
{
    if (m_text)
        return m_text->view();
    return std::nullopt;
}

std::string Json::dump() const
{
    if (m_text)
        return std::string(m_text->view());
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

void Json::write(Writer& w) const
{
    if (m_text && !w.pretty())
        w.raw_value(m_text->view());
    else
        emit(w, get());
}

bool operator==(Json const& a, Json const& b)
{
    // One text is one tree; different texts may still be equal trees (1 and 1.0).
    if (a.m_text && b.m_text && a.m_text->view() == b.m_text->view())
        return true;
    return a.get() == b.get();
}

namespace detail {

void rest_insert(Json& rest, std::string_view key, Value const& v)
{
    // A null `rest`, as a default Json is, becomes an object here, and so does any other
    // non-object, losing what it held. A repeated key overwrites, so the last one wins as in
    // convert.
    auto& j = rest.get();
    if (!j.is_object())
        j = nlohmann::json::object();
    j[std::string(key)] = convert(v);
}

void rest_write(Writer& w, Json const& rest, std::span<std::string_view const> known)
{
    // Writes members without braces, into an object the caller has opened; a `rest` that is no
    // object adds none. With known holding id, {"id":1,"x":2} gives just x.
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
