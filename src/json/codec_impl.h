/*
 * Turns parsed JSON values into C++ objects and back, choosing the form for a type when compiling.
 * read and write go through Codec<T> to decode_builtin or encode_builtin, whose chain of type
 * tests hands records, enumerations and unions to their own functions. Records and unions share
 * the Body view, which lets a tag, a flattened record and its parent draw on one object without
 * copying its members. Readers return false after recording the failure in the Decoder, and the
 * output may then be half filled. The text entry points at the end parse into a scratch arena and
 * read from that tree.
 */
#pragma once
// The codec's templates; included by codec.h only.

namespace tolk::json {

namespace detail {

// A declaration is found by its type: the unspecialised RECORD<T> is a NotDeclared, and a
// specialisation has another type. The specialisation has to be visible before T is first read or
// written, since using the trait earlier would instantiate the primary template.
template<class T>
constexpr bool has_record = !std::is_same_v<std::remove_cvref_t<decltype(RECORD<T>)>, NotDeclared>;
template<class T>
constexpr bool has_enum = !std::is_same_v<std::remove_cvref_t<decltype(ENUM<T>)>, NotDeclared>;
template<class T>
constexpr bool has_union = !std::is_same_v<std::remove_cvref_t<decltype(UNION<T>)>, NotDeclared>;

template<class T>
struct is_optional : std::false_type {};
template<class U>
struct is_optional<std::optional<U>> : std::true_type {};

template<class T>
struct is_vector : std::false_type {};
template<class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};

// An OrderedMap is itself a std::vector of pairs, so is_vector is true for it as well; code that
// tells the two apart must ask this trait first.
template<class T>
struct is_ordered_map : std::false_type {};
template<class U>
struct is_ordered_map<std::vector<std::pair<std::string, U>>> : std::true_type {};

template<class T>
struct is_string_map : std::false_type {};
template<class U, class C, class A>
struct is_string_map<std::map<std::string, U, C, A>> : std::true_type {};

// Asked last in decode_builtin and encode_builtin, so a type that also has a RECORD, ENUM or UNION
// is handled by that declaration.
template<class T>
concept WireNamed = requires(T const& t, std::string_view s) {
    { T::from_wire_name(s) } -> std::convertible_to<T>;
    { t.wire_name() } -> std::convertible_to<std::string_view>;
};

// Depends on T, so a static_assert on it fires when the branch holding it is instantiated and not
// when the template is merely parsed.
template<class T>
constexpr bool always_false = false;

template<class T>
constexpr std::string_view integer_name()
{
    // Chosen by size and sign rather than by type, so long and long long share a name where both
    // have eight bytes.
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
    }
}

// Equality with a name known when compiling (a field, tag or wire name):
// the length, then word loads from the name that fold into constants, and
// no call.
template<std::size_t N>
inline bool same_bytes(char const* a, char const* b)
{
    // Peels off eight, four, then single bytes: a name of 13 bytes is compared as 8, 4 and 1.
    // memcpy is used because neither pointer need be aligned for a word. Both sides must have N
    // readable bytes, which same_text ensures for the key by testing its length first.
    if constexpr (N >= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        return x == y && same_bytes<N - 8>(a + 8, b + 8);
    } else if constexpr (N >= 4) {
        std::uint32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        return x == y && same_bytes<N - 4>(a + 4, b + 4);
    } else if constexpr (N >= 1) {
        return a[0] == b[0] && same_bytes<N - 1>(a + 1, b + 1);
    } else {
        return true;
    }
}

template<std::size_t N>
inline bool same_text(std::string_view key, char const* name)
{
    return key.size() == N && same_bytes<N>(key.data(), name);
}

std::string with_position(std::string const& message, Pos pos);
std::string struct_with_elements(std::string_view record, std::string_view union_name, std::size_t n);
void rest_insert(Rest& rest, std::string_view key, Value const& v);
void rest_insert(Json& rest, std::string_view key, Value const& v);
void rest_write(Writer& w, Rest const& rest, std::span<std::string_view const> known);
void rest_write(Writer& w, Json const& rest, std::span<std::string_view const> known);
bool is_empty_object(Value const& v);

// What a record or union body reads: an object's members (less the tags of
// enclosing unions), or an array's elements after an enclosing tag.
struct Body {
    // The value that errors about the body as a whole point at. It stays the enclosing one when a
    // body is narrowed for a union's alternative or a flattened field.
    Value const* whole = nullptr;
    bool is_array = false;
    Value const* items = nullptr;
    std::size_t nitems = 0;
    Member const* begin = nullptr;
    Member const* end = nullptr;
    // When set, `each` walks this list and leaves begin and end alone.
    Member const* const* picks = nullptr; // a subset, for flatten
    std::size_t npicks = 0;
    std::array<Member const*, 4> skips {};
    std::uint8_t nskips = 0;
    // Set while reading a union's alternative: its array-form messages say
    // "struct variant Union::Name".
    std::string_view union_name;

    // The view borrows the storage of v's members, so v must outlive the Body and the copies made
    // from it.
    static Body object(Value const& v)
    {
        Body b;
        b.whole = &v;
        auto m = v.members();
        b.begin = m.data();
        b.end = m.data() + m.size();
        return b;
    }
    static Body array(Value const& v)
    {
        Body b;
        b.whole = &v;
        b.is_array = true;
        auto i = v.items();
        b.items = i.data();
        b.nitems = i.size();
        return b;
    }

    bool skipped(Member const* m) const
    {
        // Compares addresses and not keys, so another member with the same key still counts as
        // part of the body.
        for (std::uint8_t i = 0; i < nskips; ++i)
            if (skips[i] == m)
                return true;
        return false;
    }

