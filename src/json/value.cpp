#include "json/value.h"

#include "base/ascii.h"
#include "base/utf8.h"
#include "json/arena.h"
#include "json/scan.h"
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tolk::json {

struct Value::Raw {
    // Every field is written: the reader's stacks are raw memory.
    static void put(Value& v, Type type, NumberKind kind, bool b, std::size_t n, Pos end, void const* p,
                    std::uint64_t bits)
    {
        v.m_type = type;
        v.m_kind = kind;
        v.m_bool = b;
        v.m_size = static_cast<std::uint32_t>(n);
        v.m_end = end;
        v.m_ptr = static_cast<char const*>(p);
        v.m_u64 = bits;
    }
    static void put_null(Value& v, Pos end) { put(v, Type::Null, NumberKind::Unsigned, false, 0, end, nullptr, 0); }
    static void put_bool(Value& v, bool b, Pos end) { put(v, Type::Bool, NumberKind::Unsigned, b, 0, end, nullptr, 0); }
    static void put_string(Value& v, char const* p, std::size_t n, Pos end)
    {
        put(v, Type::String, NumberKind::Unsigned, false, n, end, p, 0);
    }
    // `bits`: the u64, the i64's two's complement or the double's bits.
    static void put_number(Value& v, char const* p, std::size_t n, NumberKind kind, Pos end, std::uint64_t bits)
    {
        put(v, Type::Number, kind, false, n, end, p, bits);
    }
    static void put_container(Value& v, Type type, void const* p, std::size_t n, Pos end)
    {
        put(v, type, NumberKind::Unsigned, false, n, end, p, 0);
    }
};

namespace {

// A noted number is quoted this far: the note says what, not all of it.
constexpr std::size_t ODDITY_TEXT_BYTES = 40;

thread_local Leniency* LENIENCY = nullptr;

} // namespace

Leniency::Leniency() : m_outer(LENIENCY) { LENIENCY = this; }
Leniency::~Leniency() { LENIENCY = m_outer; }
Leniency* Leniency::current() { return LENIENCY; }
void Leniency::note(std::string oddity)
{
    // A line read twice (its envelope, then its record) is odd once.
    if (std::find(m_oddities.begin(), m_oddities.end(), oddity) == m_oddities.end())
        m_oddities.push_back(std::move(oddity));
}
std::vector<std::string> Leniency::take_oddities() { return std::exchange(m_oddities, {}); }

double Value::as_double() const
{
    switch (m_kind) {
    case NumberKind::Unsigned: return static_cast<double>(m_u64);
    case NumberKind::Negative: return static_cast<double>(m_i64);
    case NumberKind::Float: return m_f64;
    }
    return 0;
}

Value const* Value::find(std::string_view key) const
{
    for (Member const& m : members())
        if (m.key == key)
            return &m.value;
    return nullptr;
}

// ---------------------------------------------------------------- arena

Arena* Arena::create(std::size_t inline_bytes)
{
    constexpr std::size_t head = (sizeof(Arena) + 15) & ~std::size_t(15);
    inline_bytes = (inline_bytes + 15) & ~std::size_t(15);
    void* mem = ::operator new(head + inline_bytes);
    Arena* a = ::new (mem) Arena;
    if (inline_bytes) {
        a->m_inline = static_cast<char*>(mem) + head;
        a->m_inline_size = inline_bytes;
        a->m_cur = a->m_inline;
        a->m_end = a->m_inline + inline_bytes;
    }
    return a;
}

Arena::~Arena()
{
    for (Chunk* c = m_chunks; c;) {
        Chunk* next = c->next;
        ::operator delete(c);
        c = next;
    }
}

void* Arena::grow(std::size_t n)
{
    std::size_t size = std::max<std::size_t>(n + 16, m_next_chunk);
    m_next_chunk = std::min<std::size_t>(m_next_chunk * 2, ARENA_MAX_CHUNK);
    Chunk* c = ::new (::operator new(sizeof(Chunk) + size)) Chunk { m_chunks, size };
    m_chunks = c;
    char* base = reinterpret_cast<char*>(c + 1);
    m_cur = base + n;
    m_end = base + size;
    return base;
}

void Arena::reset()
{
    // Keep the largest block: the next line is usually the same size.
    Chunk* keep = nullptr;
    for (Chunk* c = m_chunks; c; c = c->next)
        if (!keep || c->size > keep->size)
            keep = c;
    if (keep && keep->size <= m_inline_size)
        keep = nullptr;
    for (Chunk* c = m_chunks; c;) {
        Chunk* next = c->next;
        if (c != keep)
            ::operator delete(c);
        c = next;
    }
    m_chunks = keep;
    if (keep) {
        keep->next = nullptr;
        m_cur = reinterpret_cast<char*>(keep + 1);
        m_end = m_cur + keep->size;
    } else {
        m_cur = m_inline;
        m_end = m_inline ? m_inline + m_inline_size : nullptr;
    }
}

// ---------------------------------------------------------------- reader

namespace {

enum : std::uint8_t { PLAIN, QUOTE, BACKSLASH, CONTROL, HIGH };

constexpr auto STRING_CLASS = [] {
    std::array<std::uint8_t, 256> t {};
    for (int c = 0; c < 0x20; ++c)
        t[c] = CONTROL;
    t['"'] = QUOTE;
    t['\\'] = BACKSLASH;
    for (int c = 0x80; c < 0x100; ++c)
        t[c] = HIGH;
    return t;
}();

inline std::uint8_t string_class(char c) { return STRING_CLASS[static_cast<unsigned char>(c)]; }

// Length of the well-formed UTF-8 sequence at p, 0 when ill-formed.
inline std::size_t utf8_sequence(unsigned char const* p, unsigned char const* end)
{
    unsigned char c = p[0];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
        need = 2;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        need = 3;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) <= need)
        return 0;
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (std::size_t k = 2; k <= need; ++k)
        if (p[k] < 0x80 || p[k] > 0xbf)
            return 0;
    return need + 1;
}

