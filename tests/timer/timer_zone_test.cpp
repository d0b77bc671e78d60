// Local times and the zone: every conversion an add makes gives what mktime
// gives (around the changes of summer time, in the hour the spring change
// skips and the hour the autumn change repeats, in odd zones and far from
// now), adds read no zone file, and a new zone (a new TZ, a new
// /etc/localtime) reaches every thread that adds. Each case in a child
// process of its own.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "timer_test_util.h"

namespace zel::test {
namespace {

// ---- Conversions against mktime ------------------------------------------------

// The local time asked for as a NONE timer's first firing, the conversion an
// add makes: 0 when there is none.
time_t Converted(const struct tm &asked, struct tm *fireTime) {
    AlarmTimerItem item =
        RuleItem(NONE, asked.tm_year, asked.tm_mon, asked.tm_mday, asked.tm_hour, asked.tm_min, asked.tm_sec);
    const time_t s = __timerFirstTime(&item, TimerNow(0));
    *fireTime = item.fireTime;
    return s;
}

time_t ByMktime(const struct tm &asked, struct tm *answer) {
    *answer = asked;
    answer->tm_isdst = -1;
    return mktime(answer);
}

std::string ZoneText(const struct tm &t) {
    return t.tm_zone == nullptr ? "(null)" : t.tm_zone;
}

std::string Described(time_t s, const struct tm &t) {
    return std::to_string(static_cast<int64_t>(s)) + " " + TmText(t) + " wday " + std::to_string(t.tm_wday) + " yday " +
           std::to_string(t.tm_yday) + " isdst " + std::to_string(t.tm_isdst) + " gmtoff " +
           std::to_string(t.tm_gmtoff) + " " + ZoneText(t);
}

// The add's answer against mktime's, the instant and every field of the
// broken-down time. mktime's failure (-1) is the add's "no time" (0).
::testing::AssertionResult SameAnswer(time_t got, const struct tm &g, time_t want, const struct tm &w) {
    if (want == static_cast<time_t>(-1)) {
        if (got == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "mktime has no time, the add has " << Described(got, g);
    }
    if (got != want || g.tm_year != w.tm_year || g.tm_mon != w.tm_mon || g.tm_mday != w.tm_mday ||
        g.tm_hour != w.tm_hour || g.tm_min != w.tm_min || g.tm_sec != w.tm_sec || g.tm_wday != w.tm_wday ||
        g.tm_yday != w.tm_yday || g.tm_isdst != w.tm_isdst || g.tm_gmtoff != w.tm_gmtoff ||
        ZoneText(g) != ZoneText(w)) {
        return ::testing::AssertionFailure() << "add " << Described(got, g) << "\nmktime " << Described(want, w);
    }
    return ::testing::AssertionSuccess();
}

// One local time, the add's conversion first and mktime's right after it.
::testing::AssertionResult SameAsMktime(const struct tm &asked) {
    struct tm g, w;
    const time_t got = Converted(asked, &g);
    const time_t want = ByMktime(asked, &w);
    return SameAnswer(got, g, want, w);
}

// Around the changes of Berlin and New York, and in the hour each spring
// change skips and each autumn change repeats (tm_isdst -1). An ambiguous
// time has two answers, and mktime takes the one with the offset of the time
// it converted before (glibc's first guess): so each case converts a time
// before it, both as an add would and with mktime alone, after a mktime call
// of the other season in between that the add's conversion must not follow.
TEST(TimerZoneConversion, AroundTheChangesOfBerlinAndNewYorkAsMktime) {
    ZEL_IN_CHILD([] {
        struct Case {
            const char *tz;
            const char *before;  // converted just before, "" for none
            const char *asked;
            const char *expected;  // local text with the UTC offset
        };
        const std::vector<Case> cases = {
            // Berlin, spring 2024: 02:00 CET becomes 03:00 CEST on 31 March.
            {"Europe/Berlin", "", "2024-03-30 02:30:00", "2024-03-30 02:30:00 +0100"},
            {"Europe/Berlin", "", "2024-03-31 01:59:59", "2024-03-31 01:59:59 +0100"},
            {"Europe/Berlin", "2024-01-15 12:00:00", "2024-03-31 02:00:00", "2024-03-31 03:00:00 +0200"},
            {"Europe/Berlin", "2024-01-15 12:00:00", "2024-03-31 02:30:00", "2024-03-31 03:30:00 +0200"},
            {"Europe/Berlin", "2024-07-15 12:00:00", "2024-03-31 02:30:00", "2024-03-31 03:30:00 +0200"},
            {"Europe/Berlin", "2024-03-30 12:00:00", "2024-03-31 02:59:59", "2024-03-31 03:59:59 +0200"},
            {"Europe/Berlin", "", "2024-03-31 03:00:00", "2024-03-31 03:00:00 +0200"},
            {"Europe/Berlin", "", "2024-04-01 02:30:00", "2024-04-01 02:30:00 +0200"},
            // Berlin, autumn 2024: 03:00 CEST becomes 02:00 CET on 27 October.
            {"Europe/Berlin", "", "2024-10-27 01:59:59", "2024-10-27 01:59:59 +0200"},
            {"Europe/Berlin", "2024-07-15 12:00:00", "2024-10-27 02:30:00", "2024-10-27 02:30:00 +0200"},
            {"Europe/Berlin", "2024-01-15 12:00:00", "2024-10-27 02:30:00", "2024-10-27 02:30:00 +0100"},
            {"Europe/Berlin", "2024-10-26 12:00:00", "2024-10-27 02:00:00", "2024-10-27 02:00:00 +0200"},
            {"Europe/Berlin", "2024-10-28 12:00:00", "2024-10-27 02:59:59", "2024-10-27 02:59:59 +0100"},
            {"Europe/Berlin", "", "2024-10-27 03:00:00", "2024-10-27 03:00:00 +0100"},
            {"Europe/Berlin", "2025-08-01 07:00:00", "2025-10-26 02:15:00", "2025-10-26 02:15:00 +0200"},
            {"Europe/Berlin", "2025-02-01 07:00:00", "2025-03-30 02:15:00", "2025-03-30 03:15:00 +0200"},
            // New York, spring 2024: 02:00 EST becomes 03:00 EDT on 10 March.
            {"America/New_York", "", "2024-03-10 01:59:59", "2024-03-10 01:59:59 -0500"},
            {"America/New_York", "2024-01-15 12:00:00", "2024-03-10 02:30:00", "2024-03-10 03:30:00 -0400"},
            {"America/New_York", "2024-07-15 12:00:00", "2024-03-10 02:00:00", "2024-03-10 03:00:00 -0400"},
            {"America/New_York", "", "2024-03-10 03:00:00", "2024-03-10 03:00:00 -0400"},
            // New York, autumn 2024: 02:00 EDT becomes 01:00 EST on 3 November.
            {"America/New_York", "", "2024-11-03 00:59:59", "2024-11-03 00:59:59 -0400"},
            {"America/New_York", "2024-07-15 12:00:00", "2024-11-03 01:30:00", "2024-11-03 01:30:00 -0400"},
            {"America/New_York", "2024-01-15 12:00:00", "2024-11-03 01:30:00", "2024-11-03 01:30:00 -0500"},
            {"America/New_York", "2024-11-02 23:00:00", "2024-11-03 01:00:00", "2024-11-03 01:00:00 -0400"},
            {"America/New_York", "2024-11-04 01:00:00", "2024-11-03 01:59:59", "2024-11-03 01:59:59 -0500"},
            {"America/New_York", "", "2024-11-03 02:00:00", "2024-11-03 02:00:00 -0500"},
        };
        for (const Case &c : cases) {
            UseZone(c.tz);
            const std::string what = std::string(c.tz) + " " + c.asked + " after " + c.before;
            const struct tm asked = WallOf(c.asked);
            struct tm g, w, scratch;
            time_t got, want;
            if (*c.before != '\0') {
                // Half a year away from the time before: the other season.
                const struct tm before = WallOf(c.before);
                struct tm other = before;
                other.tm_mday += 182;
                ByMktime(other, &scratch);
                ASSERT_NE(0, Converted(before, &scratch)) << what;
                got = Converted(asked, &g);
                ByMktime(other, &scratch);
                ByMktime(before, &scratch);
                want = ByMktime(asked, &w);
            } else {
                got = Converted(asked, &g);
                want = ByMktime(asked, &w);
            }
            EXPECT_TRUE(SameAnswer(got, g, want, w)) << what;
            EXPECT_EQ(c.expected, LocalText(got, true)) << what;
        }
    });
}

// Every 601 s from three days before to three days after each change of the
// zone in 2024 and 2025, and at random local times over the years time_t
// holds (the zone's history and, past its last listed change, its rule):
// the add's answer is mktime's. Zones with changes of 30 minutes and of two
// hours, a southern one, odd offsets, a day skipped, summer time given up, a
// rule written as TZ text without a file, one that counts leap seconds, none.
TEST(TimerZoneConversion, AroundEveryChangeAndAtRandomAsMktime) {
    ZEL_IN_CHILD([] {
        const char *zones[] = {"Europe/Berlin",       "America/New_York",
                               "Australia/Lord_Howe", "Australia/Sydney",
                               "Antarctica/Troll",    "Asia/Kathmandu",
                               "Pacific/Apia",        "America/Sao_Paulo",
                               "Europe/Dublin",       "CET-1CEST,M3.5.0,M10.5.0/3",
                               "right/Europe/Berlin", "UTC"};
        const bool wide = sizeof(time_t) > 4;
        std::mt19937 rng(20241027u);
        for (const char *tz : zones) {
            UseZone(tz);
            // The changes: where the offset of two seconds an hour apart differs.
            std::vector<time_t> changes;
            const time_t from = Local("2024-01-01 00:00:00"), to = Local("2026-01-01 00:00:00");
            struct tm a, b;
            for (time_t s = from; s < to; s += 3600) {
                const time_t n = s + 3600;
                localtime_r(&s, &a);
                localtime_r(&n, &b);
                if (a.tm_gmtoff != b.tm_gmtoff) changes.push_back(n);
            }
            if (std::string(tz) == "Pacific/Apia") changes.push_back(Local("2011-12-31 12:00:00"));
            for (time_t change : changes) {
                for (time_t s = change - 3 * 86400; s < change + 3 * 86400; s += 601) {
                    // The local text of s and of the hour after it, so that the
                    // skipped and repeated hours are asked for too.
                    for (time_t at : {s, s + 3600}) {
                        struct tm local;
                        localtime_r(&at, &local);
                        ASSERT_TRUE(SameAsMktime(local)) << tz << " near " << LocalText(change, true);
                    }
                }
            }
            // Random local times, also such as do not exist in any zone
            // (minute 75, day 31 of a 30-day month).
            const int firstYear = wide ? 1800 : 1902, lastYear = wide ? 2300 : 2037;
            for (int i = 0; i < 300; ++i) {
                struct tm asked;
                std::memset(&asked, 0, sizeof(asked));
                asked.tm_year = std::uniform_int_distribution<int>(firstYear, lastYear)(rng) - 1900;
                if (asked.tm_year == -1) asked.tm_year = -2;  // -1 asks for the current year
                asked.tm_mon = std::uniform_int_distribution<int>(0, 11)(rng);
                asked.tm_mday = std::uniform_int_distribution<int>(1, 31)(rng);
                asked.tm_hour = std::uniform_int_distribution<int>(0, 23)(rng);
                asked.tm_min = std::uniform_int_distribution<int>(0, i % 10 == 0 ? 75 : 59)(rng);
                asked.tm_sec = std::uniform_int_distribution<int>(0, 59)(rng);
                ASSERT_TRUE(SameAsMktime(asked)) << tz << " " << TmText(asked);
            }
        }
    });
}

// ---- Adds read no zone file ----------------------------------------------------------

bool OpensOrStatsAFile(uint64_t nr) {
    switch (static_cast<long>(nr)) {
#ifdef SYS_stat
    case SYS_stat:
#endif
#ifdef SYS_lstat
    case SYS_lstat:
#endif
#ifdef SYS_stat64
    case SYS_stat64:
#endif
#ifdef SYS_lstat64
    case SYS_lstat64:
#endif
#ifdef SYS_newfstatat
    case SYS_newfstatat:
#endif
#ifdef SYS_fstatat64
    case SYS_fstatat64:
#endif
#ifdef SYS_statx
    case SYS_statx:
#endif
#ifdef SYS_open
    case SYS_open:
#endif
#ifdef SYS_openat
    case SYS_openat:
#endif
#ifdef SYS_openat2
    case SYS_openat2:
#endif
        return true;
    default: return false;
    }
}

void Mark() {
    syscall(SYS_getppid);
}

// Runs setup, then work, in a child traced by this process, and gives the
// numbers of the system calls that work made; nothing when the child cannot
// be traced (qemu's user-mode emulation). The child exits with what work
// returns.
std::optional<std::vector<uint64_t>> SyscallsOf(const std::function<void()> &setup, const std::function<int()> &work,
                                                int *exitCode) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
        raise(SIGSTOP);
        setup();
        Mark();
        const int rc = work();
        Mark();
        _exit(rc);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
        ADD_FAILURE() << "the traced child did not stop";
        return std::nullopt;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    std::vector<uint64_t> calls;
    int marks = 0;
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(signal))) != 0) {
            break;
        }
        signal = 0;
        if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info;
        std::memset(&info, 0, sizeof(info));
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof(info)), &info) <= 0) continue;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        if (info.entry.nr == static_cast<uint64_t>(SYS_getppid)) {
            ++marks;
        } else if (marks == 1) {
            calls.push_back(info.entry.nr);
        }
    }
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return calls;
}

