// The lwIP headers, with C linkage for the declarations that the package's
// options file makes outside lwIP's own guards.
#pragma once

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
}
