#include "git/index_key.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <utility>
#include <sys/mman.h>
#include <unistd.h>

namespace tolk::git {

namespace {

std::uint32_t be32(unsigned char const* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

std::uint16_t be16(unsigned char const* p)
{
    return std::uint16_t(p[0] << 8 | p[1]);
}

constexpr std::size_t STAT_BYTES = 40; // ctime, mtime, dev, ino, mode, uid, gid, size
constexpr std::size_t MODE_AT = 24;
constexpr std::uint32_t MODE_TYPE = 0170000;
constexpr std::uint32_t GITLINK = 0160000;
constexpr std::uint16_t EXTENDED = 0x4000;
constexpr std::uint16_t NAME_MASK = 0x0fff;

// git's varint: seven bits a byte, each continuation adding one.
std::optional<std::size_t> varint(unsigned char const*& at, unsigned char const* end)
{
    if (at == end)
        return std::nullopt;
    unsigned char c = *at++;
    std::uint64_t value = c & 127;
    while (c & 128) {
        if (at == end || value >= (std::uint64_t(1) << 50))
            return std::nullopt;
        c = *at++;
        value = ((value + 1) << 7) | (c & 127);
    }
    return std::size_t(value);
}

// for_each_index_entry's walk, inlined into each reader: on 100,000
// entries a call through std::function and a copy of every name were most
// of a read.
template<class Each>
bool walk_entries(std::string_view bytes, std::size_t hash_size, Each&& each)
{
    constexpr std::size_t HEADER = 12;
    if (bytes.size() < HEADER + hash_size || std::memcmp(bytes.data(), "DIRC", 4) != 0)
        return false;
    auto const* begin = reinterpret_cast<unsigned char const*>(bytes.data());
    auto const* end = begin + bytes.size() - hash_size; // the closing checksum
    std::uint32_t version = be32(begin + 4);
    std::uint32_t count = be32(begin + 8);
    if (version < 2 || version > 4)
        return false;
    std::string path; // the last entry's, which a version 4 entry's name starts from
    std::string_view name_of; // this entry's: in `bytes` itself before version 4
    auto const* at = begin + HEADER;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t fixed = STAT_BYTES + hash_size + 2;
        if (std::size_t(end - at) < fixed)
            return false;
        IndexEntry entry { .mode = be32(at + MODE_AT), .ctime_seconds = be32(at), .mtime_seconds = be32(at + 8) };
        std::uint16_t flags = be16(at + STAT_BYTES + hash_size);
        if (flags & EXTENDED) {
            if (version < 3)
                return false;
            fixed += 2;
            if (std::size_t(end - at) < fixed)
                return false;
        }
        auto const* name = at + fixed;
        if (version == 4) {
            auto strip = varint(name, end);
            if (!strip || *strip > path.size())
                return false;
            auto const* nul = static_cast<unsigned char const*>(std::memchr(name, 0, std::size_t(end - name)));
            if (!nul)
                return false;
            path.resize(path.size() - *strip);
            path.append(reinterpret_cast<char const*>(name), std::size_t(nul - name));
            name_of = path;
            at = nul + 1;
        } else {
            // A name of 0xfff bytes or more says 0xfff; its end is its NUL.
            std::size_t length = flags & NAME_MASK;
            if (length == NAME_MASK) {
                if (std::size_t(end - name) <= length)
                    return false;
                auto const* nul = static_cast<unsigned char const*>(std::memchr(name + length, 0, std::size_t(end - name) - length));
                if (!nul)
                    return false;
                length = std::size_t(nul - name);
            }
            // NUL-padded to a multiple of eight, at least one NUL.
            std::size_t size = (fixed + length + 8) & ~std::size_t(7);
            if (std::size_t(end - at) < size || name[length] != 0)
                return false;
            name_of = std::string_view(reinterpret_cast<char const*>(name), length);
            at += size;
        }
        if (name_of.empty())
            return false;
        // A sparse index's folder entries stand for entries this reader
        // cannot see.
        if ((entry.mode & MODE_TYPE) == 0040000)
            return false;
        entry.path = name_of;
        each(entry);
    }
    // Extensions: one git requires (a lower-case signature: a split index's
    // link to its shared part, a sparse index) means entries elsewhere.
    while (at != end) {
        if (std::size_t(end - at) < 8 || at[0] < 'A' || at[0] > 'Z')
            return false;
        std::size_t size = be32(at + 4);
        if (std::size_t(end - at) - 8 < size)
            return false;
        at += 8 + size;
    }
    return true;
}

} // namespace

bool for_each_index_entry(std::string_view bytes, std::size_t hash_size, std::function<void(IndexEntry const&)> const& each)
{
    return walk_entries(bytes, hash_size, each);
}

std::optional<std::vector<std::string>> gitlinks_of_index(std::string_view bytes, std::size_t hash_size)
{
    std::vector<std::string> out;
    bool whole = walk_entries(bytes, hash_size, [&](IndexEntry const& entry) {
        if ((entry.mode & MODE_TYPE) == GITLINK && (out.empty() || out.back() != entry.path))
            out.emplace_back(entry.path);
    });
    if (!whole)
        return std::nullopt;
    return out;
}

std::optional<std::int64_t> settled_before(std::string_view bytes, std::size_t hash_size, std::int64_t written_seconds)
{
    std::int64_t before = written_seconds;
    bool whole = walk_entries(bytes, hash_size, [&](IndexEntry const& entry) {
        if (std::int64_t(entry.ctime_seconds) >= written_seconds)
            before = std::min(before, std::int64_t(entry.mtime_seconds));
    });
    if (!whole)
        return std::nullopt;
    return before;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : mapped(std::exchange(other.mapped, nullptr)), mapped_size(std::exchange(other.mapped_size, 0)),
      size(std::exchange(other.size, 0))
{
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept
{
    if (this != &other) {
        FileBytes dropped(std::move(*this));
        mapped = std::exchange(other.mapped, nullptr);
        mapped_size = std::exchange(other.mapped_size, 0);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

FileBytes::~FileBytes()
{
    if (mapped)
        ::munmap(mapped, mapped_size);
}

std::optional<FileBytes> read_whole(int fd, std::size_t size)
{
    FileBytes out;
    // At least a byte: mmap refuses an empty mapping. Not on huge pages:
    // where the system must compact memory for one, a fault waited 40 ms.
    out.mapped_size = std::max<std::size_t>(size, 1);
    void* at = ::mmap(nullptr, out.mapped_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (at == MAP_FAILED)
        return std::nullopt;
    out.mapped = static_cast<char*>(at);
    std::size_t got = 0;
    while (got < size) {
        auto n = ::pread(fd, out.mapped + got, size - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        got += std::size_t(n);
    }
    out.size = size;
    return out;
}

} // namespace tolk::git