    // Calls f(member) in arrival order until it returns false.
    template<class F>
    bool each(F&& f) const
    {
        if (picks) {
            for (std::size_t i = 0; i < npicks; ++i)
                if (!skipped(picks[i]) && !f(*picks[i]))
                    return false;
            return true;
        }
        for (Member const* m = begin; m != end; ++m)
            if (!skipped(m) && !f(*m))
                return false;
        return true;
    }

    // This body less `m`; `storage` holds the members when the skip slots
    // are used up (unions nested more than four deep).
    Body without(Member const* m, std::vector<Member const*>& storage) const
    {
        // The copy may point into `storage`, so the caller keeps that vector alive while the
        // result is in use. With four tags skipped, a fifth is left out by listing the remaining
        // members, and the slots are free again because the list already lacks the first four.
        Body b = *this;
        if (b.nskips < b.skips.size()) {
            b.skips[b.nskips++] = m;
            return b;
        }
        storage.clear();
        each([&](Member const& x) {
            if (&x != m)
                storage.push_back(&x);
            return true;
        });
        b.picks = storage.data();
        b.npicks = storage.size();
        b.nskips = 0;
        return b;
    }
};

// Declared ahead because records and unions nest in each other: a flattened member and a union's
// alternative both come back through here.
template<class T>
bool read_body(Body const& b, T& out, Decoder& d);
template<class T>
void write_body(Writer& w, T const& x);

// ------------------------------------------------------------ records

template<class T>
constexpr auto const& record_of()
{
    return RECORD<T>;
}

template<class R>
constexpr auto keyed_names()
{
    // Built when compiling, in table order, for rest_write to compare unknown keys against.
    // Flatten, rest and tag text fields have no key of their own and take no slot, which is why
    // the size is R::positional.
    std::array<std::string_view, R::positional> names {};
    std::size_t n = 0;
    std::apply([&](auto const&... f) { ((std::decay_t<decltype(f)>::keyed ? void(names[n++] = f.name) : void()), ...); },
               RECORD<typename R::Type>.fields);
    return names;
}

// Tries one member against field I. The result says whether the key belonged to the field, and
// `good` whether reading its value went well. A matched key with a bad value returns true with
// `good` set to false, so callers must test the two separately.
template<class T, std::size_t I, std::size_t N>
bool match_field(Member const& m, std::array<bool, N>& seen, T& out, Decoder& d, bool& good)
{
    auto const& f = std::get<I>(RECORD<T>.fields);
    using F = std::decay_t<decltype(f)>;
    if constexpr (!F::keyed) {
        return false;
    } else {
        // Taken from the table again and not from f, so that its length can serve as a template
        // argument.
        constexpr std::string_view name = std::get<I>(RECORD<T>.fields).name;
        if (!same_text<name.size()>(m.key, name.data()))
            return false;
        if (seen[I]) {
            auto* lenient = Leniency::current();
            if (!lenient) {
                good = d.duplicate_field(m.key_end, f.name);
                return true;
            }
            lenient->note("duplicate field `" + std::string(f.name) + "`, the last one read");
            // Read into a fresh object, so the earlier value stays whole until the later one has
            // been read and the two are not mixed.
            std::remove_cvref_t<decltype(out.*f.member)> last {};
            good = read(m.value, last, d);
            if (good)
                out.*f.member = std::move(last);
            return true;
        }
        seen[I] = true;
        good = read(m.value, out.*f.member, d);
        return true;
    }
}

// Runs in table order once the members have been walked, to fill what no key has set. A flatten
// field is read here and not during the walk, because only now is it known which members were left
// over.
template<class T, std::size_t I, std::size_t N>
bool finish_field(Body const& b, std::array<bool, N> const& seen, std::vector<Member const*> const& extra, T& out,
                  Decoder& d)
{
    auto const& f = std::get<I>(RECORD<T>.fields);
    using F = std::decay_t<decltype(f)>;
    constexpr FieldKind K = F::kind;
    if constexpr (K == FieldKind::Flatten) {
        // The flattened member sees the members this record did not match; with several flatten
        // fields each gets the same list. `whole` stays the enclosing object, so a key missing
        // from the inner record is reported against it. With nothing left over, picks may be null,
        // and the default begin and end then give an empty walk.
        Body fb;
        fb.whole = b.whole;
        fb.picks = extra.data();
        fb.npicks = extra.size();
        // Errors inside are placed at the end of the enclosing object, and resolve_tag accepts
        // integer tags there.
        Decoder::BufferScope scope(d, *b.whole);
        return read_body(fb, out.*f.member, d);
    } else if constexpr (K == FieldKind::Rest || K == FieldKind::TagText) {
        // A rest field was filled during the walk, and a tag text field by read_alternative before
        // the body was read.
        return true;
    } else {
        if (seen[I])
            return true;
        // An absent key still changes the field, so a value already in `out` does not survive:
        // optional fields are cleared and defaulted ones get their default.
        if constexpr (K == FieldKind::Required)
            return d.missing_field(*b.whole, f.name);
        else if constexpr (K == FieldKind::Optional || K == FieldKind::OptionalOmitted)
            (out.*f.member).reset();
        else
            out.*f.member = f.make_default();
        return true;
    }
}

