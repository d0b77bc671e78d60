// SMTP mail against a real SMTP server: envelope and headers, the HTML body
// and attachments as a mail reader decodes them, STARTTLS and implicit TLS
// with certificate checks, refused logins, the argument checks, and the
// password kept out of the log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Framework/Network/inet_mail_internal.h"
#include "log/log_internal.h"
#include "zel_companion.h"
#include "zel_inet.h"
#include "zel_log.h"
#include "zel_net_test.h"
#include "zel_test.h"

namespace zel::test {
namespace {

constexpr char kUser[] = "mailer@example.org";
constexpr char kPassword[] = "Pw-9f3kQz!7s";

std::string StderrPath() {
    return RootPath("/tmp/mail-stderr-" + std::to_string(getpid()) + ".txt");
}

// Starts this (child) process's log; its error output goes to a file, so that
// a transfer trace there would be seen too.
void StartLog(const std::string &config = "Global: { };\n") {
    int fd = open(StderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(2, dup2(fd, 2));
    close(fd);
    WriteCompanionConfig(config);
    CfgFileInit();
    ZEL_InitLOG("mail", 0, 1);
    ZEL_RunLogService();
}

std::string CaConfig(const std::string &caFile) {
    return "Global: { Network: { CaFile = \"" + caFile + "\"; }; };\n";
}

// The log file once everything logged so far is written.
std::string LoggedSoFar() {
    static int marks = 0;
    const std::string mark = "mail test mark " + std::to_string(++marks);
    LOG_EX(LOG_Error, "%s\n", mark.c_str());
    const std::string path = g_LogProcessInfo.logFilePath;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(path).find(mark) != std::string::npos; }, 3000));
    return ReadFile(path);
}

std::string Base64(const std::string &in) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// Neither the log file, the console nor the error output ever shows the
// password, plain or as the AUTH exchange carries it.
void ExpectPasswordNeverLogged() {
    const std::string user = kUser;
    const std::string password = kPassword;
    const std::vector<std::string> forms = {password, Base64(password), Base64(std::string(1, '\0') + user + '\0' + password),
                                            Base64(user + '\0' + user + '\0' + password)};
    const std::string logged = LoggedSoFar();
    const std::string console = ChildConsole();
    const std::string errors = ReadFile(StderrPath());
    for (const std::string &form : forms) {
        EXPECT_EQ(std::string::npos, logged.find(form)) << logged;
        EXPECT_EQ(std::string::npos, console.find(form));
        EXPECT_EQ(std::string::npos, errors.find(form)) << errors;
    }
}

std::string FromHex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

struct MailPart {
    std::string contentType;
    std::string filename;
    std::string encoding;
    std::string payload;  // decoded
};

struct ParsedMail {
    std::vector<std::pair<std::string, std::string>> headers;  // top level, in order
    std::vector<MailPart> parts;                               // leaves, in order
    // The value of the only header of that name; "" and a failure otherwise.
    std::string Header(const std::string &name) const {
        std::string value;
        int count = 0;
        for (const auto &[n, v] : headers) {
            if (strcasecmp(n.c_str(), name.c_str()) == 0) {
                value = v;
                count++;
            }
        }
        EXPECT_EQ(1, count) << "header " << name;
        return value;
    }
    bool HasHeader(const std::string &name) const {
        for (const auto &h : headers) {
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
        }
        return false;
    }
};

// Decodes a raw message with Python's mail parser: what a mail reader sees.
ParsedMail ParseMail(const std::string &raw) {
    static int n = 0;
    const std::string msgPath = RootPath("/tmp/mail" + std::to_string(++n) + ".eml");
    const std::string scriptPath = RootPath("/tmp/parse_mail.py");
    WriteFile(msgPath, raw);
    WriteFile(scriptPath,
              "import sys, email\n"
              "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
              "h = lambda s: (s or '').encode('utf-8', 'surrogateescape').hex()\n"
              "for k, v in m.items(): print('H|' + h(k) + '|' + h(str(v)))\n"
              "for p in m.walk():\n"
              "    if p.is_multipart(): continue\n"
              "    print('P|' + h(p.get_content_type()) + '|' + h(p.get_filename()) + '|' +\n"
              "          h(p.get('Content-Transfer-Encoding')) + '|' + (p.get_payload(decode=True) or b'').hex())\n");
    const std::string cmd = "/usr/bin/python3 '" + scriptPath + "' '" + msgPath + "'";
    FILE *pipe = popen(cmd.c_str(), "r");
    EXPECT_NE(nullptr, pipe);
    std::string out;
    char buf[4096];
    size_t got;
    while (pipe != nullptr && (got = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, got);
    if (pipe != nullptr) {
        EXPECT_EQ(0, pclose(pipe));
    }
    ParsedMail mail;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::string field;
        std::istringstream fields(line);
        while (std::getline(fields, field, '|')) f.push_back(field);
        if (line.back() == '|') f.push_back("");
        if (f.size() == 3 && f[0] == "H") mail.headers.push_back({FromHex(f[1]), FromHex(f[2])});
        if (f.size() == 5 && f[0] == "P") mail.parts.push_back({FromHex(f[1]), FromHex(f[2]), FromHex(f[3]), FromHex(f[4])});
    }
    return mail;
}

