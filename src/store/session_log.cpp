#include "store/session_log.h"

#include "base/fd.h"
#include "base/ids.h"
#include "base/user_home.h"
#include "base/memory.h"
#include "base/utf8.h"
#include "json/value.h"
#include "rt/async.h"
#include "store/home.h"
#include "store/index.h"
#include "store/item_log.h"
#include "store/owner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace tolk::store {

namespace {

enum class Missing { Empty, Error };

// Lines per decoding thread: below this a thread costs more than it saves.
constexpr std::size_t DECODE_CHUNK_LINES = 4096;

// How far back an append looks for the start of a line cut off mid-write.
// A longer fragment is not checked and dropped: it is ended with a line
// feed, and the reader skips it as a damaged line.
constexpr off_t TAIL_REPAIR_WINDOW = 1 << 20;

// What a whole read skipped, told on stderr in one note per kind: a last
// line cut off mid-write, and the damaged lines with where the first is.
class DamageNotes {
public:
    explicit DamageNotes(std::string_view what) : m_what(what) {}
    DamageNotes(DamageNotes const&) = delete;
    DamageNotes& operator=(DamageNotes const&) = delete;

    void cut_off_last()
    {
        std::fprintf(stderr, "[session log] skipped a last line cut off mid-write in %.*s\n", int(m_what.size()), m_what.data());
    }
    void damaged(std::uint64_t at)
    {
        if (m_damaged++ == 0)
            m_first = at;
    }
    ~DamageNotes()
    {
        if (m_damaged == 1)
            std::fprintf(stderr, "[session log] skipped a damaged line at byte %llu of %.*s\n",
                static_cast<unsigned long long>(m_first), int(m_what.size()), m_what.data());
        else if (m_damaged > 1)
            std::fprintf(stderr, "[session log] skipped %zu damaged lines of %.*s, the first at byte %llu\n", m_damaged,
                int(m_what.size()), m_what.data(), static_cast<unsigned long long>(m_first));
    }

private:
    std::string_view m_what;
    std::size_t m_damaged = 0;
    std::uint64_t m_first = 0;
};

// The seq of the last whole line of the log open at `fd`: a line written
// after it that numbers nothing of its own takes that number, so the log's
// numbers never go down. None when no last line reads within a window.
std::optional<std::uint64_t> last_line_seq(int fd);

} // namespace

asio::awaitable<Result<fs::path>> get_session_path(std::string session_id)
{
    if (auto ok = check_session_id(session_id); !ok)
        co_return std::move(ok).error();
    auto dir = co_await app_subdir("sessions");
    if (!dir)
        co_return std::move(dir).error();
    co_return *dir / (session_id + ".jsonl");
}

asio::awaitable<Result<fs::path>> pi_session_file(std::string session_id)
{
    if (auto ok = check_session_id(session_id); !ok)
        co_return std::move(ok).error();
    auto dir = co_await app_subdir("pi-sessions");
    if (!dir)
        co_return std::move(dir).error();
    co_return *dir / (session_id + ".jsonl");
}

Result<bool> append_log_line(fs::path const& path, std::string line, LogCreate create)
{
    return append_log_line(path, [&](std::optional<std::uint64_t>) { return std::move(line); }, create);
}

std::optional<LogEnd> log_end(fs::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return LogEnd { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size) };
}