// With TZ unset glibc's mktime looks at /etc/localtime again at every call (a
// stat, to see whether the file changed); an add takes the zone as the tick
// last took it and makes no such call.
TEST(TimerZoneFile, AddsWithTzUnsetOpenAndStatNoFile) {
    ChildResult r = RunInChild([] {
        int exitCode = -1;
        std::optional<std::vector<uint64_t>> calls = SyscallsOf(
            [] {
                unsetenv("TZ");
                tzset();
                // Mid-January, far from any change of summer time of any zone.
                zel::clock::UseTestClock(zel::clock::WallTime{1705320000, 0}, 0);  // 2024-01-15 12:00 UTC
                AlarmTimerRemove(static_cast<uint32_t>(
                    AlarmTimerAdd(-1, -1, -1, 6, 0, 0, 0, EVERY_DAY, RecordFiring, 0, nullptr, nullptr)));
            },
            [] {
                for (int i = 0; i < 100; ++i) {
                    const int id = AlarmTimerAdd(-1, -1, -1, i % 24, i % 60, 7, 0, i % 2 == 0 ? EVERY_DAY : WEEKEND,
                                                 RecordFiring, 0, nullptr, nullptr);
                    if (id <= 0) return 3;
                    const struct tm when = WallOf("2024-01-16 00:00:00");
                    if (AlarmTimerAdd(when.tm_year, when.tm_mon, when.tm_mday, i % 24, 30, 0, 0, NONE, RecordFiring, 0,
                                      nullptr, nullptr) <= 0) {
                        return 4;
                    }
                }
                return 0;
            },
            &exitCode);
        if (!calls) {
            std::printf("cannot trace here\n");
            std::fflush(stdout);
            _exit(77);
        }
        EXPECT_EQ(0, exitCode) << "the adds failed";
        size_t files = 0;
        std::string first;
        for (uint64_t nr : *calls) {
            if (!OpensOrStatsAFile(nr)) continue;
            if (++files <= 5) first += " " + std::to_string(nr);
        }
        EXPECT_EQ(0u, files) << "of " << calls->size()
                             << " system calls of 200 adds open or stat a file (the first by number:" << first << ")";
    });
    if (r.exitCode == 77) GTEST_SKIP() << "a child cannot be traced here (emulator)";
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.exitCode) << r.console;
}