template<class T, std::size_t... I>
bool record_from_members(Body const& b, T& out, Decoder& d, std::index_sequence<I...>)
{
    using R = std::remove_cvref_t<decltype(RECORD<T>)>;
    // Indexed by table position; the slots of fields without a key stay false.
    std::array<bool, R::count> seen {};
    std::vector<Member const*> extra; // members left for a flatten field
    // Members mostly come in the fields' order (the writer's): the field
    // after the last one matched is tried first, then all of them.
    using Match = bool (*)(Member const&, std::array<bool, R::count>&, T&, Decoder&, bool&);
    // One function per field, so that a position known at run time can select a comparison with a
    // name known when compiling.
    static constexpr std::array<Match, sizeof...(I)> MATCHES { &match_field<T, I, R::count>... };
    std::size_t next = 0;
    bool ok = b.each([&](Member const& m) {
        bool good = true;
        // With fields id, label and keys arriving as label, id: the guess at 0 fails, the search
        // finds label and sets next to 2. At 2 there is no field left to guess, so the search
        // starts over and finds id.
        bool matched = next < R::count && MATCHES[next](m, seen, out, d, good);
        if (matched)
            ++next;
        else if (good)
            matched = ((match_field<T, I>(m, seen, out, d, good) && (next = I + 1, true)) || ...);
        // A failed read ends the walk, so a bad value is reported ahead of a missing field.
        if (!good)
            return false;
        if (!matched) {
            // A member that matched no field is kept for the flatten fields, stored in the rest
            // field, or dropped when the record has neither.
            if constexpr (R::has_flatten) {
                extra.push_back(&m);
            } else if constexpr (R::has_rest) {
                std::apply(
                    [&](auto const&... f) {
                        auto one = [&](auto const& field) {
                            if constexpr (std::decay_t<decltype(field)>::kind == FieldKind::Rest)
                                rest_insert(out.*field.member, m.key, m.value);
                        };
                        (one(f), ...);
                    },
                    RECORD<T>.fields);
            }
        }
        return true;
    });
    if (!ok)
        return false;
    return (finish_field<T, I>(b, seen, extra, out, d) && ...);
}

template<class T, std::size_t I>
bool element_field(Body const& b, std::size_t& pos, T& out, Decoder& d)
{
    using R = std::remove_cvref_t<decltype(RECORD<T>)>;
    // Takes the next element for field I. `pos` moves on for keyed fields alone, so it also counts
    // the elements used so far.
    auto const& f = std::get<I>(RECORD<T>.fields);
    using F = std::decay_t<decltype(f)>;
    if constexpr (!F::keyed) {
        return true;
    } else {
        if (pos < b.nitems)
            return read(b.items[pos++], out.*f.member, d);
        // The elements have run out. A record X of two required fields read from [1] fails below
        // with pos at 1: "invalid length 1, expected struct X with 2 elements".
        if constexpr (F::may_trail) {
            if constexpr (F::kind == FieldKind::OptionalOmitted)
                (out.*f.member).reset();
            else
                out.*f.member = f.make_default();
            return true;
        } else {
            return d.invalid_length(*b.whole, pos, struct_with_elements(RECORD<T>.name, b.union_name, R::positional));
        }
    }
}

template<class T, std::size_t... I>
bool record_from_elements(Body const& b, T& out, Decoder& d, std::index_sequence<I...>)
{
    using R = std::remove_cvref_t<decltype(RECORD<T>)>;
    [[maybe_unused]] std::size_t pos = 0;
    if (!(element_field<T, I>(b, pos, out, d) && ...))
        return false;
    // Surplus elements are noticed after the fields have been read, so a bad element is reported
    // ahead of a wrong length.
    if (b.nitems > R::positional)
        return d.invalid_length(*b.whole, b.nitems, elements_in_sequence(R::positional));
    return true;
}

template<class T>
bool read_record_body(Body const& b, T& out, Decoder& d)
{
    using R = std::remove_cvref_t<decltype(RECORD<T>)>;
    if constexpr (R::newtype) {
        // The wrapper drops out and the inner member is read from the same body. Clearing the
        // union name keeps messages about an inner record as "struct Name", since it is not itself
        // the alternative.
        Body inner = b;
        inner.union_name = {};
        return read_body(inner, out.*(std::get<0>(RECORD<T>.fields).member), d);
    } else if constexpr (R::has_flatten || R::has_rest) {
        // Flattened and unknown keys have no position in a table, so such a record cannot be laid
        // out as an array.
        if (b.is_array)
            return d.invalid_type(*b.whole, std::string("struct ").append(RECORD<T>.name));
        return record_from_members(b, out, d, std::make_index_sequence<R::count> {});
    } else {
        if (b.is_array)
            return record_from_elements(b, out, d, std::make_index_sequence<R::count> {});
        return record_from_members(b, out, d, std::make_index_sequence<R::count> {});
    }
}

template<class T>
bool read_record(Value const& v, T& out, Decoder& d)
{
    using R = std::remove_cvref_t<decltype(RECORD<T>)>;
    if constexpr (R::newtype) {
        // Goes through read and not read_body, so the wrapped member may have its own Codec and
        // need not be an object.
        return read(v, out.*(std::get<0>(RECORD<T>.fields).member), d);
    } else {
        if (v.is_object())
            return read_record_body(Body::object(v), out, d);
        if (v.is_array() && !R::has_flatten && !R::has_rest)
            return read_record_body(Body::array(v), out, d);
        return d.invalid_type(v, std::string("struct ").append(RECORD<T>.name));
    }
}

// Decides from the value whether a key is left out. finish_field gives an absent key the same none
// or default when the text is read back. The other keyed kinds are written whatever they hold, a
// plain optional as null.
template<class F, class T>
bool field_omitted(F const& f, T const& x)
{
    if constexpr (F::kind == FieldKind::OptionalOmitted) {
        return !(x.*f.member).has_value();
    } else if constexpr (F::kind == FieldKind::DefaultedOmitted) {
        using M = typename F::Type;
        if constexpr (std::is_same_v<decltype(f.dflt), NoDefault const> && requires(M const& m) { m.empty(); })
            return (x.*f.member).empty();
        else
            return x.*f.member == f.make_default();
    } else {
        return false;
    }
}