Result<bool> append_log_line(fs::path const& path, std::function<std::string(std::optional<std::uint64_t>)> const& make,
    LogCreate create, LogEnd* end)
{
    auto opened = open_regular(path, create == LogCreate::Yes ? O_RDWR | O_APPEND | O_CREAT : O_RDWR | O_APPEND);
    if (!opened) {
        if (create == LogCreate::No && opened.error().os_error() == ENOENT)
            return false;
        return with_cause("failed to open session file", opened.error());
    }
    int fd = opened->release();
    // A crash mid-append leaves a last line without its line feed. Appending
    // after it would glue two events into one unreadable line, so finish a
    // complete one, or drop a fragment. The lock keeps two appenders from
    // both repairing the same tail.
    ::flock(fd, LOCK_EX);
    std::string lead;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = 0;
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
            std::string tail;
            off_t from = st.st_size > TAIL_REPAIR_WINDOW ? st.st_size - TAIL_REPAIR_WINDOW : 0;
            tail.resize(std::size_t(st.st_size - from));
            auto got = ::pread(fd, tail.data(), tail.size(), from);
            tail.resize(got > 0 ? std::size_t(got) : 0);
            auto nl = tail.rfind('\n');
            std::size_t frag_start = nl == std::string::npos ? 0 : nl + 1;
            bool whole_tail = nl != std::string::npos || from == 0;
            std::string_view fragment = std::string_view(tail).substr(frag_start);
            if (whole_tail && !decode_event(fragment)) {
                std::fprintf(stderr, "[session log] dropped a line cut off mid-write in %s\n", display_path(path).c_str());
                [[maybe_unused]] int t = ::ftruncate(fd, from + off_t(frag_start));
            } else {
                lead = "\n";
            }
        }
    }
    std::string line = lead + make(last_line_seq(fd));
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    off_t before = ::lseek(fd, 0, SEEK_END);
    auto written = write_all(fd, line);
    // A full disk can take part of the line: cut it off again, so the log
    // is as it was and the same event can be appended once there is room.
    if (!written && before >= 0) {
        [[maybe_unused]] int t = ::ftruncate(fd, before);
    }
    if (written && end && ::fstat(fd, &st) == 0)
        *end = LogEnd { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size) };
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (!written)
        return std::move(written).error();
    return true;
}

asio::awaitable<Result<void>> append_session_event(std::string session_id, AgentEvent event)
{
    auto path = co_await get_session_path(session_id);
    if (!path)
        co_return std::move(path).error();
    auto appended = append_log_line(*path, event_line(event), LogCreate::Yes);
    if (!appended)
        co_return std::move(appended).error();
    co_return Ok();
}

AgentEvent unreadable_notice(AgentEvent const* before, AgentEvent const* after, std::uint64_t at, std::uint64_t lines)
{
    AgentEvent notice;
    notice.id = "unreadable:" + std::to_string(at);
    if (auto const* near = before ? before : after) {
        notice.sessionId = near->sessionId;
        notice.harness = near->harness;
        notice.ts = near->ts;
    }
    if (before)
        notice.seq = before->seq;
    std::string count = lines == 1 ? "1 line" : std::to_string(lines) + " lines";
    notice.payload = Error { .source = ErrorSource::Parser,
        .message = count + " of this conversation could not be read and " + (lines == 1 ? "is" : "are") + " not shown here.",
        .fatal = false };
    return notice;
}

std::vector<AgentEvent> parse_log_text(std::string_view text, std::string_view what, std::uint64_t at, Unreadable unreadable)
{
    auto lines = json::split_lines(text);
    bool cut = !text.empty() && text.back() != '\n';
    std::size_t n = lines.size();
    std::vector<std::optional<AgentEvent>> slots(n);
    std::vector<bool> bad(n, false);
    auto decode_range = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            auto e = decode_event(lines[i]);
            if (e)
                slots[i] = std::move(*e);
            else
                bad[i] = true;
        }
    };
    std::size_t workers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), (n + DECODE_CHUNK_LINES - 1) / DECODE_CHUNK_LINES);
    if (workers <= 1) {
        decode_range(0, n);
    } else {
        std::vector<std::thread> threads;
        std::size_t per = (n + workers - 1) / workers;
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back(decode_range, w * per, std::min(n, (w + 1) * per));
        for (auto& t : threads)
            t.join();
    }
    std::vector<AgentEvent> events;
    events.reserve(n);
    DamageNotes notes(what);
    // A run of skipped lines: where it starts and how long it is.
    std::uint64_t run_at = 0, run = 0;
    auto end_run = [&](AgentEvent const* after) {
        if (run == 0 || unreadable == Unreadable::Dropped)
            return;
        auto const* before = events.empty() ? nullptr : &events.back();
        if (before || after)
            events.push_back(unreadable_notice(before, after, run_at, run));
        run = 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (bad[i]) {
            auto where = at + std::uint64_t(lines[i].data() - text.data());
            if (cut && i + 1 == n)
                notes.cut_off_last();
            else
                notes.damaged(where);
            // A blank line held nothing: nothing is missing.
            if (lines[i].find_first_not_of(" \t\r") != std::string_view::npos && run++ == 0)
                run_at = where;
            continue;
        }
        // The item's record is the store's, not the conversation's.
        if (std::holds_alternative<IndexRecord>(slots[i]->payload))
            continue;
        end_run(&*slots[i]);
        events.push_back(std::move(*slots[i]));
    }
    end_run(nullptr);
    return events;
}

