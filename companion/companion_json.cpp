// Record-to-JSON converter: the record kinds the framework owns (8 workday
// calendar, 12 log configuration update, 13 Wi-Fi status) and a registry for
// the kinds that modules add. Nothing throws across the C interface: every
// entry point runs guarded and answers with a null result and a negative error.
//
//   kind 8   {"synced": 1, "year": 2018, "dayFlags": [0, 0, 1, ...]}
//   kind 12  {"kind": 3, "setting": 24, "extra": 1}
//   kind 13  {"wifiConnStatus": 1}
#include "zel_companion.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/boundary.h"
#include "zel_bus.h"
#include "zel_log.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kDayCount = sizeof(WorkDayRecord::dayFlags);
static_assert(kDayCount == 366, "one flag per day of a leap year");

// Nesting deeper than any record needs is dropped while parsing, so that a
// hostile text cannot build a deep tree.
constexpr int kMaxDepth = 8;

// An object parsed from text, or a discarded value.
json ParseObject(const char *text) {
    json::parser_callback_t limitDepth = [](int depth, json::parse_event_t event, json &) {
        return !(depth > kMaxDepth &&
                 (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start));
    };
    json doc = json::parse(text, limitDepth, false);
    return doc.is_object() ? doc : json(json::value_t::discarded);
}

// Reads an integer member into [lo, hi]. A missing member is an error when
// required, else it reads as def.
int ReadInt(const json &obj, const char *name, int64_t lo, int64_t hi, bool required, int64_t def, int64_t *pOut) {
    auto it = obj.find(name);
    if (it == obj.end()) {
        if (required) return -EINVAL;
        *pOut = def;
        return 0;
    }
    if (!it->is_number_integer()) return -EINVAL;
    if (it->is_number_unsigned()) {
        uint64_t v = it->get<uint64_t>();
        if (hi < 0 || v > static_cast<uint64_t>(hi)) return -ERANGE;
        *pOut = static_cast<int64_t>(v);
        return 0;
    }
    int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) return -ERANGE;
    *pOut = v;
    return 0;
}

constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;
constexpr int64_t kUint32Max = UINT32_MAX;

template <typename T>
T *NewRecord(int *pErr) {
    auto *rec = static_cast<T *>(std::calloc(1, sizeof(T)));
    if (rec == nullptr) *pErr = -ENOMEM;
    return rec;
}

