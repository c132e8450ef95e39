// The running application bundle: found from the running executable
// (".../Name.app/Contents/MacOS/program"), or from VORN_BUNDLE_DIR for programs
// that run outside a bundle (tests, stand-ins). Gives the bundle's folders and
// the string values of its information file Contents/Info.plist.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vorn::platform {

inline constexpr const char *kBundleDirVariable = "VORN_BUNDLE_DIR";

class Bundle {
public:
    // The bundle of the running program. Throws nothing; an unknown bundle has an
    // empty path and an empty information dictionary.
    static const Bundle &main();
    // Points main() at another bundle (empty path: find it again). For tests.
    static void setMainForTesting(const std::filesystem::path &bundlePath);

    explicit Bundle(std::filesystem::path bundlePath);

    const std::filesystem::path &bundlePath() const { return _bundlePath; }
    bool isValid() const { return !_bundlePath.empty(); }
    std::filesystem::path executablePath() const;
    std::filesystem::path privateFrameworksPath() const; // Contents/Frameworks
    std::filesystem::path macOSPath() const;             // Contents/MacOS
    std::filesystem::path resourcePath() const;          // Contents/Resources
    // The path of a resource that exists, or nothing.
    std::optional<std::filesystem::path> pathForResource(const std::string &name) const;

    const std::map<std::string, std::string> &infoDictionary() const { return _info; }
    std::string objectForInfoDictionaryKey(const std::string &key) const;

    // Keys of the information file.
    static constexpr const char *kName = "CFBundleName";
    static constexpr const char *kDisplayName = "CFBundleDisplayName";
    static constexpr const char *kShortVersion = "CFBundleShortVersionString";
    static constexpr const char *kVersion = "CFBundleVersion";
    static constexpr const char *kIdentifier = "CFBundleIdentifier";
    static constexpr const char *kExecutable = "CFBundleExecutable";

private:
    std::filesystem::path _bundlePath;
    std::map<std::string, std::string> _info;
};

// Parses the <key>/<string> pairs of a property-list dictionary (the subset the
// information file uses). Entities &amp; &lt; &gt; &quot; &apos; are decoded.
std::map<std::string, std::string> parsePlistStrings(const std::string &xml);

} // namespace vorn::platform