// ---- A new zone reaches every thread ----------------------------------------------------

// A timer added on this thread; its firing time, 0 when refused.
time_t AddedStamp(int year, int month, int day, int hour, int minute, int mode) {
    const int id = AlarmTimerAdd(year, month, day, hour, minute, 0, 0, mode, RecordFiring, 0, nullptr, nullptr);
    AlarmTimerItem *item = id > 0 ? FindTimer(static_cast<uint32_t>(id)) : nullptr;
    return item == nullptr ? 0 : item->timeStamp;
}

// A NONE timer on a date ("YYYY-MM-DD") at hour:minute.
time_t AddedOnDate(const char *date, int hour, int minute) {
    const struct tm d = WallOf(std::string(date) + " 00:00:00");
    return AddedStamp(d.tm_year, d.tm_mon, d.tm_mday, hour, minute, NONE);
}

// A thread that adds timers when asked and lives through the case, so that
// what it took of the zone before a change is what it has after it.
class AddingThread {
public:
    AddingThread() : thread_([this] { Serve(); }) {}
    ~AddingThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    AddingThread(const AddingThread &) = delete;
    AddingThread &operator=(const AddingThread &) = delete;

    // A timer added on the thread; its firing time, 0 when refused.
    time_t Add(int year, int month, int day, int hour, int minute, int mode) {
        time_t stamp = 0;
        Run([&] { stamp = AddedStamp(year, month, day, hour, minute, mode); });
        return stamp;
    }
    time_t AddOnDate(const char *date, int hour, int minute) {
        time_t stamp = 0;
        Run([&] { stamp = AddedOnDate(date, hour, minute); });
        return stamp;
    }

private:
    void Run(const std::function<void()> &fn) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = &fn;
        wake_.notify_all();
        wake_.wait(lock, [this] { return job_ == nullptr; });
    }
    void Serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
            if (job_ == nullptr) return;
            (*job_)();
            job_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void()> *job_ = nullptr;
    bool stop_ = false;
    std::thread thread_;
};

