// Who may own a module name: the example bus policy (share/zel-bus-policy.conf)
// on a private dbus-daemon that every local user may connect to, as a bus
// shared by several accounts is. The module user is the test's own user
// (root), the other user is `nobody`; without root the cases are skipped.
#include <dbus/dbus.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bus_suite.h"

namespace zel::bustest {
namespace {

using zel::test::MakeModuleRoot;
using zel::test::ReadFile;
using zel::test::WriteFile;

constexpr const char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";

// What the bus answers a new connection that asks for name without queueing:
// "owner" when the connection became its owner, else the D-Bus error's name.
std::string RequestName(const std::string &address, const std::string &name) {
    DBusError err;
    dbus_error_init(&err);
    std::string result;
    DBusConnection *conn = dbus_connection_open_private(address.c_str(), &err);
    if (conn != nullptr && dbus_bus_register(conn, &err)) {
        int reply = dbus_bus_request_name(conn, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        if (reply == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            result = "owner";
        else
            result = "reply " + std::to_string(reply);
    }
    if (dbus_error_is_set(&err)) result = err.name;
    dbus_error_free(&err);
    if (conn != nullptr) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }
    return result;
}

class BusPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zel::test::OtherUserAvailable()) GTEST_SKIP() << "needs root and the user nobody";
        dir_ = zel::test::RootPath("/policy-bus");
        zel::test::MakeSharedFolder(dir_);
    }
    void TearDown() override {
        bus_.reset();
        if (!dir_.empty()) ::unlink((dir_ + "/bus").c_str());
    }

    // dbus-daemon with the session bus's own policy (anyone may own any
    // name), open to every local user, and with the example policy granted
    // to the test's own user when withPolicy.
    void StartBus(bool withPolicy) {
        std::string include;
        if (withPolicy) {
            const passwd *me = ::getpwuid(::geteuid());
            ASSERT_NE(nullptr, me);
            std::string policy = ReadFile(ZEL_BUS_POLICY);
            const std::string placeholder = "user=\"zel\"";
            const size_t at = policy.find(placeholder);
            ASSERT_NE(std::string::npos, at) << "the example names its module user " << placeholder;
            policy.replace(at, placeholder.size(), "user=\"" + std::string(me->pw_name) + "\"");
            WriteFile(dir_ + "/zel-bus-policy.conf", policy);
            include = "  <include>" + dir_ + "/zel-bus-policy.conf</include>\n";
        }
        WriteFile(dir_ + "/bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n"
                  "  <type>session</type>\n"
                  "  <listen>unix:path=" +
                      dir_ +
                      "/bus</listen>\n"
                      "  <auth>EXTERNAL</auth>\n"
                      "  <policy context=\"default\">\n"
                      "    <allow user=\"*\"/>\n"
                      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                      "    <allow eavesdrop=\"true\"/>\n"
                      "    <allow own=\"*\"/>\n"
                      "  </policy>\n" +
                      include + "</busconfig>\n");
        bus_ = std::make_unique<DBusDaemon>(dir_ + "/bus.conf");
        ASSERT_FALSE(bus_->address().empty());
    }

    std::string dir_;
    std::unique_ptr<DBusDaemon> bus_;
};

// Under the policy another user is refused every name of the module prefix,
// in the table or not, and may still own other names; the module user's
// module starts under its name, and the module user owns the others.
TEST_F(BusPolicy, OnlyTheModuleUserOwnsModuleNames) {
    StartBus(true);
    const std::string address = bus_->address();
    EXPECT_TRUE(zel::test::RunAsOtherUser([&] {
        for (const char *name : {"player", "controller", "notInTheTable"}) {
            EXPECT_EQ(kAccessDenied, RequestName(address, BusName(name))) << name;
        }
        EXPECT_EQ("owner", RequestName(address, "org.example.Other")) << "only the module names are refused";
    }));

    ModuleProcess m(ZEL_BUS_MODULE, {"--name", BusName("player")}, address, MakeModuleRoot("player"));
    std::string init = m.WaitEvent("init ", Ms(10000));
    EXPECT_EQ("ok", EventField(init, "conn")) << init;
    EXPECT_EQ("owner", RequestName(address, BusName("alarm")));
}

// Without it, the session bus's own policy gives a free module name to any
// connection, whoever runs it.
TEST_F(BusPolicy, WithoutThePolicyAnotherUserTakesAModuleName) {
    StartBus(false);
    const std::string address = bus_->address();
    EXPECT_TRUE(zel::test::RunAsOtherUser([&] { EXPECT_EQ("owner", RequestName(address, BusName("player"))); }));
}

}  // namespace
}  // namespace zel::bustest
