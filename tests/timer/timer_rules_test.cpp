// The repeat rules as a table: a timer added at a given local time in a fixed
// zone, its first firing and the firings after it, in UTC and in a zone with
// summer time; the weekday mask repair; and what the end of a 32-bit time_t
// means for each rule.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "timer_test_util.h"

namespace zel::test {
namespace {

// Shown returns this text for a result of 0, so a failed computation is compared like any other
// firing. As the first entry it demands exactly 0, whereas an empty list also accepts a time that
// is too far past.
constexpr const char *kEnd = "end";  // the next computation fails here

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default, as weekDaysAfter has; placed earlier it would shift the values of every row.
struct RuleCase {
    // Also becomes the test's name in googletest, so it must be unique and consist of letters,
    // digits and underscores.
    const char *name;
    const char *tz;
    // Read by Local after SetUp has chosen the zone, so it is wall-clock time in tz: 12:00 on 1
    // June in Berlin is 10:00 UTC.
    const char *now;  // local time of the adding call
    int mode;
    // TmYear and TmMon turn these into struct tm values before the item is built. Month 13 is
    // allowed and becomes tm_mon 12, which the rules carry into January of the next year.
    int year, month, day;  // full year and month 1-12 for readability; -1 as the caller gives it
    int hour, minute, second;
    // Bit 0 is Sunday and bit 6 Saturday, so 0x3E is Monday to Friday and 0x08 is Wednesday. Only
    // WEEKDAY rows give a mask other than 0.
    int weekDays;
    // The first firing, then each one after it, as local text; a text with an
    // offset ("+0200") is compared with the offset. Empty: refused. kEnd: the
    // computation of that firing fails.
    std::vector<std::string> firings;
    // The repair is written back to the record: masks 0, 0x81, 0x100 and -256 are expected to read
    // 1 afterwards, while 0x102 stays as it was because it selects Monday.
    int weekDaysAfter = -1;  // the record's mask after the first computation (-1: not checked)
};

// 2024: 1 and 2 May, 3 October, 24 to 26 December and 1 January 2025 off;
// Saturday 11 May 2024 a working day. Years 2023 to 2026 held.
void HoldTestCalendar() {
    // The first list holds the days off, the second the working days. The limits matter as much as
    // the dates: the cases without a calendar are added in 2022, and those where it ends run out
    // after 2026, so holding more years would change what they expect.
    HoldCalendar(2023, 2026,
                 {"2024-05-01", "2024-05-02", "2024-10-03", "2024-12-24", "2024-12-25", "2024-12-26", "2025-01-01"},
                 {"2024-05-11"});
}

// The rows are built before any SetUp has set a zone or a calendar. They therefore hold times as
// text, which the test body converts once the zone is right.
std::vector<RuleCase> Cases() {
    const char *U = "UTC";
    const char *B = "Europe/Berlin";
    // Stands for a field the caller leaves open: it takes the value current at the moment of
    // adding, or adds nothing to the interval in EVERY_TIME.
    const int X = -1;
    return {
        // NONE: the requested date and time once; one second before now is
        // still accepted, two are refused.
        {"none_future", U, "2024-03-01 10:00:00", NONE, 2024, 3, 1, 10, 0, 5, 0, {"2024-03-01 10:00:05"}},
        {"none_one_second_before", U, "2024-03-01 10:00:00", NONE, 2024, 3, 1, 9, 59, 59, 0, {"2024-03-01 09:59:59"}},
        {"none_two_seconds_before", U, "2024-03-01 10:00:00", NONE, 2024, 3, 1, 9, 59, 58, 0, {}},
        {"none_all_current", U, "2024-03-01 10:00:00", NONE, X, X, X, X, X, X, 0, {"2024-03-01 10:00:00"}},
        {"none_31_april", U, "2024-03-01 10:00:00", NONE, 2024, 4, 31, 8, 0, 0, 0, {"2024-05-01 08:00:00"}},
        {"none_month_12_is_next_january",
         U,
         "2024-03-01 10:00:00",
         NONE,
         2024,
         13,
         5,
         8,
         0,
         0,
         0,
         {"2025-01-05 08:00:00"}},
        {"none_29_february_common_year",
         U,
         "2023-01-01 10:00:00",
         NONE,
         2023,
         2,
         29,
         8,
         0,
         0,
         0,
         {"2023-03-01 08:00:00"}},
        {"none_current_date_later_hour", U, "2024-03-01 10:00:00", NONE, X, X, X, 18, 0, 0, 0, {"2024-03-01 18:00:00"}},
        // EVERY_DAY: today unless two seconds or more past, then each next day.
        {"every_day_later_today",
         U,
         "2024-01-30 10:00:00",
         EVERY_DAY,
         X,
         X,
         X,
         12,
         0,
         0,
         0,
         {"2024-01-30 12:00:00", "2024-01-31 12:00:00", "2024-02-01 12:00:00"}},
        {"every_day_one_second_before",
         U,
         "2024-01-30 10:00:00",
         EVERY_DAY,
         X,
         X,
         X,
         9,
         59,
         59,
         0,
         {"2024-01-30 09:59:59", "2024-01-31 09:59:59"}},
        {"every_day_two_seconds_before",
         U,
         "2024-01-30 10:00:00",
         EVERY_DAY,
         X,
         X,
         X,
         9,
         59,
         58,
         0,
         {"2024-01-31 09:59:58", "2024-02-01 09:59:58"}},
        {"every_day_year_end",
         U,
         "2024-12-31 23:00:00",
         EVERY_DAY,
         X,
         X,
         X,
         23,
         30,
         0,
         0,
         {"2024-12-31 23:30:00", "2025-01-01 23:30:00"}},
        {"every_day_29_february",
         U,
         "2024-02-28 10:00:00",
         EVERY_DAY,
         X,
         X,
         X,
         9,
         0,
         0,
         0,
         {"2024-02-29 09:00:00", "2024-03-01 09:00:00"}},
        {"every_day_date_fields_play_no_part",
         U,
         "2024-01-30 10:00:00",
         EVERY_DAY,
         2030,
         6,
         6,
         11,
         X,
         0,
         0,
         {"2024-01-30 11:00:00", "2024-01-31 11:00:00"}},
        // WORKDAY over the calendar: holidays skipped, a working Saturday taken.
        {"workday_across_holidays",
         U,
         "2024-04-30 09:00:00",
         WORKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-05-03 08:00:00", "2024-05-06 08:00:00", "2024-05-07 08:00:00"}},
        {"workday_friday_then_two_days_off",
         U,
         "2024-05-03 07:00:00",
         WORKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-05-03 08:00:00", "2024-05-06 08:00:00"}},
        {"workday_working_saturday",
         U,
         "2024-05-10 07:00:00",
         WORKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-05-10 08:00:00", "2024-05-11 08:00:00", "2024-05-13 08:00:00"}},
        {"workday_across_the_year",
         U,
         "2024-12-23 09:00:00",
         WORKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-12-27 08:00:00", "2024-12-30 08:00:00", "2024-12-31 08:00:00", "2025-01-02 08:00:00"}},
        {"workday_no_calendar", U, "2022-03-01 07:00:00", WORKDAY, X, X, X, 8, 0, 0, 0, {}},
        {"workday_calendar_ends",
         U,
         "2026-12-30 07:00:00",
         WORKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2026-12-30 08:00:00", "2026-12-31 08:00:00", kEnd}},
        // REPEAT_MODE_HOLIDAY: the days off, passing over runs of working days.
        {"holiday_run",
         U,
         "2024-05-01 07:00:00",
         REPEAT_MODE_HOLIDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-05-01 08:00:00", "2024-05-02 08:00:00", "2024-05-04 08:00:00", "2024-05-05 08:00:00",
          "2024-05-12 08:00:00", "2024-05-18 08:00:00"}},
        {"holiday_no_calendar", U, "2022-05-01 07:00:00", REPEAT_MODE_HOLIDAY, X, X, X, 8, 0, 0, 0, {}},
        {"holiday_calendar_ends", U, "2026-12-27 09:00:00", REPEAT_MODE_HOLIDAY, X, X, X, 8, 0, 0, 0, {kEnd}},
        // WEEKEND.
        {"weekend_saturday_before_time",
         U,
         "2024-06-01 07:00:00",
         WEEKEND,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-06-01 08:00:00", "2024-06-02 08:00:00", "2024-06-08 08:00:00"}},
        {"weekend_sunday_after_time",
         U,
         "2024-06-02 09:00:00",
         WEEKEND,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-06-08 08:00:00", "2024-06-09 08:00:00"}},
        // WEEKDAY masks, with the repair of masks that select no day.
        {"weekday_monday_to_friday_on_friday_after_time",
         U,
         "2024-06-07 09:00:00",
         WEEKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0x3E,
         {"2024-06-10 08:00:00", "2024-06-11 08:00:00", "2024-06-12 08:00:00", "2024-06-13 08:00:00",
          "2024-06-14 08:00:00", "2024-06-17 08:00:00"},
         0x3E},
        {"weekday_today_not_past",
         U,
         "2024-06-05 07:00:00",
         WEEKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0x08,
         {"2024-06-05 08:00:00", "2024-06-12 08:00:00"},
         0x08},
        {"weekday_mask_0_is_sunday",
         U,
         "2024-06-07 09:00:00",
         WEEKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-06-09 08:00:00", "2024-06-16 08:00:00"},
         1},
        {"weekday_bit_7_is_sunday",
         U,
         "2024-06-07 09:00:00",
         WEEKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0x81,
         {"2024-06-09 08:00:00", "2024-06-16 08:00:00"},
         1},
        {"weekday_only_high_bits_is_sunday",
         U,
         "2024-06-07 09:00:00",
         WEEKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0x100,
         {"2024-06-09 08:00:00", "2024-06-16 08:00:00"},
         1},
        {"weekday_negative_mask_is_sunday",
         U,
         "2024-06-07 09:00:00",
         WEEKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         -256,
         {"2024-06-09 08:00:00"},
         1},
        {"weekday_high_bits_with_monday",
         U,
         "2024-06-07 09:00:00",
         WEEKDAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0x102,
         {"2024-06-10 08:00:00", "2024-06-17 08:00:00"},
         0x102},
        // EVERY_MONTH_DAY: normalised dates, one month after the last each time.
        {"month_day_31_added_in_april",
         U,
         "2024-04-10 12:00:00",
         EVERY_MONTH_DAY,
         X,
         X,
         31,
         8,
         0,
         0,
         0,
         {"2024-05-01 08:00:00", "2024-06-01 08:00:00", "2024-07-01 08:00:00"}},
        {"month_day_5_past",
         U,
         "2024-04-20 12:00:00",
         EVERY_MONTH_DAY,
         2030,
         9,
         5,
         8,
         0,
         0,
         0,
         {"2024-05-05 08:00:00", "2024-06-05 08:00:00"}},
        {"month_day_past_in_december",
         U,
         "2024-12-20 12:00:00",
         EVERY_MONTH_DAY,
         X,
         X,
         5,
         8,
         0,
         0,
         0,
         {"2025-01-05 08:00:00", "2025-02-05 08:00:00"}},
        {"month_day_today_past",
         U,
         "2024-04-10 12:00:00",
         EVERY_MONTH_DAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-05-10 08:00:00"}},
        {"month_day_30_through_february",
         U,
         "2024-01-10 12:00:00",
         EVERY_MONTH_DAY,
         X,
         X,
         30,
         8,
         0,
         0,
         0,
         {"2024-01-30 08:00:00", "2024-03-01 08:00:00", "2024-04-01 08:00:00"}},
        // EVERY_YEAR_DAY.
        {"year_day_29_february_common_year",
         U,
         "2023-01-10 12:00:00",
         EVERY_YEAR_DAY,
         X,
         2,
         29,
         8,
         0,
         0,
         0,
         {"2023-03-01 08:00:00", "2024-03-01 08:00:00", "2025-03-01 08:00:00"}},
        {"year_day_29_february_leap_year",
         U,
         "2024-01-10 12:00:00",
         EVERY_YEAR_DAY,
         2031,
         2,
         29,
         8,
         0,
         0,
         0,
         {"2024-02-29 08:00:00", "2025-03-01 08:00:00", "2026-03-01 08:00:00"}},
        {"year_day_past",
         U,
         "2024-06-01 12:00:00",
         EVERY_YEAR_DAY,
         X,
         3,
         15,
         8,
         0,
         0,
         0,
         {"2025-03-15 08:00:00", "2026-03-15 08:00:00"}},
        {"year_day_today_not_past",
         U,
         "2024-06-01 12:00:00",
         EVERY_YEAR_DAY,
         X,
         X,
         X,
         11,
         59,
         59,
         0,
         {"2024-06-01 11:59:59", "2025-06-01 11:59:59"}},
        // REPEAT_MODE_MONTH_LAST_DAY.
        {"last_day_through_2024",
         U,
         "2024-01-10 12:00:00",
         REPEAT_MODE_MONTH_LAST_DAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-01-31 08:00:00", "2024-02-29 08:00:00", "2024-03-31 08:00:00", "2024-04-30 08:00:00"}},
        {"last_day_common_year",
         U,
         "2023-01-15 12:00:00",
         REPEAT_MODE_MONTH_LAST_DAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2023-01-31 08:00:00", "2023-02-28 08:00:00"}},
        {"last_day_2000",
         U,
         "2000-01-15 12:00:00",
         REPEAT_MODE_MONTH_LAST_DAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2000-01-31 08:00:00", "2000-02-29 08:00:00"}},
        {"last_day_after_time_on_the_last_day",
         U,
         "2024-04-30 09:00:00",
         REPEAT_MODE_MONTH_LAST_DAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-05-31 08:00:00", "2024-06-30 08:00:00"}},
        {"last_day_december_to_january",
         U,
         "2024-12-31 09:00:00",
         REPEAT_MODE_MONTH_LAST_DAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2025-01-31 08:00:00", "2025-02-28 08:00:00"}},
        // EVERY_TIME: intervals from the moment of adding; -1 and 0 add nothing.
        {"every_time_1h_30s",
         U,
         "2024-03-01 10:00:00",
         EVERY_TIME,
         X,
         X,
         X,
         1,
         X,
         30,
         0,
         {"2024-03-01 11:00:30", "2024-03-01 12:01:00", "2024-03-01 13:01:30"}},
        {"every_time_90_minutes",
         U,
         "2024-03-01 10:00:00",
         EVERY_TIME,
         1999,
         1,
         1,
         0,
         90,
         0,
         0,
         {"2024-03-01 11:30:00", "2024-03-01 13:00:00"}},
        {"every_time_zero",
         U,
         "2024-03-01 10:00:00",
         EVERY_TIME,
         X,
         X,
         X,
         0,
         0,
         0,
         0,
         {"2024-03-01 10:00:00", "2024-03-01 10:00:00"}},
        {"every_time_all_minus_1", U, "2024-03-01 10:00:00", EVERY_TIME, X, X, X, X, X, X, 0, {"2024-03-01 10:00:00"}},
        // Modes outside 1 to 10.
        {"mode_0", U, "2024-03-01 10:00:00", 0, X, X, X, 11, 0, 0, 0, {}},
        {"mode_11", U, "2024-03-01 10:00:00", 11, X, X, X, 11, 0, 0, 0, {}},
        {"mode_257", U, "2024-03-01 10:00:00", 257, X, X, X, 11, 0, 0, 0, {}},

        // Summer time: every local time means what the clock on the wall
        // shows, and the day-based rules keep it across the changes.
        {"berlin_none_summer", B, "2024-06-01 12:00:00", NONE, 2024, 7, 1, 8, 0, 0, 0, {"2024-07-01 08:00:00 +0200"}},
        {"berlin_none_winter", B, "2024-01-01 12:00:00", NONE, 2024, 1, 15, 8, 0, 0, 0, {"2024-01-15 08:00:00 +0100"}},
        {"berlin_none_one_second_before_in_summer",
         B,
         "2024-06-01 12:00:00",
         NONE,
         X,
         X,
         X,
         11,
         59,
         59,
         0,
         {"2024-06-01 11:59:59 +0200"}},
        {"berlin_none_two_seconds_before_in_summer", B, "2024-06-01 12:00:00", NONE, X, X, X, 11, 59, 58, 0, {}},
        {"berlin_every_day_spring_forward",
         B,
         "2024-03-29 09:00:00",
         EVERY_DAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-03-30 08:00:00 +0100", "2024-03-31 08:00:00 +0200", "2024-04-01 08:00:00 +0200"}},
        {"berlin_every_day_fall_back",
         B,
         "2024-10-25 09:00:00",
         EVERY_DAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-10-26 08:00:00 +0200", "2024-10-27 08:00:00 +0100", "2024-10-28 08:00:00 +0100"}},
        {"berlin_every_day_in_the_gap",
         B,
         "2024-03-29 09:00:00",
         EVERY_DAY,
         X,
         X,
         X,
         2,
         30,
         0,
         0,
         {"2024-03-30 02:30:00 +0100", "2024-03-31 03:30:00 +0200", "2024-04-01 02:30:00 +0200"}},
        {"berlin_every_day_summer_not_past",
         B,
         "2024-07-10 09:00:00",
         EVERY_DAY,
         X,
         X,
         X,
         8,
         59,
         59,
         0,
         {"2024-07-10 08:59:59 +0200", "2024-07-11 08:59:59 +0200"}},
        {"berlin_weekend_late_evening_spring_forward",
         B,
         "2024-03-30 22:00:00",
         WEEKEND,
         X,
         X,
         X,
         23,
         30,
         0,
         0,
         {"2024-03-30 23:30:00 +0100", "2024-03-31 23:30:00 +0200", "2024-04-06 23:30:00 +0200"}},
        {"berlin_weekend_after_midnight_fall_back",
         B,
         "2024-10-26 12:00:00",
         WEEKEND,
         X,
         X,
         X,
         0,
         30,
         0,
         0,
         {"2024-10-27 00:30:00 +0200", "2024-11-02 00:30:00 +0100", "2024-11-03 00:30:00 +0100"}},
        {"berlin_workday_around_3_october",
         B,
         "2024-10-02 07:00:00",
         WORKDAY,
         X,
         X,
         X,
         7,
         30,
         0,
         0,
         {"2024-10-02 07:30:00 +0200", "2024-10-04 07:30:00 +0200", "2024-10-07 07:30:00 +0200"}},
        {"berlin_last_day_into_summer",
         B,
         "2024-02-10 12:00:00",
         REPEAT_MODE_MONTH_LAST_DAY,
         X,
         X,
         X,
         8,
         0,
         0,
         0,
         {"2024-02-29 08:00:00 +0100", "2024-03-31 08:00:00 +0200", "2024-04-30 08:00:00 +0200"}},
        {"berlin_month_day_into_winter",
         B,
         "2024-10-01 12:00:00",
         EVERY_MONTH_DAY,
         X,
         X,
         20,
         8,
         0,
         0,
         0,
         {"2024-10-20 08:00:00 +0200", "2024-11-20 08:00:00 +0100"}},
        {"berlin_year_day_summer",
         B,
         "2024-01-01 12:00:00",
         EVERY_YEAR_DAY,
         X,
         7,
         1,
         8,
         0,
         0,
         0,
         {"2024-07-01 08:00:00 +0200", "2025-07-01 08:00:00 +0200"}},
        {"berlin_every_time_counts_elapsed_seconds",
         B,
         "2024-03-31 01:30:00",
         EVERY_TIME,
         X,
         X,
         X,
         1,
         0,
         0,
         0,
         {"2024-03-31 03:30:00 +0200", "2024-03-31 04:30:00 +0200"}},
    };
}

// ctest names the cases by their name alone.
void PrintTo(const RuleCase &c, std::ostream *os) {
    *os << c.name;
}

// 2024 becomes 124. The value -1 has to pass through unchanged, because subtracting would give
// -1901 and the field would no longer read as left open.
int TmYear(int fullYear) {
    return fullYear == -1 ? -1 : fullYear - 1900;
}

// Month 1 becomes 0, and the table's month 13 becomes 12. As with the year, -1 is kept, since -2
// would not mean an open field.
int TmMon(int month) {
    return month == -1 ? -1 : month - 1;
}

// A plain date and time such as "2024-03-01 10:00:05" has 19 characters, so a longer expected text
// carries an offset and the firing is then printed with one too. Berlin rows use this to tell
// +0100 from +0200.
std::string Shown(time_t ts, const std::string &expected) {
    return ts == 0 ? std::string(kEnd) : LocalText(ts, expected.size() > 19);
}

// Gives each row its own zone and calendar before the body runs, so a case passes or fails the
// same way alone, filtered or shuffled among the others.
class TimerRules : public ::testing::TestWithParam<RuleCase> {
protected:
    void SetUp() override {
        // The zone is process-wide state, and Local, LocalText and the rules all depend on it, so
        // it must be set before the body converts the row's time.
        UseZone(GetParam().tz);
        HoldTestCalendar();
    }
};

// Computes the first firing, decides whether the timer would be accepted, then follows the chain
// of firings on the same item. The item has to be shared, because each computation continues from
// what the one before left in it.
TEST_P(TimerRules, FiringsFollowTheRule) {
    const RuleCase &c = GetParam();
    AlarmTimerItem item =
        RuleItem(c.mode, TmYear(c.year), TmMon(c.month), c.day, c.hour, c.minute, c.second, c.weekDays);
    const time_t now = Local(c.now);
    const time_t first = __timerFirstTime(&item, TimerNow(now));
    // The acceptance rule as a caller applies it: 0 means no time was found, and a firing may lie
    // at most one second back. Added at 10:00:00, 09:59:59 gives -1 and is accepted, 09:59:58
    // gives -2 and is refused. The casts keep the difference in 64 bits.
    const bool accepted = first != 0 && static_cast<int64_t>(first) - static_cast<int64_t>(now) >= -1;
    // A refused row passes on either ground, no time at all or a time too far past. The mode 0, 11
    // and 257 rows and the ones without a calendar belong here, as does NONE two seconds late.
    if (c.firings.empty()) {
        EXPECT_FALSE(accepted) << "first firing " << LocalText(first, true);
        return;
    }
    // Stricter than a refusal: the result must be 0. In holiday_calendar_ends, 27 December 2026 is
    // a Sunday whose 08:00 has passed, 28 to 31 December are working days, and the calendar holds
    // nothing after them.
    if (c.firings[0] == kEnd) {
        EXPECT_EQ(0, first);
        return;
    }
    // Stops the case here, since without an accepted first firing the record has nothing that the
    // checks below could compare.
    ASSERT_TRUE(accepted) << "first firing " << (first == 0 ? std::string("none") : LocalText(first, true));
    EXPECT_EQ(c.firings[0], Shown(first, c.firings[0]));
    // The loop below passes timeStamp as the current time of the next computation, so it must
    // equal the value returned.
    EXPECT_EQ(first, item.timeStamp);
    EXPECT_EQ(LocalText(first), TmText(item.fireTime)) << "fireTime and timeStamp describe the same instant";
    // Checked before the loop, so it shows that the first computation alone does the repair.
    if (c.weekDaysAfter != -1) {
        EXPECT_EQ(c.weekDaysAfter, item.weekDays);
    }
    // A monthly timer keeps no month of its own: month_day_5_past is given September 2030, and the
    // record must hold -1 for both month and year afterwards.
    if (c.mode == EVERY_MONTH_DAY) {
        EXPECT_EQ(-1, item.month);
    }
    // A yearly timer gives up only its year, as with the 2031 in year_day_29_february_leap_year;
    // its month is part of the rule.
    if (c.mode == EVERY_MONTH_DAY || c.mode == EVERY_YEAR_DAY) {
        EXPECT_EQ(-1, item.year);
    }
    // Starts at 1 because the first firing is checked above. Every pass moves the item on by one
    // firing, so the order of the texts is the order of the calls.
    for (size_t i = 1; i < c.firings.size(); ++i) {
        // The tick calls it with its own second, which is the firing's.
        const time_t next = __timerNextTime(&item, TimerNow(item.timeStamp));
        EXPECT_EQ(c.firings[i], Shown(next, c.firings[i])) << "firing " << i;
        // After a 0 there is no firing for fireTime to agree with. If the row expected a further
        // one, the comparison above has already reported it.
        if (next == 0) break;
        EXPECT_EQ(LocalText(next), TmText(item.fireTime)) << "firing " << i;
    }
}

// The second argument list names each test after its row, so a single case can be picked by a
// filter such as *none_31_april.
INSTANTIATE_TEST_SUITE_P(Cases, TimerRules, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RuleCase> &info) { return std::string(info.param.name); });

// Where there is no summer time, a daily timer comes exactly 86,400 s after
// the one before, for years on end.
TEST(TimerRulesNoSummerTime, EveryDayIsExactly86400Seconds) {
    // All three zones keep one offset the whole year. The sign in Etc/GMT+5 follows the POSIX
    // manner and means five hours behind UTC, so offsets on both sides of zero are covered.
    for (const char *tz : {"UTC", "Asia/Tokyo", "Etc/GMT+5"}) {
        UseZone(tz);
        AlarmTimerItem item = RuleItem(EVERY_DAY, -1, -1, -1, 6, 45, 10);
        // At noon the 06:45:10 of 30 December has passed, so the first firing is on the 31st.
        time_t prev = __timerFirstTime(&item, TimerNow(Local("2023-12-30 12:00:00")));
        EXPECT_EQ("2023-12-31 06:45:10", LocalText(prev)) << tz;
        // 1,200 steps from 31 December 2023 lead to 14 April 2027, across 29 February 2024 and
        // four turns of the year.
        for (int i = 0; i < 1200; ++i) {
            time_t next = __timerNextTime(&item, TimerNow(prev));
            // An ASSERT, because one wrong step would shift all later ones and repeat the same
            // failure hundreds of times.
            ASSERT_EQ(prev + 86400, next) << tz << " after " << LocalText(prev);
            prev = next;
        }
    }
}

// In a zone with summer time the same local hour is 23 or 25 hours after the
// one before at the changes, and 24 hours apart everywhere else.
TEST(TimerRulesSummerTime, EveryDayKeepsTheLocalHourAllYear) {
    // Berlin goes from +0100 to +0200 in March and back in October, so a rule that merely added
    // 86,400 seconds would drift to 08:00 after the first change.
    UseZone("Europe/Berlin");
    AlarmTimerItem item = RuleItem(EVERY_DAY, -1, -1, -1, 7, 0, 0);
    time_t prev = __timerFirstTime(&item, TimerNow(Local("2024-01-01 12:00:00")));
    int shorter = 0, longer = 0;
    // The first firing is 2 January 2024, and 730 steps later it is 1 January 2026. The run
    // therefore contains the spring and autumn changes of 2024 and 2025.
    for (int i = 0; i < 730; ++i) {
        time_t next = __timerNextTime(&item, TimerNow(prev));
        // Character 11 is where the time of day starts, after "2024-01-02 ". The offset is left
        // out here because only the hour on the wall must stay the same.
        ASSERT_EQ("07:00:00", LocalText(next).substr(11)) << "after " << LocalText(prev, true);
        // From 07:00 +0100 on 30 March 2024 to 07:00 +0200 on 31 March is 23 hours; from 26 to 27
        // October the offset falls back and it is 25.
        if (next - prev == 23 * 3600) {
            shorter++;
        } else if (next - prev == 25 * 3600) {
            longer++;
        } else {
            ASSERT_EQ(86400, next - prev) << "after " << LocalText(prev, true);
        }
        prev = next;
    }
    // The counts show that the changes were really crossed. If the zone were treated as having a
    // fixed offset, every step would be 24 hours and the loop alone would pass.
    EXPECT_EQ(2, shorter);
    EXPECT_EQ(2, longer);
}

// The last second that a 32-bit time_t holds is 2038-01-19 03:14:07 UTC.
// There a firing past it is no time at all; with 64 bits it is an ordinary one.
TEST(TimerRulesTimeRange, FiringsPast2038DependOnTheWidthOfTimeT) {
    // In UTC the texts below can be read directly against the limit of 03:14:07, with no offset to
    // allow for.
    UseZone("UTC");
    // Years and months are written as in RuleCase and converted in the same way. The mask is left
    // out, as none of these rows uses WEEKDAY.
    struct Case {
        const char *now;
        int mode, year, month, day, hour, minute, second;
        const char *first;
        const char *next;  // "" when not computed
    };
    // The rows approach the limit from both sides. The first two are one second apart, at 03:14:07
    // and 03:14:08; most of the others have a first firing that still fits and a next one that
    // does not, such as 03:00:00 and then 04:00:00 for the hourly interval.
    const Case cases[] = {
        {"2038-01-18 12:00:00", NONE, 2038, 1, 19, 3, 14, 7, "2038-01-19 03:14:07", ""},
        {"2038-01-18 12:00:00", NONE, 2038, 1, 19, 3, 14, 8, kTime32 ? kEnd : "2038-01-19 03:14:08", ""},
        {"2038-01-18 03:00:00", EVERY_DAY, -1, -1, -1, 4, 0, 0, "2038-01-18 04:00:00",
         kTime32 ? kEnd : "2038-01-19 04:00:00"},
        {"2038-01-19 02:00:00", EVERY_TIME, -1, -1, -1, 1, 0, 0, "2038-01-19 03:00:00",
         kTime32 ? kEnd : "2038-01-19 04:00:00"},
        {"2037-12-10 12:00:00", REPEAT_MODE_MONTH_LAST_DAY, -1, -1, -1, 8, 0, 0, "2037-12-31 08:00:00",
         kTime32 ? kEnd : "2038-01-31 08:00:00"},
        {"2037-06-01 12:00:00", EVERY_YEAR_DAY, -1, 3, 1, 8, 0, 0, "2038-03-01 08:00:00", ""},
        {"2038-01-16 12:00:00", WEEKEND, -1, -1, -1, 8, 0, 0, "2038-01-17 08:00:00",
         kTime32 ? kEnd : "2038-01-23 08:00:00"},
    };
    for (const Case &c : cases) {
        // The rows share one test body, so the trace is what names the mode and the moment of
        // adding when a check fails.
        SCOPED_TRACE(std::string(DumpTimerRepeatModeString(c.mode)) + " added at " + c.now);
        AlarmTimerItem item = RuleItem(c.mode, TmYear(c.year), TmMon(c.month), c.day, c.hour, c.minute, c.second);
        // This yearly row names its date for both widths instead of choosing kEnd, so it is
        // recognised here by that text. If the row's first firing is changed, this comparison has
        // to change with it.
        if (kTime32 && std::string(c.first) == "2038-03-01 08:00:00") {
            // Past the end already: the first computation finds no time.
            EXPECT_EQ(0, __timerFirstTime(&item, TimerNow(Local(c.now))));
            continue;
        }
        time_t first = __timerFirstTime(&item, TimerNow(Local(c.now)));
        EXPECT_EQ(std::string(c.first), Shown(first, c.first));
        // Passes over rows that state no next firing, and over the one where a 32-bit time_t
        // already failed at the first, since there is then no firing to continue from.
        if (first == 0 || c.next[0] == '\0') continue;
        EXPECT_EQ(std::string(c.next), Shown(__timerNextTime(&item, TimerNow(first)), c.next));
    }
}

// 2100 is no leap year; only a 64-bit time_t reaches it.
TEST(TimerRulesTimeRange, LastDayOfFebruary2100) {
    UseZone("UTC");
    if (kTime32) {
        // The adding time itself cannot be expressed in 32 bits, so Local gives mktime's failure
        // value and there is no moment from which to compute a firing.
        EXPECT_EQ(static_cast<time_t>(-1), Local("2100-01-15 12:00:00"));
        return;
    }
    AlarmTimerItem item = RuleItem(REPEAT_MODE_MONTH_LAST_DAY, -1, -1, -1, 8, 0, 0);
    time_t first = __timerFirstTime(&item, TimerNow(Local("2100-01-15 12:00:00")));
    EXPECT_EQ("2100-01-31 08:00:00", LocalText(first));
    // The second firing is the one that matters: 2100 divides by 100 but not by 400, so February
    // ends on the 28th. A check for division by 4 alone would give the 29th.
    EXPECT_EQ("2100-02-28 08:00:00", LocalText(__timerNextTime(&item, TimerNow(first))));
}

// Covers the names on their own. The names look at the low 8 bits of a mode, whereas the rules do
// not: 257 is called NONE here, yet the mode_257 row expects it to be refused.
TEST(TimerRepeatModeNames, EveryModeAndTheLow8Bits) {
    const char *names[] = {"Unknown Mode",
                           "NONE",
                           "EVERY_DAY",
                           "WORKDAY",
                           "WEEKEND",
                           "WEEKDAY",
                           "EVERY_MONTH_DAY",
                           "EVERY_YEAR_DAY",
                           "EVERY_TIME",
                           "REPEAT_MODE_MONTH_LAST_DAY",
                           "REPEAT_MODE_HOLIDAY",
                           "Unknown Mode"};
    // The mode is the index into the table. 0 and 11 are the values just outside the valid range
    // of 1 to 10, and both must give the unknown name.
    for (int m = 0; m <= 11; ++m) EXPECT_STREQ(names[m], DumpTimerRepeatModeString(m)) << m;
    // 257 is 0x101 with a low byte of 1, and 0x70A has a low byte of 10. For -1 the low byte is
    // 255 and for 256 it is 0, and neither of those is a mode.
    EXPECT_STREQ("NONE", DumpTimerRepeatModeString(257));
    EXPECT_STREQ("REPEAT_MODE_HOLIDAY", DumpTimerRepeatModeString(0x70A));
    EXPECT_STREQ("Unknown Mode", DumpTimerRepeatModeString(-1));
    EXPECT_STREQ("Unknown Mode", DumpTimerRepeatModeString(256));
}

}  // namespace
}  // namespace zel::test
