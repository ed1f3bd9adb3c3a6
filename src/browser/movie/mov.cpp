/*
 * Builds the parts of a QuickTime movie as byte strings in memory and touches no file. Each
 * builder fills a body with the big-endian put helpers and hands it to atom(), so nested atoms are
 * made from the inside out and a size is taken from a finished body. moov() joins them into the
 * index and needs the final file offset of each frame, one duration per frame from durations(),
 * and the picture size that jpeg_size() reads from an image. slug() stands apart and turns a free
 * text into a file name.
 */
#include "browser/movie/mov.h"

#include <numeric>

namespace tolk::browser::movie {

namespace {

// The movie's clock: milliseconds.
constexpr std::uint32_t TIMESCALE = 1000;
// "und", packed as QuickTime's three 5-bit letters.
constexpr std::uint16_t LANGUAGE_UNDETERMINED = 0x55C4;
// 16.16 fixed point: the upper half is the whole number, so this is 1.0 and DPI_72 below, with
// 0x0048 on top, is 72.0.
constexpr std::uint32_t FIXED_ONE = 0x00010000;
constexpr std::uint32_t DPI_72 = 0x00480000;

// Shifting gives big-endian order whatever the machine's own order is: 1000 (0x3E8) is appended as
// 00 00 03 E8.
void put32(std::string& out, std::uint32_t v)
{
    out += char(v >> 24);
    out += char(v >> 16);
    out += char(v >> 8);
    out += char(v);
}
void put16(std::string& out, std::uint16_t v)
{
    out += char(v >> 8);
    out += char(v);
}
void zeros(std::string& out, std::size_t n) { out.append(n, '\0'); }
// Version 0 and the 24-bit flags.
void version_flags(std::string& out, std::uint32_t flags) { put32(out, flags & 0xFFFFFF); }

// The last of the nine entries is 2.30 fixed point, not 16.16, so its 1.0 is 0x40000000.
void identity_matrix(std::string& out)
{
    for (std::uint32_t v : { FIXED_ONE, 0u, 0u, 0u, FIXED_ONE, 0u, 0u, 0u, 0x40000000u })
        put32(out, v);
}

// The casts matter because char may be signed: a byte such as 0xFF would otherwise widen to -1 and
// overwrite the high byte. The caller makes sure that at + 1 is inside the text. Bytes 07 80 give
// 1920.
std::uint16_t be16(std::string_view b, std::size_t at)
{
    return std::uint16_t((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}

std::string mvhd(std::uint32_t duration)
{
    std::string b;
    version_flags(b, 0);
    put32(b, 0); // created
    put32(b, 0); // modified
    put32(b, TIMESCALE);
    put32(b, duration);
    put32(b, FIXED_ONE); // rate
    put16(b, 0x0100);    // volume
    zeros(b, 10);
    identity_matrix(b);
    zeros(b, 6 * 4); // preview, poster, selection, current time
    // tkhd() gives the only track id 1, so 2 is the first free one.
    put32(b, 2);     // next track id
    return atom("mvhd", b);
}

std::string tkhd(std::uint32_t duration, PictureSize size)
{
    std::string b;
    version_flags(b, 0x000003); // enabled, in the movie
    put32(b, 0);
    put32(b, 0);
    put32(b, 1); // track id
    put32(b, 0);
    // Counted in the movie's clock, while mdhd() counts in the media's own. Both use TIMESCALE, so
    // moov() can pass one total to both.
    put32(b, duration);
    zeros(b, 8);
    put16(b, 0); // layer
    put16(b, 0); // alternate group
    put16(b, 0); // volume
    put16(b, 0);
    identity_matrix(b);
    // 16.16 fixed point again: a width of 1280 is stored as 0x05000000.
    put32(b, std::uint32_t(size.width) << 16);
    put32(b, std::uint32_t(size.height) << 16);
    return atom("tkhd", b);
}

std::string mdhd(std::uint32_t duration)
{
    std::string b;
    version_flags(b, 0);
    put32(b, 0);
    put32(b, 0);
    put32(b, TIMESCALE);
    put32(b, duration);
    put16(b, LANGUAGE_UNDETERMINED);
    put16(b, 0); // quality
    return atom("mdhd", b);
}

// Both texts must be exactly four letters, since nothing here pads or cuts them.
std::string hdlr(std::string_view type, std::string_view subtype)
{
    std::string b;
    version_flags(b, 0);
    b += type;
    b += subtype;
    zeros(b, 12); // manufacturer, flags, flags mask
    b += '\0';    // empty counted name
    return atom("hdlr", b);
}

std::string vmhd()
{
    std::string b;
    version_flags(b, 0x000001);
    put16(b, 0); // graphics mode
    zeros(b, 6); // opcolor
    return atom("vmhd", b);
}

std::string dinf()
{
    std::string alis;
    // With this flag the alias needs no body, and the offsets in `stco` count from the start of
    // the same file.
    version_flags(alis, 0x000001); // the data is in this file
    std::string dref;
    version_flags(dref, 0);
    put32(dref, 1);
    dref += atom("alis", alis);
    return atom("dinf", atom("dref", dref));
}

std::string stsd(PictureSize size)
{
    std::string d;
    zeros(d, 6);
    put16(d, 1); // data reference index
    put16(d, 0); // version
    put16(d, 0); // revision
    put32(d, 0); // vendor
    put32(d, 0); // temporal quality
    put32(d, 0x00000200); // spatial quality: normal
    put16(d, size.width);
    put16(d, size.height);
    put32(d, DPI_72);
    put32(d, DPI_72);
    put32(d, 0); // data size
    put16(d, 1); // frames per sample
    std::string name = "Photo-JPEG";
    // The name sits in a fixed 32-byte field: one length byte, the letters, then padding.
    // "Photo-JPEG" has 10 letters, so 21 zeros follow.
    d += char(name.size());
    d += name;
    zeros(d, 31 - name.size());
    put16(d, 24);     // depth
    put16(d, 0xFFFF); // no colour table
    std::string b;
    version_flags(b, 0);
    put32(b, 1);
    b += atom("jpeg", d);
    return atom("stsd", b);
}

// `samples` and `durations` must be equally long: the entry count of `stts` comes from the first,
// its entries from the second. Each frame is a chunk of its own, so a chunk offset is simply the
// frame's offset in the file.
std::string stbl(std::vector<Sample> const& samples, std::vector<std::uint32_t> const& durations, PictureSize size)
{
    auto n = std::uint32_t(samples.size());
    std::string stts, stsc, stsz, stco;
    version_flags(stts, 0);
    put32(stts, n);
    // Neighbours of equal duration are not merged: one entry per frame.
    for (auto d : durations) {
        put32(stts, 1);
        put32(stts, d);
    }
    version_flags(stsc, 0);
    put32(stsc, 1);
    put32(stsc, 1); // first chunk
    put32(stsc, 1); // one sample per chunk
    put32(stsc, 1); // description id
    version_flags(stsz, 0);
    put32(stsz, 0); // sizes differ
    put32(stsz, n);
    version_flags(stco, 0);
    put32(stco, n);
    for (auto const& s : samples) {
        put32(stsz, s.length);
        put32(stco, s.offset);
    }
    return atom("stbl", stsd(size) + atom("stts", stts) + atom("stsc", stsc) + atom("stsz", stsz) + atom("stco", stco));
}

} // namespace

std::string atom(std::string_view type, std::string_view body)
{
    std::string out;
    out.reserve(body.size() + 8);
    // The size counts its own 8 header bytes: the 12-byte body of vmhd() makes an atom of 20.
    put32(out, std::uint32_t(body.size() + 8));
    out += type;
    out += body;
    return out;
}

std::string ftyp()
{
    std::string b = "qt  ";
    // The length is passed because the literal ends in a zero byte, which the plain constructor
    // would take as the end. One byte less would also shift the first image away from
    // FIRST_IMAGE_OFFSET.
    b += std::string("\x20\x05\x03\x00", 4);
    b += "qt  ";
    return atom("ftyp", b);
}

// Frames at 0, 33.4, 33.9 and 5000 ms give 33, 1, 1000 and 1500: the half millisecond is raised to
// 1, the long pause is capped, and the last frame has its fixed time.
std::vector<std::uint32_t> durations(std::vector<Instant> const& instants)
{
    std::vector<std::uint32_t> out;
    // Without this, an empty list would still get the entry for a last frame.
    if (instants.empty())
        return out;
    for (std::size_t k = 0; k + 1 < instants.size(); ++k) {
        auto gap = instants[k + 1] - instants[k];
        // A gap of zero or less, from equal or unordered times, becomes 0 here and 1 below.
        auto ms = gap.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() : 0;
        if (gap > std::chrono::milliseconds(LONGEST_GAP_MS))
            out.push_back(LONGEST_GAP_MS);
        else
            out.push_back(ms == 0 ? 1 : std::uint32_t(ms));
    }
    out.push_back(LAST_FRAME_MS);
    return out;
}

std::optional<PictureSize> jpeg_size(std::string_view b)
{
    std::size_t i = 2;
    while (i + 8 < b.size()) {
        if (std::uint8_t(b[i]) != 0xFF)
            return std::nullopt;
        auto k = std::uint8_t(b[i + 1]);
        // C4, C8 and CC lie in the same range but do not start a frame, so their bytes hold no
        // picture size.
        bool start_of_frame = k >= 0xC0 && k <= 0xCF && k != 0xC4 && k != 0xC8 && k != 0xCC;
        // After the two marker bytes come two of length and one of precision, then the height
        // before the width. The last byte read is i + 8, which the loop condition covers.
        if (start_of_frame)
            return PictureSize { .width = be16(b, i + 7), .height = be16(b, i + 5) };
        // The length field counts itself but not the marker: a first segment of length 16 moves i
        // from 2 to 20.
        i += 2 + be16(b, i + 2);
        if (i + 9 >= b.size())
            return std::nullopt;
    }
    return std::nullopt;
}

std::string moov(std::vector<Sample> const& samples, std::vector<std::uint32_t> const& durations, PictureSize size)
{
    std::uint32_t total = std::accumulate(durations.begin(), durations.end(), std::uint32_t(0));
    std::string minf = atom("minf", vmhd() + hdlr("dhlr", "alis") + dinf() + stbl(samples, durations, size));
    std::string mdia = atom("mdia", mdhd(total) + hdlr("mhlr", "vide") + minf);
    return atom("moov", mvhd(total) + atom("trak", tkhd(total, size) + mdia));
}

// "Été 2024!" becomes "t-2024": a dash is never put first, "é" and the space share one, and the
// dash for "!" is trimmed at the end.
std::string slug(std::string_view name)
{
    std::string out;
    for (unsigned char c : name) {
        // A UTF-8 continuation byte belongs to the character its lead byte
        // already stood for.
        if ((c & 0xC0) == 0x80)
            continue;
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += char(c);
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    // Only ASCII is left, so the cut cannot split a character. It can leave a dash at the end,
    // which is why the trimming comes after it.
    if (out.size() > SLUG_MAX)
        out.resize(SLUG_MAX);
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    return out;
}

} // namespace tolk::browser::movie
