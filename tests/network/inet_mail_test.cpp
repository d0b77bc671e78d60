// SMTP mail against a real SMTP server: envelope and headers, the HTML body
// and attachments as a mail reader decodes them, STARTTLS and implicit TLS
// with certificate checks, refused logins, the argument checks, and the
// password kept out of the log. Hostile input: attachments that are no
// regular file, file names and texts that try to add headers, header lines
// too long for SMTP, server addresses of other schemes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Framework/Network/inet_mail_internal.h"
#include "log/log_internal.h"
#include "net_servers.h"
#include "zel_companion.h"
#include "zel_inet.h"
#include "zel_log.h"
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
    const std::vector<std::string> forms = {password, Base64(password),
                                            Base64(std::string(1, '\0') + user + '\0' + password),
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
    std::string payload;      // decoded
    std::string headerNames;  // the part's header names, in order, comma-separated
};

struct ParsedMail {
    std::vector<std::pair<std::string, std::string>> headers;  // top level, in order
    // The same headers as a current mail reader shows them: unfolded, with
    // encoded words decoded.
    std::vector<std::pair<std::string, std::string>> decoded;
    std::vector<MailPart> parts;  // leaves, in order
    std::string Decoded(const std::string &name) const {
        for (const auto &[n, v] : decoded) {
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        }
        ADD_FAILURE() << "no header " << name;
        return "";
    }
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
              "import sys, email, email.policy\n"
              "raw = open(sys.argv[1], 'rb').read()\n"
              "m = email.message_from_bytes(raw)\n"
              "d = email.message_from_bytes(raw, policy=email.policy.default)\n"
              "h = lambda s: (s or '').encode('utf-8', 'surrogateescape').hex()\n"
              "for k, v in m.items(): print('H|' + h(k) + '|' + h(str(v)))\n"
              "for k, v in d.items(): print('D|' + h(k) + '|' + h(str(v)))\n"
              "for p in m.walk():\n"
              "    if p.is_multipart(): continue\n"
              "    print('P|' + h(p.get_content_type()) + '|' + h(p.get_filename()) + '|' +\n"
              "          h(p.get('Content-Transfer-Encoding')) + '|' + (p.get_payload(decode=True) or b'').hex() +\n"
              "          '|' + h(','.join(p.keys())))\n");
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
        if (f.size() == 3 && f[0] == "D") mail.decoded.push_back({FromHex(f[1]), FromHex(f[2])});
        if (f.size() == 6 && f[0] == "P") {
            mail.parts.push_back({FromHex(f[1]), FromHex(f[2]), FromHex(f[3]), FromHex(f[4]), FromHex(f[5])});
        }
    }
    return mail;
}

InetSmtpConfig Account(const SmtpServer &server, const char *password = kPassword) {
    return InetSmtpConfig{kUser, password, "127.0.0.1", static_cast<int16_t>(server.port())};
}

// A server that asks for the test's login, without TLS.
SmtpOptions PlainServer() {
    SmtpOptions options;
    options.user = kUser;
    options.password = kPassword;
    return options;
}

// The longest line of a raw message, without its line end.
size_t LongestLine(const std::string &raw) {
    size_t longest = 0;
    for (std::string line : Lines(raw)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        longest = std::max(longest, line.size());
    }
    return longest;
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
        const std::string html =
            "<html><body><p>" + std::string(2000, 'w') + "</p>\n.<b>dot</b> caf\xc3\xa9</body></html>";

        const char *to[] = {"ann@example.org", "bob@example.org", nullptr};
        const char *cc[] = {"cat@example.org", nullptr};
        const char *attachments[] = {binPath.c_str(), txtPath.c_str(), nullptr};
        InetSmtpConfig account = Account(server);
        ASSERT_EQ(0,
                  InetSmtpSendEmail("dev@example.org", to, cc, "Weekly report", html.c_str(), attachments, &account));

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
        EXPECT_EQ(ZEL_INET_MAIL_FAILED, InetSmtpSendEmail("dev@example.org", to, nullptr, "s", "b", nullptr, &account));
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
            EXPECT_EQ(ZEL_INET_MAIL_FAILED,
                      InetSmtpSendEmail("dev@example.org", to, nullptr, "s", "b", nullptr, &account));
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
        EXPECT_EQ(ZEL_INET_MAIL_FAILED, InetSmtpSendEmail("dev@example.org", to, nullptr, "s", "b", nullptr, &account));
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
        EXPECT_EQ(ZEL_INET_MAIL_FAILED,
                  InetSmtpSendEmail("dev@example.org", none, nullptr, "s", "b", nullptr, &account));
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
        EXPECT_EQ(ZEL_INET_MAIL_FAILED,
                  InetSmtpSendEmail("dev@example.org", to, nullptr, "s", "b", attachments, &account));
        EXPECT_NE(std::string::npos, LoggedSoFar().find(missing));
        EXPECT_TRUE(server.Messages().empty());
    });
}

