// Configuration store: the device configuration file and its fallback copy,
// both libconfig files, read through dotted paths such as "Global.Log.Level".
//
// The getters run on the loop thread, the log threads and libuv workers at
// once, so the loaded configurations sit behind one mutex. A lookup holds it
// for microseconds; a read-write lock would only let a stream of readers starve
// a reload. Texts handed
// out by CfgGetStringValue are interned copies that live as long as the
// process, which lets a reload or a change over the bus drop the old
// configuration without pulling a text from under a reader.
#include "zel_companion.h"

#include <fcntl.h>
#include <libconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device_paths.h"
#include "companion/companion_guard.h"

namespace {

constexpr int kModuleCount = 24;

// Configuration commands (the offset from 2304 selects the operation).
constexpr int kCfgCmdSet = 2304;
constexpr int kCfgCmdRemove = 2305;
constexpr int kCfgCmdReload = 2306;
constexpr int kCfgCmdSave = 2307;
constexpr int kCfgCmdFirst = 2304;
constexpr int kCfgCmdLast = 2309;

struct ConfigDeleter {
    void operator()(config_t *cfg) const {
        config_destroy(cfg);
        delete cfg;
    }
};
using ConfigPtr = std::unique_ptr<config_t, ConfigDeleter>;

ConfigPtr NewConfig() {
    auto *cfg = new (std::nothrow) config_t;
    if (cfg == nullptr) return nullptr;
    config_init(cfg);
    return ConfigPtr(cfg);
}

// Process-wide state, allocated once and never destroyed: threads that are
// still reading when the process exits must not meet destroyed objects.
struct CfgStore {
    std::mutex lock;             // guards everything below
    std::mutex initLock;         // one load at a time, parsed outside lock
    std::mutex saveLock;         // one save at a time, written outside lock
    ConfigPtr main;              // null: not loaded
    ConfigPtr fallback;          // null: not loaded
    std::unordered_set<std::string> texts;  // nodes keep their address across rehashing
    void *env[4] = {};                      // CfgGlobalEnvInit's values
};
// Built in static storage on first use, so that no getter can fail to allocate it.
static_assert(std::is_nothrow_default_constructible_v<CfgStore>, "the store is built without allocating");

CfgStore &Store() noexcept {
    alignas(CfgStore) static unsigned char storage[sizeof(CfgStore)];
    static CfgStore *const store = ::new (storage) CfgStore;
    return *store;
}

// A copy of the text that lives as long as the process; call with the lock held.
const char *InternLocked(CfgStore &s, const char *text) {
    try {
        return s.texts.emplace(text).first->c_str();
    } catch (...) {
        return nullptr;
    }
}

// Loads one file; null and *pErr = -ENOENT (unreadable) or -EINVAL (syntax).
ConfigPtr LoadFile(const std::string &path, int *pErr) {
    ConfigPtr cfg = NewConfig();
    if (!cfg) {
        *pErr = -ENOMEM;
        return nullptr;
    }
    if (config_read_file(cfg.get(), path.c_str()) == CONFIG_TRUE) {
        *pErr = 0;
        return cfg;
    }
    if (config_error_type(cfg.get()) == CONFIG_ERR_FILE_IO) {
        *pErr = -ENOENT;
    } else {
        *pErr = -EINVAL;
        std::fprintf(stderr, "zelcompanion: %s:%d: %s\n", path.c_str(), config_error_line(cfg.get()),
                     config_error_text(cfg.get()) ? config_error_text(cfg.get()) : "syntax error");
    }
    return nullptr;
}

// The setting at a dotted path, or null with *pErr set.
config_setting_t *Lookup(config_t *cfg, const char *key, int *pErr) {
    if (key == nullptr || *key == '\0') {
        *pErr = -EINVAL;
        return nullptr;
    }
    if (cfg == nullptr) {
        *pErr = -ENODATA;
        return nullptr;
    }
    config_setting_t *setting = config_lookup(cfg, key);
    *pErr = setting ? 0 : -ENOENT;
    return setting;
}

int ToInt(const config_setting_t *setting, int *pValue) {
    switch (config_setting_type(setting)) {
    case CONFIG_TYPE_INT:
        *pValue = config_setting_get_int(setting);
        return 0;
    case CONFIG_TYPE_INT64: {
        long long v = config_setting_get_int64(setting);
        if (v < INT_MIN || v > INT_MAX) return -ERANGE;
        *pValue = static_cast<int>(v);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int GetInt(bool fromFallback, const char *key, int defValue, int *pErr) {
    CfgStore &s = Store();
    int err = 0;
    int value = defValue;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        config_t *cfg = fromFallback ? s.fallback.get() : s.main.get();
        if (config_setting_t *setting = Lookup(cfg, key, &err)) err = ToInt(setting, &value);
    }
    if (err != 0) value = defValue;
    if (pErr != nullptr) *pErr = err;
    return value;
}

// ---- Configuration commands ----------------------------------------------

std::vector<std::string> SplitKey(const std::string &key) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

int LeafType(const nlohmann::json &value) {
    if (value.is_boolean()) return CONFIG_TYPE_BOOL;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            return value.get<uint64_t>() <= static_cast<uint64_t>(INT_MAX) ? CONFIG_TYPE_INT
                   : value.get<uint64_t>() <= static_cast<uint64_t>(LLONG_MAX) ? CONFIG_TYPE_INT64
                                                                              : CONFIG_TYPE_NONE;
        }
        int64_t v = value.get<int64_t>();
        return (v >= INT_MIN && v <= INT_MAX) ? CONFIG_TYPE_INT : CONFIG_TYPE_INT64;
    }
    if (value.is_number_float()) return CONFIG_TYPE_FLOAT;
    if (value.is_string()) return CONFIG_TYPE_STRING;
    return CONFIG_TYPE_NONE;
}

// Sets one scalar at a dotted path, creating the groups on the way. An
// existing scalar of another type is replaced; a group is never overwritten.
// A refused key leaves nothing behind: libconfig judges each name only as it
// is added, so what this call added is taken out again on failure.
int SetKey(config_t *cfg, const std::string &key, const nlohmann::json &value) {
    int type = LeafType(value);
    if (type == CONFIG_TYPE_NONE) return -EINVAL;
    std::vector<std::string> parts = SplitKey(key);
    config_setting_t *added = nullptr;  // the outermost setting this call added
    auto fail = [&added](int err) {
        if (added != nullptr) {
            config_setting_remove_elem(config_setting_parent(added), static_cast<unsigned>(config_setting_index(added)));
        }
        return err;
    };
    config_setting_t *parent = config_root_setting(cfg);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        config_setting_t *child = config_setting_get_member(parent, parts[i].c_str());
        if (child == nullptr) {
            child = config_setting_add(parent, parts[i].c_str(), CONFIG_TYPE_GROUP);
            if (added == nullptr) added = child;
        }
        if (child == nullptr || !config_setting_is_group(child)) return fail(-EINVAL);
        parent = child;
    }
    const char *name = parts.back().c_str();
    config_setting_t *leaf = config_setting_get_member(parent, name);
    if (leaf != nullptr && config_setting_is_aggregate(leaf)) return fail(-EINVAL);
    if (leaf != nullptr && config_setting_type(leaf) != type) {
        config_setting_remove(parent, name);
        leaf = nullptr;
    }
    if (leaf == nullptr) {
        leaf = config_setting_add(parent, name, type);
        if (added == nullptr) added = leaf;
    }
    if (leaf == nullptr) return fail(-EINVAL);  // not a valid setting name
    int ok = CONFIG_FALSE;
    switch (type) {
    case CONFIG_TYPE_BOOL: ok = config_setting_set_bool(leaf, value.get<bool>() ? 1 : 0); break;
    case CONFIG_TYPE_INT: ok = config_setting_set_int(leaf, value.get<int>()); break;
    case CONFIG_TYPE_INT64: ok = config_setting_set_int64(leaf, value.get<long long>()); break;
    case CONFIG_TYPE_FLOAT: ok = config_setting_set_float(leaf, value.get<double>()); break;
    default: ok = config_setting_set_string(leaf, value.get_ref<const std::string &>().c_str()); break;
    }
    return ok == CONFIG_TRUE ? 0 : fail(-ENOMEM);
}

