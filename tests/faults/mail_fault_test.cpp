// SMTP servers that go wrong under a mail: one that dies in the middle of the
// message, one that stalls (no answer to a command, or no more reading of the
// message), one that trickles its answers a byte at a time and one that
// answers with garbage (tests/support/smtp_server.py --fault). Each call
// returns once, with its failure code (a trickle is slow, not wrong: the mail
// goes through), within the configured stall time; the process lives and the
// next mail, to a sound server, is sent.
#include <string>
#include <vector>

#include "zel_companion.h"
#include "zel_inet.h"
#include "zel_log.h"
#include "net_servers.h"
#include "zel_result.h"
#include "zel_test.h"

namespace zel::test {
namespace {

constexpr char kUser[] = "mailer@example.org";
constexpr char kPassword[] = "Pw-9f3kQz!7s";

InetSmtpConfig Account(const SmtpServer &server) {
    return InetSmtpConfig{kUser, kPassword, "127.0.0.1", static_cast<int16_t>(server.port())};
}

int SendTo(const SmtpServer &server, const std::string &body) {
    const char *to[] = {"desk@example.org", nullptr};
    InetSmtpConfig account = Account(server);
    return InetSmtpSendEmail("speaker@example.org", to, nullptr, "Nightly report", body.c_str(), nullptr, &account);
}

size_t Occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct MailFault {
    const char *mode;
    int want;          // the call's result
    size_t bodyBytes;  // the message's size: big enough to fill the sockets for stall-data
};

class MailFaults : public ::testing::TestWithParam<MailFault> {};

TEST_P(MailFaults, OneResultAndTheProcessGoesOn) {
    const MailFault fault = GetParam();
    SmtpOptions options;
    options.fault = fault.mode;
    SmtpServer faulty(options);
    SmtpOptions soundOptions;
    soundOptions.user = kUser;
    soundOptions.password = kPassword;
    SmtpServer sound(soundOptions);
    ZEL_IN_CHILD(
        [&] {
            WriteCompanionConfig("Global: { Network: { MailStallSeconds = 1; }; };\n");
            CfgFileInit();
            ZEL_InitLOG("mail", 0, 1);
            ZEL_RunLogService();
            const std::string body = "<p>" + std::string(fault.bodyBytes, 'm') + "</p>";
            EXPECT_EQ(fault.want, SendTo(faulty, body)) << fault.mode;
            ZEL_LOG(LOG_Info, "first mail done\n");
            ASSERT_TRUE(WaitFor([] { return ChildConsole().find("first mail done") != std::string::npos; }));
            std::string console = ChildConsole();
            EXPECT_EQ(fault.want == 0 ? 0u : 1u, Occurrences(console, "Send Mail Error")) << console;
            if (fault.want == 0) {
                EXPECT_EQ(1u, faulty.WaitForMessages(1).size());
            }
            EXPECT_EQ(0, SendTo(sound, "<p>after the fault</p>"));
            EXPECT_EQ(1u, sound.WaitForMessages(1).size());
        },
        20000);
}

INSTANTIATE_TEST_SUITE_P(Mail, MailFaults,
                         ::testing::Values(MailFault{"die-in-data", ZEL_INET_MAIL_FAILED, 1000},
                                           MailFault{"stall", ZEL_INET_MAIL_FAILED, 1000},
                                           MailFault{"stall-data", ZEL_INET_MAIL_FAILED, 8u << 20},
                                           MailFault{"trickle", ZEL_OK, 1000},
                                           MailFault{"garbage", ZEL_INET_MAIL_FAILED, 1000}),
                         [](const ::testing::TestParamInfo<MailFault> &info) {
                             std::string name;
                             for (const char *c = info.param.mode; *c; c++) {
                                 if (*c != '-') name += *c;
                             }
                             return name;
                         });

}  // namespace
}  // namespace zel::test
