// State shared by the network family's source files.
#ifndef ZEL_INET_INTERNAL_H
#define ZEL_INET_INTERNAL_H

#include <string>

#include "zel_inet.h"

// The CA bundle that every TLS transfer verifies its peer against: the
// configuration key "Global.Network.CaFile" when set, else the device's bundle
// (under ZEL_ROOT when set).
std::string InetCaBundlePath();

#endif  // ZEL_INET_INTERNAL_H