inline void append_utf8(char*& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xc0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xe0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *out++ = static_cast<char>(0xf0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out++ = static_cast<char>(0x80 | (cp & 0x3f));
    }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

using scan::skip_blanks;
using scan::skip_plain;

// What an open container has read so far, one per thread: a parse never
// nests within another on one thread, and a line's parse should not grow
// its stacks afresh. Entries are raw copies; a nested container may move
// them, so they are found again by index.
template<class T>
class Stack {
public:
    Stack() = default;
    Stack(Stack const&) = delete;
    Stack& operator=(Stack const&) = delete;
    ~Stack() { ::operator delete(m_base); }

    std::size_t size() const { return m_size; }
    T* at(std::size_t i) { return m_base + i; }
    T* push()
    {
        if (m_size == m_cap) [[unlikely]]
            grow();
        return m_base + m_size++;
    }
    void truncate(std::size_t n) { m_size = n; }
    // After a large document, give back what a line would not use.
    void trim()
    {
        m_size = 0;
        if (m_cap * sizeof(T) > (std::size_t(256) << 10)) {
            ::operator delete(m_base);
            m_base = nullptr;
            m_cap = 0;
        }
    }

private:
    [[gnu::noinline]] void grow()
    {
        std::size_t cap = m_cap ? m_cap * 2 : 64;
        T* base = static_cast<T*>(::operator new(cap * sizeof(T)));
        if (m_size)
            std::memcpy(static_cast<void*>(base), m_base, m_size * sizeof(T));
        ::operator delete(m_base);
        m_base = base;
        m_cap = cap;
    }

    T* m_base = nullptr;
    std::size_t m_size = 0;
    std::size_t m_cap = 0;
};

struct Stacks {
    Stack<Value> values;
    Stack<Member> members;
};

thread_local Stacks STACKS;

// A closed container: where its children went and where it ended.
struct Closed {
    void const* children;
    std::size_t n;
    Pos end;
};

// What fail() returns: false, or a null read position.
struct Failed {
    operator bool() const { return false; }
    operator char const*() const { return nullptr; }
};

// Every step takes the read position and returns the next one, or null
// after fail(): the position stays in a register rather than in the parser.
class Parser {
public:
    // `writable`: the same text where the parser may write, or null.
    Parser(Arena& arena, Stacks& stacks, std::string_view text, char* writable)
        : m_arena(arena), m_stacks(stacks), m_text(text.data()), m_writable(writable),
          m_end(text.data() + text.size()), m_line_start(text.data())
    {
    }

    Ok run(Value& root)
    {
        char const* const end = m_end;
        char const* p = skip_ws(m_text, end);
        if (p == end)
            p = fail(consumed(p), "EOF while parsing a value");
        else
            p = value(p, end, &root, [&] { return &root; });
        if (p) {
            p = skip_ws(p, end);
            if (p != end)
                p = fail(at(p), "trailing characters");
        }
        if (!p)
            return Fail(m_error + " at line " + std::to_string(m_error_pos.line) + " column "
                        + std::to_string(m_error_pos.column));
        return {};
    }

    // One value at the text's start (after whitespace): the byte after
    // it, or null. What follows is the caller's to read.
    char const* run_prefix(Value& root)
    {
        char const* const end = m_end;
        char const* p = skip_ws(m_text, end);
        if (p == end)
            return nullptr;
        return value(p, end, &root, [&] { return &root; });
    }

private:
    // Column of the character at c, counted from 1.
    Pos at(char const* c) const { return { m_line, static_cast<std::uint32_t>(c - m_line_start + 1) }; }
    // Bytes read on the current line: where an end-of-input error stands.
    Pos consumed(char const* p) const { return { m_line, static_cast<std::uint32_t>(p - m_line_start) }; }
    Pos consumed() const { return consumed(m_p); }

    [[gnu::noinline, gnu::cold]] Failed fail(Pos pos, char const* message)
    {
        m_error = message;
        m_error_pos = pos;
        return {};
    }

    char const* skip_ws(char const* p, char const* end)
    {
        // Agents' lines are compact: most gaps are empty.
        if (p != end && static_cast<unsigned char>(*p) <= ' ') [[unlikely]]
            return skip_ws_run(p);
        return p;
    }

    [[gnu::noinline]] char const* skip_ws_run(char const* p)
    {
        while (p != m_end) {
            char c = *p;
            if (c == '\n') {
                ++m_line;
                m_line_start = ++p;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                p = skip_blanks(p + 1, m_end);
            } else {
                break;
            }
        }
        return p;
    }

    char const* literal(char const* p, char const* word, std::size_t n)
    {
        if (static_cast<std::size_t>(m_end - p) >= n && std::memcmp(p, word, n) == 0)
            return p + n;
        for (std::size_t i = 0; i < n; ++i) {
            if (p == m_end)
                return fail(consumed(p), "EOF while parsing a value");
            if (*p != word[i])
                return fail(at(p), "expected ident");
            ++p;
        }
        return p;
    }

    // At a value's first byte. A scalar goes to `slot`; a container to
    // `place()`, asked after its children may have moved the stacks.
    template<class Place>
    [[gnu::always_inline]] char const* value(char const* p, char const* end, Value* slot, Place place)
    {
        switch (*p) {
        case '"': {
            std::string_view s;
            Pos pos;
            p = string(p, end, s, pos);
            if (p)
                Value::Raw::put_string(*slot, s.data(), s.size(), pos);
            return p;
        }
        case '{': {
            Closed c;
            p = object(p, c);
            if (p)
                Value::Raw::put_container(*place(), Type::Object, c.children, c.n, c.end);
            return p;
        }
        case '[': {
            Closed c;
            p = array(p, c);
            if (p)
                Value::Raw::put_container(*place(), Type::Array, c.children, c.n, c.end);
            return p;
        }
        case 'n':
            p = literal(p, "null", 4);
            if (p)
                Value::Raw::put_null(*slot, at(p - 1));
            return p;
        case 't':
            p = literal(p, "true", 4);
            if (p)
                Value::Raw::put_bool(*slot, true, at(p - 1));
            return p;
        case 'f':
            p = literal(p, "false", 5);
            if (p)
                Value::Raw::put_bool(*slot, false, at(p - 1));
            return p;
        default:
            if (*p == '-' || is_digit(*p))
                return number(p, end, *slot);
            return fail(at(p), "expected value");
        }
    }

    char const* array(char const* p, Closed& out)
    {
        char const* const end = m_end;
        p = opened(p, end, "EOF while parsing a list");
        if (!p)
            return nullptr;
        Stack<Value>& stack = m_stacks.values;
        std::size_t const base = stack.size();
        if (*p != ']') {
            for (;;) {
                std::size_t const slot = stack.size();
                Value* item = stack.push();
                p = value(p, end, item, [&] { return stack.at(slot); });
                if (!p)
                    return nullptr;
                if (p == end || (*p != ',' && *p != ']')) {
                    p = skip_ws(p, end);
                    if (p == end)
                        return fail(consumed(p), "EOF while parsing a list");
                }
                if (*p == ',') {
                    p = to_value(p + 1, end);
                    if (!p)
                        return nullptr;
                    if (*p == ']')
                        return fail(at(p), "trailing comma");
                    continue;
                }
                if (*p == ']')
                    break;
                return fail(at(p), "expected `,` or `]`");
            }
        }
        return closed(stack, base, p, out);
    }

    char const* object(char const* p, Closed& out)
    {
        char const* const end = m_end;
        p = opened(p, end, "EOF while parsing an object");
        if (!p)
            return nullptr;
        Stack<Member>& stack = m_stacks.members;
        std::size_t const base = stack.size();
        if (*p != '}') {
            for (;;) {
                if (*p != '"')
                    return fail(at(p), "key must be a string");
                std::size_t const slot = stack.size();
                Member* m = stack.push();
                // Straight into the entry: a copy through the stack costs a
                // stalled load per key.
                p = string(p, end, m->key, m->key_end);
                if (!p)
                    return nullptr;
                // Each gap is tried for the byte compact text has there
                // before any whitespace is looked for.
                if (p == end || *p != ':') {
                    p = skip_ws(p, end);
                    if (p == end)
                        return fail(consumed(p), "EOF while parsing an object");
                    if (*p != ':')
                        return fail(at(p), "expected `:`");
                }
                p = to_value(p + 1, end);
                if (!p)
                    return nullptr;
                p = value(p, end, &m->value, [&] { return &stack.at(slot)->value; });
                if (!p)
                    return nullptr;
                if (p == end || (*p != ',' && *p != '}')) {
                    p = skip_ws(p, end);
                    if (p == end)
                        return fail(consumed(p), "EOF while parsing an object");
                }
                if (*p == ',') {
                    ++p;
                    if (p == end || *p != '"') {
                        p = skip_ws(p, end);
                        if (p == end)
                            return fail(consumed(p), "EOF while parsing a value");
                        if (*p == '}')
                            return fail(at(p), "trailing comma");
                    }
                    continue;
                }
                if (*p == '}')
                    break;
                return fail(at(p), "expected `,` or `}`");
            }
        }
        return closed(stack, base, p, out);
    }

    // Past a container's opening byte to its first member or its end; null
    // when it nests too deep or the text ends. closed() undoes the depth.
    [[gnu::always_inline]] char const* opened(char const* p, char const* end, char const* eof)
    {
        if (++m_depth > JSON_MAX_DEPTH)
            return fail(at(p), "recursion limit exceeded");
        p = skip_ws(p + 1, end);
        if (p == end)
            return fail(consumed(p), eof);
        return p;
    }

    // Past a separator to the value after it, trying the byte compact text
    // has there before any whitespace is looked for; null at the text's end.
    [[gnu::always_inline]] char const* to_value(char const* p, char const* end)
    {
        if (p == end || static_cast<unsigned char>(*p) <= ' ') {
            p = skip_ws(p, end);
            if (p == end)
                return fail(consumed(p), "EOF while parsing a value");
        }
        return p;
    }

    // A container's end at its closing byte `p`: the byte after it.
    template<class T>
    char const* closed(Stack<T>& stack, std::size_t base, char const* p, Closed& out)
    {
        out.n = stack.size() - base;
        out.children = close(stack, base);
        out.end = at(p);
        --m_depth;
        return p + 1;
    }

    // Moves a closed container's children from the stack into the arena.
    template<class T>
    T const* close(Stack<T>& stack, std::size_t base)
    {
        std::size_t n = stack.size() - base;
        if (!n)
            return nullptr;
        T* children = static_cast<T*>(m_arena.alloc(n * sizeof(T)));
        std::memcpy(static_cast<void*>(children), stack.at(base), n * sizeof(T));
        stack.truncate(base);
        return children;
    }

    // At the opening quote. Strings without escapes point into the text.
    [[gnu::always_inline]] char const* string(char const* p, char const* end, std::string_view& out, Pos& pos)
    {
        char const* start = p + 1;
        p = skip_plain(start, end);
        if (p != end && *p == '"') [[likely]] {
            out = std::string_view(start, static_cast<std::size_t>(p - start));
            pos = at(p);
            return p + 1;
        }
        if (p == end)
            return fail(consumed(p), "EOF while parsing a string");
        return string_rest(start, p, out, pos);
    }

    // At a byte of the string that began at `start` that is not plain.
    [[gnu::noinline]] char const* string_rest(char const* start, char const* p, std::string_view& out, Pos& end)
    {
        for (;;) {
            switch (string_class(*p)) {
            case PLAIN: ++p; break;
            case QUOTE:
                out = std::string_view(start, static_cast<std::size_t>(p - start));
                end = at(p);
                return p + 1;
            case BACKSLASH: m_p = p; return parse_escaped(start, out, end) ? m_p : nullptr;
            case CONTROL:
                return fail(at(p), "control character (\\u0000-\\u001F) found while parsing a string");
            case HIGH: {
                std::size_t n = utf8_sequence(reinterpret_cast<unsigned char const*>(p),
                                              reinterpret_cast<unsigned char const*>(m_end));
                if (!n)
                    return fail(at(p), "invalid unicode code point");
                p += n;
                break;
            }
            }
            p = skip_plain(p, m_end);
            if (p == m_end)
                return fail(consumed(p), "EOF while parsing a string");
        }
    }

    bool read_hex4(std::uint32_t& cp)
    {
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            if (m_p == m_end)
                return fail(consumed(), "EOF while parsing a string");
            int h = hex_digit(*m_p);
            if (h < 0)
                return fail(at(m_p), "invalid escape");
            cp = cp << 4 | static_cast<std::uint32_t>(h);
            ++m_p;
        }
        return true;
    }

    // Whether `\uDC00`..`\uDFFF` follows at m_p (which stays where it is).
    bool low_surrogate_next(std::uint32_t& lo) const
    {
        if (m_end - m_p < 6 || m_p[0] != '\\' || m_p[1] != 'u')
            return false;
        lo = 0;
        for (int i = 2; i < 6; ++i) {
            int h = hex_digit(m_p[i]);
            if (h < 0)
                return false;
            lo = lo << 4 | static_cast<std::uint32_t>(h);
        }
        return lo >= 0xdc00 && lo <= 0xdfff;
    }

    // Where the unescaped string goes. Unescaping never lengthens a string
    // (an escape of 2 to 12 bytes stands for 1 to 4), so it fits where its
    // text stood, or in an arena block as long as the text up to the closing
    // quote: no growing buffer and no second copy of a long string.
    char* unescape_target(char const* start)
    {
        if (m_writable)
            return m_writable + (start - m_text);
        char const* q = m_p;
        while (q != m_end) {
            q = skip_plain(q, m_end);
            if (q == m_end || *q == '"')
                break;
            q += *q == '\\' && q + 1 != m_end ? 2 : 1;
        }
        auto room = static_cast<std::size_t>(q - start);
        char* target = static_cast<char*>(m_arena.alloc(room, 1));
        std::memcpy(target, start, static_cast<std::size_t>(m_p - start));
        return target;
    }

    // At the first backslash of the string that began at `start`, in m_p.
    // The write position never passes the read position, so writing in
    // place only overwrites text already read.
    bool parse_escaped(char const* start, std::string_view& out, Pos& end)
    {
        char* const target = unescape_target(start);
        char* w = target + (m_p - start);
        while (m_p != m_end) {
            if (char const* q = skip_plain(m_p, m_end); q != m_p) {
                auto n = static_cast<std::size_t>(q - m_p);
                std::memmove(w, m_p, n);
                w += n;
                m_p = q;
                if (m_p == m_end)
                    break;
            }
            char c = *m_p;
            switch (string_class(c)) {
            case PLAIN:
                *w++ = c;
                ++m_p;
                continue;
            case QUOTE:
                out = std::string_view(target, static_cast<std::size_t>(w - target));
                end = at(m_p);
                ++m_p;
                return true;
            case CONTROL:
                return fail(at(m_p), "control character (\\u0000-\\u001F) found while parsing a string");
            case HIGH: {
                std::size_t n = utf8_sequence(reinterpret_cast<unsigned char const*>(m_p),
                                              reinterpret_cast<unsigned char const*>(m_end));
                if (!n)
                    return fail(at(m_p), "invalid unicode code point");
                std::memmove(w, m_p, n);
                w += n;
                m_p += n;
                continue;
            }
            case BACKSLASH: break;
            }
            ++m_p;
            if (m_p == m_end)
                return fail(consumed(), "EOF while parsing a string");
            char e = *m_p++;
            switch (e) {
            case '"': *w++ = '"'; break;
            case '\\': *w++ = '\\'; break;
            case '/': *w++ = '/'; break;
            case 'b': *w++ = '\b'; break;
            case 'f': *w++ = '\f'; break;
            case 'n': *w++ = '\n'; break;
            case 'r': *w++ = '\r'; break;
            case 't': *w++ = '\t'; break;
            case 'u': {
                std::uint32_t cp;
                if (!read_hex4(cp))
                    return false;
                // A surrogate without its other half (valid JSON, which
                // UTF-8 cannot hold) reads as U+FFFD, as invalid UTF-8 does
                // elsewhere: it once cost the whole line.
                if (cp >= 0xdc00 && cp <= 0xdfff) {
                    cp = 0xfffd;
                } else if (cp >= 0xd800 && cp <= 0xdbff) {
                    std::uint32_t lo = 0;
                    if (low_surrogate_next(lo)) {
                        m_p += 6;
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                    } else {
                        cp = 0xfffd;
                    }
                }
                append_utf8(w, cp);
                break;
            }
            default: return fail(at(m_p - 1), "invalid escape");
            }
        }
        return fail(consumed(), "EOF while parsing a string");
    }

    [[gnu::always_inline]] char const* number(char const* p, char const* end, Value& out)
    {
        char const* s = p;
        bool negative = *p == '-';
        if (negative) {
            ++p;
            if (p == end)
                return fail(consumed(p), "EOF while parsing a value");
        }
        std::uint64_t mag = 0;
        bool overflow = false;
        if (*p == '0') {
            ++p;
            if (p != end && is_digit(*p))
                return fail(at(p), "invalid number");
        } else if (is_digit(*p)) {
            char const* digits = p;
            do {
                mag = mag * 10 + static_cast<unsigned>(*p - '0');
                ++p;
            } while (p != end && is_digit(*p));
            // Nineteen digits always fit; a longer run is read again with care.
            if (p - digits > 19) {
                mag = 0;
                for (char const* q = digits; q != p; ++q) {
                    unsigned digit = static_cast<unsigned>(*q - '0');
                    if (mag > (UINT64_MAX - digit) / 10) {
                        overflow = true;
                        break;
                    }
                    mag = mag * 10 + digit;
                }
            }
        } else {
            return fail(at(p), "invalid number");
        }
        bool is_float = false;
        if (p != end && *p == '.') {
            is_float = true;
            ++p;
            if (p == end)
                return fail(consumed(p), "EOF while parsing a value");
            if (!is_digit(*p))
                return fail(at(p), "invalid number");
            while (p != end && is_digit(*p))
                ++p;
        }
        if (p != end && (*p == 'e' || *p == 'E')) {
            is_float = true;
            ++p;
            if (p != end && (*p == '+' || *p == '-'))
                ++p;
            if (p == end)
                return fail(consumed(p), "EOF while parsing a value");
            if (!is_digit(*p))
                return fail(at(p), "invalid number");
            while (p != end && is_digit(*p))
                ++p;
        }
        std::size_t n = static_cast<std::size_t>(p - s);
        Pos pos = at(p - 1);
        if (!is_float && !overflow) {
            if (!negative) {
                Value::Raw::put_number(out, s, n, NumberKind::Unsigned, pos, mag);
                return p;
            }
            // -0 and integers below i64's range read as floats.
            if (mag != 0 && mag <= (std::uint64_t(1) << 63)) {
                Value::Raw::put_number(out, s, n, NumberKind::Negative, pos, 0 - mag);
                return p;
            }
        }
        return float_number(s, p, pos, out);
    }

    [[gnu::noinline]] char const* float_number(char const* s, char const* p, Pos end, Value& out)
    {
        double d = 0;
        auto r = std::from_chars(s, p, d);
        auto n = static_cast<std::size_t>(p - s);
        if (r.ec == std::errc::result_out_of_range) {
            std::string copy(s, n);
            d = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(d)) {
                auto* lenient = Leniency::current();
                if (!lenient)
                    return fail(end, "number out of range");
                // The digits need no unescaping: the string is the text itself.
                lenient->note("number out of range, kept as its text: " + copy.substr(0, ODDITY_TEXT_BYTES));
                Value::Raw::put_string(out, s, n, end);
                return p;
            }
        }
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        Value::Raw::put_number(out, s, n, NumberKind::Float, end, bits);
        return p;
    }

    Arena& m_arena;
    Stacks& m_stacks;
    char const* m_text;
    char* m_writable;
    char const* m_end;
    char const* m_line_start;
    char const* m_p = nullptr; // the escaped strings' read position
    std::uint32_t m_line = 1;
    std::size_t m_depth = 0;
    std::string m_error;
    Pos m_error_pos;
};

} // namespace