// A new TZ counts from the next add on any thread, as it does for mktime.
TEST(TimerZoneChange, ANewTzCountsAtOnceOnEveryThread) {
    ZEL_IN_CHILD([] {
        UseZone("Europe/Berlin");
        TimerLoop tl("2024-03-01 10:00:00");
        AddingThread other;
        EXPECT_EQ("2024-04-02 08:00:00 +0200", LocalText(other.AddOnDate("2024-04-02", 8, 0), true));
        UseZone("Asia/Tokyo");
        EXPECT_EQ("2024-04-02 08:00:00 +0900", LocalText(other.AddOnDate("2024-04-02", 8, 0), true));
        setenv("TZ", "Etc/GMT-1", 1);  // tzset left to the library, as mktime calls it
        EXPECT_EQ("2024-04-02 08:00:00 +0100", LocalText(other.AddOnDate("2024-04-02", 8, 0), true));
    });
}

time_t StampOf(int id) {
    AlarmTimerItem *item = FindTimer(static_cast<uint32_t>(id));
    return item == nullptr ? 0 : item->timeStamp;
}

// In a mount namespace of its own, a zone file bound over /etc/localtime; false
// when the system allows none.
bool OwnLocaltime(const std::string &zone) {
    static bool isolated = false;
    if (!isolated) {
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        isolated = true;
    }
    const std::string copy =
        RootPath("/tmp/localtime-" + std::to_string(getpid()) + "-" + std::to_string(std::hash<std::string>()(zone)));
    WriteFile(copy, ReadFile("/usr/share/zoneinfo/" + zone));
    return mount(copy.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) == 0;
}