// Writes keys into an object the caller has already opened, which is what lets a flattened member
// or a union's alternative add its keys between the same braces.
template<class T>
void write_record_body(Writer& w, T const& x)
{
    using R = std::remove_cvref_t<decltype(RECORD<T>)>;
    if constexpr (R::newtype) {
        write_body(w, x.*(std::get<0>(RECORD<T>.fields).member));
    } else {
        std::apply(
            [&](auto const&... f) {
                // A tag text field falls through with nothing written, because write_union_body
                // has already used it as the tag.
                [[maybe_unused]] auto one = [&](auto const& field) {
                    using F = std::decay_t<decltype(field)>;
                    if constexpr (F::kind == FieldKind::Flatten) {
                        write_body(w, x.*field.member);
                    } else if constexpr (F::kind == FieldKind::Rest) {
                        static constexpr auto known = keyed_names<R>();
                        rest_write(w, x.*field.member, known);
                    } else if constexpr (F::kind == FieldKind::TagText) {
                    } else {
                        // Leaves the lambda and not the whole function, so just this field is
                        // passed over.
                        if (field_omitted(field, x))
                            return;
                        w.key(field.name);
                        write(w, x.*field.member);
                    }
                };
                (one(f), ...);
            },
            RECORD<T>.fields);
    }
}

template<class T>
void write_record(Writer& w, T const& x)
{
    using R = std::remove_cvref_t<decltype(RECORD<T>)>;
    if constexpr (R::newtype) {
        // No braces are added here: the member's codec writes the whole value, which may be a bare
        // string.
        write(w, x.*(std::get<0>(RECORD<T>.fields).member));
    } else {
        w.begin_object();
        write_record_body(w, x);
        w.end_object();
    }
}

// The alternative's tag text field, for a catch-all; null when it has none.
template<class A>
std::string* tag_text_of(A& a)
{
    if constexpr (has_record<A>) {
        using R = std::remove_cvref_t<decltype(RECORD<A>)>;
        if constexpr (R::has_tag_text) {
            // The table is walked because the field may stand at any place in it. The pointer
            // leads into `a` and lasts only as long as that object.
            std::string* p = nullptr;
            std::apply(
                [&](auto const&... f) {
                    auto one = [&](auto const& field) {
                        if constexpr (std::decay_t<decltype(field)>::kind == FieldKind::TagText)
                            p = &(a.*field.member);
                    };
                    (one(f), ...);
                },
                RECORD<A>.fields);
            return p;
        }
    }
    return nullptr;
}

template<class A>
constexpr bool is_unit_record()
{
    // A record holding just a tag text field counts as a unit too, since that field has no key. A
    // rest or flatten field rules it out because either can bring keys of its own.
    if constexpr (has_record<A>)
        return std::remove_cvref_t<decltype(RECORD<A>)>::positional == 0
            && !std::remove_cvref_t<decltype(RECORD<A>)>::has_flatten
            && !std::remove_cvref_t<decltype(RECORD<A>)>::has_rest;
    else
        return false;
}

// ------------------------------------------------------------ unions

template<class V, std::size_t I>
bool wire_is(std::string_view s)
{
    constexpr std::string_view wire = UNION<V>.wire[I];
    return same_text<wire.size()>(s, wire.data());
}

// The alternative whose wire name is `s`, or the number of alternatives.
template<class V, std::size_t... I>
std::size_t wire_index(std::string_view s, std::index_sequence<I...>)
{
    // Starts at the number of alternatives, the value left when no name fits. The fold stops at
    // the first match, so of two equal names the earlier one would be chosen.
    std::size_t alt = sizeof...(I);
    (void)((wire_is<V, I>(s) ? (alt = I, true) : false) || ...);
    return alt;
}

// Turns a tag value into an alternative's index and the text to keep for it. On success `alt` is
// below N, which the dispatch tables count on. `text` may view the string held by v, so v has to
// last until read_alternative has copied it.
template<class V>
bool resolve_tag(Value const& v, std::size_t& alt, std::string_view& text, Decoder& d)
{
    constexpr auto const& U = UNION<V>;
    constexpr std::size_t N = std::variant_size_v<V>;
    constexpr bool catch_all = U.catch_all == CatchAll::Last;
    if (v.is_string()) {
        std::string_view s = v.as_string();
        if (std::size_t i = wire_index<V>(s, std::make_index_sequence<N> {}); i < N) {
            alt = i;
            text = s;
            return true;
        }
        if (catch_all) {
            alt = N - 1;
            text = s;
            return true;
        }
        return d.unknown_variant(v, s, U.wire);
    }
    // Integer tags count only once an enclosing union or flattened field has opened a BufferScope.
    // With three alternatives, 1 picks the second and 3 is out of range unless a catch-all takes
    // it.
    if (v.is_number() && v.number_kind() == NumberKind::Unsigned && d.buffered()) {
        std::uint64_t n = v.as_u64();
        if (n < N) {
            alt = n;
            text = U.wire[n];
            return true;
        }
        if (catch_all) {
            alt = N - 1;
            // There is no text to keep, so when written back the alternative's own wire name is
            // used.
            text = {};
            return true;
        }
        return d.invalid_value(v, std::string("variant index 0 <= i < ").append(std::to_string(N)));
    }
    return d.invalid_type(v, "variant identifier");
}

