/* The C exports of the core library core.dylib, as the host loads them.
 * Strings are NUL-terminated UTF-8. An argument is the caller's copy, valid during
 * the call only. A returned char * may be NULL (read as empty text); a non-NULL one
 * is copied by the caller and then passed once to FreeCString. */
#ifndef VORN_PLATFORM_CORE_API_H
#define VORN_PLATFORM_CORE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VornStartupFn)(char *appDir, char *deviceInfo);
typedef char *(*VornRequestFn)(char *method, char *path, char *body);
typedef char *(*VornSetAccessTokenFn)(char *token);
typedef char *(*VornGetAppDataFn)(void);
typedef char *(*VornForceGetAppDataFn)(void);
typedef char *(*VornGetCachedAppDataFn)(void);
typedef char *(*VornConnectFn)(char *tag, char *mode, int32_t port);
typedef char *(*VornSetTagAndModeFn)(char *tag, char *mode);
typedef char *(*VornStopFn)(void);
typedef char *(*VornGetStateFn)(void);
typedef char *(*VornProbeServerLatencyFn)(char *tag);
typedef char *(*VornSetListFn)(char *json); /* SetDirectDomains, SetProxyDomains, SetDirectIPs, SetProxyIPs */
typedef char *(*VornSetAllowLANFn)(int32_t allow);
typedef char *(*VornOnNetworkChangeFn)(char *iface);
typedef void (*VornFreeCStringFn)(char *p);

/* Declarations for implementations of the library (the stand-in core, fake cores). */
#ifdef VORN_CORE_IMPLEMENTATION
#define VORN_CORE_EXPORT __attribute__((visibility("default")))
VORN_CORE_EXPORT void Startup(char *appDir, char *deviceInfo);
VORN_CORE_EXPORT char *Request(char *method, char *path, char *body);
VORN_CORE_EXPORT char *SetAccessToken(char *token);
VORN_CORE_EXPORT char *GetAppData(void);
VORN_CORE_EXPORT char *ForceGetAppData(void);
VORN_CORE_EXPORT char *GetCachedAppData(void);
VORN_CORE_EXPORT char *Connect(char *tag, char *mode, int32_t port);
VORN_CORE_EXPORT char *SetTagAndMode(char *tag, char *mode);
VORN_CORE_EXPORT char *Stop(void);
VORN_CORE_EXPORT char *GetState(void);
VORN_CORE_EXPORT char *ProbeServerLatency(char *tag);
VORN_CORE_EXPORT char *SetDirectDomains(char *json);
VORN_CORE_EXPORT char *SetProxyDomains(char *json);
VORN_CORE_EXPORT char *SetDirectIPs(char *json);
VORN_CORE_EXPORT char *SetProxyIPs(char *json);
VORN_CORE_EXPORT char *SetAllowLAN(int32_t allow);
VORN_CORE_EXPORT char *OnNetworkChange(char *iface);
VORN_CORE_EXPORT void FreeCString(char *p);
#endif

#ifdef __cplusplus
}
#endif

#endif
