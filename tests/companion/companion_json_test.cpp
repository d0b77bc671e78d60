// Record-to-JSON converter: round trips and malformed input for the kinds the
// framework owns, a module's own kind through the registry, and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_log.h"
#include "zel_test.h"

namespace {

// Exercises Struct2Json and Json2Struct by checking both the returned buffer and the error written
// through the out-parameter. Valid records are encoded, inspected as JSON or as exact text,
// decoded again and compared with the original. Malformed texts go through tables that pair each
// one with the errno it must give. Returned buffers come from malloc, so owners that call
// std::free hold them. Registration changes state shared by the whole process, so type numbers
// must not collide between cases.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
// Plain unique_ptr would use delete on memory that came from malloc. The deleter takes void*, so T
// may be void where no record is expected; it runs no destructor, so T must be a plain record.
template <typename T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

// Presets the error to 12345, so a test that then reads 0 or a negative errno knows the call wrote
// it. The cast is unchecked: T must be the record that belongs to the type number. The option is
// fixed at 0, so a test that needs another one calls Json2Struct itself.
template <typename T>
Malloced<T> Decode(const char *text, int type, int *pErr) {
    *pErr = 12345;
    return Malloced<T>(static_cast<T *>(Json2Struct(text, type, 0, pErr)));
}

// Presets the error as Decode does, but passes the option on, because the module encoder below
// depends on it.
Malloced<char> Encode(void *rec, int type, int *pErr, int option = 0) {
    *pErr = 12345;
    return Malloced<char>(Struct2Json(rec, type, option, pErr));
}

// DayArray(3, 1) gives "[1,1,1]", and a count of 0 gives "[]". The count is free so that tests can
// go below and beyond the record's 366 flags.
std::string DayArray(size_t count, int value) {
    std::string days = "[";
    for (size_t i = 0; i < count; ++i) days += (i ? "," : "") + std::to_string(value);
    return days + "]";
}

TEST(CompanionJson, WorkDayRecordRoundTrip) {
    WorkDayRecord rec{};
    rec.synced = 1;
    rec.year = 2018;
    // Sets indexes 5 and 6 of every seven, so a shifted or reordered array would not compare
    // equal.
    for (int i = 0; i < 366; ++i) rec.dayFlags[i] = static_cast<uint8_t>(i % 7 >= 5 ? 1 : 0);
    // The loop left 0 here, since 365 % 7 is 1. 255 is the largest uint8_t, which shows that a
    // flag travels as a number and is not reduced to 0 or 1.
    rec.dayFlags[365] = 255;

    int err = 0;
    Malloced<char> text = Encode(&rec, JSON_WORKDAY_TYPE, &err);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(0, err);
    nlohmann::json doc = nlohmann::json::parse(text.get());
    EXPECT_EQ(1, doc.at("synced"));
    EXPECT_EQ(2018, doc.at("year"));
    // Asserted, not just expected: the indexes read below rely on the array having all its
    // elements.
    ASSERT_EQ(366u, doc.at("dayFlags").size());
    EXPECT_EQ(1, doc["dayFlags"][5]);
    EXPECT_EQ(255, doc["dayFlags"][365]);

    Malloced<WorkDayRecord> back = Decode<WorkDayRecord>(text.get(), JSON_WORKDAY_TYPE, &err);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, err);
    EXPECT_EQ(0, std::memcmp(&rec, back.get(), sizeof(rec)));
}

TEST(CompanionJson, WorkDayRecordShortYearAndOptionalSynced) {
    // 365 flags fill indexes 0 to 364, and "synced" is left out; both gaps must come back as 0.
    std::string text = R"({"year":2019,"dayFlags":)" + DayArray(365, 1) + "}";
    int err = 0;
    Malloced<WorkDayRecord> rec = Decode<WorkDayRecord>(text.c_str(), JSON_WORKDAY_TYPE, &err);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(0, err);
    EXPECT_EQ(0, rec->synced);
    EXPECT_EQ(2019, rec->year);
    EXPECT_EQ(1, rec->dayFlags[364]);
    EXPECT_EQ(0, rec->dayFlags[365]);  // a common year: the last flag stays a working day

    // The request the bus engine sends: everything 0 but the year since 1900.
    WorkDayRecord request{};
    // 118 is 2018 counted from 1900. The converter must carry it unchanged and not refuse it as an
    // implausible year.
    request.year = 118;
    Malloced<char> out = Encode(&request, JSON_WORKDAY_TYPE, &err);
    ASSERT_NE(nullptr, out);
    Malloced<WorkDayRecord> back = Decode<WorkDayRecord>(out.get(), JSON_WORKDAY_TYPE, &err);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, std::memcmp(&request, back.get(), sizeof(request)));
}