int RemoveKey(config_t *cfg, const std::string &key) {
    size_t dot = key.rfind('.');
    config_setting_t *parent =
        dot == std::string::npos ? config_root_setting(cfg) : config_lookup(cfg, key.substr(0, dot).c_str());
    if (parent == nullptr || !config_setting_is_group(parent)) return -ENOENT;
    std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
    return config_setting_remove(parent, name.c_str()) == CONFIG_TRUE ? 0 : -ENOENT;
}

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// The configuration as libconfig writes it, in memory; call with the lock
// held. The file is written from this copy after the lock is released, so
// that the getters never wait for the disk.
int Serialize(const config_t *cfg, MallocText *pText, size_t *pLen) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = ::open_memstream(&buf, &len);
    if (mem == nullptr) return -ENOMEM;
    config_write(cfg, mem);
    bool ok = std::fflush(mem) == 0 && std::ferror(mem) == 0;
    if (std::fclose(mem) != 0) ok = false;
    pText->reset(buf);
    *pLen = len;
    return ok ? 0 : -ENOMEM;
}

// Writes the text next to the file, flushes it to the disk and only then
// renames it over the file, so that neither a reader nor a power cut ever
// meets half a file. config_write_file would not do: it ignores write errors,
// and a full disk would put a truncated file in place. -EIO when the text did
// not reach the disk whole; the old file stays.
int WriteFileWhole(const std::string &path, const char *text, size_t len) {
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -errno;
    (void)::fchmod(fd, 0644);  // mkstemp makes it private; the file it replaces is world-readable
    int err = 0;
    for (size_t done = 0; err == 0 && done < len;) {
        ssize_t n = ::write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) err = -EIO;
        else done += static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = -EIO;
    if (::close(fd) != 0 && err == 0) err = -EIO;
    if (err == 0 && ::rename(name.data(), path.c_str()) != 0) err = -errno;
    if (err != 0) ::unlink(name.data());
    return err;
}