Result<bool> for_each_log_event(fs::path const& path, std::function<Result<void>(AgentEvent&)> const& each,
    std::function<void(std::uint64_t at)> const& unreadable)
{
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) {
        if (opened.error().os_error() == ENOENT)
            return false;
        return with_cause("could not open session file", opened.error());
    }
    Fd fd = std::move(*opened);
    auto what = display_path(path);
    DamageNotes notes(what);
    // buffer[begin, end) is read and not yet handed on; it starts at byte
    // `base` of the file. `scanned` is how far it is known to hold no line feed.
    std::string buffer(LOG_READ_CHUNK, '\0');
    std::size_t begin = 0, end = 0, scanned = 0;
    std::uint64_t base = 0;
    auto one = [&](std::string_view line, std::uint64_t at, bool unterminated) -> Result<void> {
        auto event = decode_event(line);
        if (!event) {
            if (unterminated)
                notes.cut_off_last();
            else
                notes.damaged(at);
            if (unreadable && line.find_first_not_of(" \t\r") != std::string_view::npos)
                unreadable(at);
            return {};
        }
        return each(*event);
    };
    for (;;) {
        // What is left is the start of one line: move it to the front, and
        // grow the buffer only for a line longer than it.
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            base += begin;
            end -= begin;
            scanned -= begin;
            begin = 0;
        }
        if (end == buffer.size())
            buffer.resize(buffer.size() * 2);
        auto n = ::read(fd.get(), buffer.data() + end, buffer.size() - end);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return with_cause("could not open session file", Fail::os_errno());
        }
        if (n == 0)
            break;
        end += std::size_t(n);
        while (auto* nl = static_cast<char const*>(std::memchr(buffer.data() + scanned, '\n', end - scanned))) {
            std::size_t stop = std::size_t(nl - buffer.data());
            std::string_view line(buffer.data() + begin, stop - begin);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            TRY(one(line, base + begin, false));
            begin = scanned = stop + 1;
        }
        scanned = end;
    }
    if (begin < end)
        TRY(one(std::string_view(buffer.data() + begin, end - begin), base + begin, true));
    return true;
}

SnapshotText::SnapshotText(SessionIndexItem const& item, std::size_t expected_bytes)
{
    // Room for what a fork adds to the lines (an absent cwd filled in, image
    // paths moved); room never written to costs no memory.
    m_text.reserve(expected_bytes + expected_bytes / 8 + 4096);
    base::prefer_huge_pages(m_text.data(), m_text.capacity());
    m_text += json::encode(item);
    m_text.back() = ','; // the item's members, then the snapshot's own
    m_text += "\"events\":[";
}

void SnapshotText::add(AgentEvent const& event)
{
    json::Writer w;
    w.reserve(512);
    json::encode_to(w, event);
    add_encoded(w.text());
}

void SnapshotText::add_encoded(std::string_view event_json)
{
    if (!m_first)
        m_text += ',';
    m_first = false;
    m_text += event_json;
}

json::Encoded SnapshotText::finish(std::optional<std::uint64_t> older_before) &&
{
    m_text += "],\"olderBefore\":";
    m_text += older_before ? std::to_string(*older_before) : std::string("null");
    m_text += '}';
    return json::Encoded { std::move(m_text) };
}

Result<json::Encoded> whole_snapshot_text(fs::path const& log, SessionIndexItem const& item)
{
    struct stat st {};
    std::size_t expected = ::stat(log.c_str(), &st) == 0 ? std::size_t(st.st_size) : 0;
    SnapshotText text(item, expected);
    std::optional<AgentEvent> last;
    std::uint64_t run_at = 0, run = 0;
    auto end_run = [&](AgentEvent const* after) {
        if (run == 0)
            return;
        if (last || after)
            text.add(unreadable_notice(last ? &*last : nullptr, after, run_at, run));
        run = 0;
    };
    TRY(for_each_log_event(
        log,
        [&](AgentEvent& event) -> Result<void> {
            if (std::holds_alternative<IndexRecord>(event.payload))
                return {};
            end_run(&event);
            text.add(event);
            if (!last)
                last.emplace();
            // Only what a notice copies: a whole copy of every event costs.
            last->sessionId = event.sessionId;
            last->harness = event.harness;
            last->seq = event.seq;
            last->ts = event.ts;
            return {};
        },
        [&](std::uint64_t at) {
            if (run++ == 0)
                run_at = at;
        }));
    end_run(nullptr);
    return std::move(text).finish(std::nullopt);
}

