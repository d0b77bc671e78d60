// Real network peers for the network suites, all on 127.0.0.1: an HTTP/HTTPS
// server and an SMTP server (python3 scripts beside this header, started as
// child processes in a process group of their own and killed with it), and a
// test certificate authority made with the openssl command line.
//
// The servers run natively even in a cross build (they are not target
// programs: Debian's /usr/bin/python3 is started directly), and they work from
// forked test children (ZEL_IN_CHILD): each object belongs to the process that
// made it and only that process stops it. A server also dies with the thread
// that started it (so a test process that ends without destructors, as a
// child leaving through _exit, leaves none running): start servers from the
// test's own thread, not from a short-lived one. The server inherits no
// descriptor but its standard ones. The constructors wait until the server
// listens and throw std::runtime_error, with the server's output, when it
// does not.
#ifndef ZEL_NET_SERVERS_H
#define ZEL_NET_SERVERS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zel::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeTcpPort();

// The deterministic body of /bytes and /answer: byte i is (i * 31 + 7) & 0xFF.
std::string PatternBytes(size_t n);

// PEM files of a test certificate authority and of a server certificate for
// 127.0.0.1 and localhost (subjectAltName IP and DNS) signed by it.
struct TestCa {
    std::string caFile;    // the CA certificate (what a client trusts)
    std::string certFile;  // the server certificate
    std::string keyFile;   // the server's private key
};

// Makes the CA and the server certificate in dir (created when missing). Files
// already made there by an earlier call, in this process or another, are used
// again; the result is cached per process and per dir.
TestCa MakeTestCa(const std::string &dir);
// A second CA, which did not sign MakeTestCa's server certificate, in dir (may
// be the same dir). Its certFile and keyFile are a server pair it signed.
TestCa MakeOtherCa(const std::string &dir);

// One request the HTTP server received.
struct HttpRequest {
    std::string method;
    std::string target;                          // path with query, as sent
    std::map<std::string, std::string> headers;  // names in lower case; repeated ones joined by ", "
    size_t bodySize = 0;
    // The header's value, or "" when it was not sent (name in any case).
    std::string Header(const std::string &name) const;
};

// One part of a multipart/form-data body received on /upload.
struct FormPart {
    std::string name;
    std::string filename;  // "" when the part had none
    bool hasFilename = false;
    std::string contentType;  // "" when the part had none
    size_t size = 0;
    std::string content;
};

// An HTTP/1.1 server (threaded, keep-alive), HTTPS when tls is given:
//   /files/<name>     docRoot/<name> with Content-Length; 404 when missing
//   /bytes?n=N[&rate=BYTES_PER_S][&stall_after=K][&drop_after=K][&nolength=1]
//                     N pattern bytes, paced at rate; after K bytes either sends
//                     nothing more and keeps the connection open (stall_after)
//                     or closes it (drop_after, Content-Length still N);
//                     nolength=1 sends the body chunked without Content-Length
//   /status/<code>    that status, body "status <code>\n"
//   /echo             200 with exactly the request body (any method)
//   /answer?n=N       200 with exactly N pattern bytes (any method)
//   /upload[?hold=PATH] parses a multipart/form-data body, records its parts,
//                     answers 200 with JSON {"parts":[{name,filename,
//                     content_type,size}...]}; 400 when it can't be parsed;
//                     with hold, the answer waits until PATH exists (10 s at most)
//   /redirect?to=<path> 302 to that path
//   anything else     404
// Every complete request is recorded before it is answered (so it is in
// Requests() once the client has the answer), also for HTTPS.
class HttpServer {
public:
    // docRoot "" means RootPath("/srv").
    explicit HttpServer(const TestCa *tls = nullptr, const std::string &docRoot = "");
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    uint16_t port() const { return port_; }
    // The server's process (also its process group).
    pid_t pid() const { return pid_; }
    bool tls() const { return tls_; }
    const std::string &docRoot() const { return docRoot_; }
    // "http://127.0.0.1:PORT" + pathAndQuery (https when TLS); pathAndQuery starts with '/'.
    std::string Url(const std::string &pathAndQuery) const;

    // The requests so far, in the order they arrived (complete requests only).
    std::vector<HttpRequest> Requests() const;
    // The parts of the upload that was request number requestIndex of
    // Requests(); empty when that request was no parsed upload.
    std::vector<FormPart> UploadParts(size_t requestIndex) const;
    // The parts of the last upload received; empty when none.
    std::vector<FormPart> LastUploadParts() const;
    // Forgets the requests recorded so far.
    void ClearRequests();

private:
    std::vector<HttpRequest> ReadRequests(std::vector<std::vector<FormPart>> *uploads) const;

    pid_t pid_ = -1;
    pid_t owner_ = -1;
    uint16_t port_ = 0;
    bool tls_ = false;
    std::string docRoot_;
    std::string workDir_;
    size_t skip_ = 0;  // requests forgotten by ClearRequests
};

struct SmtpOptions {
    enum Tls { kNone, kStartTls, kImplicitTls };
    Tls tls = kNone;
    // When user is set, AUTH LOGIN and PLAIN are offered and required before
    // MAIL FROM; other credentials are refused with 535.
    std::string user;
    std::string password;
    // The certificate for kStartTls and kImplicitTls.
    const TestCa *ca = nullptr;
    // kStartTls only: whether AUTH is refused (538) and not offered before
    // STARTTLS, as aiosmtpd does by default; false allows AUTH in the clear.
    // kNone and kImplicitTls always allow AUTH.
    bool authRequiresTls = true;
    // A dialogue that goes wrong on purpose instead of a real server, without
    // TLS or AUTH: "die-in-data", "stall", "stall-data", "trickle" or
    // "garbage" (see smtp_server.py).
    std::string fault;
};

// One message the SMTP server accepted.
struct SmtpMessage {
    std::string mailFrom;             // envelope sender, as given to MAIL FROM
    std::vector<std::string> rcptTo;  // envelope recipients, in order
    std::string data;                 // the raw message, as received after DATA
    std::string authUser;             // who had logged in; "" when nobody
    bool tls = false;                 // whether the session was encrypted
};

struct SmtpAuthAttempt {
    std::string mechanism;  // "LOGIN" or "PLAIN"
    std::string user;
    bool success = false;
};

// An SMTP server (aiosmtpd) on 127.0.0.1; each accepted message is written by
// the server to a folder, one file per message, and read back here.
class SmtpServer {
public:
    explicit SmtpServer(const SmtpOptions &options = SmtpOptions());
    ~SmtpServer();
    SmtpServer(const SmtpServer &) = delete;
    SmtpServer &operator=(const SmtpServer &) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "smtp://127.0.0.1:PORT" (smtps:// with kImplicitTls).
    std::string Url() const;
    // The messages accepted so far, in order.
    std::vector<SmtpMessage> Messages() const;
    // Waits up to timeoutMs for at least count messages; returns Messages().
    std::vector<SmtpMessage> WaitForMessages(size_t count, int timeoutMs = 5000) const;
    // Every AUTH attempt so far, in order.
    std::vector<SmtpAuthAttempt> AuthAttempts() const;

private:
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    uint16_t port_ = 0;
    SmtpOptions options_;
    std::string workDir_;
};

}  // namespace zel::test

#endif  // ZEL_NET_SERVERS_H
