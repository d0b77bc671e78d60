// What the log archive upload (log/log_upload.cpp) uses of the network family
// beyond its public header: the blocking upload of a file that the caller has
// opened and checked itself, so that no swap of the path can come between the
// check and the sending, and the masked form of a URL for its log lines.
#ifndef ZEL_INET_UPLOAD_H
#define ZEL_INET_UPLOAD_H

#include <string>

#include "zel_types.h"

// The URL as log lines show it (inet_url.cpp): scheme, user name, host, port,
// path and the query's parameter names as they are; a password, each query
// value (a part without '=' whole) and a fragment replaced by "***". Null
// gives "(null)". E.g. "http://admin:***@host/f?token=***&x=***".
std::string InetMaskUrl(const char *pUrl);

namespace zel::inet {

// InetHttpUploadFileSync with the file already open: fd (left open; libcurl
// reads the file from its start) is sent as the part "file" under pFilePath's
// base name, and pFilePath names it in the log lines. fd -1 opens pFilePath,
// as the exported call does. Results and log lines are the exported call's.
int InetHttpUploadFileSync(const char *pUrl, const char *pFilePath, int fd, const PostParam *pParams);

}  // namespace zel::inet

#endif  // ZEL_INET_UPLOAD_H