int SaveConfig(CfgStore &s) {
    std::lock_guard<std::mutex> saveGuard(s.saveLock);
    MallocText text;
    size_t len = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.main) return -ENODATA;
        if (int err = Serialize(s.main.get(), &text, &len)) return err;
    }
    return WriteFileWhole(zel::DevicePath(zel::kCompanionCfgFile), text.get(), len);
}

// The key of a set or remove command: {"key": "Global.Log.Level", ...}.
int CommandKey(const nlohmann::json &doc, std::string *pKey) {
    if (!doc.is_object()) return -EINVAL;
    auto it = doc.find("key");
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string &>().empty()) return -EINVAL;
    *pKey = it->get<std::string>();
    return 0;
}

int ProcessCommand(int busCmd, const char *pJsonStr) {
    CfgStore &s = Store();
    if (busCmd == kCfgCmdReload) return CfgFileInit();
    if (busCmd != kCfgCmdSet && busCmd != kCfgCmdRemove && busCmd != kCfgCmdSave) return -ENOTSUP;

    if (busCmd == kCfgCmdSave) return SaveConfig(s);

    if (pJsonStr == nullptr) return -EINVAL;
    nlohmann::json doc = nlohmann::json::parse(pJsonStr, nullptr, false);
    std::string key;
    if (int err = CommandKey(doc, &key)) return err;

    std::lock_guard<std::mutex> guard(s.lock);
    if (busCmd == kCfgCmdRemove) return s.main ? RemoveKey(s.main.get(), key) : -ENOENT;
    auto value = doc.find("value");
    if (value == doc.end()) return -EINVAL;
    // A change before any file was loaded starts an in-memory configuration.
    if (!s.main) s.main = NewConfig();
    if (!s.main) return -ENOMEM;
    return SetKey(s.main.get(), key, *value);
}

}  // namespace