struct BadCase {
    std::string text;
    int err;
};

// Checks that each text yields a null record and exactly the listed error. The checks do not stop
// the loop, so one failing case does not hide the rest.
void ExpectRefused(int type, const std::vector<BadCase> &cases) {
    for (const BadCase &c : cases) {
        // Shortened because some texts hold up to 100000 array elements and would flood the
        // failure output.
        SCOPED_TRACE(c.text.substr(0, 120));
        int err = 0;
        // Held by an owner even though null is expected, so a record returned by mistake is still
        // freed.
        Malloced<void> rec = Decode<void>(c.text.c_str(), type, &err);
        EXPECT_EQ(nullptr, rec);
        EXPECT_EQ(c.err, err);
    }
}

TEST(CompanionJson, WorkDayRecordMalformed) {
    // A complete, valid array, so a case that uses it fails because of its other part and not
    // because of the flags.
    const std::string days = DayArray(366, 0);
    // -EINVAL covers broken syntax, missing members and wrong JSON types, where true, "2018" and
    // 2018.5 do not count as integers. -ERANGE is for integers that do not fit, such as
    // 2147483648, one above the int32_t maximum, and for arrays longer than 366.
    ExpectRefused(JSON_WORKDAY_TYPE,
                  {
                      {"", -EINVAL},
                      {"not json", -EINVAL},
                      {"[]", -EINVAL},
                      {"{}", -EINVAL},
                      {"null", -EINVAL},
                      {R"({"year":2018,"dayFlags":)" + days, -EINVAL},  // cut short
                      {R"({"year":2018,"dayFlags":)" + days + "} trailing", -EINVAL},
                      {R"({"dayFlags":)" + days + "}", -EINVAL},  // no year
                      {R"({"year":2018})", -EINVAL},              // no flags
                      {R"({"year":"2018","dayFlags":)" + days + "}", -EINVAL},
                      {R"({"year":2018.5,"dayFlags":)" + days + "}", -EINVAL},
                      {R"({"year":2147483648,"dayFlags":)" + days + "}", -ERANGE},
                      {R"({"year":-2147483649,"dayFlags":)" + days + "}", -ERANGE},
                      {R"({"year":2018,"synced":true,"dayFlags":)" + days + "}", -EINVAL},
                      {R"({"year":2018,"dayFlags":{"0":1}})", -EINVAL},
                      {R"({"year":2018,"dayFlags":)" + DayArray(367, 0) + "}", -ERANGE},  // must not overflow
                      {R"({"year":2018,"dayFlags":)" + DayArray(100000, 1) + "}", -ERANGE},
                      {R"({"year":2018,"dayFlags":[0,256]})", -ERANGE},
                      {R"({"year":2018,"dayFlags":[0,-1]})", -ERANGE},
                      {R"({"year":2018,"dayFlags":[0,"1"]})", -EINVAL},
                      {R"({"year":2018,"dayFlags":[0,[1]]})", -EINVAL},
                  });
}