template<class V, std::size_t I>
bool read_alternative(Body const& b, V& out, Decoder& d, std::string_view text)
{
    using A = std::variant_alternative_t<I, V>;
    // Builds the alternative afresh, dropping what `out` held. The tag text goes in before the
    // body is read, and the record reader leaves that field alone.
    A& a = out.template emplace<I>();
    if (std::string* t = tag_text_of(a))
        *t = std::string(text);
    return read_body(b, a, d);
}

template<class V, std::size_t... I>
bool dispatch_alternative(std::size_t alt, Body const& b, V& out, Decoder& d, std::string_view text,
                          std::index_sequence<I...>)
{
    using Fn = bool (*)(Body const&, V&, Decoder&, std::string_view);
    // Turns the run-time index into a compile-time one. The index is not checked here, so it must
    // come from a resolve_tag that returned true.
    static constexpr Fn table[] = { &read_alternative<V, I>... };
    return table[alt](b, out, d, text);
}

template<class V>
bool read_union_body(Body const& b, V& out, Decoder& d)
{
    constexpr auto const& U = UNION<V>;
    static_assert(U.tagging == Tagging::Internal, "only internally tagged unions sit among other keys");
    constexpr std::size_t N = std::variant_size_v<V>;
    std::size_t alt = 0;
    std::string_view text;
    if (b.is_array) {
        // Without a first element there is no tag, so this is the same error as for an object that
        // lacks the tag key.
        if (b.nitems == 0)
            return d.missing_field(*b.whole, U.tag);
        if (!resolve_tag<V>(b.items[0], alt, text, d))
            return false;
        // The alternative sees the array without its tag: from ["x",1,2] it gets two elements, and
        // the lengths in its errors count those two.
        Body rest = b;
        rest.items = b.items + 1;
        rest.nitems = b.nitems - 1;
        rest.union_name = U.name;
        // Opened after the tag is resolved, so an error in the tag of an outermost union points at
        // the tag, and an error in its body at the union's end.
        Decoder::BufferScope scope(d, *b.whole);
        return dispatch_alternative(alt, rest, out, d, text, std::make_index_sequence<N> {});
    }
    Member const* tag = nullptr;
    constexpr std::string_view tag_name = U.tag;
    // The tag is looked up ahead of the body, since no field can be read before the alternative is
    // known. It is resolved as soon as it is met, so an unknown tag is reported before a repeat
    // that follows it.
    bool ok = b.each([&](Member const& m) {
        if (!same_text<tag_name.size()>(m.key, tag_name.data()))
            return true;
        if (tag) {
            auto* lenient = Leniency::current();
            if (!lenient)
                return d.duplicate_field(m.key_end, U.tag);
            lenient->note("duplicate field `" + std::string(U.tag) + "`, the last one read");
        }
        tag = &m;
        return resolve_tag<V>(m.value, alt, text, d);
    });
    if (!ok)
        return false;
    if (!tag)
        return d.missing_field(*b.whole, U.tag);
    // Declared here so that it outlives the dispatch below, as `rest` may point into it.
    std::vector<Member const*> storage;
    Body rest = b.without(tag, storage);
    rest.union_name = U.name;
    Decoder::BufferScope scope(d, *b.whole);
    return dispatch_alternative(alt, rest, out, d, text, std::make_index_sequence<N> {});
}

template<class V, std::size_t I>
bool read_adjacent_alternative(Value const& whole, Value const* content, V& out, Decoder& d)
{
    constexpr auto const& U = UNION<V>;
    using A = std::variant_alternative_t<I, V>;
    A& a = out.template emplace<I>();
    // A unit alternative accepts absent or null content and refuses anything else. The others need
    // the content key, even where their type would accept null.
    if constexpr (is_unit_record<A>()) {
        if (content && !content->is_null())
            return d.invalid_type(*content, "unit");
        return true;
    } else {
        if (!content)
            return d.missing_field(whole, U.content);
        // Goes through read, so the content may be any type with a JSON form and not just a
        // record.
        return read(*content, a, d);
    }
}

template<class V, std::size_t... I>
bool dispatch_adjacent(std::size_t alt, Value const& whole, Value const* content, V& out, Decoder& d,
                       std::index_sequence<I...>)
{
    using Fn = bool (*)(Value const&, Value const*, V&, Decoder&);
    static constexpr Fn table[] = { &read_adjacent_alternative<V, I>... };
    return table[alt](whole, content, out, d);
}

template<class V>
bool read_adjacent(Value const& v, V& out, Decoder& d)
{
    constexpr auto const& U = UNION<V>;
    constexpr std::size_t N = std::variant_size_v<V>;
    std::string expected = std::string("adjacently tagged enum ").append(U.name);
    std::size_t alt = 0;
    std::string_view text;
    Value const* tag = nullptr;
    Value const* content = nullptr;
    if (v.is_array()) {
        // The array form is [tag] or [tag, content]; whether a lone tag is enough is left to the
        // alternative.
        auto items = v.items();
        if (items.empty() || items.size() > 2)
            return d.invalid_length(v, items.size(), expected);
        tag = &items[0];
        if (!resolve_tag<V>(*tag, alt, text, d))
            return false;
        if (items.size() == 2)
            content = &items[1];
    } else if (v.is_object()) {
        // The content may come before the tag, so it is just remembered here and read once the
        // alternative is known. Keys other than these two are passed over.
        for (Member const& m : v.members()) {
            if (m.key == U.tag) {
                if (tag)
                    return d.duplicate_field(m.key_end, U.tag);
                tag = &m.value;
                if (!resolve_tag<V>(m.value, alt, text, d))
                    return false;
            } else if (m.key == U.content) {
                if (content)
                    return d.duplicate_field(m.key_end, U.content);
                content = &m.value;
            }
        }
        if (!tag)
            return d.missing_field(v, U.tag);
    } else {
        return d.invalid_type(v, expected);
    }
    return dispatch_adjacent(alt, v, content, out, d, std::make_index_sequence<N> {});
}

