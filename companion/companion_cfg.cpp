// Configuration store: the device configuration file and its fallback copy,
// both libconfig files, read through dotted paths such as "Global.Log.Level".
//
// The getters run on the loop thread, the log threads and libuv workers at
// once, so the loaded configurations sit behind one mutex. A lookup holds it
// for microseconds; a read-write lock would only let a stream of readers starve
// a reload.
//
// Texts handed out by CfgGetStringValue are copies owned by the store, kept
// per setting: the last two different texts returned for it. A reload or a
// change over the bus can then drop the old configuration without pulling a
// text from under a reader, and the copies stay bounded by what the store holds.
//
// The configuration commands that change the store over the bus are in
// companion_cfg_command.cpp.
#include "zel_companion.h"

#include <fcntl.h>
#include <libconfig.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/boundary.h"
#include "companion/companion_cfg_store.h"
#include "companion/companion_internal.h"
#include "common/device_paths.h"

namespace zel::companion::cfg {

ConfigPtr NewConfig() {
    auto *cfg = new (std::nothrow) config_t;
    if (cfg == nullptr) return nullptr;
    config_init(cfg);
    return ConfigPtr(cfg);
}

namespace {

// ---- Fork --------------------------------------------------------------------
//
// A module may fork and go on without exec, so a child must find the store's
// locks free. The lookup lock is only ever held for moments: the parent takes
// it around the fork, so that the child gets a store no thread was halfway
// through changing.

CfgStore *g_forkStore = nullptr;  // set once, before the handlers are registered

// Through pthread directly: a fork handler must not throw.
void ForkPrepare() noexcept {
    (void)::pthread_mutex_lock(g_forkStore->lock.native_handle());
}

void ForkParent() noexcept {
    (void)::pthread_mutex_unlock(g_forkStore->lock.native_handle());
}

void ForkChild() noexcept {
    (void)::pthread_mutex_unlock(g_forkStore->lock.native_handle());
    // A load or a save holds these across its file I/O, so a fork must not
    // wait for them. They only keep loads and saves one at a time (the state
    // is changed under the lookup lock alone), and the threads that may hold
    // them do not exist in the child: fresh unlocked mutexes built over the
    // old ones are all the child needs.
    ::new (&g_forkStore->initLock) std::mutex;
    ::new (&g_forkStore->saveLock) std::mutex;
}

CfgStore *MakeStore() noexcept {
    alignas(CfgStore) static unsigned char storage[sizeof(CfgStore)];
    auto *store = ::new (storage) CfgStore;
    g_forkStore = store;
    // Without the handlers (no memory) a child that does not exec may meet a
    // held lock, as before they existed; nothing else changes.
    (void)::pthread_atfork(ForkPrepare, ForkParent, ForkChild);
    return store;
}

}  // namespace

CfgStore &Store() noexcept {
    static CfgStore *const store = MakeStore();
    return *store;
}

namespace {

// ---- Handed-out texts ----------------------------------------------------------

Text CopyText(const char *text) {
    size_t len = std::strlen(text);
    Text copy(new char[len + 1]);
    std::memcpy(copy.get(), text, len + 1);
    return copy;
}

// The setting's path from the root, one spelling per setting.
std::string SettingPath(const config_setting_t *setting) {
    std::vector<const config_setting_t *> chain;
    for (const config_setting_t *p = setting; config_setting_parent(p) != nullptr; p = config_setting_parent(p)) {
        chain.push_back(p);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty()) path += '.';
        const char *name = config_setting_name(*it);
        if (name != nullptr) {
            path += name;
        } else {
            path += '[';
            path += std::to_string(config_setting_index(*it));
            path += ']';
        }
    }
    return path;
}

// The store's copy of the text of a string setting of main; call with the lock held.
const char *KeepTextLocked(CfgStore &s, const config_setting_t *setting) {
    const char *value = config_setting_get_string(setting);
    if (value == nullptr) value = "";
    KeptTexts &kept = s.texts[SettingPath(setting)];
    if (kept.newest && std::strcmp(kept.newest.get(), value) == 0) return kept.newest.get();
    if (kept.older && std::strcmp(kept.older.get(), value) == 0) {
        // Back to the value before: hand out the same text again.
        kept.newest.swap(kept.older);
        return kept.newest.get();
    }
    Text copy = CopyText(value);
    kept.older = std::move(kept.newest);  // the text before the previous one goes
    kept.newest = std::move(copy);
    return kept.newest.get();
}

}  // namespace

void SweepTextsLocked(CfgStore &s) noexcept {
    ++s.sweeps;
    s.retired.erase(std::remove_if(s.retired.begin(), s.retired.end(),
                                   [&s](const RetiredText &r) { return r.sweep + 2 <= s.sweeps; }),
                    s.retired.end());
    try {
        s.retired.reserve(s.retired.size() + 2 * s.texts.size());
    } catch (...) {
        return;
    }
    for (auto it = s.texts.begin(); it != s.texts.end();) {
        if (s.main && config_lookup(s.main.get(), it->first.c_str()) != nullptr) {
            ++it;
            continue;
        }
        // Within the reserved room: these cannot throw.
        if (it->second.newest) s.retired.push_back(RetiredText{std::move(it->second.newest), s.sweeps});
        if (it->second.older) s.retired.push_back(RetiredText{std::move(it->second.older), s.sweeps});
        it = s.texts.erase(it);
    }
}