asio::awaitable<Result<std::vector<AgentEvent>>> list_session_events(std::string session_id)
{
    auto path = co_await get_session_path(session_id);
    if (!path)
        co_return std::move(path).error();
    auto text = read_file_nofollow(*path);
    if (!text)
        co_return with_cause("could not open session file", text.error());
    if (!*text)
        co_return std::vector<AgentEvent>();
    co_return parse_log_text(**text, display_path(*path));
}

namespace {
struct SeqLine {
    std::uint64_t seq = 0;
};
}

} // namespace tolk::store

template<>
inline constexpr auto tolk::json::RECORD<tolk::store::SeqLine> = tolk::json::record("SeqLine",
    tolk::json::required("seq", &tolk::store::SeqLine::seq));

namespace tolk::store {

std::optional<std::uint64_t> max_seq(std::string_view text)
{
    std::optional<std::uint64_t> best;
    for (auto line : json::split_lines(text)) {
        auto seq = json::decode<SeqLine>(line);
        // A line damaged only by bytes that are not UTF-8 still says its
        // seq; handing that seq out again would give two events one number.
        if (!seq && !is_valid_utf8(line))
            seq = json::decode<SeqLine>(lossy_utf8(line));
        if (seq && (!best || seq->seq > *best))
            best = seq->seq;
    }
    return best;
}

namespace {

std::optional<std::uint64_t> last_line_seq(int fd)
{
    constexpr off_t WINDOW = 1 << 16;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0)
        return std::nullopt;
    off_t from = st.st_size > WINDOW ? st.st_size - WINDOW : 0;
    std::string tail(std::size_t(st.st_size - from), '\0');
    auto got = ::pread(fd, tail.data(), tail.size(), from);
    if (got <= 0)
        return std::nullopt;
    tail.resize(std::size_t(got));
    while (!tail.empty() && tail.back() == '\n')
        tail.pop_back();
    auto nl = tail.rfind('\n');
    if (nl == std::string::npos && from > 0)
        return std::nullopt;
    auto seq = json::decode<SeqLine>(std::string_view(tail).substr(nl == std::string::npos ? 0 : nl + 1));
    return seq ? std::optional<std::uint64_t>(seq->seq) : std::nullopt;
}

} // namespace

asio::awaitable<Result<std::uint64_t>> next_seq_by_session_id(std::string session_id)
{
    auto path = co_await get_session_path(session_id);
    if (!path)
        co_return std::move(path).error();
    auto text = read_file_nofollow(*path);
    if (!text)
        co_return with_cause("could not read session file", text.error());
    if (!*text)
        co_return std::uint64_t(0);
    auto m = max_seq(**text);
    co_return m ? *m + 1 : std::uint64_t(0);
}

void repoint_event(AgentEvent& event, std::string const& fork_id, fs::path const& old_dir, fs::path const& new_dir,
    std::string const& source_cwd)
{
    auto repoint = [&](std::vector<ImageRef>& images) {
        for (auto& image : images) {
            if (!image.path)
                continue;
            fs::path p(*image.path);
            auto pi = p.begin();
            bool inside = true;
            for (auto oi = old_dir.begin(); oi != old_dir.end(); ++oi, ++pi) {
                if (oi->empty())
                    continue; // a trailing separator
                if (pi == p.end() || *pi != *oi) {
                    inside = false;
                    break;
                }
            }
            if (!inside)
                continue;
            fs::path moved = new_dir;
            for (; pi != p.end(); ++pi)
                moved /= *pi;
            image.path = lossy_utf8(moved.native());
        }
    };
    event.sessionId = fork_id;
    if (auto* user = std::get_if<UserMessage>(&event.payload)) {
        if (!user->cwd)
            user->cwd = source_cwd;
        repoint(user->images);
    } else if (auto* done = std::get_if<ToolCallCompleted>(&event.payload)) {
        repoint(done->result.images);
    }
}

