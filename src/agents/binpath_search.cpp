// The stateless searches of binpath: PATH texts, known directories and the
// version-manager trees.
#include "agents/binpath.h"
#include "base/user_home.h"
#include "base/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::agents::binpath {

// stat follows symbolic links, so a link is judged by its target and a dangling one gives false.
// One execute bit, be it owner, group or other, is enough.
bool is_executable(fs::path const& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Splits at "/" and drops empty parts, so repeated and trailing slashes vanish: "/usr//bin/" gives
// "/", "usr", "bin". The leading "/" stays as a part of its own, which keeps "/usr" apart from the
// relative "usr". "." and ".." are left as they stand, and the file system is not asked.
static std::vector<std::string> components(fs::path const& p)
{
    std::vector<std::string> out;
    std::string const& s = p.native();
    if (!s.empty() && s[0] == '/')
        out.emplace_back("/");
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos)
            j = s.size();
        if (j > i)
            out.emplace_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Equality of the text by components: "/a/b/" equals "/a//b", but a symbolic link does not equal
// its target.
bool same_path(fs::path const& a, fs::path const& b)
{
    return components(a) == components(b);
}

bool path_less(fs::path const& a, fs::path const& b)
{
    // std::string compares bytes as char; unsigned order is what byte order means.
    auto ca = components(a), cb = components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end(),
        [](std::string const& x, std::string const& y) {
            return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                [](char l, char r) { return static_cast<unsigned char>(l) < static_cast<unsigned char>(r); });
        });
}

// Compares whole components, so "/w/app2" is not under "/w/app" while "/w/app" itself is. The size
// test must come first: it keeps std::equal from reading past the end of the shorter path.
bool path_starts_with(fs::path const& path, fs::path const& prefix)
{
    auto cp = components(path), cx = components(prefix);
    return cx.size() <= cp.size() && std::equal(cx.begin(), cx.end(), cp.begin());
}

// The order is a priority: search_known_dirs takes the first hit, and child_path_from appends the
// directories in this order. Without a home the list is empty, system directories included.
std::vector<fs::path> known_dirs_for(std::optional<fs::path> const& home)
{
    if (!home)
        return {};
    fs::path const& h = *home;
    static constexpr char const* UNDER_HOME[] = {
        ".local/bin",
        ".claude/local",
        ".bun/bin",
        ".npm-global/bin",
        ".volta/bin",
        "Library/pnpm/bin",
        "Library/pnpm",
        ".local/share/pnpm/bin",
        ".local/share/pnpm",
        ".yarn/bin",
        ".n/bin",
        ".nix-profile/bin",
    };
    std::vector<fs::path> dirs;
    for (char const* rel : UNDER_HOME)
        dirs.push_back(h / rel);
    auto parts = components(h);
    // The last component of the home serves as the user name: "/home/ann" leads to
    // "/etc/profiles/per-user/ann/bin". A home of "/" has just the root part, which is no name, so
    // the path is then built without one.
    std::string user = parts.empty() || parts.back() == "/" ? std::string() : parts.back();
    dirs.push_back(user.empty() ? fs::path("/etc/profiles/per-user/bin") : fs::path("/etc/profiles/per-user") / user / "bin");
    dirs.push_back("/opt/homebrew/bin");
    dirs.push_back("/usr/local/bin");
    return dirs;
}

std::vector<fs::path> known_dirs()
{
    return known_dirs_for(user_home_dir());
}

// Tries the entries from left to right and returns the first executable one. "/a::/b" is read as
// "/a", an empty entry and "/b"; an empty text is one empty entry, unlike in child_path_from.
std::optional<fs::path> search_path_text(std::string_view path_text, std::string_view name)
{
    std::size_t i = 0;
    while (true) {
        std::size_t j = path_text.find(':', i);
        std::string_view entry = path_text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        // An empty entry joins to the bare name, which stat resolves against
        // the working directory, as a shell would.
        fs::path candidate = fs::path(std::string(entry)) / std::string(name);
        if (entry.empty())
            candidate = fs::path(std::string(name));
        if (is_executable(candidate))
            return candidate;
        // The end is tested after the entry was tried, so the last one is not lost. With "/a:" the
        // next start equals the text's length, which substr accepts, and yields a final empty
        // entry.
        if (j == std::string_view::npos)
            return std::nullopt;
        i = j + 1;
    }
}

// An unset PATH finds nothing, while a PATH set to an empty text is still searched as one empty
// entry.
std::optional<fs::path> search_path(std::string_view name)
{
    char const* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    return search_path_text(path, name);
}