namespace detail {

namespace {
Ok run_parser(Arena& arena, std::string_view text, char* writable, Value& root)
{
    Stacks& stacks = STACKS;
    stacks.values.truncate(0);
    stacks.members.truncate(0);
    Parser parser(arena, stacks, text, writable);
    Ok ok = parser.run(root);
    stacks.values.trim();
    stacks.members.trim();
    return ok;
}
} // namespace

Ok parse_into(Arena& arena, std::string_view text, Value& root, bool copy_text)
{
    if (copy_text && !text.empty()) {
        char* copy = static_cast<char*>(arena.alloc(text.size(), 1));
        std::memcpy(copy, text.data(), text.size());
        return run_parser(arena, std::string_view(copy, text.size()), copy, root);
    }
    return run_parser(arena, text, nullptr, root);
}

std::optional<std::size_t> parse_prefix_into(Arena& arena, std::string_view text, Value& root)
{
    Stacks& stacks = STACKS;
    stacks.values.truncate(0);
    stacks.members.truncate(0);
    Parser parser(arena, stacks, text, nullptr);
    char const* end = parser.run_prefix(root);
    stacks.values.trim();
    stacks.members.trim();
    if (!end)
        return std::nullopt;
    return std::size_t(end - text.data());
}

namespace {
thread_local Arena* SCRATCH = nullptr;
thread_local bool SCRATCH_BUSY = false;
} // namespace

ScratchArena::ScratchArena()
{
    // A codec that decodes another text from inside a decode gets its own.
    if (SCRATCH_BUSY) {
        m_arena = Arena::create();
        m_owned = true;
        return;
    }
    if (!SCRATCH)
        SCRATCH = Arena::create(); // lives as long as the thread; one per thread
    SCRATCH_BUSY = true;
    m_arena = SCRATCH;
    m_owned = false;
}

ScratchArena::~ScratchArena()
{
    if (m_owned) {
        delete m_arena;
        return;
    }
    m_arena->reset();
    SCRATCH_BUSY = false;
}

} // namespace detail