// Only a regular file is attached. A folder, a FIFO without a writer and a
// device are refused before connecting, without waiting on any of them; the
// reason shows a path's control characters escaped.
TEST(InetMail, OnlyRegularFilesAreAttached) {
    ZEL_IN_CHILD(
        [] {
            StartLog();
            SmtpServer server(PlainServer());
            InetSmtpConfig account = Account(server);
            const std::string folder = RootPath("/tmp/reports");
            ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
            const std::string fifo = RootPath("/tmp/pipe.log");
            ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
            const std::string forged = "\n[inet_mail.cpp] - Forged(1): \x1b[31mred.txt";
            struct Case {
                std::string path;
                std::string reason;
            };
            const Case cases[] = {
                {folder, "attachment " + folder + " is not a regular file"},
                {fifo, "attachment " + fifo + " is not a regular file"},
                {"/dev/zero", "attachment /dev/zero is not a regular file"},
                {RootPath("/tmp/gone") + forged, "cannot read attachment " + RootPath("/tmp/gone") +
                                                     "\\x0A[inet_mail.cpp] - Forged(1): \\x1B[31mred.txt: "},
            };
            const char *to[] = {"ann@example.org", nullptr};
            for (const Case &c : cases) {
                SCOPED_TRACE(c.reason);
                const char *attachments[] = {c.path.c_str(), nullptr};
                EXPECT_EQ(ZEL_INET_MAIL_FAILED,
                          InetSmtpSendEmail("dev@example.org", to, nullptr, "s", "b", attachments, &account));
                EXPECT_NE(std::string::npos, LoggedSoFar().find("Send Mail Error: " + c.reason)) << LoggedSoFar();
            }
            EXPECT_EQ(std::string::npos, LoggedSoFar().find(forged));
            EXPECT_TRUE(server.Messages().empty());
            EXPECT_TRUE(server.AuthAttempts().empty()) << "connected before the attachments were checked";
        },
        8000);
}

