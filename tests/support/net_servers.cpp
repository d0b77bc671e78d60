/*
 * Runs HTTP and SMTP servers as child processes on the loopback address and reads back what they
 * received. A server object makes a work folder, passes its options to a script as arguments and
 * waits for the port file; afterwards its reader methods parse the files in that folder anew at
 * each call. The destructor kills the server's process group and then removes the folder, but only
 * in the process that built the object, so a forked child leaves both alone. Certificates are made
 * with the openssl program and reused per folder and prefix, through a cache in memory and a
 * marker file on disk.
 */
#include "net_servers.h"

#include "zel_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Debian's interpreter, which has aiosmtpd; whatever python3 comes first on
// PATH may be another one.
constexpr const char *kPython = "/usr/bin/python3";
// How long a server may take to start listening (a loaded machine, a
// sanitizer build running many suites at once).
constexpr int kStartTimeoutMs = 30000;

std::string ScriptPath(const char *name) {
    return std::string(ZEL_NET_SERVERS_DIR) + "/" + name;
}

// Returns a new folder that the caller has to remove. It lies under the test's root tree, or in
// /tmp when there is none.
std::string MakeWorkDir(const char *prefix) {
    std::string base = Root().empty() ? "/tmp" : Root();
    std::string templ = base + "/" + prefix + ".XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy ending in a null
    // byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
    return buf.data();
}

void RemoveDir(const std::string &dir) {
    // A failed removal is dropped on purpose of the error code: this runs in destructors and in
    // catch blocks, where a filesystem exception would end the program or hide the first error.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The server programs and openssl run in a child that keeps only standard
// input (from /dev/null), output and error (to logPath); with ownGroup it gets
// a process group of its own, so that killing the group ends whatever it
// started, and it dies with the thread that started it.
pid_t Spawn(const std::vector<std::string> &args, const std::string &logPath, bool ownGroup) {
    // Built before the fork, because growing a vector allocates and the child may not do that. The
    // pointers refer to the strings in args, which outlive the exec call.
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (devNull < 0 || log < 0) {
        // Saved first, since close may overwrite errno before the message is made.
        int err = errno;
        if (devNull >= 0) ::close(devNull);
        if (log >= 0) ::close(log);
        throw std::runtime_error("open " + logPath + ": " + std::strerror(err));
    }
    // Taken before the fork, so that the child can tell whether its parent is still the same one.
    pid_t parent = getpid();
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        if (ownGroup) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal will come. The child
            // then has another parent, sees a different pid here and ends itself.
            if (getppid() != parent) _exit(127);
        }
        // The copies made by dup2 do not inherit close-on-exec, so these three stay open in the
        // new program while the originals close.
        if (dup2(devNull, STDIN_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) _exit(127);
        // Drops descriptors the test had open without close-on-exec; a server holding a copy of a
        // pipe's write end would keep its reader from seeing the end.
        closefrom(3);
        // Ignored signals and the blocked mask survive exec, so both are reset; otherwise a test
        // that ignores SIGTERM, say, would pass that on to the server.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int err = errno;
    ::close(devNull);
    ::close(log);
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(err));
    if (ownGroup) setpgid(pid, pid);  // also from here, so the group exists when we return
    return pid;
}

// Gives the exit code, or 128 plus the signal number for a killed child (137 for SIGKILL, which is
// 9). It returns -1 when the child cannot be waited for.
int WaitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void KillGroup(pid_t pid) {
    // Guards the negation below: kill with pid 0 would signal the caller's own group.
    if (pid <= 0) return;
    // The negative pid addresses the whole group. The second kill reaches the server itself even
    // if the group could not be signalled, and the wait then reaps it.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    WaitExit(pid);
}