namespace {
// Room for a document's nodes: agents' lines take about twice their text.
std::size_t node_room(std::size_t text_bytes) { return std::min(2 * text_bytes + 512, ARENA_MAX_CHUNK); }
} // namespace

// The arena comes with parse: a document that was never parsed holds none.
Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> parse(std::string_view text)
{
    Document doc;
    // The copy of the text and the nodes in one allocation.
    doc.m_arena.reset(Arena::create(text.size() + node_room(text.size())));
    TRY(detail::parse_into(*doc.m_arena, text, doc.m_root, true));
    return doc;
}

Result<Document> parse_owned(std::string text)
{
    Document doc;
    doc.m_arena.reset(Arena::create(node_room(text.size())));
    Arena& arena = *doc.m_arena;
    // The arena sits on the heap and never moves, nor does its string's
    // text, short or long, when the document moves.
    arena.text = std::move(text);
    TRY(detail::run_parser(arena, arena.text, arena.text.data(), doc.m_root));
    return doc;
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// A text as the messages quote it: in double quotes, \" \\ \n \r \t and NUL
// escaped, other control characters as \u{x}.
static void append_debug_string(std::string& out, std::string_view s)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u{";
                if (c >= 0x10)
                    out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 15]);
                out.push_back('}');
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

std::string describe(Value const& v)
{
    switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number:
        switch (v.number_kind()) {
        case NumberKind::Unsigned: return "integer `" + std::to_string(v.as_u64()) + "`";
        case NumberKind::Negative: return "integer `" + std::to_string(v.as_i64()) + "`";
        case NumberKind::Float: return "floating point `" + format_double(v.as_double()) + "`";
        }
        break;
    case Type::String: {
        // Quoted back in error answers: a huge value is shortened.
        std::string_view text = v.as_string();
        std::string out = "string ";
        append_debug_string(out, utf8_prefix(text, ECHO_LIMIT_BYTES));
        if (text.size() > ECHO_LIMIT_BYTES) {
            out.insert(out.size() - 1, "…");
            out += " (" + std::to_string(text.size()) + " bytes)";
        }
        return out;
    }
    case Type::Array: return "sequence";
    case Type::Object: return "map";
    }
    return "value";
}

} // namespace tolk::json