InetSmtpConfig Account(const SmtpServer &server, const char *password = kPassword) {
    return InetSmtpConfig{kUser, password, "127.0.0.1", static_cast<int16_t>(server.port())};
}

// A full mail over STARTTLS: envelope, headers, the HTML body and two
// attachments, as the server received and a mail reader decodes them.
TEST(InetMail, StartTlsMailArrivesWhole) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        StartLog(CaConfig(ca.caFile));
        SmtpOptions options;
        options.tls = SmtpOptions::kStartTls;
        options.ca = &ca;
        options.user = kUser;
        options.password = kPassword;
        SmtpServer server(options);

        const std::string binary = PatternBytes(300 * 1024 + 7);
        const std::string binPath = RootPath("/tmp/firmware.bin");
        const std::string txtPath = RootPath("/tmp/notes.txt");
        WriteFile(binPath, binary);
        WriteFile(txtPath, "line one\nline two\n");
        // A long line (beyond SMTP's 998) and a line starting with a dot.
        const std::string html = "<html><body><p>" + std::string(2000, 'w') + "</p>\n.<b>dot</b> caf\xc3\xa9</body></html>";

        const char *to[] = {"ann@example.org", "bob@example.org", nullptr};
        const char *cc[] = {"cat@example.org", nullptr};
        const char *attachments[] = {binPath.c_str(), txtPath.c_str(), nullptr};
        InetSmtpConfig account = Account(server);
        ASSERT_EQ(0, InetSmtpSendEmail("dev@example.org", to, cc, "Weekly report", html.c_str(), attachments, &account));

        std::vector<SmtpMessage> messages = server.WaitForMessages(1);
        ASSERT_EQ(1u, messages.size());
        const SmtpMessage &m = messages[0];
        EXPECT_TRUE(m.tls);
        EXPECT_EQ(kUser, m.authUser);
        EXPECT_EQ("dev@example.org", m.mailFrom);
        EXPECT_EQ((std::vector<std::string>{"ann@example.org", "bob@example.org", "cat@example.org"}), m.rcptTo);

        ParsedMail mail = ParseMail(m.data);
        EXPECT_EQ("Weekly report", mail.Header("Subject"));
        EXPECT_EQ("dev@example.org", mail.Header("From"));
        EXPECT_EQ("ann@example.org, bob@example.org", mail.Header("To"));
        EXPECT_EQ("cat@example.org", mail.Header("Cc"));
        EXPECT_EQ("Low", mail.Header("Importance"));
        EXPECT_EQ("5", mail.Header("X-Priority"));
        EXPECT_EQ("Low", mail.Header("X-MSMail-Priority"));
        EXPECT_TRUE(mail.HasHeader("Date"));
        EXPECT_TRUE(mail.HasHeader("Message-ID"));

        ASSERT_EQ(3u, mail.parts.size());
        EXPECT_EQ("text/html", mail.parts[0].contentType);
        EXPECT_EQ(html, mail.parts[0].payload);
        EXPECT_EQ("", mail.parts[0].filename);
        EXPECT_EQ("firmware.bin", mail.parts[1].filename);
        EXPECT_TRUE(mail.parts[1].payload == binary) << "attachment differs after decoding";
        EXPECT_EQ("application/octet-stream", mail.parts[1].contentType);
        EXPECT_EQ("notes.txt", mail.parts[2].filename);
        EXPECT_EQ("line one\nline two\n", mail.parts[2].payload);
        EXPECT_EQ("text/plain", mail.parts[2].contentType);
        // The raw message keeps within SMTP's line limit.
        std::istringstream raw(m.data);
        std::string line;
        while (std::getline(raw, line)) ASSERT_LE(line.size(), 999u);

        ExpectPasswordNeverLogged();
    });
}

