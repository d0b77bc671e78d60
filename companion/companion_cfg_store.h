// The configuration store as the companion's own files share it: the store
// (companion_cfg.cpp) and the configuration commands that change it
// (companion_cfg_command.cpp).
#ifndef ZEL_COMPANION_CFG_STORE_H
#define ZEL_COMPANION_CFG_STORE_H

#include <libconfig.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace zel::companion::cfg {

struct ConfigDeleter {
    void operator()(config_t *cfg) const {
        config_destroy(cfg);
        delete cfg;
    }
};
using ConfigPtr = std::unique_ptr<config_t, ConfigDeleter>;

// An empty configuration, or null without memory.
ConfigPtr NewConfig();

using Text = std::unique_ptr<char[]>;

// The texts CfgGetStringValue handed out for one setting: the last one and the
// one before it.
struct KeptTexts {
    Text newest;
    Text older;
};

// The texts of a setting that a remove or a reload took away, kept until the
// second remove or reload after that one.
struct RetiredText {
    Text text;
    unsigned long long sweep;  // the sweep that retired it
};

// Process-wide state, allocated once and never destroyed: threads that are
// still reading when the process exits must not meet destroyed objects.
struct CfgStore {
    std::mutex lock;      // guards everything below
    std::mutex initLock;  // one load at a time, parsed outside lock
    std::mutex saveLock;  // one save at a time, written outside lock
    ConfigPtr main;       // null: not loaded
    ConfigPtr fallback;   // null: not loaded
    // By the setting's path in main ("Global.Name", "Global.List.[1]"); every
    // path here names a setting of main, or is retired at the next sweep.
    std::unordered_map<std::string, KeptTexts> texts;
    std::vector<RetiredText> retired;
    unsigned long long sweeps = 0;  // removes and reloads so far
    void *env[4] = {};              // CfgGlobalEnvInit's values
};
static_assert(std::is_nothrow_default_constructible_v<CfgStore>, "the store is built without allocating");

// The one store, built in static storage on first use, so that no getter can
// fail to allocate it.
CfgStore &Store() noexcept;

// After a remove or a reload, with the lock held: the texts of settings that
// are gone are retired, and those retired two sweeps ago are freed. Never
// fails: without memory the texts stay where they are until the next sweep.
void SweepTextsLocked(CfgStore &s) noexcept;

}  // namespace zel::companion::cfg

#endif  // ZEL_COMPANION_CFG_STORE_H
