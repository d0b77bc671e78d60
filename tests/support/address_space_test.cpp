// The harness's address-space cap holds natively and under emulation, where
// qemu accepts RLIMIT_AS and ignores it.
#include <sys/mman.h>

#include <cstdlib>

#include "zel_test.h"

namespace {

TEST(AddressSpaceCap, LargerBlocksFailSmallerOnesStillFit) {
    if (::zel::test::kSanitized) GTEST_SKIP() << "sanitizer runtimes need the address space";
    ZEL_IN_CHILD([] {
        ASSERT_TRUE(::zel::test::CapAddressSpace(size_t{64} << 20));
        void *big = std::malloc(size_t{256} << 20);
        EXPECT_EQ(nullptr, big);
        std::free(big);
        EXPECT_EQ(MAP_FAILED,
                  mmap(nullptr, size_t{128} << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        void *small = std::malloc(size_t{4} << 20);
        EXPECT_NE(nullptr, small);
        std::free(small);
    });
}

}  // namespace