// Starts a server script and waits for the port it writes, once it listens,
// to portFile (written elsewhere and renamed, so it is complete when seen).
pid_t StartServer(const std::vector<std::string> &args, const std::string &workDir, uint16_t *port) {
    std::string portFile = workDir + "/port";
    std::string logFile = workDir + "/server.log";
    // -I makes Python ignore PYTHON* variables and the user's site folder, and -B keeps it from
    // writing bytecode files next to the scripts.
    std::vector<std::string> argv = {kPython, "-I", "-B"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--port-file");
    argv.push_back(portFile);
    pid_t pid = Spawn(argv, logFile, true);
    // The steady clock does not jump when the system time is set, so the wait stays as long as
    // intended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    for (;;) {
        if (FileExists(portFile)) {
            int value = std::atoi(ReadFile(portFile).c_str());
            // atoi gives 0 for text that is no number, which falls outside 1 to 65535 and leads to
            // another round instead of a wrong port.
            if (value > 0 && value < 65536) {
                *port = static_cast<uint16_t>(value);
                return pid;
            }
        }
        int status = 0;
        // With WNOHANG this returns the pid only once the server has ended, and reaps it at the
        // same time. That is why the exited case below signals just the group, while a server
        // still running goes through KillGroup, which waits.
        bool exited = waitpid(pid, &status, WNOHANG) == pid;
        if (exited || std::chrono::steady_clock::now() > deadline) {
            if (!exited)
                KillGroup(pid);
            else
                kill(-pid, SIGKILL);
            // The log is copied into the message now, because the constructors delete the work
            // folder as soon as they catch this.
            throw std::runtime_error(
                (exited ? "the server exited before listening: " : "the server did not listen in time: ") + args[0] +
                "\n" + ReadFile(logFile));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The server scripts write texts from the wire as JSON strings of the code
// points 0-255 (one per byte); this gives the bytes back.
std::string Bytes(const Json &value) {
    // Callers pass a null value for a missing field, which comes out as an empty text.
    if (!value.is_string()) return "";
    const std::string utf8 = value.get<std::string>();
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            // Joins the low 5 bits of the lead byte and the low 6 of the next. Byte E9 travels as
            // C3 A9: 03 shifted left by 6 is C0, and C0 with 29 gives E9 again.
            unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            out.push_back(static_cast<char>(code & 0xFF));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));  // not from the scripts; kept as it is
        }
    }
    return out;
}

// Complete lines of a file of JSON lines (a line still being written is left out).
std::vector<Json> ReadJsonLines(const std::string &path) {
    std::vector<Json> out;
    std::string text = ReadFile(path);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        // Blank lines are skipped. A complete line that is not valid JSON makes parse throw.
        if (nl == start) continue;
        out.push_back(Json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                  text.begin() + static_cast<std::ptrdiff_t>(nl)));
    }
    return out;
}

void RunOpenssl(const std::vector<std::string> &args, const std::string &logFile) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // No group of its own: the command is waited for right below, so nothing is left to kill
    // later.
    pid_t pid = Spawn(argv, logFile, false);
    int code = WaitExit(pid);
    // Also true for -1 and for death by a signal. The log is opened for appending, so the message
    // shows the output of earlier commands with the same log as well.
    if (code != 0) {
        std::string line;
        for (const std::string &a : args) line += " " + a;
        throw std::runtime_error("openssl" + line + " failed (" + std::to_string(code) + "):\n" + ReadFile(logFile));
    }
}