template<class V>
bool read_union(Value const& v, V& out, Decoder& d)
{
    constexpr auto const& U = UNION<V>;
    // Adjacent tagging has its own reader because the content is a separate value, with no members
    // shared between it and the tag's object.
    if constexpr (U.tagging == Tagging::Adjacent) {
        return read_adjacent(v, out, d);
    } else {
        if (v.is_object())
            return read_union_body(Body::object(v), out, d);
        if (v.is_array())
            return read_union_body(Body::array(v), out, d);
        return d.invalid_type(v, std::string("internally tagged enum ").append(U.name));
    }
}

template<class V>
void write_union_body(Writer& w, V const& x)
{
    constexpr auto const& U = UNION<V>;
    // The tag goes ahead of the alternative's keys, inside an object the caller has opened.
    // std::visit throws if the variant was left without a value by an exception.
    std::visit(
        [&](auto const& a) {
            using A = std::decay_t<decltype(a)>;
            constexpr std::size_t I = [] {
                // The alternative's index; alternatives are distinct types.
                std::size_t i = 0;
                [&]<std::size_t... K>(std::index_sequence<K...>) {
                    ((std::is_same_v<A, std::variant_alternative_t<K, V>> ? void(i = K) : void()), ...);
                }(std::make_index_sequence<std::variant_size_v<V>> {});
                return i;
            }();
            w.key(U.tag);
            // tag_text_of takes a mutable object to serve the reader as well; the text is only
            // read here, so the cast changes nothing.
            std::string const* t = tag_text_of(const_cast<A&>(a));
            w.string(t && !t->empty() ? std::string_view(*t) : U.wire[I]);
            if constexpr (U.tagging == Tagging::Adjacent) {
                // A unit alternative writes its tag alone, which read_adjacent_alternative takes
                // back as absent content.
                if constexpr (!is_unit_record<A>()) {
                    w.key(U.content);
                    write(w, a);
                }
            } else {
                write_body(w, a);
            }
        },
        x);
}

// ------------------------------------------------------------ bodies

template<class T>
bool read_body(Body const& b, T& out, Decoder& d)
{
    // A type's own Codec is not consulted here: a body may be part of an object, with no single
    // value to hand over, so the declaration decides.
    if constexpr (has_record<T>)
        return read_record_body(b, out, d);
    else if constexpr (has_union<T>)
        return read_union_body(b, out, d);
    else
        static_assert(always_false<T>, "flatten takes a record or an internally tagged union");
}

template<class T>
void write_body(Writer& w, T const& x)
{
    if constexpr (has_record<T>)
        write_record_body(w, x);
    else if constexpr (has_union<T>)
        write_union_body(w, x);
    else
        static_assert(always_false<T>, "flatten takes a record or an internally tagged union");
}

// ------------------------------------------------------------ enumerations

template<class E>
bool read_enum_name(Value const& at, std::string_view s, E& out, Decoder& d)
{
    // `at` serves the error alone; in the object form it is the whole object while `s` is its key.
    constexpr auto const& T = ENUM<E>;
    for (std::size_t i = 0; i < T.names.size(); ++i) {
        if (T.names[i] == s) {
            out = T.values[i];
            return true;
        }
    }
    return d.unknown_variant(at, s, T.names);
}

template<class E>
bool read_enum(Value const& v, E& out, Decoder& d)
{
    if (v.is_string())
        return read_enum_name(v, v.as_string(), out, d);
    if (v.is_object()) {
        // {"error":null} or {"error":{}}: the externally tagged form of a unit variant.
        auto members = v.members();
        if (members.size() != 1)
            return d.invalid_value(v, "map with a single key");
        Member const& m = members[0];
        if (!read_enum_name(v, m.key, out, d))
            return false;
        // {"error":1} names a known variant and still fails, since a unit variant carries no data.
        // `out` has been set by then, so a caller must go by the result.
        if (!m.value.is_null() && !is_empty_object(m.value))
            return d.invalid_type(m.value, "unit variant");
        return true;
    }
    return d.invalid_type(v, "string or map");
}

template<class E>
void write_enum(Writer& w, E x)
{
    constexpr auto const& T = ENUM<E>;
    // The first row with this value wins, so where two names share a value the earlier one is
    // written, while both can be read.
    for (std::size_t i = 0; i < T.names.size(); ++i) {
        if (T.values[i] == x) {
            w.string(T.names[i]);
            return;
        }
    }
    // A value outside the table (a cast): still valid JSON.
    w.null();
}

// ------------------------------------------------------------ built-in types

// Under a Leniency, a number an integer field cannot hold (a fraction, an
// exponent, beyond the type's range, negative for an unsigned type) reads
// as the nearest value the type holds, and is noted: one odd number in an
// agent's line once cost the whole line, a result line its turn's end.
template<class T>
bool lenient_integer(Value const& v, T& out)
{
    // Gives false with no failure recorded when leniency does not apply, so callers can chain
    // their own error after it with ||.
    auto d = lenient_number(v);
    if (!d)
        return false;
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    // For u8, 300 becomes 255, -1 becomes 0 and 2.5 rounds away from zero to 3. The limits are
    // tested before the cast because converting a double outside T's range is undefined. The >=
    // matters at 64 bits: the largest u64 turns into 2 to the power 64 as a double, which T cannot
    // hold.
    if (*d <= static_cast<double>(lo))
        out = lo;
    else if (*d >= static_cast<double>(hi))
        out = hi;
    else
        out = static_cast<T>(std::round(*d));
    note_read_as(v, integer_name<T>(), std::to_string(out));
    return true;
}