void repoint_events(std::vector<AgentEvent>& events, std::string const& fork_id, fs::path const& old_dir,
    fs::path const& new_dir, std::string const& source_cwd)
{
    for (auto& event : events)
        repoint_event(event, fork_id, old_dir, new_dir, source_cwd);
}

namespace {

// Copies the regular file `name` of the folder `from` into the folder `to`.
Result<void> copy_file_at(int from, int to, char const* name)
{
    Fd in(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in)
        return Fail::os_errno();
    Fd out(::openat(to, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out)
        return Fail::os_errno();
    char buffer[65536];
    for (;;) {
        auto n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail::os_errno();
        }
        if (n == 0)
            break;
        TRY(write_all(out.get(), std::string_view(buffer, std::size_t(n))));
    }
    return out.close();
}

// The folder `name` of `parent`, made when missing; a link there is refused.
Result<Fd> open_or_make_dir_at(int parent, char const* name)
{
    if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST)
        return Fail::os_errno();
    Fd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return Fail::os_errno();
    return dir;
}

// Folders and regular files only, none reached through a link: a link
// planted in a session's attachments would copy a file from outside the
// home into the fork, or a link at the fork's side write one out there.
Result<void> copy_tree(int from, int to)
{
    int listed = ::dup(from);
    ::DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        auto fail = Fail::os_errno();
        if (listed >= 0)
            ::close(listed);
        return fail;
    }
    Result<void> outcome;
    while (auto* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(from, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            outcome = Fail::os_errno();
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            Fd sub(::openat(from, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                outcome = Fail::os_errno();
                break;
            }
            auto made = open_or_make_dir_at(to, entry->d_name);
            if (!made) {
                outcome = std::move(made).error();
                break;
            }
            outcome = copy_tree(sub.get(), made->get());
        } else if (S_ISREG(st.st_mode)) {
            outcome = copy_file_at(from, to, entry->d_name);
        }
        if (!outcome)
            break;
    }
    ::closedir(listing);
    return outcome;
}

} // namespace

Result<void> copy_dir(fs::path const& from, fs::path const& to)
{
    Fd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) {
        if (errno == ENOENT)
            return {};
        return with_cause("failed to read attachments", Fail::os_errno());
    }
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec)
        return Fail::os(ec.value());
    Fd parent(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return Fail::os_errno();
    auto target = TRY(open_or_make_dir_at(parent.get(), to.filename().c_str()));
    return copy_tree(source.get(), target.get());
}

asio::awaitable<Result<std::size_t>> copy_session_log(SessionIndexItem source, std::string fork_id)
{
    if (auto ok = check_session_id(fork_id); !ok)
        co_return std::move(ok).error();
    auto from = co_await get_session_path(source.sessionId);
    if (!from)
        co_return std::move(from).error();
    auto home = co_await get_home_app_dir();
    if (!home)
        co_return std::move(home).error();
    auto path = co_await get_session_path(fork_id);
    if (!path)
        co_return std::move(path).error();
    auto old_dir = *home / "attachments" / source.sessionId;
    auto new_dir = *home / "attachments" / fork_id;
    std::size_t copied = 0;
    co_return co_await rt::run_blocking([&]() -> Result<std::size_t> {
        // Opened at the first event: a log without one copies nothing, not
        // even the attachments.
        // Written under a temporary name and renamed once whole: a kill in
        // the middle of a long copy left a cut-off log under the fork's own
        // name with no index item, kept for good. The flock keeps the
        // start-up sweep of another process off a copy still being written.
        fs::path tmp;
        Fd out;
        bool opened = false;
        std::string pending;
        auto walked = for_each_log_event(*from, [&](AgentEvent& event) -> Result<void> {
            // The source's item is not the fork's.
            if (std::holds_alternative<IndexRecord>(event.payload))
                return {};
            if (!opened) {
                TRY(copy_dir(old_dir, new_dir));
                out = create_locked_temp(*path, tmp);
                if (!out)
                    return Fail::os_errno();
                opened = true;
                pending.reserve(LOG_READ_CHUNK + 4096);
            }
            repoint_event(event, fork_id, old_dir, new_dir, source.cwd);
            pending += event_line(event);
            ++copied;
            if (pending.size() < LOG_READ_CHUNK)
                return {};
            auto written = write_all(out.get(), pending);
            pending.clear();
            return written;
        });
        Result<void> done = walked ? Result<void>() : Result<void>(std::move(walked).error());
        if (done && opened)
            done = write_all(out.get(), pending);
        if (done && opened && ::rename(tmp.c_str(), path->c_str()) != 0)
            done = Fail::os_errno();
        if (!done) {
            // A fork's log cut short is no conversation: none is better.
            if (opened)
                ::unlink(tmp.c_str());
            return std::move(done).error();
        }
        if (opened)
            (void)out.close();
        return copied;
    });
}

