// The core library core.dylib, opened at run time: its eighteen exports resolved
// into one CoreLibrary, the errors of a failed load, and the one way the host
// passes texts into an export and takes a text out of it.
#pragma once

#include "platform/core_api.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

// The error of a failed load. Only loadFailed leaves CoreLibrary::load();
// missingSymbol is turned into loadFailed inside it.
class CoreLoadError : public std::runtime_error {
public:
    enum class Kind { loadFailed, missingSymbol };

    static CoreLoadError loadFailed(std::string message) { return {Kind::loadFailed, std::move(message)}; }
    static CoreLoadError missingSymbol(std::string name) { return {Kind::missingSymbol, std::move(name)}; }

    Kind kind() const { return _kind; }
    // The carried text: the user-facing message, or the missing export's name.
    const std::string &text() const { return _text; }

private:
    CoreLoadError(Kind kind, std::string text) : std::runtime_error(text), _kind(kind), _text(std::move(text)) {}
    Kind _kind;
    std::string _text;
};

// Texts of a failed load.
inline constexpr std::string_view kCoreNotFoundPrefix = "未找到 ";
inline constexpr std::string_view kCoreMissingExportPrefix = "原生库缺少导出符号 ";
inline constexpr std::string_view kCoreLibraryBaseName = "core";
inline constexpr std::string_view kCoreLibrarySuffix = ".dylib";

// The loaded core. Keeps no handle: a loaded library is never closed. Shared by
// the channel handler and every piece of queued work.
struct CoreLibrary {
    VornStartupFn startup = nullptr;
    VornRequestFn request = nullptr;
    VornSetAccessTokenFn setAccessToken = nullptr;
    VornGetAppDataFn getAppData = nullptr;
    VornForceGetAppDataFn forceGetAppData = nullptr;
    VornGetCachedAppDataFn getCachedAppData = nullptr; // optional
    VornConnectFn connect = nullptr;
    VornSetTagAndModeFn setTagAndMode = nullptr;
    VornStopFn stop = nullptr;
    VornGetStateFn getState = nullptr;
    VornProbeServerLatencyFn probeServerLatency = nullptr;
    VornSetListFn setDirectDomains = nullptr;        // optional
    VornSetListFn setProxyDomains = nullptr;         // optional
    VornSetListFn setDirectIPs = nullptr;            // optional
    VornSetListFn setProxyIPs = nullptr;             // optional
    VornSetAllowLANFn setAllowLAN = nullptr;         // optional
    VornOnNetworkChangeFn onNetworkChange = nullptr; // optional
    VornFreeCStringFn freeCString = nullptr;

    // The paths to try for a base name, in order, duplicates kept.
    static std::vector<std::string> candidatePaths(std::string_view name);
    // The loader handle of the first candidate that opens; throws loadFailed.
    static void *openLibrary(std::string_view name);
    // Opens "core" and resolves its exports; throws loadFailed.
    static std::shared_ptr<const CoreLibrary> load();
    // Resolves the exports from an opened handle; closes it and throws
    // loadFailed when a required export is missing.
    static std::shared_ptr<const CoreLibrary> bind(void *handle);
};

// Reads a text an export returned: NULL is the empty text and is not handed
// back; any other pointer is copied (ill-formed UTF-8 repaired with U+FFFD) and
// then passed to freeCString exactly once.
std::string takeCoreString(const CoreLibrary &library, char *returned);

// A host-owned, NUL-terminated copy of an argument, freed when it goes out of
// scope. An absent value gives a null pointer.
class CoreArgument {
public:
    explicit CoreArgument(std::optional<std::string_view> text);
    ~CoreArgument();
    CoreArgument(const CoreArgument &) = delete;
    CoreArgument &operator=(const CoreArgument &) = delete;
    char *get() const { return _copy; }

private:
    char *_copy = nullptr;
};

} // namespace vorn::host