namespace {

// For ENOENT on Linux this reads "No such file or directory (os error 2)".
std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Why `interpreter` cannot be executed, as the system says it; none when it can.
std::optional<std::string> not_runnable(fs::path const& interpreter)
{
    struct stat st;
    if (::stat(interpreter.c_str(), &st) != 0)
        return interpreter.string() + ": " + os_text(errno);
    // A directory or a file without execute bits passes stat and leaves no errno to report, so
    // EACCES is given, the code execve uses for these cases.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return interpreter.string() + ": " + os_text(EACCES);
    return std::nullopt;
}

// Splits at spaces and tabs and collapses runs of them, so no empty word comes out; quotes have no
// meaning here.
std::vector<std::string> words_of(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t')
            ++j;
        if (j > i)
            out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace

// Returns the reason why a "#!" script cannot start, or none when no obstacle was found. None also
// covers a file that cannot be opened and one without "#!", so it does not prove that the program
// runs.
std::optional<std::string> launcher_cannot_run(fs::path const& program, std::string_view path_text)
{
    // What the kernel reads of the line (its limit is 256 bytes).
    constexpr std::size_t LINE_LIMIT = 256;
    std::ifstream in(program, std::ios::binary);
    std::string head(LINE_LIMIT, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the limit, or one that did not open, leaves fewer bytes than asked for.
    // Cutting to gcount removes the zero padding, which would otherwise end up in the words.
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (!head.starts_with("#!"))
        return std::nullopt;
    auto line = std::string_view(head).substr(2);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    auto words = words_of(line);
    if (words.empty())
        return std::nullopt;
    fs::path interpreter = words[0];
    if (auto why = not_runnable(interpreter))
        return why;
    // Other interpreters are not followed further. env is, because it exists while the program it
    // has to find may not.
    if (interpreter.filename() != "env")
        return std::nullopt;
    // env's own options and NAME=VALUE settings come before the program.
    for (std::size_t i = 1; i < words.size(); ++i) {
        auto const& word = words[i];
        if (word.starts_with("-") || word.find('=') != std::string::npos)
            continue;
        // A word with a slash is taken as a path and not searched for. Other names are looked up
        // in the given path_text, not in this process's PATH, so the caller must pass the PATH the
        // program will be started with.
        bool found = word.find('/') != std::string::npos ? is_executable(word)
                                                         : search_path_text(path_text, word).has_value();
        if (found)
            return std::nullopt;
        return interpreter.string() + ": '" + word + "': No such file or directory";
    }
    return std::nullopt;
}

namespace {

struct VersionTree {
    // Relative to the home directory; search_known_dirs joins the two.
    char const* root;
    // How many directory levels below root are listed to reach the version directories: 1 for
    // root/version, 2 for root/tool/version.
    int depth;
    std::vector<std::string_view> subpaths; // "" is the version directory itself; "=" a directory named like the program
};

// Built on the first call and shared afterwards. The order counts, since search_known_dirs stops
// at the first tree with a hit.
std::vector<VersionTree> const& version_trees()
{
    static std::vector<VersionTree> const TREES = {
        { ".nvm/versions/node", 1, { "bin" } },
        { ".nodenv/versions", 1, { "bin" } },
        { "Library/Application Support/fnm/node-versions", 1, { "installation/bin" } },
        { ".local/share/fnm/node-versions", 1, { "installation/bin" } },
        { ".asdf/installs", 2, { "bin" } },
        { ".proto/tools", 2, { "bin" } },
        { ".local/share/mise/installs", 2, { "bin", "", "=" } },
    };
    return TREES;
}

// Lists the tree down to its version directories, then tries the subpaths in each until a
// candidate is executable. With depth 2, subpath "bin" and name "x", a candidate is
// root/tool/version/bin/x; with "=" it is root/tool/version/x/x.
std::optional<fs::path> find_versioned(fs::path const& root, VersionTree const& tree, std::string_view name)
{
    std::vector<fs::path> level { root };
    // Each round replaces the level by the entries found in it. A missing root or a plain file
    // sets ec and adds nothing, so an absent version manager ends as an empty level and not as an
    // error.
    for (int d = 0; d < tree.depth; ++d) {
        std::vector<fs::path> next;
        for (auto const& dir : level) {
            std::error_code ec;
            fs::directory_iterator it(dir, ec), end;
            while (!ec && it != end) {
                next.push_back(it->path());
                it.increment(ec);
            }
        }
        level = std::move(next);
    }
    // Directory iteration has no defined order, so sorting is what makes the choice repeatable.
    // The walk then runs backwards from the last path in byte order: v20.1.0 is tried before
    // v18.2.0.
    std::sort(level.begin(), level.end(), path_less);
    for (auto it = level.rbegin(); it != level.rend(); ++it) {
        for (auto sub : tree.subpaths) {
            fs::path candidate;
            if (sub.empty())
                candidate = *it / std::string(name);
            else if (sub == "=")
                candidate = *it / std::string(name) / std::string(name);
            else
                candidate = *it / std::string(sub) / std::string(name);
            if (is_executable(candidate))
                return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

// The fixed directories come before the version trees, so a directly installed program wins over
// one inside a version manager, and the slower directory listings are avoided when it is there.
std::optional<fs::path> search_known_dirs(std::string_view name)
{
    auto home = user_home_dir();
    if (!home)
        return std::nullopt;
    for (auto const& dir : known_dirs_for(home)) {
        fs::path candidate = dir / std::string(name);
        if (is_executable(candidate))
            return candidate;
    }
    for (auto const& tree : version_trees())
        if (auto hit = find_versioned(*home / tree.root, tree, name))
            return hit;
    return std::nullopt;
}

std::optional<std::string> login_path_from_output(std::string_view out)
{
    if (!is_valid_utf8(out))
        return std::nullopt;
    // The last marker counts, so whatever was printed before it, even an earlier marker, is
    // ignored. A marker with nothing after it gives an empty text, not none.
    std::size_t at = out.rfind(LOGIN_PATH_MARKER);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string text(out.substr(at + LOGIN_PATH_MARKER.size()));
    // Trailing white space only; a PATH has no reason to end in anything
    // beyond ASCII space and line ends, but the rule covers Unicode blanks
    // the shell might echo (NBSP, U+2028...) by their UTF-8 forms.
    auto ends_with_space = [&](std::string const& s) -> std::size_t {
        if (s.empty())
            return 0;
        unsigned char c = s.back();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            return 1;
        static constexpr std::string_view WIDE[] = { "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
            "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80" };
        for (auto w : WIDE)
            if (s.size() >= w.size() && std::string_view(s).substr(s.size() - w.size()) == w)
                return w.size();
        // U+2000..U+200A
        if (s.size() >= 3) {
            auto t = std::string_view(s).substr(s.size() - 3);
            if (static_cast<unsigned char>(t[0]) == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80
                && static_cast<unsigned char>(t[2]) >= 0x80 && static_cast<unsigned char>(t[2]) <= 0x8A)
                return 3;
        }
        return 0;
    };
    // One blank goes per round, so "/bin \r\n" takes three rounds to become "/bin". A length of 0
    // ends the loop, as does an emptied text.
    while (std::size_t n = ends_with_space(text))
        text.resize(text.size() - n);
    return text;
}

// Keeps the process's entries first and in order, then appends the extra and the known directories
// not yet there. "/usr/bin:/bin" with extra "/opt/x" and known "/usr/bin/" gives
// "/usr/bin:/bin:/opt/x". Existing entries therefore keep precedence over added ones.
std::string child_path_from(std::optional<std::string> const& process_path, std::vector<fs::path> const& extra,
    std::vector<fs::path> const& known)
{
    std::string current = process_path.value_or("");
    std::vector<fs::path> list;
    std::size_t i = 0;
    while (true) {
        std::size_t j = current.find(':', i);
        list.emplace_back(current.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos)
            break;
        i = j + 1;
    }
    // An unset or empty PATH has no entries, not one empty entry.
    if (current.empty())
        list.clear();
    // Compares with everything listed so far, so an added directory also blocks later copies of
    // itself. Duplicates already in the process's PATH stay, as they do not pass through here.
    auto add = [&](fs::path const& dir) {
        for (auto const& have : list)
            if (same_path(have, dir))
                return;
        list.push_back(dir);
    };
    for (auto const& d : extra)
        add(d);
    for (auto const& d : known)
        add(d);
    std::string joined;
    for (std::size_t k = 0; k < list.size(); ++k) {
        // The process's own entries were split at ":" and cannot contain one, so this concerns
        // added directories. A single such directory drops the other additions too.
        std::string const& s = list[k].native();
        // A ":" inside an entry cannot be written into PATH; keep ours as is.
        if (s.find(':') != std::string::npos)
            return lossy_utf8(current);
        // The index decides, not whether joined is empty: a leading empty entry, as in ":/a", must
        // keep its colon.
        if (k)
            joined += ':';
        joined += s;
    }
    return lossy_utf8(joined);
}

std::string child_path(std::vector<fs::path> const& extra)
{
    char const* path = std::getenv("PATH");
    return child_path_from(path ? std::optional<std::string>(path) : std::nullopt, extra, known_dirs());
}

} // namespace tolk::agents::binpath
