/*
 * Makes random and time-ordered ids, checks their text form, and converts time points to UTC text
 * and back. Both id makers start from kernel random bytes, set the version and variant bits over
 * them and share one formatter. The time-ordered one also keeps its last time stamp and counter
 * for the whole process, under a lock. The time reader accepts more than the writer produces:
 * other fraction lengths and numeric offsets.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tolk {

void random_bytes(void* out, std::size_t size)
{
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // One call may fill only part of the buffer, so the loop moves on by what it got.
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // There is no error to return here, and going on would hand out ids made of unfilled
            // bytes.
            std::abort();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

static std::string uuid_text(unsigned char const (&b)[16])
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += HEX[b[i] >> 4];
        out += HEX[b[i] & 15];
    }
    return out;
}

std::string uuid_v4()
{
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // The high four bits of byte 6 hold the version, 4, and the top two bits of byte 8 the
    // variant, binary 10; the other 122 bits stay random.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    return uuid_text(b);
}

std::string uuid_v7()
{
    // RFC 9562 6.2, method 1: a 42-bit counter after the millisecond time
    // stamp (12 bits of rand_a, the top 30 bits of rand_b), seeded at random
    // with its top bit clear each new millisecond so it rarely rolls over.
    // A clock that steps back is held at the last time stamp, so the ids of
    // one process sort in minting order whatever the clock does.
    constexpr std::uint64_t COUNTER_MAX = (std::uint64_t(1) << 42) - 1;
    // Guards the time stamp and the counter together: two threads reading the same pair would mint
    // ids that do not sort apart.
    static std::mutex lock;
    static std::uint64_t last_ms = 0;
    static std::uint64_t counter = 0;

    unsigned char b[16];
    random_bytes(b, sizeof b);
    std::uint64_t ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
    std::uint64_t seed = 0;
    for (int i = 0; i < 6; ++i)
        seed = seed << 8 | b[i];
    // Drops the 48 bits read to 41, which leaves at least 2^41 steps before the counter runs out.
    seed &= COUNTER_MAX >> 1;
    std::uint64_t seq;
    {
        std::lock_guard guard(lock);
        // Covers the same millisecond as well as a clock behind the last stamp, including one that
        // ran ahead by borrowing.
        if (ms <= last_ms) {
            ms = last_ms;
            if (counter == COUNTER_MAX) {
                // Exhausted within one millisecond: borrow the next one.
                ++ms;
                counter = seed;
            } else {
                ++counter;
            }
        } else {
            counter = seed;
        }
        last_ms = ms;
        seq = counter;
    }
    // Highest byte first, so that comparing the texts compares the times. Bytes 0 to 5 gave the
    // seed and are overwritten here; bytes 12 to 15 keep their random bits.
    for (int i = 0; i < 6; ++i)
        b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
    // seq bits 41..30 go to rand_a, 29..0 to rand_b after the variant bits.
    b[6] = static_cast<unsigned char>(0x70 | ((seq >> 38) & 0x0f));
    b[7] = static_cast<unsigned char>(seq >> 30);
    b[8] = static_cast<unsigned char>(0x80 | ((seq >> 24) & 0x3f));
    b[9] = static_cast<unsigned char>(seq >> 16);
    b[10] = static_cast<unsigned char>(seq >> 8);
    b[11] = static_cast<unsigned char>(seq);
    return uuid_text(b);
}

// Takes lower-case digits only, as uuid_text writes them, and looks at neither version nor
// variant.
bool is_uuid_text(std::string_view t)
{
    if (t.size() != 36)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string rfc3339_ms(std::chrono::system_clock::time_point when)
{
    auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    std::int64_t secs = ms_total / 1000;
    int ms = static_cast<int>(ms_total % 1000);
    // Division truncates towards zero, so times before 1970 need a borrow: -1 ms gives second 0
    // and -1 ms, which becomes second -1 and 999 ms, written 1969-12-31T23:59:59.999Z.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::string now_rfc3339() { return rfc3339_ms(std::chrono::system_clock::now()); }

// Checks the length itself and sets `out` only on success.
static bool digits(std::string_view s, std::size_t at, std::size_t n, int& out)
{
    if (at + n > s.size())
        return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s)
{
    int y, mo, d, h, mi, se;
    // The size test stands before the first direct index, so the separators are read only once 19
    // characters are known to be there.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-'
        || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h)
        || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return std::nullopt;
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        std::int64_t scale = 100000000;
        // ".25" adds 200000000 and 50000000. After nine digits the scale is 0, so further ones are
        // accepted but add nothing.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start)
            return std::nullopt;
    }
    int offset_min = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
            return std::nullopt;
        // Minutes ahead of UTC, subtracted below: 12:00+02:00 gives 120 and ends as 10:00 UTC.
        offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size())
        return std::nullopt;
    using namespace std::chrono;
    auto ymd = year_month_day { year { y }, month { static_cast<unsigned>(mo) }, day { static_cast<unsigned>(d) } };
    // Catches days the month lacks, such as 2023-02-29, which the range test above lets pass.
    if (!ymd.ok())
        return std::nullopt;
    auto tp = sys_days { ymd } + hours { h } + minutes { mi } + seconds { se } - minutes { offset_min };
    return time_point_cast<system_clock::duration>(tp + nanoseconds { nanos });
}

} // namespace tolk
