// The workday calendar as the receipt path replaces it and the alarm timers
// look it up, on two threads at once (polling mode stores it on the thread
// that polls).
#include <atomic>
#include <cstring>
#include <thread>

#include "Framework/libuvEngine/libuv_dbus_internal.h"
#include "zel_log.h"
#include "zel_test.h"

namespace {

// Calendar A is 2018 with every day a working day, B is 2019 with every day
// off. A lookup of 2018 answers 1 from A and -2 from B; a 0 can only come
// from a calendar read half before and half after a replacement.
TEST(WorkDayCalendar, LookupNeverSeesAHalfReplacedCalendar) {
    ZEL_IN_CHILD([] {
        ZEL_DisableLogOut();
        WorkDayRecord a{};
        WorkDayRecord b{};
        a.year = 2018;
        b.year = 2019;
        std::memset(b.dayFlags, 1, sizeof(b.dayFlags));
        WorkDayStore(a);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int i = 0; i < 200000; i++) WorkDayStore(i % 2 ? a : b);
            stop = true;
        });
        int torn = 0, fromA = 0, fromB = 0;
        while (!stop) {
            int rc = CurrentIsWorkDay(118, 200);
            if (rc == 0) torn++;
            if (rc == 1) fromA++;
            if (rc == ZEL_BUS_WORKDAY_OTHER_YEAR) fromB++;
        }
        writer.join();
        EXPECT_EQ(0, torn);
        EXPECT_GT(fromA + fromB, 0);
        EXPECT_EQ(1, IsHolidayDBSynced());
    });
}

}  // namespace
