// A home that another process edits too, and homes that cannot be used:
// each read-modify-write waits for the lock beside its file, an edit never
// builds on a list another process has replaced, and a home that is not
// this account's own folder, or cannot be made, is refused by name.
#include "store_util.h"

#include "store/first_screen.h"
#include "store/index.h"
#include "store/projects.h"
#include "store/settings.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>

namespace tolk::store::test {
namespace {

SessionIndexItem titled(std::string id, std::string title)
{
    auto item = SessionIndexItem::make_new({ .session_id = std::move(id), .harness = Harness(), .cwd = "/p",
        .project_path = "/p", .prompt = "hello", .model = ModelId("m") });
    item.title = std::move(title);
    return item;
}

std::vector<std::string> titles_on_disk(fs::path const& file)
{
    std::vector<std::string> out;
    // Held here: a range over the temporary's inside would outlive it.
    auto items = json::decode<std::vector<SessionIndexItem>>(slurp(file));
    if (items)
        for (auto const& i : *items)
            out.push_back(i.title);
    return out;
}

using SharedHomeTest = TempHome;

// Another process holding the lock (a descriptor of its own: flock locks
// of two descriptions exclude each other even in one process) holds the
// edit back until it lets go; then the edit lands on what it left.
TEST_F(SharedHomeTest, EachReadModifyWriteWaitsForTheLockBesideItsFile)
{
    struct Case {
        char const* name;
        fs::path file;
        std::function<void()> edit;
        std::string edited; // in the file once the edit is done
    };
    auto project = home / "project";
    fs::create_directories(project);
    Case const cases[] = {
        { "the session index", tolk() / "sessions" / "index.json",
            [] { ASSERT_TRUE(run(set_session_title("a", "edited"))); }, "\"edited\"" },
        { "the project list", tolk() / "projects.json",
            [&] { ASSERT_TRUE(run(projects::add_project(project.string()))); }, "\"" + project.string() + "\"" },
        { "the settings", tolk() / "settings.json",
            [] { ASSERT_TRUE(rt::block_on(settings::update([](AppSettings& s) { s.transcription.model = "edited"; }))); },
            "\"edited\"" },
    };
    spit(tolk() / "projects.json", "[]");
    spit(tolk() / "settings.json", "{}");
    ASSERT_TRUE(run(write_session_index({ titled("a", "one") })));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = slurp(c.file);
        int held = ::open(lock_path_of(c.file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        std::atomic<bool> done { false };
        std::thread editor([&] {
            c.edit();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(done) << "the edit went ahead while another process held the lock";
        EXPECT_EQ(slurp(c.file), before);
        ::close(held);
        editor.join();
        EXPECT_NE(slurp(c.file).find(c.edited), std::string::npos) << slurp(c.file);
    }
}

// Another process's write that leaves the file this process's cached
// stamp: its new inode takes the number the old file freed, and both were
// written in one tick of the clock at the same length (here: rewritten in
// place and its times put back). Its write is counted under the lock, as
// every write of the index is. `from` becomes `to`, of the same length.
void write_under_the_same_stamp(fs::path const& file, std::vector<std::pair<std::string, std::string>> const& changes)
{
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    auto text = slurp(file);
    for (auto const& [from, to] : changes) {
        ASSERT_EQ(from.size(), to.size());
        auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }
    {
        auto other = lock_beside_blocking(file);
        ASSERT_TRUE(other);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        other->count_write();
    }
    struct timespec same[2] = { st.st_atim, st.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), same, 0), 0);
    ASSERT_EQ(*stamp_of(file), (IndexStamp { std::int64_t(st.st_dev), st.st_ino, std::uint64_t(st.st_size),
                                    st.st_mtim.tv_sec, std::uint32_t(st.st_mtim.tv_nsec) }));
}

// The count of writes beside the file tells the edit to read it again.
TEST_F(SharedHomeTest, AnEditBuildsOnAnotherProcessesWriteEvenUnderTheSameStamp)
{
    auto file = tolk() / "sessions" / "index.json";
    ASSERT_TRUE(run(write_session_index({ titled("a", "one"), titled("b", "two") })));
    ASSERT_EQ(run(cached_index())->get()->size(), 2u);
    write_under_the_same_stamp(file, { { "\"one\"", "\"ONE\"" } });
    ASSERT_TRUE(run(set_session_title("b", "edited")));
    EXPECT_EQ(titles_on_disk(file), (std::vector<std::string> { "ONE", "edited" }));
}

// So does it every read, and what was made at launch from the list read
// then: a prompt to the session the other process made finds it, and the
// window lists it.
TEST_F(SharedHomeTest, AReadSeesAnotherProcessesWriteEvenUnderTheSameStamp)
{
    auto file = tolk() / "sessions" / "index.json";
    auto titles_in = [](std::vector<SessionIndexItem> const& items) {
        std::vector<std::string> out;
        for (auto const& i : items)
            out.push_back(i.title);
        return out;
    };
    auto decoded = [&](Result<std::string> const& text) {
        auto items = text ? json::decode<std::vector<SessionIndexItem>>(*text) : Result<std::vector<SessionIndexItem>>(text.error());
        EXPECT_TRUE(items) << (text ? *text : text.error().chain());
        return items ? titles_in(*items) : std::vector<std::string> {};
    };
    struct Reader {
        char const* name;
        std::function<std::vector<std::string>()> titles;
        std::vector<std::string> theirs;
    };
    Reader const readers[] = {
        { "the item a prompt reads",
            [] {
                auto found = run(get_session_index_item("c"));
                EXPECT_TRUE(found);
                return found && *found ? std::vector<std::string> { (*found)->title } : std::vector<std::string> { "none" };
            },
            { "ONE" } },
        { "the list", [&] { return titles_in(*run(list_session_index_items(false))); }, { "ONE", "two" } },
        { "the listing made at launch", [&] { return decoded(run(listing_text(false))); }, { "ONE", "two" } },
        { "the first screen made at launch",
            [&] {
                auto text = run(first_screen_text(FIRST_SCREEN_ROWS));
                auto screen = text ? json::decode<FirstScreen>(*text) : Result<FirstScreen>(text.error());
                EXPECT_TRUE(screen);
                return screen ? titles_in(screen->items) : std::vector<std::string> {};
            },
            { "ONE", "two" } },
    };
    for (auto const& r : readers) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(run(write_session_index({ titled("a", "one"), titled("b", "two") })));
        run(read_index_ahead());
        ASSERT_EQ(run(cached_index())->get()->size(), 2u);
        // The other process deleted "a" and made "c" in its place.
        write_under_the_same_stamp(file, { { "\"sessionId\":\"a\"", "\"sessionId\":\"c\"" }, { "\"one\"", "\"ONE\"" } });
        EXPECT_EQ(r.titles(), r.theirs);
    }
}

bool set_immutable(fs::path const& dir, bool on)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

std::string account(uid_t uid)
{
    auto const* entry = ::getpwuid(uid);
    return entry ? std::string(entry->pw_name) + " (uid " + std::to_string(uid) + ")" : "uid " + std::to_string(uid);
}

// What every command then answers: the folder by name, and what is wrong
// with it.
TEST_F(SharedHomeTest, AHomeThatIsNotThisAccountsOwnFolderIsRefusedByName)
{
    auto const t = tolk().string();
    struct Case {
        char const* name;
        std::function<bool()> make; // false: cannot be made here
        std::string message;        // the whole text, or its start when it ends in "…"
    };
    Case const cases[] = {
        { "owned by another account",
            [&] {
                fs::create_directories(tolk());
                return ::geteuid() == 0 && ::chown(t.c_str(), 12345, 12345) == 0;
            },
            t + " belongs to uid 12345, not to " + account(::geteuid())
                + "; Tolk keeps its sessions and keys only in a folder of this account's own." },
        { "writable by every account",
            [&] {
                fs::create_directories(tolk());
                return ::chmod(t.c_str(), 0777) == 0;
            },
            t + " is mode 0777: other accounts can change what Tolk keeps there. Run `chmod 700 " + t + "` and start again." },
        { "writable by the group",
            [&] {
                fs::create_directories(tolk());
                return ::chmod(t.c_str(), 0770) == 0;
            },
            t + " is mode 0770: other accounts can change what Tolk keeps there. Run `chmod 700 " + t + "` and start again." },
        { "a file", [&] { spit(tolk(), "x"); return true; }, t + " is a file, not a folder" },
        { "a home that cannot be written",
            [&] { return ::geteuid() == 0 ? set_immutable(home, true) : ::chmod(home.c_str(), 0555) == 0; },
            "could not create " + t + ": …" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        forget_home_app_dir_for_tests();
        std::error_code ec;
        fs::remove_all(tolk(), ec);
        if (!c.make()) {
            std::printf("skipped: %s cannot be made here\n", c.name);
            continue;
        }
        auto dir = run(get_home_app_dir());
        auto listed = run(list_session_index_items(false));
        set_immutable(home, false);
        ::chmod(home.c_str(), 0700);
        ASSERT_FALSE(dir);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().text(), dir.error().text());
        auto const& text = dir.error().text();
        if (c.message.ends_with("…"))
            EXPECT_TRUE(text.starts_with(c.message.substr(0, c.message.size() - std::string("…").size()))) << text;
        else
            EXPECT_EQ(text, c.message);
    }
    // Its own folder at 0755 is still made owner-only, and used.
    forget_home_app_dir_for_tests();
    std::error_code ec;
    fs::remove_all(tolk(), ec);
    fs::create_directories(tolk());
    ::chmod(tolk().c_str(), 0755);
    ASSERT_TRUE(run(get_home_app_dir()));
    struct stat st {};
    ::stat(tolk().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
} // namespace tolk::store::test
