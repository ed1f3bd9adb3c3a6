#include "base/utf8.h"
#include "git/git.h"
#include "git/lines.h"
#include "rt/child.h"

namespace tolk::git {

namespace {

constexpr std::string_view MISSING_SUFFIX = " missing";

bool is_missing_header(std::string_view header)
{
    return header.size() >= 8 && header.ends_with(MISSING_SUFFIX);
}

// The size after the header's last blank: one optional "+", digits only.
std::optional<std::uint64_t> header_size(std::string_view header)
{
    auto blank = header.rfind(' ');
    auto text = blank == std::string_view::npos ? header : header.substr(blank + 1);
    if (!is_valid_utf8(text))
        return std::nullopt;
    return parse_size(text);
}

std::optional<std::string> text_of(Side const& side)
{
    if (auto const* text = std::get_if<std::string>(&side))
        return *text;
    return std::nullopt;
}

std::optional<Unreadable> unreadable_of(Side const& side)
{
    if (std::holds_alternative<SideBinary>(side))
        return Unreadable::Binary;
    if (std::holds_alternative<SideTooLarge>(side))
        return Unreadable::TooLarge;
    return std::nullopt;
}

} // namespace

std::vector<std::optional<std::uint64_t>> parse_batch_check(std::string_view output, std::size_t n)
{
    std::vector<std::optional<std::uint64_t>> sizes;
    sizes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view line;
        while (line.empty() && !output.empty()) {
            auto lf = output.find('\n');
            line = output.substr(0, lf);
            output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
        }
        if (line.empty() || is_missing_header(line))
            sizes.push_back(std::nullopt);
        else
            sizes.push_back(header_size(line));
    }
    return sizes;
}

std::vector<Side> parse_batch(std::string_view output, std::size_t n)
{
    std::vector<Side> sides;
    sides.reserve(n);
    while (sides.size() < n) {
        auto lf = output.find('\n');
        if (lf == std::string_view::npos)
            break;
        auto header = output.substr(0, lf);
        output.remove_prefix(lf + 1);
        if (is_missing_header(header)) {
            sides.push_back(SideMissing {});
            continue;
        }
        auto size = header_size(header);
        if (!size || *size > output.size())
            break;
        auto contents = output.substr(0, *size);
        output.remove_prefix(*size);
        if (!output.empty())
            output.remove_prefix(1); // the newline after the contents
        if (*size > MAX_VERSION_BYTES)
            sides.push_back(SideTooLarge {});
        else if (is_valid_utf8(contents))
            sides.push_back(std::string(contents));
        else
            sides.push_back(SideBinary {});
    }
    while (sides.size() < n)
        sides.push_back(SideMissing {});
    return sides;
}

Task<std::optional<std::string>> batch(fs::path dir, std::string mode, std::vector<std::string> names)
{
    std::string input;
    for (auto const& name : names) {
        input += name;
        input += '\0';
    }
    Env env;
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    auto out = co_await query_output(std::move(dir), argv("cat-file", std::move(mode), "-z"), std::move(env), std::move(input));
    if (!out || !out->status.success())
        co_return std::nullopt;
    co_return std::move(out->out);
}

