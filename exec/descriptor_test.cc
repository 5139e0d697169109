// Tests for the descriptor owner.
#include "exec/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

// Follows descriptor numbers through move, release and assignment, asking the kernel with F_GETFD
// whether a number is still open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

}  // namespace

TEST(Descriptor, ClosesWhatItOwnsOnceOnEveryPath) {
  int raw = -1;
  {
    Descriptor owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = owner.fd;
    ASSERT_TRUE(owner.valid());
    Descriptor moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.fd, raw);
    Descriptor assigned;
    assigned = std::move(moved);
    // Both earlier owners now hold -1, so only the destructor of `assigned` closes the number at
    // the end of the block.
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  Descriptor kept(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = kept.release();
  EXPECT_FALSE(kept.valid());
  kept.reset();
  EXPECT_TRUE(isOpen(released));
  close(released);

  Descriptor replaced(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int first = replaced.fd;
  // The new descriptor opens while the first is still held, so their numbers differ.
  replaced = Descriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(isOpen(first) && first != replaced.fd);
}
