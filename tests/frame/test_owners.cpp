// The owner template of the system layer: what it closes, and when, as a
// handle moves from owner to owner.
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "unique_resource.h"

namespace {

std::vector<int> g_closed;

struct CountedTraits {
    using Handle = int;
    static void Close(int handle) { g_closed.push_back(handle); }
};
using Owner = pelmora::UniqueResource<CountedTraits>;

TEST(UniqueResource, AMoveHandsTheHandleOverAndItIsClosedOnce)
{
    g_closed.clear();
    {
        Owner first(7);
        Owner second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), 7);
        Owner third;
        third = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_EQ(third.get(), 7);
        EXPECT_TRUE(g_closed.empty());
    }
    EXPECT_EQ(g_closed, std::vector<int>{7});
}

TEST(UniqueResource, MovingOntoAnOwnerClosesWhatItHeld)
{
    g_closed.clear();
    {
        Owner held(1);
        Owner incoming(2);
        held = std::move(incoming);
        EXPECT_EQ(g_closed, std::vector<int>{1});
        EXPECT_EQ(held.get(), 2);
        // A move onto itself keeps the handle.
        Owner &same = held;
        held = std::move(same);
        EXPECT_EQ(held.get(), 2);
        EXPECT_EQ(g_closed, std::vector<int>{1});
    }
    EXPECT_EQ(g_closed, (std::vector<int>{1, 2}));
}

}  // namespace