TEST(CompanionJson, LogConfigUpdateRoundTrip) {
    // The negative kind and the all-ones values show that kind keeps its sign while setting and
    // extra stay unsigned over their full 32 bits.
    const LogConfigUpdate samples[] = {
        {3, 0x18, 1},
        {4, 0x0100007F, 9000},
        {-5, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0, 0, 0},
    };
    for (const LogConfigUpdate &sample : samples) {
        // Copied because Encode takes a pointer to non-const, which the const samples cannot give.
        LogConfigUpdate rec = sample;
        int err = 0;
        Malloced<char> text = Encode(&rec, JSON_LOG_CONFIG_TYPE, &err);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(0, err);
        nlohmann::json doc = nlohmann::json::parse(text.get());
        EXPECT_EQ(rec.kind, doc.at("kind"));
        EXPECT_EQ(rec.setting, doc.at("setting"));
        EXPECT_EQ(rec.extra, doc.at("extra"));
        Malloced<LogConfigUpdate> back = Decode<LogConfigUpdate>(text.get(), JSON_LOG_CONFIG_TYPE, &err);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(0, err);
        EXPECT_EQ(0, std::memcmp(&rec, back.get(), sizeof(rec)));
    }

    int err = 0;
    // Only "extra" may be missing, and it then reads as 0; the malformed cases below show that
    // "kind" and "setting" are required.
    Malloced<LogConfigUpdate> noExtra =
        Decode<LogConfigUpdate>(R"({"kind":0,"setting":1})", JSON_LOG_CONFIG_TYPE, &err);
    ASSERT_NE(nullptr, noExtra);
    EXPECT_EQ(0, err);
    EXPECT_EQ(0, noExtra->kind);
    EXPECT_EQ(1u, noExtra->setting);
    EXPECT_EQ(0u, noExtra->extra);
}

TEST(CompanionJson, LogConfigUpdateMalformed) {
    // The limits differ by member: -1 is out of range for setting and extra but fine for kind, and
    // 4294967296 is one above the uint32_t maximum. 1.0 is refused as the wrong type although its
    // value is whole.
    ExpectRefused(JSON_LOG_CONFIG_TYPE, {
                                            {"{", -EINVAL},
                                            {R"({"setting":1,"extra":0})", -EINVAL},
                                            {R"({"kind":3,"extra":0})", -EINVAL},
                                            {R"({"kind":"3","setting":1})", -EINVAL},
                                            {R"({"kind":3,"setting":true})", -EINVAL},
                                            {R"({"kind":3,"setting":-1})", -ERANGE},
                                            {R"({"kind":3,"setting":4294967296})", -ERANGE},
                                            {R"({"kind":3,"setting":1,"extra":-1})", -ERANGE},
                                            {R"({"kind":3,"setting":1,"extra":1.0})", -EINVAL},
                                            {R"({"kind":2147483648,"setting":1})", -ERANGE},
                                        });
}

TEST(CompanionJson, WifiStatusRoundTripAndMalformed) {
    for (int32_t status : {0, 1, 5, -1}) {
        WifiStatusRecord rec{status};
        int err = 0;
        Malloced<char> text = Encode(&rec, JSON_WIFI_STATUS_TYPE, &err);
        ASSERT_NE(nullptr, text);
        // Compares the exact text, so added spaces or line breaks in the output would fail here.
        // The std::string on the left makes this a comparison of contents, not of pointers.
        EXPECT_EQ("{\"wifiConnStatus\":" + std::to_string(status) + "}", text.get());
        Malloced<WifiStatusRecord> back = Decode<WifiStatusRecord>(text.get(), JSON_WIFI_STATUS_TYPE, &err);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(0, err);
        EXPECT_EQ(status, back->wifiConnStatus);
    }
    // Members the record does not know are ignored.
    int err = 0;
    Malloced<WifiStatusRecord> extra =
        Decode<WifiStatusRecord>(R"({"ssid":"home","wifiConnStatus":1})", JSON_WIFI_STATUS_TYPE, &err);
    ASSERT_NE(nullptr, extra);
    EXPECT_EQ(1, extra->wifiConnStatus);

    // The record's one member has no default, so an empty object is refused.
    ExpectRefused(JSON_WIFI_STATUS_TYPE, {
                                             {"{}", -EINVAL},
                                             {"1", -EINVAL},
                                             {R"({"wifiConnStatus":"1"})", -EINVAL},
                                             {R"({"wifiConnStatus":null})", -EINVAL},
                                             {R"({"wifiConnStatus":9999999999})", -ERANGE},
                                         });
}

