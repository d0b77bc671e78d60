// The mail layer under InetSmtpSendEmail: build one message (sender, subject,
// recipients, copy recipients, extra header lines, an in-memory body, file
// attachments), then send it to an SMTP server in one blocking call. Built on
// libcurl's SMTP transfer and its MIME interface.
//
//   MailInitialize();
//   Mail *m = MailCreate("dev@example.org", "Report");
//   MailAddTo(m, "ops@example.org");
//   MailAddBodyMemory(m, "text/html", html, strlen(html), 0);
//   const char *err = MailSend(m, "smtp.example.org", 587, user, password);
//   MailDestroy(m);
//
// Transport security follows the port: the implicit-TLS port (465), or an
// smtps:// server address, connects with TLS from the first byte; any other
// port asks for STARTTLS and
// goes on in the clear only when the server does not offer it. Either way the
// server's certificate is verified against InetCaBundlePath(). The password is
// handed to libcurl only: the layer never logs, and the transfer's trace
// output stays off.
#ifndef ZEL_INET_MAIL_INTERNAL_H
#define ZEL_INET_MAIL_INTERNAL_H

#include <atomic>
#include <cstddef>

struct Mail;

// Process-wide set-up of the transport; safe to call again and from any
// thread. 0, or libcurl's global initialisation code.
int MailInitialize();

// A new message from `from` (may be empty: the null sender) with `subject`
// (null: empty). Null when out of memory.
Mail *MailCreate(const char *from, const char *subject);
void MailDestroy(Mail *mail);

// Recipients and copy recipients, in the order added; both lists receive the
// message, the copy recipients appear in its "Cc" header.
void MailAddTo(Mail *mail, const char *address);
void MailAddCc(Mail *mail, const char *address);
// One header line "Name: value", sent after the layer's own headers. Every
// header line is folded at its blanks to keep within 78 characters where it
// can; one that cannot keep within 998 fails the send before connecting
// ("header line too long: <Name>"), except the subject, which then goes as
// RFC 2047 encoded words.
void MailAddHeader(Mail *mail, const char *line);
// The body: `length` bytes at `body` with the given content type. With
// takeOwnership the layer frees the text (std::free) in MailDestroy;
// otherwise it only reads it, and the caller keeps it until MailSend returns.
void MailAddBodyMemory(Mail *mail, const char *mimeType, const char *body, size_t length, int takeOwnership);
// A file attached under its base name, read from disk while sending. Only a
// regular file is sent: MailSend opens each attachment before connecting
// (without waiting, should the path be a FIFO) and fails on anything else.
// A name of printable ASCII without quote or backslash goes as
// filename="name"; any other as RFC 2231 filename*=UTF-8''..., so that no
// byte of a name reaches the message's structure. With a null mimeType the
// type follows the file name's extension (application/octet-stream when
// unknown).
void MailAddAttachmentFile(Mail *mail, const char *path, const char *mimeType);

// Sends the message. Null when the server accepted it; otherwise the reason
// (control characters shown as \xNN), a text owned by the message and valid
// until MailDestroy. The server is a host name or address, or an address
// "smtp://host[:port]" or "smtps://host[:port]" (smtps: TLS from the first
// byte), whose port, when it has one, wins over `port`; any other scheme is
// refused before connecting, and libcurl may use no protocol but SMTP. A port
// of 0 means the scheme's default port.
const char *MailSend(Mail *mail, const char *server, unsigned port, const char *user, const char *password);

// The port on which MailSend uses implicit TLS: 465. Tests that cannot bind
// 465 point it at their server's port.
extern std::atomic<unsigned> g_uMailImplicitTlsPort;

#endif  // ZEL_INET_MAIL_INTERNAL_H