asio::awaitable<Result<void>> copy_pi_session_file(std::string source_id, std::string fork_id)
{
    auto from = co_await pi_session_file(source_id);
    if (!from)
        co_return std::move(from).error();
    auto to = co_await pi_session_file(fork_id);
    if (!to)
        co_return std::move(to).error();
    auto copied = [&]() -> Result<void> {
        Fd in(TRY(open_regular(*from, O_RDONLY)));
        Fd out(TRY(open_regular(*to, O_WRONLY | O_CREAT | O_TRUNC)));
        auto bytes = TRY(read_at_most(in.get(), SIZE_MAX));
        TRY(write_all(out.get(), *bytes));
        return out.close();
    }();
    if (!copied)
        co_return with_cause("could not copy " + display_path(*from), copied.error());
    co_return Ok();
}

// ---- pages by turn

bool opens_turn(std::string_view line)
{
    auto doc = json::parse(line);
    if (!doc)
        return false;
    auto const& root = doc->root();
    if (!root.is_object())
        return false;
    auto const* payload = root.find("payload");
    if (!payload || !payload->is_object())
        return false;
    auto const* type = payload->find("type");
    if (!type || !type->is_string())
        return false;
    bool queued = false;
    if (auto const* q = payload->find("queued")) {
        if (!q->is_bool())
            return false;
        queued = q->as_bool();
    }
    auto const* subagent = root.find("subagent");
    bool in_subagent = subagent && !subagent->is_null();
    return type->as_string() == "user_message" && !queued && !in_subagent;
}

std::optional<std::size_t> turn_cut(std::string_view window, bool at_file_start, std::uint32_t wanted)
{
    if (window.empty())
        return std::nullopt;
    std::uint32_t count = 0;
    std::size_t pos = window.size();
    for (;;) {
        std::size_t end = (pos > 0 && window[pos - 1] == '\n') ? pos - 1 : pos;
        std::size_t begin;
        auto nl = end == 0 ? std::string_view::npos : window.rfind('\n', end - 1);
        if (nl != std::string_view::npos) {
            begin = nl + 1;
        } else {
            if (!at_file_start)
                return std::nullopt;
            begin = 0;
        }
        auto line = window.substr(begin, end - begin);
        if (line.find(USER_MESSAGE_TAG) != std::string_view::npos && is_valid_utf8(line) && opens_turn(line)) {
            if (++count == wanted)
                return begin;
        }
        pos = begin;
        if (pos == 0)
            return std::nullopt;
    }
}

asio::awaitable<Result<SessionPage>> read_session_page(std::string session_id, std::optional<std::uint64_t> before, std::uint32_t turns)
{
    auto path = co_await get_session_path(session_id);
    if (!path)
        co_return std::move(path).error();
    co_return co_await rt::run_blocking([&]() -> Result<SessionPage> {
        auto opened = open_regular(*path, O_RDONLY);
        if (!opened) {
            if (opened.error().os_error() == ENOENT)
                return SessionPage {};
            return with_cause("could not open session file", opened.error());
        }
        Fd owned = std::move(*opened);
        int fd = owned.get();
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return Fail::os_errno();
        std::uint64_t size = std::uint64_t(st.st_size);
        std::uint64_t end = before ? std::min(*before, size) : size;
        std::uint64_t window = PAGE_WINDOW;
        std::uint32_t wanted = turns == 0 ? 1 : turns;
        std::string buffer;
        std::uint64_t start = 0;
        std::size_t offset = 0;
        for (;;) {
            start = end < window ? 0 : end - window;
            buffer.resize(std::size_t(end - start));
            std::size_t have = 0;
            while (have < buffer.size()) {
                auto n = ::pread(fd, buffer.data() + have, buffer.size() - have, off_t(start + have));
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return Fail::os_errno();
                }
                if (n == 0)
                    return Fail::os(EIO).context("failed to fill whole buffer");
                have += std::size_t(n);
            }
            window *= 2;
            if (auto cut = turn_cut(buffer, start == 0, wanted)) {
                offset = *cut;
                break;
            }
            if (start == 0) {
                offset = 0;
                break;
            }
        }
        // olderBefore cursors are line starts, so only a page at the log's
        // end can end in a fragment (a line cut off by a crash). A cursor
        // inside a line is the caller's fault, not damage to skip.
        if (end < size && !buffer.empty() && buffer.back() != '\n')
            return Fail("the page cursor " + std::to_string(end) + " is not a line start in " + display_path(*path));
        std::string_view text = std::string_view(buffer).substr(offset);
        SessionPage page { parse_log_text(text, display_path(*path), start + offset, Unreadable::Shown), std::nullopt };
        if (start + offset > 0)
            page.olderBefore = start + offset;
        return page;
    });
}