// A file name is the attachment's name and nothing more: quotes, line breaks,
// backslashes, non-ASCII and a long name reach the mail reader whole, without
// adding a header or a part. Line breaks in the subject become blanks.
TEST(InetMail, AttachmentNamesCannotAddHeaders) {
    ZEL_IN_CHILD([] {
        StartLog();
        SmtpServer server(PlainServer());
        InetSmtpConfig account = Account(server);
        std::string longName;
        while (longName.size() < 220) longName += "\xc3\xa9t\xc3\xa9 ";
        longName += "long.png";
        struct Case {
            std::string name;
            std::string type;
        };
        const Case cases[] = {
            {"plain name.csv", "application/octet-stream"},
            {"say \"hi\".txt", "text/plain"},
            {"x.txt\"\r\nX-Injected: 1\r\n\r\nforged\r\n--boundary\r\n.pdf", "application/pdf"},
            {"back\\slash; size=1.txt", "text/plain"},
            {"caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.pdf", "application/pdf"},
            {longName, "image/png"},
        };
        const std::string dir = RootPath("/tmp/attach");
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        std::vector<std::string> paths;
        for (const Case &c : cases) {
            paths.push_back(dir + "/" + c.name);
            WriteFile(paths.back(), "content of " + std::to_string(paths.size()));
        }
        std::vector<const char *> attachments;
        for (const std::string &path : paths) attachments.push_back(path.c_str());
        attachments.push_back(nullptr);
        const char *to[] = {"ann@example.org", nullptr};
        ASSERT_EQ(0, InetSmtpSendEmail("dev@example.org", to, nullptr, "Weekly\r\nX-Injected: 2", "b",
                                       attachments.data(), &account));
        std::vector<SmtpMessage> got = server.WaitForMessages(1);
        ASSERT_EQ(1u, got.size());
        EXPECT_LE(LongestLine(got[0].data), 998u);
        // The names' lines keep within the length a mail reader shows whole.
        for (const std::string &line : Lines(got[0].data)) {
            if (line.find("filename") != std::string::npos) {
                EXPECT_LE(line.size(), 79u) << line;
            }
        }
        ParsedMail mail = ParseMail(got[0].data);
        EXPECT_FALSE(mail.HasHeader("X-Injected"));
        EXPECT_EQ("Weekly  X-Injected: 2", mail.Decoded("Subject"));
        ASSERT_EQ(1 + std::size(cases), mail.parts.size()) << got[0].data;
        for (size_t i = 0; i < std::size(cases); i++) {
            SCOPED_TRACE(cases[i].name);
            const MailPart &part = mail.parts[i + 1];
            EXPECT_EQ(cases[i].name, part.filename);
            EXPECT_EQ(cases[i].type, part.contentType);
            EXPECT_EQ("content of " + std::to_string(i + 1), part.payload);
            std::vector<std::string> names;
            std::istringstream list(part.headerNames);
            for (std::string name; std::getline(list, name, ',');) names.push_back(name);
            std::sort(names.begin(), names.end());
            EXPECT_EQ((std::vector<std::string>{"Content-Disposition", "Content-Transfer-Encoding", "Content-Type"}),
                      names);
        }
    });
}

// Header lines longer than SMTP allows are folded: a long subject of words
// and one without any blank (sent as encoded words), and a "To" line of many
// recipients reach the mail reader unchanged. A sender too long for any line
// is refused before connecting.
TEST(InetMail, LongHeaderLinesAreFolded) {
    ZEL_IN_CHILD([] {
        StartLog();
        SmtpServer server(PlainServer());
        InetSmtpConfig account = Account(server);
        std::vector<std::string> recipients;
        std::string toLine;
        for (int i = 0; i < 80; i++) {
            recipients.push_back("recipient-number-" + std::to_string(i) + "@example.org");
            toLine += (i > 0 ? ", " : "") + recipients.back();
        }
        std::vector<const char *> to;
        for (const std::string &r : recipients) to.push_back(r.c_str());
        to.push_back(nullptr);
        std::string words;
        for (int i = 0; i < 400; i++) words += "word" + std::to_string(i) + (i % 7 == 0 ? "  " : " ");
        std::string accents;
        for (int i = 0; i < 1000; i++) accents += "\xc3\xa9";
        const std::string subjects[] = {words + "end", std::string(1500, 'x') + accents + std::string(1500, 'y')};
        size_t sent = 0;
        for (const std::string &subject : subjects) {
            SCOPED_TRACE(subject.substr(0, 20));
            ASSERT_EQ(
                0, InetSmtpSendEmail("dev@example.org", to.data(), nullptr, subject.c_str(), "b", nullptr, &account));
            std::vector<SmtpMessage> got = server.WaitForMessages(++sent);
            ASSERT_EQ(sent, got.size());
            EXPECT_LE(LongestLine(got.back().data), 998u);
            EXPECT_EQ(recipients, got.back().rcptTo);
            ParsedMail mail = ParseMail(got.back().data);
            EXPECT_EQ(subject, mail.Decoded("Subject"));
            EXPECT_EQ(toLine, mail.Decoded("To"));
        }

        const std::string longSender = "dev@" + std::string(1200, 'd') + ".example.org";
        EXPECT_EQ(ZEL_INET_MAIL_FAILED,
                  InetSmtpSendEmail(longSender.c_str(), to.data(), nullptr, "s", "b", nullptr, &account));
        EXPECT_NE(std::string::npos, LoggedSoFar().find("Send Mail Error: header line too long: From"))
            << LoggedSoFar();
        EXPECT_EQ(sent, server.Messages().size());
        EXPECT_TRUE(server.AuthAttempts().size() == sent) << "connected for a mail that cannot be written";
    });
}

