// The bus suites' common ground: a private bus per test, the module program
// and the raw client started on it, time-outs that grow under emulation and
// sanitizers, and fences that make "nothing arrived" a checked statement: a
// marker command sent after the command under test arrives after it, so once
// the marker is there, whatever the first produced is there too.
//
// Every suite runs twice (tests/bus/CMakeLists.txt): with the engine's paced
// loop, its default, and with ZEL_BUS_TEST_EVENT_DRIVEN=1, where each module
// program starts with Global.Bus.EventDriven set in its configuration.
#ifndef ZEL_TESTS_BUS_SUITE_H
#define ZEL_TESTS_BUS_SUITE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bus_fixture.h"
#include "bus_protocol.h"
#include "zel_result.h"
#include "zel_test.h"

namespace zel::bustest {

using zel::test::DBusDaemon;
using zel::test::EventField;
using zel::test::ModuleProcess;

// Command number of the fences: one that nothing consumes.
inline constexpr unsigned kFenceCmd = 7000;

inline std::string BusName(const std::string &shortName) {
    return "velmora.zel." + shortName;
}

// Milliseconds scaled for slow builds: qemu runs the module programs many
// times slower, the sanitizers a few times.
inline int Ms(int ms) {
    int f = 1;
    if (!zel::test::EmulatorPrefix().empty()) f *= 6;
    if (zel::test::kSanitized) f *= 3;
    return ms * f;
}

inline bool Emulated() {
    return !zel::test::EmulatorPrefix().empty();
}

// Whether this is the suite's event-driven run.
inline bool EventDrivenRun() {
    const char *v = std::getenv("ZEL_BUS_TEST_EVENT_DRIVEN");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// The configuration text with Global.Bus.EventDriven set; one that names the
// setting already is the test's own choice and stays as it is.
inline std::string WithEventDriven(const std::string &cfg) {
    if (cfg.find("EventDriven") != std::string::npos) return cfg;
    std::smatch m;
    if (std::regex_search(cfg, m, std::regex(R"(\bBus\s*[:=]\s*\{)"))) {
        return cfg.substr(0, m.position(0) + m.length(0)) + " EventDriven = true;" + m.suffix().str();
    }
    if (std::regex_search(cfg, m, std::regex(R"(\bGlobal\s*[:=]\s*\{)"))) {
        return cfg.substr(0, m.position(0) + m.length(0)) + " Bus: { EventDriven = true; };" + m.suffix().str();
    }
    return cfg + "\nGlobal: { Bus: { EventDriven = true; }; };\n";
}

// The two ways a module receives, for the suites that run a case in both:
// the callback, or polling from a thread of its own.
enum class Mode { kCallback, kPollThread };

inline std::vector<std::string> ModeOptions(Mode mode) {
    return mode == Mode::kCallback ? std::vector<std::string>{} : std::vector<std::string>{"--poll-thread"};
}

inline std::string ModeName(Mode mode) {
    return mode == Mode::kCallback ? "Callback" : "Polling";
}

// The command number of a "msg" event.
inline std::string Cmd(const std::string &msgEvent) {
    return zel::test::EventField(msgEvent, "cmd");
}

class BusEngine : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = std::make_unique<DBusDaemon>();
        ASSERT_FALSE(bus_->address().empty());
    }

    const std::string &Address() const { return bus_->address(); }

