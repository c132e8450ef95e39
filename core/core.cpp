// The stand-in core library: the exports the host loads. Filled by the core's
// own units; for now each answers as an idle core would.
#include "platform/core_api.h"

#include <cstdlib>
#include <cstring>

namespace {
char *copyOut(const char *text)
{
    return strdup(text);
}
} // namespace

extern "C" {
void Startup(char *, char *) {}
char *Request(char *, char *, char *) { return copyOut(R"({"error":"未实现"})"); }
char *SetAccessToken(char *) { return copyOut("{}"); }
char *GetAppData(void) { return copyOut("{}"); }
char *ForceGetAppData(void) { return copyOut("{}"); }
char *GetCachedAppData(void) { return copyOut("{}"); }
char *Connect(char *, char *, int32_t) { return copyOut(R"({"error":"未实现"})"); }
char *SetTagAndMode(char *, char *) { return copyOut("{}"); }
char *Stop(void) { return copyOut("{}"); }
char *GetState(void) { return copyOut(R"({"status":"IDLE","connected":false})"); }
char *ProbeServerLatency(char *) { return copyOut(R"({"error":"未实现"})"); }
char *SetDirectDomains(char *) { return copyOut("{}"); }
char *SetProxyDomains(char *) { return copyOut("{}"); }
char *SetDirectIPs(char *) { return copyOut("{}"); }
char *SetProxyIPs(char *) { return copyOut("{}"); }
char *SetAllowLAN(int32_t) { return copyOut("{}"); }
char *OnNetworkChange(char *) { return copyOut("{}"); }
void FreeCString(char *p) { std::free(p); }
}