// The server address is a host name or address; "smtp://" and "smtps://" in
// front of it name the transport (smtps: TLS from the first byte), and any
// other scheme is a bad argument, refused before connecting.
TEST(InetMail, ServerAddressNamesOnlySmtp) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        StartLog(CaConfig(ca.caFile));
        const char *to[] = {"ann@example.org", nullptr};

        // A listener that no refused address may reach.
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
        ASSERT_EQ(0, listen(listener, 8));
        ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len));
        const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        const std::string refused[] = {
            "file:///etc/passwd",  "http://" + hostPort + "/",
            "HTTPS://" + hostPort, "gopher://" + hostPort + "/_EHLO%20x",
            "dict://" + hostPort,  "ftp://" + std::string(kUser) + ":" + kPassword + "@" + hostPort,
        };
        for (const std::string &server : refused) {
            SCOPED_TRACE(server);
            InetSmtpConfig account{kUser, kPassword, server.c_str(), 25};
            EXPECT_EQ(ZEL_INET_BAD_ARGUMENT,
                      InetSmtpSendEmail("dev@example.org", to, nullptr, "s", "b", nullptr, &account));
            const std::string logged = LoggedSoFar();
            const size_t at = logged.rfind("InetSmtpSendEmail(");
            ASSERT_NE(std::string::npos, at) << logged;
            EXPECT_NE(std::string::npos, logged.find("Input Param Error: pConfig->pSmtpServer = [", at)) << logged;
            EXPECT_EQ(-1, accept(listener, nullptr, nullptr));
            EXPECT_EQ(EAGAIN, errno) << "a refused address was connected to";
        }
        close(listener);

        SmtpServer plain(PlainServer());
        const std::string plainAddress = "smtp://127.0.0.1:" + std::to_string(plain.port());
        InetSmtpConfig account{kUser, kPassword, plainAddress.c_str(), 0};
        EXPECT_EQ(0, InetSmtpSendEmail("dev@example.org", to, nullptr, "smtp", "b", nullptr, &account));
        std::vector<SmtpMessage> got = plain.WaitForMessages(1);
        ASSERT_EQ(1u, got.size());
        EXPECT_FALSE(got[0].tls);

        // Without a port of its own the address takes smtpPort.
        SmtpOptions implicit = PlainServer();
        implicit.tls = SmtpOptions::kImplicitTls;
        implicit.ca = &ca;
        SmtpServer tls(implicit);
        account = InetSmtpConfig{kUser, kPassword, "SMTPS://127.0.0.1", static_cast<int16_t>(tls.port())};
        EXPECT_EQ(0, InetSmtpSendEmail("dev@example.org", to, nullptr, "smtps", "b", nullptr, &account));
        got = tls.WaitForMessages(1);
        ASSERT_EQ(1u, got.size());
        EXPECT_TRUE(got[0].tls);
        ExpectPasswordNeverLogged();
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
            {"a@b",
             to,
             nullptr,
             {nullptr, kPassword, "h", 25},
             false,
             "Input Param Error: pConfig->pUserName = [NULL]\n"},
            {"a@b", to, nullptr, {"", kPassword, "h", 25}, false, "Input Param Error: pConfig->pUserName = []\n"},
            {"a@b", to, nullptr, {kUser, kPassword, nullptr, 25}, false, "pSmtpServer"},
            {"a@b", to, nullptr, {kUser, kPassword, "", 25}, false, "pSmtpServer"},
            {nullptr, to, nullptr, {kUser, kPassword, "h", 25}, false, "Input Param pFrom = NULL\n"},
            {"a@b", nullptr, nullptr, {kUser, kPassword, "h", 25}, false, "Input Param pTo = (nil), pCc = (nil)\n"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.logged);
            EXPECT_EQ(ZEL_INET_BAD_ARGUMENT,
                      InetSmtpSendEmail(c.from, c.to, c.cc, "s", "b", nullptr, c.noConfig ? nullptr : &c.config));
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