namespace {

// An entry of a tree that has versions to show: a file's blob, or the
// commit a submodule's gitlink names.
struct Entry {
    std::string id;
    bool submodule = false;
};

// The entry named `path` in `ls-tree -z` output; `lossy`: the name as the
// change list carried it (each byte that is not UTF-8 as U+FFFD), matched
// by that form when it is the only one.
std::optional<Entry> entry_in_listing(std::string_view listing, std::string_view path, bool lossy)
{
    // Records "<mode> <type> <id>\t<name>", each ended by a NUL. The
    // arguments are literal prefixes to ls-tree, so a directory's entry can
    // come back as well: only a blob or a gitlink of exactly this name counts.
    std::optional<Entry> found;
    while (!listing.empty()) {
        auto nul = listing.find('\0');
        auto record = listing.substr(0, nul);
        listing.remove_prefix(nul == std::string_view::npos ? listing.size() : nul + 1);
        auto tab = record.find('\t');
        if (tab == std::string_view::npos)
            continue;
        auto name = record.substr(tab + 1);
        if (lossy ? lossy_utf8(name) != path : name != path)
            continue;
        auto fields = record.substr(0, tab);
        auto first = fields.find(' ');
        auto second = first == std::string_view::npos ? first : fields.find(' ', first + 1);
        if (second == std::string_view::npos)
            continue;
        auto type = fields.substr(first + 1, second - first - 1);
        auto id = fields.substr(second + 1);
        if ((type != "blob" && type != "commit") || !is_object_id(id))
            continue;
        if (found)
            return std::nullopt; // two names read alike: neither is the one asked for
        found = Entry { .id = std::string(id), .submodule = type == "commit" };
        if (!lossy)
            break;
    }
    return found;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The listing that holds a name the front end carried with U+FFFD: its
// folder's, or the whole tree's when the folder's name holds one too.
std::vector<std::string> lossy_listing_args(std::string const& tree, std::string const& path)
{
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    if (folder.empty())
        return argv("ls-tree", "-z", "--full-tree", tree);
    if (folder.find(REPLACEMENT) == std::string::npos)
        return argv(LITERAL_PATHSPECS_OPTION, "ls-tree", "-z", "--full-tree", tree, "--", folder);
    return argv("ls-tree", "-r", "-z", "--full-tree", tree);
}

Task<std::optional<Entry>> entry_at(fs::path dir, std::string tree, std::string path)
{
    // --full-tree: the path is from the top directory even when `dir` is a
    // subdirectory, and names come back from there too.
    auto listing = co_await git(dir, argv(LITERAL_PATHSPECS_OPTION, "ls-tree", "-z", "--full-tree", tree, "--", path));
    if (!listing)
        co_return std::nullopt;
    if (auto found = entry_in_listing(*listing, path, false))
        co_return found;
    // A name that is not UTF-8 reached the front end with U+FFFD in it: the
    // folder it lies in is listed and its names compared in that form.
    if (path.find(REPLACEMENT) == std::string::npos)
        co_return std::nullopt;
    auto again = co_await git(std::move(dir), lossy_listing_args(tree, path));
    if (!again)
        co_return std::nullopt;
    co_return entry_in_listing(*again, path, true);
}

// What git's own diff shows for a submodule that moved.
std::string submodule_text(std::string const& commit) { return "Subproject commit " + commit + "\n"; }

} // namespace

std::optional<std::string> blob_in_listing(std::string_view listing, std::string_view path)
{
    auto found = entry_in_listing(listing, path, false);
    if (!found || found->submodule)
        return std::nullopt;
    return found->id;
}

Task<Result<FileVersions>> file_change(fs::path dir, std::string base, std::string head, std::string path,
    std::optional<std::string> old_path)
{
    if (!is_object_id(base) || !is_object_id(head))
        co_return Fail("invalid tree id");
    // A NUL cannot pass through an argument vector: the path git saw would
    // be another, shorter one.
    if (path.find('\0') != std::string::npos || (old_path && old_path->find('\0') != std::string::npos))
        co_return Fail("path must not contain a NUL byte");
    // cat-file is asked by blob id, never by "<tree>:<path>": it echoes an
    // absent name in its "missing" line, and a path holding a line feed
    // would split that line in two.
    std::optional<Entry> entries[2];
    entries[0] = co_await entry_at(dir, base, old_path ? *old_path : path);
    entries[1] = co_await entry_at(dir, head, path);
    std::vector<Side> sides(2, SideMissing {});
    std::optional<std::string> ids[2];
    // (g++ 12 misplaces same-named locals of a coroutine's scopes: no `side` here)
    for (std::size_t at = 0; at < 2; ++at) {
        if (entries[at] && entries[at]->submodule)
            sides[at] = submodule_text(entries[at]->id);
        else if (entries[at])
            ids[at] = entries[at]->id;
    }
    std::vector<std::string> names;
    for (auto const& id : ids)
        if (id)
            names.push_back(*id);
    std::optional<std::string> checked;
    if (!names.empty())
        checked = co_await batch(dir, "--batch-check", names);
    if (checked) {
        auto sizes = parse_batch_check(*checked, names.size());
        std::vector<std::string> wanted;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (sizes[i] && *sizes[i] <= MAX_VERSION_BYTES)
                wanted.push_back(names[i]);
        std::vector<Side> contents;
        bool fetched = true;
        if (!wanted.empty()) {
            auto wanted_count = wanted.size();
            auto got = co_await batch(dir, "--batch", std::move(wanted));
            fetched = got.has_value();
            if (got)
                contents = parse_batch(*got, wanted_count);
        }
        if (fetched) {
            std::size_t next = 0;
            std::size_t asked = 0;
            for (std::size_t side = 0; side < 2; ++side) {
                if (!ids[side])
                    continue;
                auto const& size = sizes[asked++];
                if (!size)
                    sides[side] = SideMissing {};
                else if (*size > MAX_VERSION_BYTES)
                    sides[side] = SideTooLarge {};
                else if (next < contents.size())
                    sides[side] = std::move(contents[next++]);
            }
        }
    }
    auto unreadable = unreadable_of(sides[0]);
    if (!unreadable)
        unreadable = unreadable_of(sides[1]);
    co_return FileVersions { .oldText = text_of(sides[0]), .newText = text_of(sides[1]), .unreadable = unreadable };
}

} // namespace tolk::git