template<class T>
bool read_integer(Value const& v, T& out, Decoder& d)
{
    constexpr std::string_view name = integer_name<T>();
    // A value that is no number goes this way too, because lenient_number recognises an oversized
    // number that was kept as a string.
    if (!v.is_number() || v.number_kind() == NumberKind::Float)
        return lenient_integer(v, out) || d.invalid_type(v, name);
    if (v.number_kind() == NumberKind::Unsigned) {
        std::uint64_t n = v.as_u64();
        // Compared as u64, which holds the maximum of each T, so a large value is tested before it
        // can wrap: 300 for i8 is refused and not cut to 44.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return lenient_integer(v, out) || d.invalid_value(v, name);
        out = static_cast<T>(n);
        return true;
    }
    std::int64_t n = v.as_i64();
    // Unsigned types refuse this kind outright. Signed ones test the lower limit alone, which
    // relies on the kind holding no value above T's maximum; for i8, -200 is below -128 and fails.
    if constexpr (std::is_unsigned_v<T>) {
        return lenient_integer(v, out) || d.invalid_value(v, name);
    } else {
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
            return lenient_integer(v, out) || d.invalid_value(v, name);
        out = static_cast<T>(n);
        return true;
    }
}

template<class T>
bool decode_builtin(Value const& v, T& out, Decoder& d)
{
    // The order of the tests matters: bool is an integral type and must come before the integers,
    // and an ordered map is a vector and must come before the vectors. char is kept out of the
    // integers and does not compile unless Codec is specialised for it.
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string())
            return d.invalid_type(v, "a string");
        // Into a fresh string, a new one is built in one step: assign's
        // general path (overlap, growth) costs as much as the copy.
        if (std::string_view s = v.as_string(); s.size() > out.capacity())
            out = std::string(s);
        else
            out.assign(s);
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_bool())
            return d.invalid_type(v, "a boolean");
        out = v.as_bool();
        return true;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
        return read_integer(v, out, d);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) {
            // A number beyond a double's range, kept as its text: the
            // largest the type holds, of its sign.
            auto lenient = lenient_number(v);
            if (!lenient)
                return d.invalid_type(v, sizeof(T) == 4 ? "f32" : "f64");
            constexpr T hi = std::numeric_limits<T>::max();
            out = *lenient < 0 ? -hi : hi;
            return true;
        }
        out = static_cast<T>(v.as_double());
        return true;
    } else if constexpr (std::is_same_v<T, Json>) {
        out = Json::from_value(v);
        return true;
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        if (!v.is_null())
            return d.invalid_type(v, "unit");
        return true;
    } else if constexpr (is_optional<T>::value) {
        // null is caught before the inner type is asked, so an optional of a type that itself
        // accepts null still reads null as none.
        if (v.is_null()) {
            out.reset();
            return true;
        }
        // emplace fills the optional before the read, so after a failure it holds a partly read
        // value and not none.
        return read(v, out.emplace(), d);
    } else if constexpr (is_ordered_map<T>::value) {
        if (!v.is_object())
            return d.invalid_type(v, "a map");
        // Reading replaces what the map held and does not merge into it.
        out.clear();
        out.reserve(v.size());
        for (Member const& m : v.members()) {
            typename T::value_type::second_type value {};
            if (!read(m.value, value, d))
                return false;
            // The vector has no index, so each key costs a linear search and a map of many keys
            // grows slow with the square of their number.
            auto it = std::find_if(out.begin(), out.end(), [&](auto const& e) { return e.first == m.key; });
            if (it != out.end())
                it->second = std::move(value);
            else
                out.emplace_back(std::string(m.key), std::move(value));
        }
        return true;
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array())
            return d.invalid_type(v, "a sequence");
        out.clear();
        out.reserve(v.size());
        for (Value const& item : v.items()) {
            // std::vector<bool> hands out proxy objects, which cannot bind to the bool& that read
            // takes, so its elements go through a local. Other elements are read in their place,
            // and a failed one stays in the vector.
            if constexpr (std::is_same_v<typename T::value_type, bool>) {
                bool b = false;
                if (!read(item, b, d))
                    return false;
                out.push_back(b);
            } else if (!read(item, out.emplace_back(), d)) {
                return false;
            }
        }
        return true;
    } else if constexpr (is_string_map<T>::value) {
        if (!v.is_object())
            return d.invalid_type(v, "a map");
        out.clear();
        for (Member const& m : v.members()) {
            typename T::mapped_type value {};
            if (!read(m.value, value, d))
                return false;
            // A repeated key keeps its last value. The order is the map's own, so the order in the
            // text is lost.
            out.insert_or_assign(std::string(m.key), std::move(value));
        }
        return true;
    } else if constexpr (has_record<T>) {
        return read_record(v, out, d);
    } else if constexpr (has_enum<T>) {
        return read_enum(v, out, d);
    } else if constexpr (has_union<T>) {
        return read_union(v, out, d);
    } else if constexpr (WireNamed<T>) {
        if (!v.is_string())
            return d.invalid_type(v, "a string");
        // There is no error path for the name itself: what an unknown name becomes is up to
        // from_wire_name.
        out = T::from_wire_name(v.as_string());
        return true;
    } else {
        static_assert(always_false<T>, "no JSON form: declare RECORD, ENUM or UNION, or specialise json::Codec");
    }
}