    // The module program as module shortName (extra options after), in a
    // ZEL_ROOT of its own (made with the boot-state file unless root is given).
    // Waits for its start-up result when waitInit and expects success.
    std::unique_ptr<ModuleProcess> Start(const std::string &shortName, const std::vector<std::string> &extra = {},
                                         std::string root = "", bool waitInit = true) {
        if (root.empty()) root = zel::test::MakeModuleRoot("m" + std::to_string(++roots_) + "_" + shortName);
        const std::string cfgPath = root + "/etc/zel/zel.cfg";
        if (EventDrivenRun() && zel::test::FileExists(cfgPath)) {
            zel::test::WriteFile(cfgPath, WithEventDriven(zel::test::ReadFile(cfgPath)));
        }
        std::vector<std::string> args = {"--name", BusName(shortName)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<ModuleProcess>(ZEL_BUS_MODULE, args, Address(), root);
        if (waitInit) {
            std::string init = p->WaitEvent("init ", Ms(10000));
            EXPECT_EQ("ok", EventField(init, "conn")) << shortName << ": " << init;
        }
        return p;
    }

    // The raw client, connected.
    std::unique_ptr<ModuleProcess> Raw() {
        auto p = std::make_unique<ModuleProcess>(ZEL_RAW_CLIENT, std::vector<std::string>{}, Address());
        EXPECT_NE("", p->WaitEvent("ready ", Ms(5000)));
        return p;
    }

    // The raw client holding the module name shortName.
    std::unique_ptr<ModuleProcess> RawHolding(const std::string &shortName) {
        auto p = Raw();
        EXPECT_EQ("hold rc=1", p->Command("hold " + BusName(shortName), "hold ", Ms(5000)));
        return p;
    }

    // The module's log file, once it exists.
    static std::string LogPath(ModuleProcess &m) {
        std::string path;
        zel::test::WaitFor(
            [&] {
                path = m.Command("logpath", "logpath ", Ms(3000)).substr(8);
                return path != "-" && !path.empty();
            },
            Ms(3000));
        return path;
    }

    // Waits until the module's log holds text; returns the log.
    static std::string WaitLog(const std::string &path, const std::string &text, int timeoutMs = 3000) {
        std::string log;
        zel::test::WaitFor(
            [&] {
                log = zel::test::ReadFile(path);
                return log.find(text) != std::string::npos;
            },
            Ms(timeoutMs));
        return log;
    }

    // An asynchronous JSON send by m: the call's report ("sent op=ajsend
    // rc=N") and pOnDone's ("async rc=N", "" when none came). pOnDone runs on
    // a worker thread and may report before the call does.
    static std::pair<std::string, std::string> AsyncSend(ModuleProcess &m, const std::string &line) {
        std::vector<std::string> got = m.CommandInAnyOrder(line, {"sent ", "async "}, Ms(5000));
        return {got[0], got[1]};
    }

    // What AsyncSend gives for a call that queued its job and a pOnDone that reported done.
    static std::pair<std::string, std::string> AsyncReports(const std::string &done) {
        return {"sent op=ajsend rc=0", done};
    }

    static size_t Count(const std::string &hay, const std::string &needle) {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
        return n;
    }

    // Sends a fence from sender to receiverShort (point-to-point, or as a
    // broadcast to mask when mask is not 0) and returns the messages the
    // receiver reported before it. Fails when the fence does not arrive.
    std::vector<std::string> Fence(ModuleProcess &sender, ModuleProcess &receiver, const std::string &receiverShort,
                                   unsigned mask = 0, int waitMs = 5000) {
        std::string tag = "fence-" + std::to_string(++fences_);
        if (mask == 0) {
            EXPECT_EQ("sent op=send rc=0",
                      sender.Command("send " + BusName(receiverShort) + " " + std::to_string(kFenceCmd) + " s:" + tag,
                                     "sent ", Ms(5000)));
        } else {
            EXPECT_EQ("sent op=bcast rc=0",
                      sender.Command("bcast " + std::to_string(mask) + " " + std::to_string(kFenceCmd) + " s:" + tag,
                                     "sent ", Ms(5000)));
        }
        return Until(receiver, tag, waitMs);
    }

    // The raw client's fence, claiming srcModId (it holds that module's name).
    std::vector<std::string> RawFence(ModuleProcess &raw, unsigned srcModId, ModuleProcess &receiver,
                                      const std::string &receiverShort, unsigned receiverId) {
        std::string tag = "fence-" + std::to_string(++fences_);
        raw.Command("api " + BusName(receiverShort) + " u:" + std::to_string(srcModId) +
                        " u:" + std::to_string(1u << receiverId) + " u:" + std::to_string(kFenceCmd) +
                        " u:" + std::to_string(tag.size()) + " s:s:" + tag,
                    "sent ", Ms(5000));
        return Until(receiver, tag);
    }

    // The "msg" events of receiver up to the one whose text is tag.
    std::vector<std::string> Until(ModuleProcess &receiver, const std::string &tag, int waitMs = 5000) {
        std::vector<std::string> before;
        std::string fence = receiver.WaitEventIf(
            [&](const std::string &e) {
                if (e.rfind("msg ", 0) != 0) return false;
                if (EventField(e, "head") == tag) return true;
                before.push_back(e);
                return false;
            },
            Ms(waitMs));
        EXPECT_NE("", fence) << "the fence " << tag << " did not arrive";
        return before;
    }

    std::unique_ptr<DBusDaemon> bus_;
    int roots_ = 0;
    int fences_ = 0;
};

}  // namespace zel::bustest

#endif  // ZEL_TESTS_BUS_SUITE_H
