// A home that another process edits too, and homes that cannot be used:
// each read-modify-write waits for the lock beside its file, an edit never
// builds on a list another process has replaced, and a home that is not
// this account's own folder, or cannot be made, is refused by name.
#include "store_util.h"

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
    for (auto const& i : *json::decode<std::vector<SessionIndexItem>>(slurp(file)))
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

// A file another process wrote can carry this process's cached stamp: its
// new inode takes the number the old file freed, and both were written in
// one tick of the clock at the same length. The count of writes beside the
// file tells the edit to read it again.
TEST_F(SharedHomeTest, AnEditBuildsOnAnotherProcessesWriteEvenUnderTheSameStamp)
{
    auto file = tolk() / "sessions" / "index.json";
    ASSERT_TRUE(run(write_session_index({ titled("a", "one"), titled("b", "two") })));
    ASSERT_EQ(run(cached_index())->get()->size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);

    // The other process: the same length, the same inode and time, and its
    // write counted under the lock.
    auto text = slurp(file);
    auto at = text.find("\"one\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 5, "\"ONE\"");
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

    ASSERT_TRUE(run(set_session_title("b", "edited")));
    EXPECT_EQ(titles_on_disk(file), (std::vector<std::string> { "ONE", "edited" }));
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
