// Reads the GGUF with ggml's own reader (gguf.h, no tensor data loaded) and
// lays out the ggml stream the engine's loaders parse.
#include "transcription/gguf_model.h"

#include <ggml.h>
#include <gguf.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::transcription::gguf {

namespace {

constexpr char MAGIC[4] = { 'G', 'G', 'U', 'F' };
constexpr std::uint32_t GGML_FILE_MAGIC = 0x67676d6c; // "ggml", the layout the loaders read

// The layout holds these by position, not by name, so their order here is part of the format;
// whisper() writes ftype straight after the last.
constexpr char const* WHISPER_HPARAMS[] = { "n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer",
    "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer", "n_mels" };
// In the loader's order; ftype goes after n_mels.
constexpr char const* PARAKEET_HPARAMS[] = { "n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head",
    "n_audio_layer", "n_mels", "n_fft", "subsampling_factor", "n_subsampling_channels", "n_conv_kernel",
    "n_pred_dim", "n_pred_layers", "n_tdt_durations", "n_max_tokens" };

// The file types ggml names (wsp_ggml_ftype); it aborts on any other value.
constexpr int FILE_TYPES[] = { 0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28 };

struct GgufFree {
    void operator()(wsp_gguf_context* c) const { wsp_gguf_free(c); }
};

// Appends the value's four bytes in the machine's own order, as a reader that copies them straight
// into an integer expects them.
void put_i32(std::string& out, std::int32_t v)
{
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

void put_u32(std::string& out, std::uint32_t v)
{
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

} // namespace

// Turns the GGUF's keys and tensor table into the stream's list of pieces. Numbers, tokens and
// tensor headers collect in `header`; from_file() closes that run of bytes and adds a reference to
// a range of the file, so the pieces stand in the order in which they are served. It borrows `g`
// and `stream`, which must outlive it. It stands outside the unnamed namespace because ModelStream
// names it as a friend, which lets it fill m_pieces.
struct Builder {
    std::string path;
    wsp_gguf_context* g = nullptr;
    std::uint64_t file_size = 0;
    ModelStream& stream;
    std::string header; // pending in-memory bytes

    Fail bad(std::string const& why) const { return Fail(path + ": " + why); }

    // Accepts a GGUF integer of whatever width and narrows it to a positive 32-bit value, the only
    // form the layout's header has for it.
    Result<std::int32_t> integer(std::string const& key) const
    {
        std::int64_t id = wsp_gguf_find_key(g, key.c_str());
        if (id < 0)
            return bad("the GGUF model has no " + key);
        std::int64_t v = 0;
        switch (wsp_gguf_get_kv_type(g, id)) {
        case WSP_GGUF_TYPE_UINT8: v = wsp_gguf_get_val_u8(g, id); break;
        case WSP_GGUF_TYPE_INT8: v = wsp_gguf_get_val_i8(g, id); break;
        case WSP_GGUF_TYPE_UINT16: v = wsp_gguf_get_val_u16(g, id); break;
        case WSP_GGUF_TYPE_INT16: v = wsp_gguf_get_val_i16(g, id); break;
        case WSP_GGUF_TYPE_UINT32: v = wsp_gguf_get_val_u32(g, id); break;
        case WSP_GGUF_TYPE_INT32: v = wsp_gguf_get_val_i32(g, id); break;
        case WSP_GGUF_TYPE_UINT64: {
            std::uint64_t u = wsp_gguf_get_val_u64(g, id);
            // Compared while still unsigned: a value of 2^63 or more would turn negative in the
            // cast, and the message would show the wrong number.
            if (u > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
                return bad("its " + key + " (" + std::to_string(u) + ") is out of range");
            v = std::int64_t(u);
            break;
        }
        case WSP_GGUF_TYPE_INT64: v = wsp_gguf_get_val_i64(g, id); break;
        default: return bad("its " + key + " is not an integer");
        }
        // Every one is a count or a size: a zero would divide by zero in the engine.
        if (v <= 0 || v > std::numeric_limits<std::int32_t>::max())
            return bad("its " + key + " (" + std::to_string(v) + ") is out of range");
        return std::int32_t(v);
    }

    // Only unsigned 64-bit elements are bounded here, because they may not fit the signed result.
    // The caller checks the count and the range of the values, as parakeet() does; an empty array
    // gives an empty vector.
    Result<std::vector<std::int64_t>> integers(std::string const& key) const
    {
        std::int64_t id = wsp_gguf_find_key(g, key.c_str());
        if (id < 0)
            return bad("the GGUF model has no " + key);
        if (wsp_gguf_get_kv_type(g, id) != WSP_GGUF_TYPE_ARRAY)
            return bad("its " + key + " is not an array");
        auto type = wsp_gguf_get_arr_type(g, id);
        // ggml's reader aborts on a raw read of any other array.
        if (type != WSP_GGUF_TYPE_UINT32 && type != WSP_GGUF_TYPE_INT32 && type != WSP_GGUF_TYPE_UINT64
            && type != WSP_GGUF_TYPE_INT64)
            return bad("its " + key + " is not an array of integers");
        std::size_t n = wsp_gguf_get_arr_n(g, id);
        void const* data = wsp_gguf_get_arr_data(g, id);
        std::vector<std::int64_t> out;
        for (std::size_t i = 0; i < n; ++i) {
            switch (type) {
            case WSP_GGUF_TYPE_UINT32: out.push_back(static_cast<std::uint32_t const*>(data)[i]); break;
            case WSP_GGUF_TYPE_INT32: out.push_back(static_cast<std::int32_t const*>(data)[i]); break;
            case WSP_GGUF_TYPE_UINT64: {
                std::uint64_t u = static_cast<std::uint64_t const*>(data)[i];
                if (u > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
                    return bad("its " + key + " holds " + std::to_string(u));
                out.push_back(std::int64_t(u));
                break;
            }
            case WSP_GGUF_TYPE_INT64: out.push_back(static_cast<std::int64_t const*>(data)[i]); break;
            default: return bad("its " + key + " is not an array of integers");
            }
        }
        return out;
    }

    // Turns the pending bytes into one in-memory piece. With nothing pending no piece is added, so
    // two file ranges may follow each other directly.
    void flush_header()
    {
        if (header.empty())
            return;
        stream.m_pieces.push_back({ .bytes = std::move(header) });
        // A moved-from string is valid but its content is unspecified; clearing it makes the next
        // run of bytes start empty.
        header.clear();
    }

    // Flushes first, or the tensor's data would be served before the header that describes it. The
    // tensor's offset counts from the start of the data section, so that section's own offset is
    // added: data at 4096 and a tensor at 64 give byte 4160.
    void from_file(std::int64_t tensor)
    {
        flush_header();
        std::uint64_t size = wsp_gguf_get_tensor_size(g, tensor);
        if (size > 0)
            stream.m_pieces.push_back({ .from_file = true,
                .offset = wsp_gguf_get_data_offset(g) + wsp_gguf_get_tensor_offset(g, tensor),
                .size = size });
    }

    Result<std::int64_t> tensor(std::string const& name) const
    {
        std::int64_t id = wsp_gguf_find_tensor(g, name.c_str());
        if (id < 0)
            return bad("the GGUF model has no tensor " + name);
        return id;
    }

    // A table of 32-bit floats (mel filters, a window): its element count.
    Result<std::int64_t> float_table(std::string const& name, std::int64_t& row)
    {
        auto id = tensor(name);
        if (!id)
            return std::move(id).error();
        if (wsp_gguf_get_tensor_type(g, *id) != WSP_GGML_TYPE_F32)
            return bad("its tensor " + name + " is not of 32-bit floats");
        std::int64_t const* ne = wsp_gguf_get_tensor_ne(g, *id);
        // ne[0] is the length of a row, so callers divide the element count by it to get the
        // number of rows: 16080 floats in rows of 201 are 80 rows.
        row = ne[0];
        std::int64_t n = ne[0] * ne[1] * ne[2] * ne[3];
        // This also keeps `row` from being zero, and whisper() and parakeet() divide by it.
        if (n == 0)
            return bad("its tensor " + name + " is empty");
        if (n > std::numeric_limits<std::int32_t>::max())
            return bad("its tensor " + name + " is too large");
        return n;
    }

    // `exactly`: the count the hyper-parameters name, when the engine
    // relies on it (parakeet's blank token comes right after the last).
    Result<void> vocabulary(std::optional<std::int32_t> exactly = std::nullopt)
    {
        std::int64_t id = wsp_gguf_find_key(g, "tokenizer.ggml.tokens");
        if (id < 0)
            return bad("the GGUF model has no tokenizer.ggml.tokens");
        if (wsp_gguf_get_kv_type(g, id) != WSP_GGUF_TYPE_ARRAY || wsp_gguf_get_arr_type(g, id) != WSP_GGUF_TYPE_STRING)
            return bad("its tokenizer.ggml.tokens is not an array of strings");
        std::size_t n = wsp_gguf_get_arr_n(g, id);
        if (n > std::size_t(std::numeric_limits<std::int32_t>::max()))
            return bad("its tokenizer.ggml.tokens is too long");
        if (exactly && n != std::size_t(*exactly))
            return bad("its tokenizer.ggml.tokens holds " + std::to_string(n) + " tokens, and its n_vocab says "
                + std::to_string(*exactly));
        // The count goes first, then each token as its length and its bytes with no terminator:
        // "ab" becomes the number 2 and two bytes.
        put_i32(header, std::int32_t(n));
        for (std::size_t i = 0; i < n; ++i) {
            std::string_view token = wsp_gguf_get_arr_str(g, id, i);
            put_u32(header, std::uint32_t(token.size()));
            header.append(token);
        }
        return Ok();
    }

    // The ggml file type whose weight type is that of `reference`.
    Result<std::int32_t> file_type(std::string const& reference) const
    {
        auto id = tensor(reference);
        if (!id)
            return std::move(id).error();
        auto type = wsp_gguf_get_tensor_type(g, *id);
        // Runs ggml's mapping from file type to tensor type over the list until one gives `type`;
        // the first match is taken.
        for (int f : FILE_TYPES)
            if (wsp_ggml_ftype_to_wsp_ggml_type(static_cast<wsp_ggml_ftype>(f)) == type)
                return std::int32_t(f);
        return bad(std::string("its weights are of type ") + wsp_ggml_type_name(type) + ", which the engine does not load");
    }

    // Compares each tensor's end with the size of the file, so that a truncated model is refused
    // at open and not when read() reaches the gap. An end equal to the size passes: a tensor that
    // ends at byte 1000 needs a file of 1000 bytes.
    Result<void> check_extent() const
    {
        std::int64_t n = wsp_gguf_get_n_tensors(g);
        std::uint64_t base = wsp_gguf_get_data_offset(g);
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint64_t end = base + wsp_gguf_get_tensor_offset(g, i) + wsp_gguf_get_tensor_size(g, i);
            if (end > file_size)
                return bad("the GGUF model is cut short: its tensor " + std::string(wsp_gguf_get_tensor_name(g, i))
                    + " ends at byte " + std::to_string(end) + " of a file of " + std::to_string(file_size));
        }
        return Ok();
    }

    // Every tensor but the tables already served, in the file's order.
    Result<void> tensors(std::vector<std::string_view> const& skip)
    {
        std::int64_t n = wsp_gguf_get_n_tensors(g);
        for (std::int64_t i = 0; i < n; ++i) {
            std::string_view name = wsp_gguf_get_tensor_name(g, i);
            bool skipped = false;
            for (auto s : skip)
                skipped = skipped || s == name;
            // A skipped table already stands earlier in the stream, where the loader expects it;
            // here it would come a second time, as an ordinary tensor.
            if (skipped)
                continue;
            std::int64_t const* ne = wsp_gguf_get_tensor_ne(g, i);
            std::int64_t count = 1;
            for (int d = 0; d < 4; ++d) {
                count *= ne[d];
                // Each dimension is checked as well as the product: with a zero among them the
                // product is 0, yet another size could still be too large for put_i32.
                if (ne[d] > std::numeric_limits<std::int32_t>::max() || count > std::numeric_limits<std::int32_t>::max())
                    return bad("its tensor " + std::string(name) + " is too large for the engine");
            }
            // A tensor's header is the number of dimensions, the name's length, the type, the
            // sizes from ne[0] up, and the name. Four dimensions are written whatever the tensor's
            // shape, since ggml fills unused ones with 1: a matrix of 384 by 1500 goes out as 384,
            // 1500, 1, 1.
            put_i32(header, 4);
            put_i32(header, std::int32_t(name.size()));
            put_i32(header, std::int32_t(wsp_gguf_get_tensor_type(g, i)));
            for (int d = 0; d < 4; ++d)
                put_i32(header, std::int32_t(ne[d]));
            header.append(name);
            from_file(i);
        }
        // from_file() has already flushed for each tensor written; this matters when there was
        // none and the vocabulary is still pending.
        flush_header();
        return Ok();
    }

    // Writes the layout in the loader's fixed order: magic, hyper-parameters, ftype, the mel
    // filters after their two sizes, the vocabulary, the tensors. The header fields carry no tags,
    // so a step moved or left out would shift the meaning of what follows.
    Result<void> whisper()
    {
        put_u32(header, GGML_FILE_MAGIC);
        for (char const* key : WHISPER_HPARAMS) {
            auto v = integer(std::string("whisper.") + key);
            if (!v)
                return std::move(v).error();
            put_i32(header, *v);
        }
        auto ftype = file_type("decoder.token_embedding.weight");
        if (!ftype)
            return std::move(ftype).error();
        put_i32(header, *ftype);
        std::int64_t bins = 0;
        auto filters = float_table("mel_filters", bins);
        if (!filters)
            return std::move(filters).error();
        put_i32(header, std::int32_t(*filters / bins)); // n_mel
        put_i32(header, std::int32_t(bins));
        // float_table() has just found this tensor, so the lookup cannot fail here.
        from_file(*tensor("mel_filters"));
        if (auto v = vocabulary(); !v)
            return v;
        return tensors({ "mel_filters" });
    }

    // Follows the same plan as whisper(), but ftype falls in the middle of the hyper-parameters,
    // and the window and the durations stand between the filters and the vocabulary.
    Result<void> parakeet()
    {
        put_u32(header, GGML_FILE_MAGIC);
        std::int32_t durations = 0, vocab = 0;
        for (char const* key : PARAKEET_HPARAMS) {
            auto v = integer(std::string("parakeet.") + key);
            if (!v)
                return std::move(v).error();
            put_i32(header, *v);
            if (std::string_view(key) == "n_mels") {
                auto ftype = file_type("encoder.layers.0.feed_forward1.linear1.weight");
                if (!ftype)
                    return std::move(ftype).error();
                put_i32(header, *ftype);
            }
            if (std::string_view(key) == "n_tdt_durations")
                durations = *v;
            if (std::string_view(key) == "n_vocab")
                vocab = *v;
        }
        std::int64_t bins = 0;
        auto filters = float_table("preprocessor.featurizer.fb", bins);
        if (!filters)
            return std::move(filters).error();
        put_i32(header, std::int32_t(*filters / bins)); // n_mel
        put_i32(header, std::int32_t(bins));
        from_file(*tensor("preprocessor.featurizer.fb"));
        std::int64_t ignored = 0;
        // The window is served as one run of floats: only its element count is written, and the
        // row length is dropped.
        auto window = float_table("preprocessor.featurizer.window", ignored);
        if (!window)
            return std::move(window).error();
        put_i32(header, std::int32_t(*window));
        from_file(*tensor("preprocessor.featurizer.window"));
        auto values = integers("parakeet.tdt_durations");
        if (!values)
            return std::move(values).error();
        if (values->size() != std::size_t(durations))
            return bad("its parakeet.tdt_durations holds " + std::to_string(values->size())
                + " values, and parakeet.n_tdt_durations says " + std::to_string(durations));
        for (std::int64_t d : *values) {
            // Zero is allowed here, unlike in integer(): a duration counts frames to advance and
            // may be 0.
            if (d < 0 || d > std::numeric_limits<std::int32_t>::max())
                return bad("its parakeet.tdt_durations holds " + std::to_string(d));
            put_u32(header, std::uint32_t(d));
        }
        if (auto v = vocabulary(vocab); !v)
            return v;
        return tensors({ "preprocessor.featurizer.fb", "preprocessor.featurizer.window" });
    }
};

bool looks_like_gguf(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[4];
    ssize_t n = ::pread(fd, head, 4, 0);
    ::close(fd);
    // A file shorter than four bytes gives a smaller n and a failed read gives -1; both answer
    // false before the bytes are compared.
    return n == 4 && std::memcmp(head, MAGIC, 4) == 0;
}

// Keeps a descriptor of its own for later reads, lets ggml parse the metadata by path, then has
// Builder lay out the pieces. An early return destroys `stream`, whose destructor closes the
// descriptor. The GGUF context is freed on return, which the stream survives: its pieces hold
// their own bytes or file offsets, never pointers into the context.
Result<std::unique_ptr<ModelStream>> ModelStream::open(std::filesystem::path const& path, std::function<std::string()> const& logged)
{
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<ModelStream> stream(new ModelStream());
    stream->m_path = path.string();
    stream->m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (stream->m_fd < 0)
        return Fail::os_errno().context("could not open " + stream->m_path);
    struct stat st {};
    if (::fstat(stream->m_fd, &st) != 0)
        return Fail::os_errno().context("could not read " + stream->m_path);

    std::unique_ptr<wsp_gguf_context, GgufFree> g(
        wsp_gguf_init_from_file(path.c_str(), wsp_gguf_init_params { .no_alloc = true, .ctx = nullptr }));
    if (!g) {
        std::string why = logged();
        return Fail(why.empty() ? "no reason given" : why).context(stream->m_path + " is not a GGUF file ggml can read");
    }

    Builder b { .path = stream->m_path, .g = g.get(), .file_size = std::uint64_t(st.st_size), .stream = *stream };
    if (auto extent = b.check_extent(); !extent)
        return std::move(extent).error();
    std::int64_t arch = wsp_gguf_find_key(g.get(), "general.architecture");
    if (arch < 0 || wsp_gguf_get_kv_type(g.get(), arch) != WSP_GGUF_TYPE_STRING)
        return b.bad("the GGUF model names no general.architecture");
    std::string_view family = wsp_gguf_get_val_str(g.get(), arch);
    Result<void> built = Ok();
    if (family == "whisper") {
        stream->m_family = Family::Whisper;
        built = b.whisper();
    } else if (family == "parakeet") {
        stream->m_family = Family::Parakeet;
        built = b.parakeet();
    } else {
        return b.bad("a GGUF model of architecture \"" + std::string(family)
            + "\", and this engine runs only whisper and parakeet models");
    }
    if (!built)
        return std::move(built).error();
    return stream;
}

// Only the position goes back. m_read_error stays, so a failure met in an earlier pass still
// counts after a later one. The file needs no seek, since pread takes its offset with each call.
void ModelStream::rewind()
{
    m_piece = 0;
    m_within = 0;
    m_at_end = false;
}

ModelStream::~ModelStream()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Copies across piece borders until `size` bytes are filled or the pieces run out. With pieces of
// 6 and 100 bytes, a first read of 10 takes 6 and then 4, and leaves m_piece at 1 and m_within at
// 4.
std::size_t ModelStream::read(void* out, std::size_t size)
{
    auto* to = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size && m_piece < m_pieces.size()) {
        Piece const& p = m_pieces[m_piece];
        std::uint64_t length = p.from_file ? p.size : p.bytes.size();
        std::size_t take = std::size_t(std::min<std::uint64_t>(size - done, length - m_within));
        if (!p.from_file) {
            std::memcpy(to + done, p.bytes.data() + m_within, take);
        } else {
            std::size_t got = 0;
            while (got < take) {
                ssize_t n = ::pread(m_fd, to + done + got, take - got, off_t(p.offset + m_within + got));
                if (n < 0 && errno == EINTR)
                    continue;
                // A result of 0 is the end of the file. check_extent() found room for each tensor
                // at open, so the file has shrunk since.
                if (n <= 0) {
                    if (!m_read_error)
                        m_read_error = (n < 0 ? Fail::os_errno() : Fail("the file ended early"))
                                           .context("could not read " + m_path);
                    // The engine goes on regardless: give it zeros, then refuse the model.
                    std::memset(to + done + got, 0, take - got);
                    break;
                }
                got += std::size_t(n);
            }
        }
        // Counts zero-filled bytes too, so the position stays right after a failed read and later
        // pieces are still served from their proper place.
        done += take;
        m_within += take;
        if (m_within == length) {
            ++m_piece;
            m_within = 0;
        }
    }
    // Set only when a read asks for more than is left, as with feof: a read that ends exactly on
    // the last byte leaves it false, and the next one, which gets 0 bytes, sets it.
    if (done < size)
        m_at_end = true;
    return done;
}

} // namespace tolk::transcription::gguf