// Makes (once per dir, across processes: a lock file serialises them) the CA
// `prefix`-ca and a server certificate `prefix`-server signed by it.
TestCa MakeCa(const std::string &dir, const std::string &prefix) {
    // The mutex and the cache serve the threads of this process; other processes are held off by
    // the file lock further down.
    static std::mutex mutex;
    static std::map<std::string, TestCa> cache;
    std::lock_guard<std::mutex> guard(mutex);
    // The line break keeps the two parts apart, so that different pairs do not run together into
    // one key.
    const std::string key = dir + "\n" + prefix;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;

    std::error_code ec;
    fs::create_directories(dir, ec);
    TestCa ca;
    ca.caFile = dir + "/" + prefix + "-ca.pem";
    ca.certFile = dir + "/" + prefix + "-server.pem";
    ca.keyFile = dir + "/" + prefix + "-server.key";
    const std::string done = dir + "/" + prefix + ".done";

    // The lock lasts until this descriptor is closed. Close-on-exec matters, as an openssl child
    // holding a copy would hold the lock too.
    int lock = ::open((dir + "/" + prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) throw std::runtime_error("lock in " + dir + ": " + std::strerror(errno));
    while (flock(lock, LOCK_EX) < 0 && errno == EINTR) {
    }
    try {
        // Looked at only once the lock is held: a process that had to wait finds the marker left
        // by the first one and uses its files.
        if (!FileExists(done)) {
            const std::string tmp = dir + "/" + prefix + ".making";
            // Clears what an interrupted run may have left behind.
            RemoveDir(tmp);
            fs::create_directories(tmp);
            const std::string log = tmp + "/openssl.log";
            WriteFile(tmp + "/server.ext",
                      "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                      "basicConstraints = critical, CA:FALSE\n"
                      "keyUsage = critical, digitalSignature, keyEncipherment\n"
                      "extendedKeyUsage = serverAuth\n");
            // P-256 keys: quick to make, and every TLS stack in use takes them.
            RunOpenssl({"req",
                        "-x509",
                        "-new",
                        "-newkey",
                        "ec",
                        "-pkeyopt",
                        "ec_paramgen_curve:prime256v1",
                        "-nodes",
                        "-sha256",
                        "-days",
                        "3650",
                        "-subj",
                        "/CN=zel " + prefix + " test CA",
                        "-addext",
                        "basicConstraints=critical,CA:TRUE",
                        "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign",
                        "-keyout",
                        tmp + "/ca.key",
                        "-out",
                        tmp + "/ca.pem"},
                       log);
            RunOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                        "/CN=127.0.0.1", "-keyout", tmp + "/server.key", "-out", tmp + "/server.csr"},
                       log);
            // The serial is the pid times 1000 plus the last three digits of the time in seconds:
            // pid 4321 at 1700000987 gives 4321987. Passing it directly spares a serial file
            // beside the CA.
            RunOpenssl({"x509", "-req", "-sha256", "-days", "3650", "-in", tmp + "/server.csr", "-CA", tmp + "/ca.pem",
                        "-CAkey", tmp + "/ca.key", "-set_serial",
                        std::to_string(static_cast<long long>(getpid()) * 1000 + std::time(nullptr) % 1000), "-extfile",
                        tmp + "/server.ext", "-out", tmp + "/server.pem"},
                       log);
            // The working folder lies inside dir, so these are plain renames and each file appears
            // under its final name complete.
            fs::rename(tmp + "/ca.pem", ca.caFile);
            fs::rename(tmp + "/ca.key", dir + "/" + prefix + "-ca.key");
            fs::rename(tmp + "/server.pem", ca.certFile);
            fs::rename(tmp + "/server.key", ca.keyFile);
            RemoveDir(tmp);
            // Written last. If anything above fails there is no marker, and the next caller makes
            // the whole set again.
            WriteFile(done, "");
        }
    } catch (...) {
        ::close(lock);
        throw;
    }
    ::close(lock);
    // Reached only on success, so a failed attempt is not remembered and a later call tries again.
    cache[key] = ca;
    return ca;
}

}  // namespace

// Binding with port 0 lets the kernel choose, and getsockname tells which one it took. The socket
// is closed before returning, so the port is free but not reserved; 0 means failure.
uint16_t FreeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

std::string PatternBytes(size_t n) {
    std::string out(n, '\0');
    // Byte 0 is 7, byte 1 is 38, and byte 9 is 286 cut to 30. As 31 is odd, any 256 bytes in a row
    // hold every value once, null bytes included.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return out;
}

TestCa MakeTestCa(const std::string &dir) {
    return MakeCa(dir, "test");
}
// Has a root of its own beside MakeTestCa's, so a client that trusts only one of the two refuses
// certificates signed by the other.
TestCa MakeOtherCa(const std::string &dir) {
    return MakeCa(dir, "other");
}

// ---------------------------------------------------------------- HTTP