// With TZ unset, a new /etc/localtime is taken by the tick within a second and
// from then on by every thread's adds: one with the same offset now but other
// rules (no summer time), then one with another offset, which also re-arms
// the repeating timers.
TEST(TimerZoneChange, ANewLocaltimeFileReachesEveryThreadAfterTheTick) {
    ChildResult probe = RunInChild([] { _exit(OwnLocaltime("Europe/Berlin") ? 0 : 77); });
    if (probe.exitCode == 77) GTEST_SKIP() << "no mount namespace of its own here";
    ZEL_IN_CHILD([] {
        ASSERT_TRUE(OwnLocaltime("Europe/Berlin"));
        unsetenv("TZ");
        tzset();
        StartTimerLog();
        TimerLoop tl("2024-03-01 10:00:00");  // 09:00 UTC
        tl.RunTicks(1);
        AddingThread other;
        EXPECT_EQ("2024-04-02 08:00:00 +0200", LocalText(other.AddOnDate("2024-04-02", 8, 0), true));
        const int dailyId = AlarmTimerAdd(-1, -1, -1, 7, 0, 0, 0, EVERY_DAY, RecordFiring, 0, nullptr, nullptr);
        EXPECT_EQ("2024-03-02 07:00:00 +0100", LocalText(StampOf(dailyId), true));
        tl.RunTicks(1);

        ASSERT_TRUE(OwnLocaltime("Etc/GMT-1"));  // +01 all year
        tl.Advance(1);
        tl.RunTicks(2);
        EXPECT_EQ("2024-04-02 08:00:00 +0100", LocalText(other.AddOnDate("2024-04-02", 8, 0), true));
        EXPECT_EQ("2024-04-02 08:00:00 +0100", LocalText(AddedOnDate("2024-04-02", 8, 0), true)) << "the loop's thread";

        ASSERT_TRUE(OwnLocaltime("Asia/Tokyo"));
        tl.Advance(1);
        const std::string changed = "Local time offset changed from 3600 s to 32400 s: repeating timers re-armed";
        EXPECT_TRUE(tl.RunUntil([&] { return ChildConsole().find(changed) != std::string::npos; })) << ChildConsole();
        EXPECT_EQ("2024-03-02 07:00:00 +0900", LocalText(StampOf(dailyId), true));
        EXPECT_EQ("2024-03-02 08:00:00 +0900", LocalText(other.Add(-1, -1, -1, 8, 0, EVERY_DAY), true));
        EXPECT_EQ("2024-04-02 08:00:00 +0900", LocalText(other.AddOnDate("2024-04-02", 8, 0), true));
    });
}

}  // namespace
}  // namespace zel::test