// ---- start-up

namespace {

// A log that stands for no item (no line of it reads, or an agent this
// build does not know wrote it), by its name, length and time: a large one
// is not read again at every start while it stays as it is.
struct UnlistableLog {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    friend bool operator==(UnlistableLog const&, UnlistableLog const&) = default;
};

} // namespace

} // namespace tolk::store

template<>
inline constexpr auto tolk::json::RECORD<tolk::store::UnlistableLog> = tolk::json::record("UnlistableLog",
    tolk::json::required("name", &tolk::store::UnlistableLog::name),
    tolk::json::required("size", &tolk::store::UnlistableLog::size),
    tolk::json::required("mtimeNs", &tolk::store::UnlistableLog::mtimeNs));

namespace tolk::store {

namespace {

constexpr char const* UNLISTABLE_NAME = "unlistable.json";

// Whether the first line of the log that reads names an agent this build
// knows, which makes it a conversation to list: a stamp, which anyone can
// write, only spares the read of a log that cannot be listed. Stops at
// that line, so a large log of an unknown agent costs one line.
bool names_known_agent(fs::path const& log)
{
    std::optional<Harness> first;
    auto walked = for_each_log_event(log, [&](AgentEvent& event) -> Result<void> {
        first = event.harness;
        return Fail("read far enough");
    });
    (void)walked;
    return first && first->recognized();
}

std::vector<UnlistableLog> read_unlistable(fs::path const& dir)
{
    auto read = read_json_blocking<std::vector<UnlistableLog>>(dir / UNLISTABLE_NAME);
    // A damaged memory of them only costs a read of each again.
    return read ? std::move(*read) : std::vector<UnlistableLog>();
}

} // namespace

Result<UnlistedScan> scan_unlisted_logs(fs::path const& dir, std::set<std::string> const& listed,
    std::chrono::system_clock::time_point written_before)
{
    auto limit = std::chrono::system_clock::to_time_t(written_before);
    UnlistedScan scan;
    auto known = read_unlistable(dir);
    std::vector<UnlistableLog> still;
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return Fail::os_errno().context("could not list " + display_path(dir));
    int listed_fd = ::dup(folder.get());
    ::DIR* listing = listed_fd < 0 ? nullptr : ::fdopendir(listed_fd);
    if (!listing) {
        if (listed_fd >= 0)
            ::close(listed_fd);
        return Fail::os_errno().context("could not list " + display_path(dir));
    }
    while (auto* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.starts_with('.') || !name.ends_with(".jsonl"))
            continue;
        std::string id(name.substr(0, name.size() - std::string_view(".jsonl").size()));
        if (listed.contains(id) || !check_session_id(id))
            continue;
        struct stat info {};
        // Links and odd files are not the store's logs: left alone.
        if (::fstatat(folder.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (info.st_size == 0) {
            // A fork's reservation that a kill left empty: Tolk's own,
            // and nothing of the user's. A recent one may be another
            // process's fork in the making, and one whose session a
            // process holds is that process's, however old.
            if (info.st_mtime < limit && session_owner(id).kind == SessionOwner::Kind::Nobody
                && ::unlinkat(folder.get(), entry->d_name, 0) == 0)
                ++scan.upkeep.removed;
            continue;
        }
        UnlistableLog stamp { std::string(name), std::uint64_t(info.st_size),
            std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec };
        if (std::find(known.begin(), known.end(), stamp) != known.end() && !names_known_agent(dir / std::string(name))) {
            still.push_back(std::move(stamp));
            ++scan.upkeep.unlisted;
            continue;
        }
        // A conversation. A fork holds its log under an flock until its
        // item is in: one held now is being made, not lost.
        Fd log(::openat(folder.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!log || ::flock(log.get(), LOCK_SH | LOCK_NB) != 0)
            continue;
        auto path = dir / std::string(name);
        auto item = item_from_log(path, id);
        if (!item) {
            std::fprintf(stderr, "[session log] %s is kept but could not be listed: %s\n", display_path(path).c_str(),
                item.error().chain().c_str());
            ++scan.upkeep.unlisted;
            // A read that failed may work next time; a log no build lists
            // as it is (an agent this one does not know) is not read again.
            if (item.error().os_error() == 0)
                still.push_back(std::move(stamp));
            continue;
        }
        if (!*item) {
            std::fprintf(stderr, "[session log] %s is kept but no line of it reads: it is not listed\n",
                display_path(path).c_str());
            ++scan.upkeep.unlisted;
            still.push_back(std::move(stamp));
            continue;
        }
        scan.found.push_back(std::move(**item));
    }
    ::closedir(listing);
    if (still != known) {
        json::Writer w;
        json::encode_to(w, still);
        if (auto kept = sync::write_atomic(dir / UNLISTABLE_NAME, w.text()); !kept)
            std::fprintf(stderr, "[session log] could not write %s: %s\n", display_path(dir / UNLISTABLE_NAME).c_str(),
                kept.error().chain().c_str());
    }
    // Oldest first, as they were made.
    std::sort(scan.found.begin(), scan.found.end(),
        [](SessionIndexItem const& a, SessionIndexItem const& b) { return a.created < b.created; });
    return scan;
}

asio::awaitable<Result<LogUpkeep>> tend_unlisted_logs(std::chrono::system_clock::time_point written_before)
{
    // The shared list, not a copy: only its ids are read.
    auto items = co_await cached_index();
    if (!items)
        co_return std::move(items).error().context("the logs no session lists were left as they are");
    auto dir = co_await app_subdir("sessions");
    if (!dir)
        co_return std::move(dir).error();
    std::set<std::string> listed;
    for (auto const& item : **items)
        listed.insert(item.sessionId);
    items->reset();
    auto scanned = co_await rt::run_blocking([&] { return scan_unlisted_logs(*dir, listed, written_before); });
    if (!scanned)
        co_return std::move(scanned).error();
    LogUpkeep upkeep = scanned->upkeep;
    if (scanned->found.empty())
        co_return upkeep;
    auto edited = co_await edit_index(
        [&](std::vector<SessionIndexItem>& current) {
            upkeep.recovered = add_unlisted(current, std::move(scanned->found));
            return upkeep.recovered > 0;
        },
        LockWait::No);
    if (!edited)
        co_return std::move(edited).error().context("the logs no session lists are kept, not listed yet");
    co_return upkeep;
}

std::size_t add_unlisted(std::vector<SessionIndexItem>& current, std::vector<SessionIndexItem> found)
{
    std::set<std::string> now_listed;
    for (auto const& item : current)
        now_listed.insert(item.sessionId);
    std::size_t added = 0;
    for (auto& item : found) {
        if (!now_listed.insert(item.sessionId).second)
            continue;
        current.push_back(std::move(item));
        ++added;
    }
    // A hidden session shows only under its parent: a rebuilt one whose
    // parents lead to no shown session (one missing, a cycle) is shown.
    std::map<std::string, SessionIndexItem const*> by_id;
    for (auto const& item : current)
        by_id.emplace(item.sessionId, &item);
    for (auto at = current.size() - added; at < current.size(); ++at) {
        auto& item = current[at];
        if (!item.hidden)
            continue;
        std::set<std::string> seen { item.sessionId };
        SessionIndexItem const* up = &item;
        while (up && up->hidden && up->parentSessionId && seen.insert(*up->parentSessionId).second) {
            auto parent = by_id.find(*up->parentSessionId);
            up = parent == by_id.end() ? nullptr : parent->second;
        }
        if (up && !(up->hidden && up->parentSessionId))
            continue;
        item.hidden = false;
        if (item.parentSessionId && !by_id.contains(*item.parentSessionId))
            item.parentSessionId.reset();
    }
    return added;
}

} // namespace tolk::store
