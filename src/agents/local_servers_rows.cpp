// Reading `ps` and `lsof` output, and forming the listing from it.
#include "agents/binpath.h"
#include "agents/local_servers.h"
#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace tolk::agents::local_servers {

namespace {

// Lines split at LF, a CR before it dropped, empty lines skipped.
template<class F>
void for_each_line(std::string_view text, F&& f)
{
    // The bound includes text.size(), so a last line without LF is handled like the others. After
    // a final LF one empty line results, which is skipped.
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string_view::npos)
            j = text.size();
        std::string_view line = text.substr(i, j - i);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty())
            f(line);
        i = j + 1;
    }
}

// A decimal unsigned number; one leading "+" allowed, nothing else.
template<class T>
std::optional<T> parse_unsigned(std::string_view s)
{
    // std::from_chars does not accept a "+", so it is removed beforehand. The digit test then
    // refuses a second sign, blanks and an empty rest.
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    T value {};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Overflow lands here: "70000" read as a 16-bit port gives none instead of a wrapped number.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// ps pads its columns, so leading blanks and runs of them must not produce empty words. The
// results are views into line and are valid only as long as its text.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    while (i < line.size()) {
        while (i < line.size() && blank(line[i]))
            ++i;
        std::size_t j = i;
        while (j < line.size() && !blank(line[j]))
            ++j;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace

// First collects the children of each parent, then walks down from root with a stack, so the order
// of the ps lines does not matter. "12 11", "11 10" and "10 1" with root 10 give 10, 11 and 12.
// The root is in the set even if ps did not list it.
std::set<std::uint32_t> descendants_in(std::string_view ps_output, std::uint32_t root)
{
    std::string text = lossy_utf8(ps_output);
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    for_each_line(text, [&](std::string_view line) {
        auto w = words(line);
        if (w.size() < 2)
            return;
        auto pid = parse_unsigned<std::uint32_t>(w[0]);
        auto ppid = parse_unsigned<std::uint32_t>(w[1]);
        if (pid && ppid)
            children[*ppid].push_back(*pid);
    });
    std::set<std::uint32_t> tree { root };
    std::vector<std::uint32_t> stack { root };
    while (!stack.empty()) {
        std::uint32_t p = stack.back();
        stack.pop_back();
        auto it = children.find(p);
        if (it == children.end())
            continue;
        // Only a newly inserted id is pushed, so repeated lines or a loop in the parent links
        // cannot keep the walk going forever.
        for (std::uint32_t child : it->second)
            if (tree.insert(child).second)
                stack.push_back(child);
    }
    return tree;
}

std::vector<Listener> parse_listeners(std::string_view lsof_output)
{
    static constexpr std::string_view LOCAL_HOSTS[] = { "*", "[::]", "[::1]", "0.0.0.0", "127.0.0.1", "localhost" };
    std::string text = lossy_utf8(lsof_output);
    std::vector<Listener> rows;
    std::uint32_t pid = 0;
    std::string command;
    for_each_line(text, [&](std::string_view line) {
        char tag = line[0];
        std::string_view value = line.substr(1);
        if (tag == 'p') {
            // An unreadable id becomes 0, which suppresses the addresses that follow until the
            // next "p" line, so they are not credited to the previous process.
            pid = parse_unsigned<std::uint32_t>(value).value_or(0);
        } else if (tag == 'c') {
            command = std::string(value);
        } else if (tag == 'n') {
            // The last colon separates the port, since IPv6 hosts contain colons themselves:
            // "[::1]:5173" splits into "[::1]" and 5173.
            std::size_t colon = value.rfind(':');
            if (colon == std::string_view::npos)
                return;
            auto port = parse_unsigned<std::uint16_t>(value.substr(colon + 1));
            std::string_view host = value.substr(0, colon);
            if (!port || std::find(std::begin(LOCAL_HOSTS), std::end(LOCAL_HOSTS), host) == std::end(LOCAL_HOSTS))
                return;
            if (pid != 0)
                rows.push_back({ pid, command, *port });
        }
    });
    return rows;
}

// Uses the same field lines as parse_listeners. If a process has several "n" lines, the last one
// stays.
std::map<std::uint32_t, std::string> parse_cwds(std::string_view lsof_output)
{
    std::string text = lossy_utf8(lsof_output);
    std::map<std::uint32_t, std::string> cwds;
    std::uint32_t pid = 0;
    for_each_line(text, [&](std::string_view line) {
        if (line[0] == 'p')
            pid = parse_unsigned<std::uint32_t>(line.substr(1)).value_or(0);
        else if (line[0] == 'n' && pid != 0)
            cwds[pid] = std::string(line.substr(1));
    });
    return cwds;
}

// The error_code overload reports a missing path without throwing, so one vanished directory does
// not end the whole listing.
std::filesystem::path resolved(std::filesystem::path const& path)
{
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    return ec ? path : canonical;
}

// A listener is kept if it belongs to the session's process tree, or else if its working directory
// lies in the session's. The first kind is marked mine; this program's own sockets are dropped
// before either test.
std::vector<LocalServer> form_rows(std::vector<Listener> const& rows, RowContext const& context)
{
    std::vector<LocalServer> kept;
    std::unordered_set<std::uint16_t> ports;
    for (auto const& row : rows) {
        if (row.pid == context.own_pid)
            continue;
        bool mine;
        if (context.tree.contains(row.pid)) {
            mine = true;
        } else {
            auto cwd = context.cwds.find(row.pid);
            if (!context.session_cwd || cwd == context.cwds.end())
                continue;
            // Both sides must be canonical, or a directory reached through a symbolic link would
            // not match the session's path.
            if (!agents::binpath::path_starts_with(resolved(cwd->second), *context.session_cwd))
                continue;
            mine = false;
        }
        // Done after the filters, so a rejected row does not use up its port. A server listening
        // on both IPv4 and IPv6 yields two rows with one port, of which the first is kept.
        if (!ports.insert(row.port).second)
            continue;
        kept.push_back({ row.port, row.command, mine });
    }
    // Ports 8080 (not mine), 5173 (mine) and 3000 (not mine) come out as 5173, 3000, 8080.
    std::stable_sort(kept.begin(), kept.end(), [](LocalServer const& a, LocalServer const& b) {
        if (a.mine != b.mine)
            return a.mine;
        return a.port < b.port;
    });
    return kept;
}

} // namespace tolk::agents::local_servers
