#include "base/fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

using namespace tolk;

namespace {

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int open_null()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

TEST(Fd, ClosesOnceWhicheverWayItGoes)
{
    int raw = open_null();
    {
        Fd fd(raw);
        Fd moved(std::move(fd));
        EXPECT_FALSE(fd);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    // After close() the number is free; the kernel hands it out again, and
    // the destructor must leave that new file alone.
    Fd closed(open_null());
    int number = closed.get();
    EXPECT_TRUE(closed.close());
    int reused = open_null();
    ASSERT_EQ(reused, number);
    { Fd gone(std::move(closed)); }
    EXPECT_TRUE(is_open(reused));

    Fd kept(reused);
    EXPECT_EQ(kept.release(), reused);
    EXPECT_FALSE(kept);
    EXPECT_TRUE(is_open(reused));

    Fd replaced(reused);
    int other = open_null();
    replaced = Fd(other);
    EXPECT_FALSE(is_open(reused));
    EXPECT_TRUE(is_open(other));
    replaced.reset();
    EXPECT_FALSE(is_open(other));
}

TEST(Fd, CloseReportsTheError)
{
    int raw = open_null();
    Fd fd(raw);
    ::close(raw); // closed behind its back: close() sees EBADF
    auto closed = fd.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().os_error(), EBADF);
    EXPECT_FALSE(fd);
}

namespace {

struct TempFile {
    std::string path;
    explicit TempFile(std::string const& bytes)
    {
        char name[] = "/tmp/tolk-fd-test-XXXXXX";
        int fd = ::mkstemp(name);
        path = name;
        EXPECT_TRUE(write_all(fd, bytes));
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

} // namespace

// One reader behind every capped read: files at and past the cap, where the
// read begins, and sources whose size fstat does not tell.
TEST(Fd, ReadAtMostStopsOneBytePastTheCap)
{
    std::string big(200000, 'x'); // past the first 64 KiB buffer
    big[199999] = 'z';
    struct Case {
        std::string bytes;
        std::uint64_t cap;
        off_t seek;
        ReadFrom from;
        std::optional<std::string> expect;
    };
    Case const cases[] = {
        { "", 10, 0, ReadFrom::Position, "" },
        { "0123456789", 10, 0, ReadFrom::Position, "0123456789" },
        { "0123456789A", 10, 0, ReadFrom::Position, std::nullopt },
        { "0123456789", 0, 0, ReadFrom::Position, std::nullopt },
        { "0123456789", 10, 4, ReadFrom::Position, "456789" },
        { "0123456789", 10, 4, ReadFrom::Start, "0123456789" },
        { "0123456789A", 10, 4, ReadFrom::Start, std::nullopt },
        { big, 200000, 0, ReadFrom::Position, big },
        { big, 199999, 0, ReadFrom::Start, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes, cap " + std::to_string(c.cap));
        TempFile file(c.bytes);
        Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ::lseek(fd.get(), c.seek, SEEK_SET);
        auto read = read_at_most(fd.get(), c.cap, c.from);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.expect);
        if (c.from == ReadFrom::Start) {
            EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), c.seek); // pread leaves the position alone
        }
    }

    // A device without end and a pipe: bounded by the cap, not by a size.
    Fd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    auto endless = read_at_most(zero.get(), 300000);
    ASSERT_TRUE(endless);
    EXPECT_FALSE(*endless);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ASSERT_TRUE(write_all(pipe[1], "abc"));
    ::close(pipe[1]);
    Fd in(pipe[0]);
    auto piped = read_at_most(in.get(), 3);
    ASSERT_TRUE(piped);
    EXPECT_EQ(*piped, std::optional<std::string>("abc"));

    // The caller's own error form.
    Fd dir(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto refused = read_at_most(dir.get(), 10, ReadFrom::Position, [](int err) { return Fail("code " + std::to_string(err)); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "code " + std::to_string(EISDIR));
}