template<class T>
void encode_builtin(Writer& w, T const& x)
{
    // Mirrors the chain in decode_builtin and depends on the same order; a type given a branch in
    // one needs its counterpart in the other.
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(x);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(x);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
        // Widening by sign keeps the value, so two calls serve integers of every width.
        if constexpr (std::is_signed_v<T>)
            w.number(static_cast<std::int64_t>(x));
        else
            w.number(static_cast<std::uint64_t>(x));
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(static_cast<double>(x));
    } else if constexpr (std::is_same_v<T, Json>) {
        x.write(w);
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        w.null();
    } else if constexpr (is_optional<T>::value) {
        // None becomes null wherever the value has to take a place, as in an array. A key that is
        // to vanish has already been left out by field_omitted.
        if (x)
            write(w, *x);
        else
            w.null();
    } else if constexpr (is_ordered_map<T>::value || is_string_map<T>::value) {
        w.begin_object();
        for (auto const& [k, value] : x) {
            w.key(k);
            write(w, value);
        }
        w.end_object();
    } else if constexpr (is_vector<T>::value) {
        w.begin_array();
        for (auto const& item : x)
            write(w, item);
        w.end_array();
    } else if constexpr (has_record<T>) {
        write_record(w, x);
    } else if constexpr (has_enum<T>) {
        write_enum(w, x);
    } else if constexpr (has_union<T>) {
        // The braces are written here and not in write_union_body, because a flattened union adds
        // its keys to an object that is already open.
        w.begin_object();
        write_union_body(w, x);
        w.end_object();
    } else if constexpr (WireNamed<T>) {
        w.string(x.wire_name());
    } else {
        static_assert(always_false<T>, "no JSON form: declare RECORD, ENUM or UNION, or specialise json::Codec");
    }
}

} // namespace detail

// The built-in forms; specialise for a type's own.
template<class T>
struct Codec {
    // A specialisation replaces both directions and is reached by nested values as well, since
    // read and write go through Codec<T>.
    static bool decode(Value const& v, T& out, Decoder& d) { return detail::decode_builtin(v, out, d); }
    static void encode(Writer& w, T const& x) { detail::encode_builtin(w, x); }
};

template<class T>
Result<T> decode(std::string_view text)
{
    // Declared before root and so destroyed after it, as the tree is built in this arena. What T
    // keeps must not point into the tree, which ends on return.
    detail::ScratchArena scratch;
    Value root;
    // A parse failure is passed on as the parser gave it; a decode failure gets its position
    // joined on below, since the Decoder holds message and position apart.
    if (auto parsed = detail::parse_into(scratch.arena(), text, root, false); !parsed)
        return std::move(parsed).error();
    T out {};
    Decoder d;
    if (!read(root, out, d))
        return Fail(detail::with_position(d.message(), d.pos()));
    return out;
}

namespace detail {
// The element texts of a top-level array, or nothing when `text` is not one
// well-bracketed array (then it is read whole, for the reader's own message).
std::optional<std::vector<std::string_view>> array_elements(std::string_view text);

// A top-level array read an element at a time, each parsed where it stands
// (no pass over the text beforehand to find them); none when anything does
// not read, and the text is then read whole, for the reader's own message.
template<class T>
std::optional<std::vector<T>> decode_each(std::string_view text, std::size_t expected, base::BufferPages pages)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = 0, n = text.size();
    auto skip = [&] {
        while (i < n && space(text[i]))
            ++i;
    };
    skip();
    if (i == n || text[i] != '[')
        return std::nullopt;
    ++i;
    std::vector<T> out;
    // An empty array is settled here because the loop below expects an element each time round.
    skip();
    if (i < n && text[i] == ']') {
        ++i;
        skip();
        return i == n ? std::optional(std::move(out)) : std::nullopt;
    }
    // `expected` is a hint: when it is too low the vector grows as usual. Reserving comes before
    // the page request, which is made for the buffer as it stands at that moment.
    out.reserve(expected);
    // A long list is filled once, whole: 2 MB pages take a fault each
    // where 4 KB ones took 512.
    if (pages == base::BufferPages::Huge)
        base::prefer_huge_pages(out.data(), out.capacity() * sizeof(T));
    for (;;) {
        {
            // The arena and the tree end with this block, before the next element is parsed, so
            // trees do not pile up over a long list.
            ScratchArena scratch;
            Value root;
            // Parses one value at the start of what is left and gives the number of bytes used.
            // For [10,20], i goes from 1 to 3, and the comma then takes it to 4.
            auto used = parse_prefix_into(scratch.arena(), text.substr(i), root);
            if (!used)
                return std::nullopt;
            Decoder d;
            // The Decoder's message is dropped, because the parser was given the text from this
            // element on and cannot place an error within the whole.
            if (!read(root, out.emplace_back(), d))
                return std::nullopt;
            i += *used;
        }
        skip();
        // An array cut off after an element, such as [1,2, ends here; testing this first also
        // keeps text[i] in range below.
        if (i == n)
            return std::nullopt;
        if (text[i] == ']') {
            ++i;
            // Just blanks may follow the closing bracket, so "[1] x" gives none.
            skip();
            return i == n ? std::optional(std::move(out)) : std::nullopt;
        }
        if (text[i] != ',')
            return std::nullopt;
        ++i;
    }
}

} // namespace detail

template<class T>
Result<std::vector<T>> decode_elements(std::string_view text, std::size_t expected, base::BufferPages pages)
{
    // Failing input is read a second time from its first byte, with the first result thrown away.
    // A type's Codec may therefore be given the same element twice and must not count on being
    // called once.
    if (auto items = detail::decode_each<T>(text, expected, pages))
        return std::move(*items);
    return decode<std::vector<T>>(text);
}

} // namespace tolk::json