namespace {

// ---- Loading and reading --------------------------------------------------------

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

// The setting at a libconfig path, or null with *pErr set.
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
    case CONFIG_TYPE_INT: *pValue = config_setting_get_int(setting); return 0;
    case CONFIG_TYPE_INT64: {
        long long v = config_setting_get_int64(setting);
        if (v < INT_MIN || v > INT_MAX) return -ERANGE;
        *pValue = static_cast<int>(v);
        return 0;
    }
    default: return -EINVAL;
    }
}

// The integer at key, or defValue; *pErr is always set.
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
    *pErr = err;
    return value;
}

// A getter with an error out-parameter: out of memory (or any other failure
// of the lock) gives the default and -ENOMEM.
int GuardedGetInt(bool fromFallback, const char *key, int defValue, int *pErr) {
    int err = -ENOMEM;
    int value = zel::Guarded(defValue, [&] { return GetInt(fromFallback, key, defValue, &err); });
    if (pErr != nullptr) *pErr = err;
    return value;
}

}  // namespace
}  // namespace zel::companion::cfg

using namespace zel::companion::cfg;

// Loads the configuration file and its fallback copy; 0 when the main file
// loaded, else -ENOENT (missing or unreadable) or -EINVAL (syntax error). A
// file that does not load leaves its getters answering their defaults.
// -ENOMEM when the paths can't be built; what was loaded stays then.
int CfgFileInit(void) {
    return zel::Guarded(-ENOMEM, [] {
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
            SweepTextsLocked(s);
        }
        // The replaced configurations are destroyed here, outside the lock.
        return mainErr;
    });
}

// The four values belong to the device's configuration environment; the host
// build keeps them and has no use for them.
int CfgGlobalEnvInit(void *a, void *b, void *c, void *d) {
    return zel::Guarded(-ENOMEM, [&] {
        CfgStore &s = Store();
        std::lock_guard<std::mutex> guard(s.lock);
        s.env[0] = a;
        s.env[1] = b;
        s.env[2] = c;
        s.env[3] = d;
        return 0;
    });
}

int CfgGetIntValueV1(const char *pTags, int defValue, int *pErr) {
    return GuardedGetInt(false, pTags, defValue, pErr);
}

int CfgGetIntValueV2(const char *pTags, int defValue, int *pErr) {
    return GuardedGetInt(true, pTags, defValue, pErr);
}

int CfgGetIntValue(const char *pTags, int defValue) {
    return GuardedGetInt(false, pTags, defValue, nullptr);
}

int CfgGetBoolValue(const char *pTags, int defValue) {
    return zel::Guarded(defValue, [&] {
        CfgStore &s = Store();
        std::lock_guard<std::mutex> guard(s.lock);
        int err = 0;
        config_setting_t *setting = Lookup(s.main.get(), pTags, &err);
        if (setting == nullptr) return defValue;
        if (config_setting_type(setting) == CONFIG_TYPE_BOOL) return config_setting_get_bool(setting) ? 1 : 0;
        if (config_setting_type(setting) == CONFIG_TYPE_INT) return config_setting_get_int(setting) != 0 ? 1 : 0;
        if (config_setting_type(setting) == CONFIG_TYPE_INT64) return config_setting_get_int64(setting) != 0 ? 1 : 0;
        return defValue;
    });
}

// The text stays valid until this function has returned two other texts for
// the same setting (so at least until its value changed twice); once a remove
// or a reload takes the setting away, until the second remove or reload after
// that one. Out of memory gives pDefValue.
const char *zel::companion::KeepForProcess(const char *text) noexcept {
    if (text == nullptr) return nullptr;
    return zel::Guarded<const char *>(nullptr, [text]() -> const char * {
        // Never destroyed: threads may still read the texts while the process exits.
        static std::mutex *lock = new std::mutex;
        static std::unordered_set<std::string> *texts = new std::unordered_set<std::string>;
        std::lock_guard<std::mutex> guard(*lock);
        return texts->emplace(text).first->c_str();
    });
}

const char *CfgGetStringValue(const char *pTags, const char *pDefValue) {
    return zel::Guarded(pDefValue, [&]() -> const char * {
        CfgStore &s = Store();
        std::lock_guard<std::mutex> guard(s.lock);
        int err = 0;
        config_setting_t *setting = Lookup(s.main.get(), pTags, &err);
        if (setting == nullptr || config_setting_type(setting) != CONFIG_TYPE_STRING) return pDefValue;
        return KeepTextLocked(s, setting);
    });
}