TEST(CompanionJson, DeepNestingIsDroppedWithoutHarm) {
    const size_t depth = 200000;
    // The brackets balance, so the text is valid JSON and must succeed. The nesting sits in a
    // member the record does not know; code that recursed once per level, while parsing or
    // freeing, could exhaust the stack.
    std::string text = R"({"wifiConnStatus":1,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    int err = 0;
    Malloced<WifiStatusRecord> rec = Decode<WifiStatusRecord>(text.c_str(), JSON_WIFI_STATUS_TYPE, &err);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(0, err);
    EXPECT_EQ(1, rec->wifiConnStatus);
}

TEST(CompanionJson, NullArgumentsAndUnknownKinds) {
    int err = 0;
    EXPECT_EQ(nullptr, Decode<void>(nullptr, JSON_WIFI_STATUS_TYPE, &err));
    EXPECT_EQ(-EINVAL, err);
    EXPECT_EQ(nullptr, Encode(nullptr, JSON_WIFI_STATUS_TYPE, &err));
    EXPECT_EQ(-EINVAL, err);
    WifiStatusRecord rec{1};
    // The text is valid for another kind, so only the type number can cause the error. 99 must
    // stay unregistered: other cases use 40 and 100 to 103.
    EXPECT_EQ(nullptr, Decode<void>(R"({"wifiConnStatus":1})", 99, &err));
    EXPECT_EQ(-ENOTSUP, err);
    EXPECT_EQ(nullptr, Encode(&rec, 99, &err));
    EXPECT_EQ(-ENOTSUP, err);
    // The error out-parameter is optional.
    EXPECT_EQ(nullptr, Json2Struct("x", JSON_WIFI_STATUS_TYPE, 0, nullptr));
    // A raw pointer, because Encode always passes an error pointer; it has to be freed by hand.
    char *text = Struct2Json(&rec, JSON_WIFI_STATUS_TYPE, 0, nullptr);
    EXPECT_STREQ("{\"wifiConnStatus\":1}", text);
    std::free(text);
}

// A module's own kind: a point as "x,y" text, the option scaling what is encoded.
struct Point {
    int32_t x;
    int32_t y;
};
constexpr int kPointType = 40;
// Lets a test see which option reached the decoder, whose result does not depend on it. -1 means
// no decoder call yet.
std::atomic<int> g_lastDecodeOption{-1};

void *DecodePoint(const char *text, int option, int *pErr) {
    g_lastDecodeOption = option;
    Point p{};
    // Both numbers are needed: "garbage" converts none and "5" only one. The error -77 is unlike
    // the converter's own codes, so a test can tell that it was passed through unchanged.
    if (std::sscanf(text, "%d,%d", &p.x, &p.y) != 2) {
        *pErr = -77;
        return nullptr;
    }
    // Allocated with malloc because the receiver releases the record with free, and only after
    // parsing succeeded, so the failure path has nothing to release.
    auto *rec = static_cast<Point *>(std::malloc(sizeof(Point)));
    *rec = p;
    *pErr = 0;
    return rec;
}

char *EncodePoint(const void *rec, int option, int *pErr) {
    const auto *p = static_cast<const Point *>(rec);
    // Two int32_t values take at most 11 characters each, so with the comma and the terminator 24
    // bytes are enough.
    char buf[64];
    // Option 0 means unscaled rather than multiplied by zero; with option 10 the point 3,-4
    // becomes "30,-40".
    int scale = option ? option : 1;
    std::snprintf(buf, sizeof(buf), "%d,%d", p->x * scale, p->y * scale);
    *pErr = 0;
    // The buffer ends with this call, so the caller gets a copy from strdup, which it can release
    // with free.
    return strdup(buf);
}

void *DecodeNothing(const char *, int, int *) {
    return nullptr;
}  // leaves the error at 0
// The encoding counterpart: returns null without reporting an error, so the converter has to
// supply one.
char *EncodeNothing(const void *, int, int *) {
    return nullptr;
}