// Port 465 means TLS from the first byte; other ports STARTTLS when offered
// and plain when not. The test points the implicit-TLS port at its server.
TEST(InetMail, TlsModeFollowsThePort) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        StartLog(CaConfig(ca.caFile));
        EXPECT_EQ(465u, g_uMailImplicitTlsPort.load());
        const char *to[] = {"ann@example.org", nullptr};

        SmtpOptions implicit;
        implicit.tls = SmtpOptions::kImplicitTls;
        implicit.ca = &ca;
        implicit.user = kUser;
        implicit.password = kPassword;
        SmtpServer tlsServer(implicit);
        InetSmtpConfig account = Account(tlsServer);
        g_uMailImplicitTlsPort.store(tlsServer.port());
        EXPECT_EQ(0, InetSmtpSendEmail("dev@example.org", to, nullptr, "implicit", "b", nullptr, &account));
        std::vector<SmtpMessage> got = tlsServer.WaitForMessages(1);
        ASSERT_EQ(1u, got.size());
        EXPECT_TRUE(got[0].tls);
        EXPECT_EQ(kUser, got[0].authUser);
        g_uMailImplicitTlsPort.store(465);

        // A server without STARTTLS: the mail goes in the clear.
        SmtpOptions plain;
        plain.user = kUser;
        plain.password = kPassword;
        SmtpServer plainServer(plain);
        account = Account(plainServer);
        // Taken for the implicit-TLS port, the server's greeting in the clear
        // is no TLS handshake: the send fails before any mail.
        g_uMailImplicitTlsPort.store(plainServer.port());
        EXPECT_EQ(-33, InetSmtpSendEmail("dev@example.org", to, nullptr, "s", "b", nullptr, &account));
        EXPECT_TRUE(plainServer.Messages().empty());
        g_uMailImplicitTlsPort.store(465);
        EXPECT_EQ(0, InetSmtpSendEmail("dev@example.org", to, nullptr, "plain", "b", nullptr, &account));
        got = plainServer.WaitForMessages(1);
        ASSERT_EQ(1u, got.size());
        EXPECT_FALSE(got[0].tls);
        EXPECT_EQ(kUser, got[0].authUser);
        ExpectPasswordNeverLogged();
    });
}

// The server's certificate is checked against the configured bundle, on both
// kinds of TLS: a server the bundle does not vouch for gets no mail.
TEST(InetMail, UntrustedServerGetsNoMail) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        TestCa other = MakeOtherCa(RootPath("/ca"));
        StartLog(CaConfig(other.caFile));
        const char *to[] = {"ann@example.org", nullptr};
        for (SmtpOptions::Tls tls : {SmtpOptions::kStartTls, SmtpOptions::kImplicitTls}) {
            SCOPED_TRACE(tls);
            SmtpOptions options;
            options.tls = tls;
            options.ca = &ca;
            options.user = kUser;
            options.password = kPassword;
            SmtpServer server(options);
            g_uMailImplicitTlsPort.store(tls == SmtpOptions::kImplicitTls ? server.port() : 465);
            InetSmtpConfig account = Account(server);
            EXPECT_EQ(-33, InetSmtpSendEmail("dev@example.org", to, nullptr, "s", "b", nullptr, &account));
            EXPECT_TRUE(server.Messages().empty());
            EXPECT_TRUE(server.AuthAttempts().empty()) << "credentials went to an unverified server";
        }
        ExpectPasswordNeverLogged();
    });
}

TEST(InetMail, RefusedLoginFailsWithoutShowingThePassword) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        StartLog(CaConfig(ca.caFile));
        SmtpOptions options;
        options.tls = SmtpOptions::kStartTls;
        options.ca = &ca;
        options.user = kUser;
        options.password = "the-right-one";
        SmtpServer server(options);
        const char *to[] = {"ann@example.org", nullptr};
        InetSmtpConfig account = Account(server);
        EXPECT_EQ(-33, InetSmtpSendEmail("dev@example.org", to, nullptr, "s", "b", nullptr, &account));
        EXPECT_TRUE(server.Messages().empty());
        std::vector<SmtpAuthAttempt> attempts = server.AuthAttempts();
        ASSERT_FALSE(attempts.empty());
        EXPECT_FALSE(attempts.back().success);
        EXPECT_EQ(kUser, attempts.back().user);
        EXPECT_NE(std::string::npos, LoggedSoFar().find("InetSmtpSendEmail("));
        EXPECT_NE(std::string::npos, LoggedSoFar().find("Send Mail Error: "));
        ExpectPasswordNeverLogged();
    });
}

