/*
 * Tests ObjectPool: loans held at once get distinct objects, which all go back to the pool and are
 * lent again without new makes, and an object that keep refuses is destroyed on return.
 */
#include "lib/base/object_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace plo {
namespace {

TEST(ObjectPool, KeepsAsManyAsWereOnLoanAtOnceAndLendsThemAgain) {
  int made = 0;
  // made counts every call to make, which tells building apart from reuse.
  ObjectPool<std::string> pool([&made] { return std::make_unique<std::string>(++made, 'x'); });
  const std::string* first = nullptr;
  {
    auto a = pool.Borrow();
    auto b = pool.Borrow();
    EXPECT_NE(&*a, &*b);
    first = &*a;
    EXPECT_EQ(pool.Kept(), 0u);
  }
  EXPECT_EQ(pool.Kept(), 2u);
  EXPECT_EQ(made, 2);
  auto again = pool.Borrow();
  auto other = pool.Borrow();
  EXPECT_EQ(made, 2);  // both lent again, none made
  // Which loan gets the first object depends on the order the objects were kept in, so either
  // passes.
  EXPECT_TRUE(&*again == first || &*other == first);
  EXPECT_EQ(pool.Kept(), 0u);
}

TEST(ObjectPool, DropsWhatKeepRefuses) {
  ObjectPool<std::string> pool([] { return std::make_unique<std::string>(); },
                               [](const std::string& s) { return s.size() <= 4; });
  {
    auto small = pool.Borrow();
    auto large = pool.Borrow();
    small->assign("ok");
    large->assign("too long");
  }
  EXPECT_EQ(pool.Kept(), 1u);
  EXPECT_EQ(*pool.Borrow(), "ok");
}

}  // namespace
}  // namespace plo