TEST(CompanionJson, ModuleKindsThroughTheRegistry) {
    // The registry is process-wide and nothing takes a kind out again: in a
    // process of its own, the kind starts unregistered on every run.
    ZEL_IN_CHILD([] {
        // Built-in kinds cannot be taken over, and a module kind needs both functions.
        EXPECT_EQ(-EINVAL, JsonRegisterType(JSON_WORKDAY_TYPE, DecodePoint, EncodePoint));
        EXPECT_EQ(-EINVAL, JsonRegisterType(JSON_LOG_CONFIG_TYPE, DecodePoint, EncodePoint));
        EXPECT_EQ(-EINVAL, JsonRegisterType(JSON_WIFI_STATUS_TYPE, DecodePoint, EncodePoint));
        EXPECT_EQ(-EINVAL, JsonRegisterType(kPointType, nullptr, EncodePoint));
        EXPECT_EQ(-EINVAL, JsonRegisterType(kPointType, DecodePoint, nullptr));
        int err = 0;
        // Still unknown here, which shows that the refused registrations above left nothing
        // behind.
        EXPECT_EQ(nullptr, Decode<Point>("1,2", kPointType, &err));
        EXPECT_EQ(-ENOTSUP, err);

        ASSERT_EQ(0, JsonRegisterType(kPointType, DecodePoint, EncodePoint));
        Point p{3, -4};
        Malloced<char> text = Encode(&p, kPointType, &err, 10);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(0, err);
        EXPECT_STREQ("30,-40", text.get());
        err = 12345;
        // Calls Json2Struct directly to pass option 7. The point stays at 30,-40 because only the
        // encoder scales.
        Malloced<Point> back(static_cast<Point *>(Json2Struct(text.get(), kPointType, 7, &err)));
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(0, err);
        EXPECT_EQ(30, back->x);
        EXPECT_EQ(-40, back->y);
        EXPECT_EQ(7, g_lastDecodeOption.load());
        EXPECT_EQ(nullptr, Decode<Point>("garbage", kPointType, &err));
        EXPECT_EQ(-77, err);

        // The built-in kinds are untouched, and a second registration replaces the first.
        WifiStatusRecord wifi{1};
        // The temporary owner frees the text at the end of the statement.
        EXPECT_NE(nullptr, Malloced<char>(Struct2Json(&wifi, JSON_WIFI_STATUS_TYPE, 0, &err)));
        ASSERT_EQ(0, JsonRegisterType(kPointType, DecodeNothing, EncodeNothing));
        EXPECT_EQ(nullptr, Decode<Point>("1,2", kPointType, &err));
        EXPECT_EQ(-EINVAL, err);  // a null result never reports success
        EXPECT_EQ(nullptr, Encode(&p, kPointType, &err));
        EXPECT_EQ(-EINVAL, err);
    });
}

TEST(CompanionJson, ConcurrentConversionsAndRegistrations) {
    // Runs before any thread exists, so a failed assertion can return without leaving a joinable
    // thread behind. It also makes all four kinds known before any thread encodes with them.
    for (int t = 0; t < 4; ++t) ASSERT_EQ(0, JsonRegisterType(100 + t, DecodePoint, EncodePoint));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 300; ++i) {
                WorkDayRecord rec{};
                rec.year = 2000 + i;
                // The value 1 to 4 marks the thread, so state shared between conversions would
                // show up as a mismatch in the comparison.
                rec.dayFlags[i % 366] = static_cast<uint8_t>(t + 1);
                int err = 0;
                Malloced<char> text(Struct2Json(&rec, JSON_WORKDAY_TYPE, 0, &err));
                // A failed encode needs no check of its own: a null text decodes to null and is
                // counted below.
                Malloced<WorkDayRecord> back(
                    static_cast<WorkDayRecord *>(Json2Struct(text.get(), JSON_WORKDAY_TYPE, 0, &err)));
                if (!back || std::memcmp(&rec, back.get(), sizeof(rec)) != 0) ++failures;
                // Each thread re-registers its own kind while the others look it up. The functions
                // stay the same, so every lookup must still succeed during the replacement.
                if (JsonRegisterType(100 + t, DecodePoint, EncodePoint) != 0) ++failures;
                Point p{i, t};
                // Steps through kinds 100 to 103, so each thread also uses those that other
                // threads are replacing.
                Malloced<char> pt(Struct2Json(&p, 100 + (i % 4), 0, &err));
                if (!pt) ++failures;
            }
        });
    }
    // The threads hold a reference to the local counter, so they must end before it is read or
    // goes out of scope.
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
