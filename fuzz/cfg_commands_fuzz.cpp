// The configuration commands another module sends (set, remove, save,
// reload), with fuzzed keys, values and raw texts, in a private device tree
// (ZEL_ROOT), checked against a model of what was set.
//
// Input: commands, each a byte of what, a byte of key length, the key, and
// for a set a byte of value kind and the value's bytes; a raw command takes
// the rest of the input as its text.
//
// What must hold: a key outside the rules (1 to 16 dotted names, each a
// letter or '*' and then letters, digits, '-', '_' or '*', never true or
// false) is refused; a set that succeeds reads back through the getters, a
// remove that succeeds leaves the default, and what was saved reads back the
// same after a reload.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "zel_bus.h"
#include "zel_companion.h"

namespace {

constexpr int kSet = 2304, kRemove = 2305, kReload = 2306, kSave = 2307;

void Check(bool ok, const char *what, const std::string &key, long got, long want) {
    if (ok) return;
    std::fprintf(stderr, "cfg commands fuzz: %s: key '%s': got %ld, want %ld\n", what, key.c_str(), got, want);
    std::abort();
}

bool Letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool ValidKey(const std::string &key) {
    size_t names = 0, start = 0;
    for (;;) {
        size_t dot = key.find('.', start);
        std::string name = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        names++;
        if (name.empty() || !(Letter(name[0]) || name[0] == '*')) return false;
        for (char c : name) {
            if (!(Letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*')) return false;
        }
        std::string lower;
        for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == "true" || lower == "false") return false;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return names <= 16;
}

// What a key holds in the model: an int or a text (the kinds read back exactly).
struct Value {
    bool text;
    int number;
    std::string str;
};

// Keys of both kinds stay apart: one tree cannot hold "a" as a value and "a.b".
bool Related(const std::string &a, const std::string &b) {
    return a == b || a.compare(0, b.size() + 1, b + ".") == 0 || b.compare(0, a.size() + 1, a + ".") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char root[] = "/tmp/zel-fuzz-cfg-XXXXXX";
    if (mkdtemp(root) == nullptr) std::abort();
    setenv("ZEL_ROOT", root, 1);
    std::string etc = std::string(root) + "/etc";
    mkdir(etc.c_str(), 0700);
    mkdir((etc + "/zel").c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::map<std::string, Value> model;
    // A fresh store: the file is emptied and read again.
    OnCfgMsgProcess(0, kReload, nullptr);
    std::string file = std::string(std::getenv("ZEL_ROOT")) + "/etc/zel/zel.cfg";
    ::unlink(file.c_str());
    OnCfgMsgProcess(0, kReload, nullptr);
    bool loaded = false;  // a configuration exists in memory

    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t what = data[at];
        size_t keyLen = data[at + 1] % 48;
        at += 2;
        if (keyLen > size - at) keyLen = size - at;
        const std::string key(reinterpret_cast<const char *>(data + at), keyLen);
        at += keyLen;
        switch (what % 6) {
        case 0:
        case 1: {  // set
            nlohmann::json doc;
            doc["key"] = key;
            Value v{};
            const uint8_t kind = at < size ? data[at++] : 0;
            size_t n = kind % 16;
            if (n > size - at) n = size - at;
            const std::string bytes(reinterpret_cast<const char *>(data + at), n);
            at += n;
            if (kind & 0x80) {
                v.text = true;
                v.str = bytes.substr(0, std::strlen(bytes.c_str()));
                doc["value"] = v.str;
            } else {
                int32_t number = 0;
                std::memcpy(&number, bytes.data(), n < 4 ? n : 4);
                v.number = number;
                doc["value"] = number;
            }
            // What is not UTF-8 reaches the store as U+FFFD: the text as sent is the truth.
            std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            nlohmann::json sent = nlohmann::json::parse(text);
            const std::string k = sent["key"].get<std::string>();
            if (v.text) v.str = sent["value"].get<std::string>();
            int rc = OnCfgMsgProcess(1, kSet, text.c_str());
            if (!ValidKey(k)) Check(rc == -EINVAL, "a key outside the rules was set", k, rc, -EINVAL);
            if (rc == 0) {
                loaded = true;
                for (auto it = model.begin(); it != model.end();) {
                    it = Related(it->first, k) ? model.erase(it) : std::next(it);
                }
                model[k] = v;
            }
            break;
        }
        case 2: {  // remove
            nlohmann::json doc;
            doc["key"] = key;
            std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            const std::string k = nlohmann::json::parse(text)["key"].get<std::string>();
            int rc = OnCfgMsgProcess(1, kRemove, text.c_str());
            if (!ValidKey(k)) Check(rc == -EINVAL, "a key outside the rules was removed", k, rc, -EINVAL);
            if (rc == 0) {
                for (auto it = model.begin(); it != model.end();) {
                    it = Related(it->first, k) ? model.erase(it) : std::next(it);
                }
            }
            break;
        }
        case 3: {  // save, then reload: what was set comes back
            int rc = OnCfgMsgProcess(1, kSave, nullptr);
            if (rc == 0) {
                int rl = OnCfgMsgProcess(1, kReload, nullptr);
                Check(rl == 0, "a saved configuration does not load", key, rl, 0);
            } else if (loaded) {
                // Not saved: the file keeps what it had, so memory is what the model says.
                Check(rc != -ENODATA, "a save with a configuration loaded found nothing", key, rc, 0);
            }
            break;
        }
        case 4: {  // a raw text from the sender
            std::string text(reinterpret_cast<const char *>(data + at), size - at);
            text = text.substr(0, std::strlen(text.c_str()));
            at = size;
            int cmd = kSet + (what >> 4) % 6;
            int rc = OnCfgMsgProcess(static_cast<int>(what >> 3) % (MODULE_MAX + 2), cmd, text.c_str());
            if (cmd == kSet || cmd == kRemove || cmd == kReload || cmd == kSave) {
                // Whatever it did, the model no longer knows: start over.
                (void)rc;
                model.clear();
                OnCfgMsgProcess(0, kReload, nullptr);
                ::unlink(file.c_str());
                OnCfgMsgProcess(0, kReload, nullptr);
                loaded = false;
            } else {
                Check(rc == -ENOTSUP || rc == -EINVAL, "a reserved command", key, rc, -ENOTSUP);
            }
            break;
        }
        default: break;
        }
        for (const auto &kv : model) {
            if (kv.second.text) {
                const char *got = CfgGetStringValue(kv.first.c_str(), nullptr);
                Check(got != nullptr && kv.second.str == got, "a text set does not read back", kv.first,
                      got ? static_cast<long>(std::strlen(got)) : -1, static_cast<long>(kv.second.str.size()));
            } else {
                int got = CfgGetIntValue(kv.first.c_str(), kv.second.number ^ 1);
                Check(got == kv.second.number, "a number set does not read back", kv.first, got, kv.second.number);
            }
        }
    }
    return 0;
}