// The text in a malloc'ed block for the caller to free().
char *MallocCopy(const std::string &text, int *pErr) {
    auto *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out == nullptr) {
        *pErr = -ENOMEM;
        return nullptr;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// ---- kind 8: WorkDayRecord ------------------------------------------------
// "dayFlags" may be shorter than 366 (a common year): the rest reads as
// working days. A longer array is refused.

void *DecodeWorkDay(const json &doc, int *pErr) {
    int64_t synced = 0;
    int64_t year = 0;
    if ((*pErr = ReadInt(doc, "synced", kInt32Min, kInt32Max, false, 0, &synced)) != 0) return nullptr;
    if ((*pErr = ReadInt(doc, "year", kInt32Min, kInt32Max, true, 0, &year)) != 0) return nullptr;
    auto days = doc.find("dayFlags");
    if (days == doc.end() || !days->is_array()) {
        *pErr = -EINVAL;
        return nullptr;
    }
    if (days->size() > kDayCount) {
        *pErr = -ERANGE;
        return nullptr;
    }
    uint8_t flags[kDayCount] = {};
    size_t i = 0;
    for (const json &day : *days) {
        if (!day.is_number_integer()) {
            *pErr = -EINVAL;
            return nullptr;
        }
        if (day.is_number_unsigned() ? day.get<uint64_t>() > 255
                                     : (day.get<int64_t>() < 0 || day.get<int64_t>() > 255)) {
            *pErr = -ERANGE;
            return nullptr;
        }
        flags[i++] = static_cast<uint8_t>(day.get<int64_t>());
    }
    auto *rec = NewRecord<WorkDayRecord>(pErr);
    if (rec == nullptr) return nullptr;
    rec->synced = static_cast<int32_t>(synced);
    rec->year = static_cast<int32_t>(year);
    std::memcpy(rec->dayFlags, flags, sizeof(flags));
    return rec;
}

ordered_json EncodeWorkDay(const void *pStruct) {
    const auto *rec = static_cast<const WorkDayRecord *>(pStruct);
    ordered_json days = ordered_json::array();
    for (uint8_t flag : rec->dayFlags) days.push_back(flag);
    return ordered_json{{"synced", rec->synced}, {"year", rec->year}, {"dayFlags", std::move(days)}};
}

// ---- kind 12: LogConfigUpdate ---------------------------------------------
// "extra" is read only by some kinds of update, so it may be left out (0).

void *DecodeLogConfig(const json &doc, int *pErr) {
    int64_t kind = 0;
    int64_t setting = 0;
    int64_t extra = 0;
    if ((*pErr = ReadInt(doc, "kind", kInt32Min, kInt32Max, true, 0, &kind)) != 0) return nullptr;
    if ((*pErr = ReadInt(doc, "setting", 0, kUint32Max, true, 0, &setting)) != 0) return nullptr;
    if ((*pErr = ReadInt(doc, "extra", 0, kUint32Max, false, 0, &extra)) != 0) return nullptr;
    auto *rec = NewRecord<LogConfigUpdate>(pErr);
    if (rec == nullptr) return nullptr;
    rec->kind = static_cast<int32_t>(kind);
    rec->setting = static_cast<uint32_t>(setting);
    rec->extra = static_cast<uint32_t>(extra);
    return rec;
}

ordered_json EncodeLogConfig(const void *pStruct) {
    const auto *rec = static_cast<const LogConfigUpdate *>(pStruct);
    return ordered_json{{"kind", rec->kind}, {"setting", rec->setting}, {"extra", rec->extra}};
}

// ---- kind 13: WifiStatusRecord --------------------------------------------

void *DecodeWifiStatus(const json &doc, int *pErr) {
    int64_t status = 0;
    if ((*pErr = ReadInt(doc, "wifiConnStatus", kInt32Min, kInt32Max, true, 0, &status)) != 0) return nullptr;
    auto *rec = NewRecord<WifiStatusRecord>(pErr);
    if (rec == nullptr) return nullptr;
    rec->wifiConnStatus = static_cast<int32_t>(status);
    return rec;
}

ordered_json EncodeWifiStatus(const void *pStruct) {
    return ordered_json{{"wifiConnStatus", static_cast<const WifiStatusRecord *>(pStruct)->wifiConnStatus}};
}

struct BuiltinKind {
    int type;
    void *(*decode)(const json &, int *);
    ordered_json (*encode)(const void *);
};

constexpr BuiltinKind kBuiltinKinds[] = {
    {JSON_WORKDAY_TYPE, DecodeWorkDay, EncodeWorkDay},
    {JSON_LOG_CONFIG_TYPE, DecodeLogConfig, EncodeLogConfig},
    {JSON_WIFI_STATUS_TYPE, DecodeWifiStatus, EncodeWifiStatus},
};

const BuiltinKind *FindBuiltin(int type) {
    for (const BuiltinKind &kind : kBuiltinKinds) {
        if (kind.type == type) return &kind;
    }
    return nullptr;
}

// ---- module kinds ----------------------------------------------------------

struct ModuleKind {
    JsonDecodeFn decode;
    JsonEncodeFn encode;
};

// Allocated once and never destroyed, like every companion registry: a worker
// thread may still convert while the process exits.
struct Registry {
    std::mutex lock;
    std::map<int, ModuleKind> kinds;
};

Registry &Kinds() {
    static Registry *registry = new Registry;
    return *registry;
}

bool FindModuleKind(int type, ModuleKind *pKind) {
    Registry &r = Kinds();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.kinds.find(type);
    if (it == r.kinds.end()) return false;
    *pKind = it->second;
    return true;
}

void *DecodeAny(const char *pJsonStr, int type, int option, int *pErr) {
    if (const BuiltinKind *kind = FindBuiltin(type)) {
        json doc = ParseObject(pJsonStr);
        if (doc.is_discarded()) {
            *pErr = -EINVAL;
            return nullptr;
        }
        return kind->decode(doc, pErr);
    }
    ModuleKind kind{};
    if (!FindModuleKind(type, &kind)) {
        *pErr = -ENOTSUP;
        return nullptr;
    }
    return kind.decode(pJsonStr, option, pErr);
}

char *EncodeAny(const void *pStruct, int type, int option, int *pErr) {
    if (const BuiltinKind *kind = FindBuiltin(type)) return MallocCopy(kind->encode(pStruct).dump(), pErr);
    ModuleKind kind{};
    if (!FindModuleKind(type, &kind)) {
        *pErr = -ENOTSUP;
        return nullptr;
    }
    return kind.encode(pStruct, option, pErr);
}

}  // namespace

// Errors: -EINVAL for a null text, a text that is not a JSON object, a missing
// member or one of the wrong type; -ERANGE for a value outside its field;
// -ENOTSUP for a kind nobody converts; -ENOMEM. A module kind reports its own.
void *Json2Struct(const char *pJsonStr, int type, int option, int *pErr) {
    int localErr = 0;
    int *err = pErr ? pErr : &localErr;
    *err = 0;
    if (pJsonStr == nullptr) {
        *err = -EINVAL;
        return nullptr;
    }
    void *rec = nullptr;
    int thrown = zel::Guarded(-ENOMEM, -EINVAL, [&] {
        rec = DecodeAny(pJsonStr, type, option, err);
        return 0;
    });
    if (thrown != 0) *err = thrown;
    if (rec == nullptr && *err == 0) *err = -EINVAL;  // a null result is never a success
    return rec;
}

char *Struct2Json(void *pStruct, int type, int option, int *pErr) {
    int localErr = 0;
    int *err = pErr ? pErr : &localErr;
    *err = 0;
    if (pStruct == nullptr) {
        *err = -EINVAL;
        return nullptr;
    }
    char *text = nullptr;
    int thrown = zel::Guarded(-ENOMEM, -EINVAL, [&] {
        text = EncodeAny(pStruct, type, option, err);
        return 0;
    });
    if (thrown != 0) *err = thrown;
    if (text == nullptr && *err == 0) *err = -EINVAL;
    return text;
}

int JsonRegisterType(int type, JsonDecodeFn decode, JsonEncodeFn encode) {
    if (FindBuiltin(type) != nullptr || decode == nullptr || encode == nullptr) return -EINVAL;
    return zel::Guarded(-ENOMEM, [=] {
        Registry &r = Kinds();
        std::lock_guard<std::mutex> guard(r.lock);
        r.kinds[type] = ModuleKind{decode, encode};
        return 0;
    });
}
