#include "base/fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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
