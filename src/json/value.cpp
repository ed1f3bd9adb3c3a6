#include "json/value.h"

#include "base/ascii.h"
#include "base/utf8.h"
#include "json/arena.h"
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolk::json {

struct Value::Raw {
    static Value null(Pos end)
    {
        Value v;
        v.m_end = end;
        return v;
    }
    static Value boolean(bool b, Pos end)
    {
        Value v;
        v.m_type = Type::Bool;
        v.m_bool = b;
        v.m_end = end;
        return v;
    }
    static Value string(char const* p, std::size_t n, Pos end)
    {
        Value v;
        v.m_type = Type::String;
        v.m_ptr = p;
        v.m_size = static_cast<std::uint32_t>(n);
        v.m_end = end;
        return v;
    }
    static Value number(char const* p, std::size_t n, NumberKind kind, Pos end)
    {
        Value v;
        v.m_type = Type::Number;
        v.m_kind = kind;
        v.m_ptr = p;
        v.m_size = static_cast<std::uint32_t>(n);
        v.m_end = end;
        return v;
    }
    static void set_u64(Value& v, std::uint64_t u) { v.m_u64 = u; }
    static void set_i64(Value& v, std::int64_t i) { v.m_i64 = i; }
    static void set_f64(Value& v, double d) { v.m_f64 = d; }
    static Value container(Type type, void const* p, std::size_t n, Pos end)
    {
        Value v;
        v.m_type = type;
        v.m_ptr = static_cast<char const*>(p);
        v.m_size = static_cast<std::uint32_t>(n);
        v.m_end = end;
        return v;
    }
};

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

void* Arena::grow(std::size_t n)
{
    std::size_t size = std::max<std::size_t>(n + 16, m_next_chunk);
    m_next_chunk = std::min<std::size_t>(m_next_chunk * 2, ARENA_MAX_CHUNK);
    auto chunk = std::make_unique<char[]>(size);
    char* base = chunk.get();
    m_chunks.push_back({ std::move(chunk), size });
    m_cur = base + n;
    m_end = base + size;
    return base;
}

void Arena::reset()
{
    // Keep the largest chunk: the next line is usually the same size.
    if (m_chunks.empty())
        return;
    std::size_t best = 0;
    for (std::size_t i = 1; i < m_chunks.size(); ++i)
        if (m_chunks[i].size > m_chunks[best].size)
            best = i;
    Chunk keep = std::move(m_chunks[best]);
    m_chunks.clear();
    m_cur = keep.data.get();
    m_end = m_cur + keep.size;
    m_chunks.push_back(std::move(keep));
    values.clear();
    members.clear();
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

// The first byte from p on that a string's reader must look at: a quote, a
// backslash, a control character or a byte of a multi-byte sequence. Sixteen
// bytes a step; agents' lines are mostly long runs of plain text.
inline char const* skip_plain(char const* p, char const* end)
{
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const last_control = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        // Signed: bytes from 0x80 up compare below 0x1f, with the controls.
        __m128i plain = _mm_cmpgt_epi8(v, last_control);
        __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(special, plain)));
        if (mask != 0xffff)
            return p + __builtin_ctz(~mask);
        p += 16;
    }
#endif
    return p;
}

class Parser {
public:
    // `writable`: the same text where the parser may write, or null.
    Parser(Arena& arena, std::string_view text, char* writable)
        : m_arena(arena), m_text(text.data()), m_writable(writable), m_p(text.data()), m_end(text.data() + text.size()),
          m_line_start(text.data())
    {
    }

    Ok run(Value& root)
    {
        if (!parse_value(root) || !finish())
            return Fail(m_error + " at line " + std::to_string(m_error_pos.line) + " column "
                        + std::to_string(m_error_pos.column));
        return {};
    }

private:
    // Column of the character at c, counted from 1.
    Pos at(char const* c) const { return { m_line, static_cast<std::uint32_t>(c - m_line_start + 1) }; }
    // Bytes read on the current line: where an end-of-input error stands.
    Pos consumed() const { return { m_line, static_cast<std::uint32_t>(m_p - m_line_start) }; }