// Loads the configuration file and its fallback copy; 0 when the main file
// loaded, else -ENOENT (missing or unreadable) or -EINVAL (syntax error). A
// file that does not load leaves its getters answering their defaults.
// -ENOMEM when the paths can't be built; what was loaded stays then.
int CfgFileInit(void) {
    return zel::companion::Guarded(-ENOMEM, [] {
        CfgStore &s = Store();
        std::lock_guard<std::mutex> initGuard(s.initLock);
        int mainErr = 0;
        int fallbackErr = 0;
        ConfigPtr main = LoadFile(zel::DevicePath(zel::kCompanionCfgFile), &mainErr);
        ConfigPtr fallback = LoadFile(zel::DevicePath(zel::kCompanionCfgFallbackFile), &fallbackErr);
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.main.swap(main);
            s.fallback.swap(fallback);
        }
        // The replaced configurations are destroyed here, outside the lock.
        return mainErr;
    });
}

// The four values belong to the device's configuration environment; the host
// build keeps them and has no use for them.
int CfgGlobalEnvInit(void *a, void *b, void *c, void *d) {
    CfgStore &s = Store();
    std::lock_guard<std::mutex> guard(s.lock);
    s.env[0] = a;
    s.env[1] = b;
    s.env[2] = c;
    s.env[3] = d;
    return 0;
}

int CfgGetIntValueV1(const char *pTags, int defValue, int *pErr) { return GetInt(false, pTags, defValue, pErr); }

int CfgGetIntValueV2(const char *pTags, int defValue, int *pErr) { return GetInt(true, pTags, defValue, pErr); }

int CfgGetIntValue(const char *pTags, int defValue) { return GetInt(false, pTags, defValue, nullptr); }

int CfgGetBoolValue(const char *pTags, int defValue) {
    CfgStore &s = Store();
    std::lock_guard<std::mutex> guard(s.lock);
    int err = 0;
    config_setting_t *setting = Lookup(s.main.get(), pTags, &err);
    if (setting == nullptr) return defValue;
    if (config_setting_type(setting) == CONFIG_TYPE_BOOL) return config_setting_get_bool(setting) ? 1 : 0;
    if (config_setting_type(setting) == CONFIG_TYPE_INT) return config_setting_get_int(setting) != 0 ? 1 : 0;
    if (config_setting_type(setting) == CONFIG_TYPE_INT64) return config_setting_get_int64(setting) != 0 ? 1 : 0;
    return defValue;
}

const char *CfgGetStringValue(const char *pTags, const char *pDefValue) {
    CfgStore &s = Store();
    std::lock_guard<std::mutex> guard(s.lock);
    int err = 0;
    config_setting_t *setting = Lookup(s.main.get(), pTags, &err);
    if (setting == nullptr || config_setting_type(setting) != CONFIG_TYPE_STRING) return pDefValue;
    const char *text = InternLocked(s, config_setting_get_string(setting));
    return text ? text : pDefValue;
}

// Configuration commands from another module, 2304 to 2309:
//   2304 set     {"key": "Global.Log.Level", "value": 287}: sets one scalar (integer,
//                boolean, number or text) in the loaded configuration, in memory
//   2305 remove  {"key": "Global.Log.Level"}: removes it from memory
//   2306 reload  (text ignored): loads the files again, as CfgFileInit
//   2307 save    (text ignored): writes the configuration in memory to the file
//   2308, 2309   reserved: -ENOTSUP
// Returns 0, or -EINVAL for a sender outside the module table, a command outside
// the range or a malformed text, -ENOENT for a key that is not there, -ENODATA
// for a save with nothing loaded.
int OnCfgMsgProcess(int srcModId, int busCmd, const char *pJsonStr) {
    if (srcModId < 0 || srcModId >= kModuleCount) return -EINVAL;
    if (busCmd < kCfgCmdFirst || busCmd > kCfgCmdLast) return -EINVAL;
    try {
        return ProcessCommand(busCmd, pJsonStr);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    } catch (...) {
        return -EINVAL;
    }
}