std::string HttpRequest::Header(const std::string &name) const {
    // Only the name asked for is lower-cased; the map keeps names as the server wrote them. A
    // missing header and an empty one both give an empty string.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer(const TestCa *tls, const std::string &docRoot)
    : owner_(getpid()), tls_(tls != nullptr), docRoot_(docRoot.empty() ? RootPath("/srv") : docRoot) {
    std::error_code ec;
    fs::create_directories(docRoot_, ec);
    workDir_ = MakeWorkDir("http");
    std::vector<std::string> args = {ScriptPath("http_server.py"), "--doc-root", docRoot_, "--work-dir", workDir_};
    if (tls) {
        args.insert(args.end(), {"--cert", tls->certFile, "--key", tls->keyFile});
    }
    try {
        pid_ = StartServer(args, workDir_, &port_);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the folder has to be removed
        // here.
        RemoveDir(workDir_);
        throw;
    }
}

HttpServer::~HttpServer() {
    // A forked child has a copy of this object; without the check its exit could kill the server
    // the parent still uses.
    if (getpid() != owner_) return;
    // The server goes first, so that it cannot write into the folder while that is being removed.
    KillGroup(pid_);
    RemoveDir(workDir_);
}

// The numeric address matches the IP entry in the certificate's subjectAltName. The path is
// appended as it is, so it should start with a slash.
std::string HttpServer::Url(const std::string &pathAndQuery) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

std::vector<HttpRequest> HttpServer::ReadRequests(std::vector<std::vector<FormPart>> *uploads) const {
    std::vector<HttpRequest> out;
    std::vector<Json> lines = ReadJsonLines(workDir_ + "/requests.jsonl");
    // Entries before skip_ were dismissed by ClearRequests, so index 0 of the result is the first
    // request after it.
    for (size_t i = skip_; i < lines.size(); ++i) {
        const Json &line = lines[i];
        HttpRequest req;
        req.method = Bytes(line.value("method", Json()));
        req.target = Bytes(line.value("target", Json()));
        for (const Json &h : line.value("headers", Json::array())) {
            std::string name = Bytes(h.at(0));
            std::string value = Bytes(h.at(1));
            // Repeated headers are joined in order of arrival: values a and b under one name
            // become "a, b".
            auto it = req.headers.find(name);
            if (it == req.headers.end())
                req.headers[name] = value;
            else
                it->second += ", " + value;
        }
        req.bodySize = line.value("body_size", size_t{0});
        out.push_back(std::move(req));
        if (uploads) {
            std::vector<FormPart> parts;
            const Json partsJson = line.value("parts", Json());
            if (partsJson.is_array()) {
                for (const Json &p : partsJson) {
                    FormPart part;
                    part.name = Bytes(p.value("name", Json()));
                    // Keeps a part with an empty filename apart from one that has none, as
                    // filename is an empty string in both cases.
                    part.hasFilename = p.contains("filename") && p["filename"].is_string();
                    part.filename = Bytes(p.value("filename", Json()));
                    part.contentType = Bytes(p.value("content_type", Json()));
                    part.size = p.value("size", size_t{0});
                    part.content = ReadFile(workDir_ + "/" + p.value("file", std::string()));
                    parts.push_back(std::move(part));
                }
            }
            // Added for every request, even one without parts, so that uploads and the returned
            // list share their indexes.
            uploads->push_back(std::move(parts));
        }
    }
    return out;
}

std::vector<HttpRequest> HttpServer::Requests() const {
    return ReadRequests(nullptr);
}

std::vector<FormPart> HttpServer::UploadParts(size_t requestIndex) const {
    std::vector<std::vector<FormPart>> uploads;
    ReadRequests(&uploads);
    // An index past the end gives the same empty list as a request without parts.
    return requestIndex < uploads.size() ? uploads[requestIndex] : std::vector<FormPart>();
}

std::vector<FormPart> HttpServer::LastUploadParts() const {
    std::vector<std::vector<FormPart>> uploads;
    std::vector<HttpRequest> requests = ReadRequests(&uploads);
    // The test comes before the decrement, so three requests are visited as 2, 1, 0 and the
    // unsigned index does not wrap inside the loop. Later requests without parts are passed over.
    for (size_t i = requests.size(); i-- > 0;) {
        if (!uploads[i].empty()) return uploads[i];
    }
    return {};
}

void HttpServer::ClearRequests() {
    // The file stays as it is and only the count of complete lines is remembered. A request whose
    // line is still being written at this moment will show up as a new one.
    skip_ = ReadJsonLines(workDir_ + "/requests.jsonl").size();
}

// ---------------------------------------------------------------- SMTP

SmtpServer::SmtpServer(const SmtpOptions &options) : owner_(getpid()), options_(options) {
    // Checked before the folder and the process exist, so there is nothing to undo when it throws.
    if (options.tls != SmtpOptions::kNone && !options.ca) {
        throw std::invalid_argument("SmtpServer: TLS needs a certificate (SmtpOptions::ca)");
    }
    workDir_ = MakeWorkDir("smtp");
    std::vector<std::string> args = {ScriptPath("smtp_server.py"), "--work-dir", workDir_};
    if (options.tls == SmtpOptions::kStartTls) args.push_back("--starttls");
    if (options.tls == SmtpOptions::kImplicitTls) args.push_back("--implicit-tls");
    if (options.ca) args.insert(args.end(), {"--cert", options.ca->certFile, "--key", options.ca->keyFile});
    // Without a user the script gets no credentials option, and a password given alone has no
    // effect.
    if (!options.user.empty()) {
        // The credentials go through a file, not the command line.
        WriteFile(workDir_ + "/credentials.json", Json{{"user", options.user}, {"password", options.password}}.dump());
        args.insert(args.end(), {"--credentials", workDir_ + "/credentials.json"});
    }
    if (!options.authRequiresTls) args.push_back("--auth-in-clear");
    if (!options.fault.empty()) args.insert(args.end(), {"--fault", options.fault});
    try {
        pid_ = StartServer(args, workDir_, &port_);
    } catch (...) {
        RemoveDir(workDir_);
        throw;
    }
}

SmtpServer::~SmtpServer() {
    if (getpid() != owner_) return;
    // Same order as in HttpServer: first the process, then its folder.
    KillGroup(pid_);
    RemoveDir(workDir_);
}

std::string SmtpServer::Url() const {
    // Only implicit TLS changes the scheme. A STARTTLS session begins in clear text, so its URL
    // stays smtp.
    return std::string(options_.tls == SmtpOptions::kImplicitTls ? "smtps" : "smtp") +
           "://127.0.0.1:" + std::to_string(port_);
}

std::vector<SmtpMessage> SmtpServer::Messages() const {
    std::vector<SmtpMessage> out;
    std::vector<std::string> names = FolderEntries(workDir_ + "/mail");  // sorted: numbered names
    for (const std::string &name : names) {
        // Each message is a pair of files and is found through its .json: for 7.json the base ends
        // in 7, and the raw text is read from 7.eml.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const std::string base = workDir_ + "/mail/" + name.substr(0, name.size() - 5);
        Json meta = Json::parse(ReadFile(base + ".json"));
        SmtpMessage msg;
        msg.mailFrom = meta.value("mail_from", std::string());
        for (const Json &r : meta.value("rcpt_tos", Json::array())) msg.rcptTo.push_back(r.get<std::string>());
        msg.authUser = meta.value("auth_user", std::string());
        msg.tls = meta.value("tls", false);
        msg.data = ReadFile(base + ".eml");
        out.push_back(std::move(msg));
    }
    return out;
}

std::vector<SmtpMessage> SmtpServer::WaitForMessages(size_t count, int timeoutMs) const {
    std::vector<SmtpMessage> out;
    // Each poll reads the whole folder again. Running out of time is not reported, so the caller
    // has to check the size of the result, which may be below or above count.
    WaitFor(
        [&] {
            out = Messages();
            return out.size() >= count;
        },
        timeoutMs);
    return out;
}

std::vector<SmtpAuthAttempt> SmtpServer::AuthAttempts() const {
    std::vector<SmtpAuthAttempt> out;
    // Covers the server's whole life, as nothing here skips earlier attempts. A missing field
    // becomes empty or false, but one of another type, null included, makes value throw.
    for (const Json &line : ReadJsonLines(workDir_ + "/auth.jsonl")) {
        SmtpAuthAttempt a;
        a.mechanism = line.value("mechanism", std::string());
        a.user = line.value("user", std::string());
        a.success = line.value("success", false);
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace zel::test