// The recipient lists: copy recipients only, and an empty list that passes
// the checks but leaves nobody to send to.
TEST(InetMail, RecipientLists) {
    ZEL_IN_CHILD([] {
        StartLog();
        SmtpOptions options;
        options.user = kUser;
        options.password = kPassword;
        SmtpServer server(options);
        InetSmtpConfig account = Account(server);

        const char *cc[] = {"cat@example.org", "dan@example.org", nullptr};
        ASSERT_EQ(0, InetSmtpSendEmail("dev@example.org", nullptr, cc, nullptr, nullptr, nullptr, &account));
        std::vector<SmtpMessage> got = server.WaitForMessages(1);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ((std::vector<std::string>{"cat@example.org", "dan@example.org"}), got[0].rcptTo);
        ParsedMail mail = ParseMail(got[0].data);
        EXPECT_FALSE(mail.HasHeader("To"));
        EXPECT_EQ("cat@example.org, dan@example.org", mail.Header("Cc"));
        // A null subject and body: both empty, the headers still there.
        EXPECT_EQ("", mail.Header("Subject"));
        EXPECT_EQ("Low", mail.Header("Importance"));
        ASSERT_EQ(1u, mail.parts.size());
        EXPECT_EQ("text/html", mail.parts[0].contentType);
        EXPECT_EQ("", mail.parts[0].payload);

        const char *none[] = {nullptr};
        EXPECT_EQ(-33, InetSmtpSendEmail("dev@example.org", none, nullptr, "s", "b", nullptr, &account));
        EXPECT_NE(std::string::npos, LoggedSoFar().find("Send Mail Error: "));
        EXPECT_EQ(1u, server.Messages().size());
    });
}

// An attachment that cannot be read fails the send; nothing is delivered.
TEST(InetMail, UnreadableAttachmentFailsTheSend) {
    ZEL_IN_CHILD([] {
        StartLog();
        SmtpOptions options;
        options.user = kUser;
        options.password = kPassword;
        SmtpServer server(options);
        InetSmtpConfig account = Account(server);
        const std::string missing = RootPath("/tmp/missing.pdf");
        const char *to[] = {"ann@example.org", nullptr};
        const char *attachments[] = {missing.c_str(), nullptr};
        EXPECT_EQ(-33, InetSmtpSendEmail("dev@example.org", to, nullptr, "s", "b", attachments, &account));
        EXPECT_NE(std::string::npos, LoggedSoFar().find(missing));
        EXPECT_TRUE(server.Messages().empty());
    });
}

// The checks in their order, each with its message; a password is never shown.
TEST(InetMail, ArgumentChecks) {
    ZEL_IN_CHILD([] {
        StartLog();
        const char *to[] = {"ann@example.org", nullptr};
        struct Case {
            const char *from;
            const char *const *to;
            const char *const *cc;
            InetSmtpConfig config;
            bool noConfig;
            std::string logged;
        };
        const Case cases[] = {
            {"a@b", to, nullptr, {}, true, "Input Param pConfig = NULL\n"},
            {"a@b", to, nullptr, {kUser, nullptr, "h", 25}, false, "Input Param Error: pConfig->pPassword = [NULL]\n"},
            // Both empty: the password is looked at first.
            {"a@b", to, nullptr, {"", "", "h", 25}, false, "Input Param Error: pConfig->pPassword = []\n"},
            {"a@b", to, nullptr, {nullptr, kPassword, "h", 25}, false, "Input Param Error: pConfig->pUserName = [NULL]\n"},
            {"a@b", to, nullptr, {"", kPassword, "h", 25}, false, "Input Param Error: pConfig->pUserName = []\n"},
            {"a@b", to, nullptr, {kUser, kPassword, nullptr, 25}, false, "pSmtpServer"},
            {"a@b", to, nullptr, {kUser, kPassword, "", 25}, false, "pSmtpServer"},
            {nullptr, to, nullptr, {kUser, kPassword, "h", 25}, false, "Input Param pFrom = NULL\n"},
            {"a@b", nullptr, nullptr, {kUser, kPassword, "h", 25}, false, "Input Param pTo = (nil), pCc = (nil)\n"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.logged);
            EXPECT_EQ(-1, InetSmtpSendEmail(c.from, c.to, c.cc, "s", "b", nullptr, c.noConfig ? nullptr : &c.config));
            const std::string logged = LoggedSoFar();
            const size_t at = logged.rfind("InetSmtpSendEmail(");
            ASSERT_NE(std::string::npos, at) << logged;
            EXPECT_NE(std::string::npos, logged.find(c.logged, at)) << logged;
        }
        ExpectPasswordNeverLogged();
    });
}

}  // namespace
}  // namespace zel::test