    bool fail(Pos pos, char const* message)
    {
        m_error = message;
        m_error_pos = pos;
        return false;
    }

    void skip_ws()
    {
        while (m_p != m_end) {
            char c = *m_p;
            if (c == ' ' || c == '\t' || c == '\r') {
                ++m_p;
            } else if (c == '\n') {
                ++m_p;
                ++m_line;
                m_line_start = m_p;
            } else {
                break;
            }
        }
    }

    bool finish()
    {
        skip_ws();
        if (m_p != m_end)
            return fail(at(m_p), "trailing characters");
        return true;
    }

    bool literal(char const* word, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            if (m_p == m_end)
                return fail(consumed(), "EOF while parsing a value");
            if (*m_p != word[i])
                return fail(at(m_p), "expected ident");
            ++m_p;
        }
        return true;
    }

    bool parse_value(Value& out)
    {
        skip_ws();
        if (m_p == m_end)
            return fail(consumed(), "EOF while parsing a value");
        switch (*m_p) {
        case 'n':
            if (!literal("null", 4))
                return false;
            out = Value::Raw::null(at(m_p - 1));
            return true;
        case 't':
            if (!literal("true", 4))
                return false;
            out = Value::Raw::boolean(true, at(m_p - 1));
            return true;
        case 'f':
            if (!literal("false", 5))
                return false;
            out = Value::Raw::boolean(false, at(m_p - 1));
            return true;
        case '"': {
            std::string_view s;
            Pos end;
            if (!parse_string(s, end))
                return false;
            out = Value::Raw::string(s.data(), s.size(), end);
            return true;
        }
        case '[': return parse_array(out);
        case '{': return parse_object(out);
        default:
            if (*m_p == '-' || is_digit(*m_p))
                return parse_number(out);
            return fail(at(m_p), "expected value");
        }
    }

    bool enter()
    {
        if (++m_depth > JSON_MAX_DEPTH)
            return fail(at(m_p), "recursion limit exceeded");
        return true;
    }

    bool parse_array(Value& out)
    {
        if (!enter())
            return false;
        ++m_p;
        std::size_t base = m_arena.values.size();
        skip_ws();
        if (m_p == m_end)
            return fail(consumed(), "EOF while parsing a list");
        if (*m_p != ']') {
            for (;;) {
                Value item;
                if (!parse_value(item))
                    return false;
                m_arena.values.push_back(item);
                skip_ws();
                if (m_p == m_end)
                    return fail(consumed(), "EOF while parsing a list");
                if (*m_p == ',') {
                    ++m_p;
                    skip_ws();
                    if (m_p != m_end && *m_p == ']')
                        return fail(at(m_p), "trailing comma");
                    continue;
                }
                if (*m_p == ']')
                    break;
                return fail(at(m_p), "expected `,` or `]`");
            }
        }
        std::size_t n = m_arena.values.size() - base;
        Value* items = nullptr;
        if (n) {
            items = static_cast<Value*>(m_arena.alloc(n * sizeof(Value)));
            std::memcpy(static_cast<void*>(items), m_arena.values.data() + base, n * sizeof(Value));
            m_arena.values.resize(base);
        }
        out = Value::Raw::container(Type::Array, items, n, at(m_p));
        ++m_p;
        --m_depth;
        return true;
    }

    bool parse_object(Value& out)
    {
        if (!enter())
            return false;
        ++m_p;
        std::size_t base = m_arena.members.size();
        skip_ws();
        if (m_p == m_end)
            return fail(consumed(), "EOF while parsing an object");
        if (*m_p != '}') {
            for (;;) {
                if (*m_p != '"')
                    return fail(at(m_p), "key must be a string");
                Member m;
                if (!parse_string(m.key, m.key_end))
                    return false;
                skip_ws();
                if (m_p == m_end)
                    return fail(consumed(), "EOF while parsing an object");
                if (*m_p != ':')
                    return fail(at(m_p), "expected `:`");
                ++m_p;
                if (!parse_value(m.value))
                    return false;
                m_arena.members.push_back(m);
                skip_ws();
                if (m_p == m_end)
                    return fail(consumed(), "EOF while parsing an object");
                if (*m_p == ',') {
                    ++m_p;
                    skip_ws();
                    if (m_p == m_end)
                        return fail(consumed(), "EOF while parsing a value");
                    if (*m_p == '}')
                        return fail(at(m_p), "trailing comma");
                    continue;
                }
                if (*m_p == '}')
                    break;
                return fail(at(m_p), "expected `,` or `}`");
            }
        }
        std::size_t n = m_arena.members.size() - base;
        Member* members = nullptr;
        if (n) {
            members = static_cast<Member*>(m_arena.alloc(n * sizeof(Member)));
            std::memcpy(static_cast<void*>(members), m_arena.members.data() + base, n * sizeof(Member));
            m_arena.members.resize(base);
        }
        out = Value::Raw::container(Type::Object, members, n, at(m_p));
        ++m_p;
        --m_depth;
        return true;
    }

    // At the opening quote. Strings without escapes point into the text.
    bool parse_string(std::string_view& out, Pos& end)
    {
        ++m_p;
        char const* start = m_p;
        while (m_p != m_end) {
            m_p = skip_plain(m_p, m_end);
            if (m_p == m_end)
                break;
            switch (STRING_CLASS[static_cast<unsigned char>(*m_p)]) {
            case PLAIN: ++m_p; continue;
            case QUOTE:
                out = std::string_view(start, static_cast<std::size_t>(m_p - start));
                end = at(m_p);
                ++m_p;
                return true;
            case BACKSLASH: return parse_escaped(start, out, end);
            case CONTROL:
                return fail(at(m_p), "control character (\\u0000-\\u001F) found while parsing a string");
            case HIGH: {
                std::size_t n = utf8_sequence(reinterpret_cast<unsigned char const*>(m_p),
                                              reinterpret_cast<unsigned char const*>(m_end));
                if (!n)
                    return fail(at(m_p), "invalid unicode code point");
                m_p += n;
                continue;
            }
            }
        }
        return fail(consumed(), "EOF while parsing a string");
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

    // Where the unescaped string goes. Unescaping never lengthens a string
    // (an escape of 2 to 12 bytes stands for 1 to 4), so it fits where its
    // text stood, or in an arena block as long as the text up to the closing
    // quote: no growing buffer and no second copy of a long string.
    char* unescape_target(char const* start)
    {
        if (m_writable)
            return m_writable + (start - m_text);
        char const* q = m_p;
        while (q != m_end && *q != '"')
            q += *q == '\\' && q + 1 != m_end ? 2 : 1;
        auto room = static_cast<std::size_t>(q - start);
        char* target = static_cast<char*>(m_arena.alloc(room, 1));
        std::memcpy(target, start, static_cast<std::size_t>(m_p - start));
        return target;
    }

    // At the first backslash of the string that began at `start`. The
    // write position never passes the read position, so writing in place
    // only overwrites text already read.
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
            switch (STRING_CLASS[static_cast<unsigned char>(c)]) {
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
                if (cp >= 0xdc00 && cp <= 0xdfff)
                    return fail(at(m_p - 1), "lone leading surrogate in hex escape");
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    if (m_p == m_end)
                        return fail(consumed(), "EOF while parsing a string");
                    if (*m_p != '\\')
                        return fail(at(m_p), "unexpected end of hex escape");
                    ++m_p;
                    if (m_p == m_end)
                        return fail(consumed(), "EOF while parsing a string");
                    if (*m_p != 'u')
                        return fail(at(m_p), "unexpected end of hex escape");
                    ++m_p;
                    std::uint32_t lo;
                    if (!read_hex4(lo))
                        return false;
                    if (lo < 0xdc00 || lo > 0xdfff)
                        return fail(at(m_p - 1), "lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                }
                append_utf8(w, cp);
                break;
            }
            default: return fail(at(m_p - 1), "invalid escape");
            }
        }
        return fail(consumed(), "EOF while parsing a string");
    }

    bool parse_number(Value& out)
    {
        char const* s = m_p;
        bool negative = *m_p == '-';
        if (negative) {
            ++m_p;
            if (m_p == m_end)
                return fail(consumed(), "EOF while parsing a value");
        }
        std::uint64_t mag = 0;
        bool overflow = false;
        if (*m_p == '0') {
            ++m_p;
            if (m_p != m_end && is_digit(*m_p))
                return fail(at(m_p), "invalid number");
        } else if (is_digit(*m_p)) {
            while (m_p != m_end && is_digit(*m_p)) {
                unsigned digit = static_cast<unsigned>(*m_p - '0');
                if (mag > (UINT64_MAX - digit) / 10)
                    overflow = true;
                else
                    mag = mag * 10 + digit;
                ++m_p;
            }
        } else {
            return fail(at(m_p), "invalid number");
        }
        bool is_float = false;
        if (m_p != m_end && *m_p == '.') {
            is_float = true;
            ++m_p;
            if (m_p == m_end)
                return fail(consumed(), "EOF while parsing a value");
            if (!is_digit(*m_p))
                return fail(at(m_p), "invalid number");
            while (m_p != m_end && is_digit(*m_p))
                ++m_p;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            is_float = true;
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p == m_end)
                return fail(consumed(), "EOF while parsing a value");
            if (!is_digit(*m_p))
                return fail(at(m_p), "invalid number");
            while (m_p != m_end && is_digit(*m_p))
                ++m_p;
        }
        std::size_t n = static_cast<std::size_t>(m_p - s);
        Pos end = at(m_p - 1);
        if (!is_float && !overflow) {
            if (!negative) {
                out = Value::Raw::number(s, n, NumberKind::Unsigned, end);
                Value::Raw::set_u64(out, mag);
                return true;
            }
            // -0 and integers below i64's range read as floats.
            if (mag != 0 && mag <= (std::uint64_t(1) << 63)) {
                out = Value::Raw::number(s, n, NumberKind::Negative, end);
                Value::Raw::set_i64(out, static_cast<std::int64_t>(0 - mag));
                return true;
            }
        }
        double d = 0;
        auto r = std::from_chars(s, m_p, d);
        if (r.ec == std::errc::result_out_of_range) {
            std::string copy(s, n);
            d = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(d))
                return fail(end, "number out of range");
        }
        out = Value::Raw::number(s, n, NumberKind::Float, end);
        Value::Raw::set_f64(out, d);
        return true;
    }

    Arena& m_arena;
    char const* m_text;
    char* m_writable;
    char const* m_p;
    char const* m_end;
    char const* m_line_start;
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
    arena.values.clear();
    arena.members.clear();
    Parser parser(arena, text, writable);
    return parser.run(root);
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

namespace {
thread_local Arena* SCRATCH = nullptr;
thread_local bool SCRATCH_BUSY = false;
} // namespace

ScratchArena::ScratchArena()
{
    // A codec that decodes another text from inside a decode gets its own.
    if (SCRATCH_BUSY) {
        m_arena = new Arena;
        m_owned = true;
        return;
    }
    if (!SCRATCH)
        SCRATCH = new Arena; // lives as long as the thread; one per thread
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

Document::Document() : m_arena(std::make_unique<Arena>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> parse(std::string_view text)
{
    Document doc;
    TRY(detail::parse_into(*doc.m_arena, text, doc.m_root, true));
    doc.m_arena->values = {};
    doc.m_arena->members = {};
    return doc;
}

Result<Document> parse_owned(std::string text)
{
    Document doc;
    Arena& arena = *doc.m_arena;
    // The arena sits on the heap and never moves, nor does its string's
    // text, short or long, when the document moves.
    arena.text = std::move(text);
    TRY(detail::run_parser(arena, arena.text, arena.text.data(), doc.m_root));
    arena.values = {};
    arena.members = {};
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
