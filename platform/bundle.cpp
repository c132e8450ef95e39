/*
 * Finds the application bundle the program runs from and answers questions about its contents. The
 * process-wide bundle takes its path from the executable's location, else from an environment
 * variable, else leaves it empty. The constructor reads Info.plist once into a map of strings, and
 * later key lookups use only that map. The reader scans the text for key and string elements and
 * is not a full XML parser.
 */
#include "platform/bundle.h"

#include "platform/replaceable.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorn::platform {
namespace {

std::filesystem::path findBundleFromExecutable()
{
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // .../Name.app/Contents/MacOS/program
        const auto macos = exe.parent_path();
        const auto contents = macos.parent_path();
        const auto bundle = contents.parent_path();
        // For /opt/A.app/Contents/MacOS/a the three parents are MacOS, Contents and A.app, so
        // /opt/A.app is returned. All three names must fit.
        if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app")
            return bundle;
    }
    // Also reached when the executable's path was read but does not lie in a bundle; an empty
    // variable counts as unset.
    if (const char *dir = std::getenv(kBundleDirVariable); dir != nullptr && *dir != '\0')
        return dir;
    return {};
}

std::string decodeEntities(const std::string &text)
{
    static const std::pair<const char *, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto &[entity, ch] : entities) {
                if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                    out.push_back(ch);
                    // Skips the whole entity in the input, so the decoded character is not looked
                    // at again and each piece of text is decoded only once.
                    i += std::char_traits<char>::length(entity);
                    replaced = true;
                    break;
                }
            }
        }
        // An ampersand that starts none of the listed entities is copied unchanged, as numeric
        // references are.
        if (!replaced)
            out.push_back(text[i++]);
    }
    return out;
}

// The text between <tag> and </tag> starting the search at pos; npos when absent.
std::optional<std::string> element(const std::string &xml, const std::string &tag, size_t &pos)
{
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    const auto start = xml.find(open, pos);
    if (start == std::string::npos)
        return std::nullopt;
    const auto end = xml.find(close, start + open.size());
    if (end == std::string::npos)
        return std::nullopt;
    // The position moves past the closing tag only on success; a failed search leaves it where it
    // was.
    pos = end + close.size();
    return decodeEntities(xml.substr(start + open.size(), end - start - open.size()));
}

std::shared_ptr<Bundle> bundleOfExecutable()
{
    return std::make_shared<Bundle>(findBundleFromExecutable());
}

using MainBundle = Replaceable<Bundle, bundleOfExecutable>;

} // namespace

std::map<std::string, std::string> parsePlistStrings(const std::string &xml)
{
    std::map<std::string, std::string> result;
    size_t pos = 0;
    while (true) {
        auto key = element(xml, "key", pos);
        if (!key)
            break;
        // The value is the next element; only <string> values are kept.
        const auto next = xml.find('<', pos);
        if (next == std::string::npos)
            break;
        // For a value of another type the position stays just after the key, and the next round
        // searches on for another key. A key A with a true element, followed by a key B with the
        // string x, gives only B = x.
        if (xml.compare(next, 8, "<string>") == 0) {
            size_t valuePos = next;
            if (auto value = element(xml, "string", valuePos)) {
                // Nesting is not tracked: keys of inner dictionaries land in the same map, and a
                // later duplicate replaces the earlier value.
                result[*key] = *value;
                pos = valuePos;
            }
        }
    }
    return result;
}

const Bundle &Bundle::main()
{
    return *MainBundle::current();
}

void Bundle::setMainForTesting(const std::filesystem::path &bundlePath)
{
    MainBundle::set(bundlePath.empty() ? nullptr : std::make_shared<Bundle>(bundlePath));
}

Bundle::Bundle(std::filesystem::path bundlePath) : _bundlePath(std::move(bundlePath))
{
    if (_bundlePath.empty())
        return;
    std::ifstream in(_bundlePath / "Contents" / "Info.plist");
    // The bundle path is kept even when the file cannot be opened; key lookups then give empty
    // strings.
    if (!in)
        return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    _info = parsePlistStrings(buffer.str());
}

std::filesystem::path Bundle::executablePath() const
{
    // Without the executable key this names the MacOS directory itself, not a program.
    return macOSPath() / objectForInfoDictionaryKey(kExecutable);
}

std::filesystem::path Bundle::privateFrameworksPath() const
{
    return _bundlePath / "Contents" / "Frameworks";
}

std::filesystem::path Bundle::macOSPath() const
{
    return _bundlePath / "Contents" / "MacOS";
}

std::filesystem::path Bundle::resourcePath() const
{
    return _bundlePath / "Contents" / "Resources";
}

std::optional<std::filesystem::path> Bundle::pathForResource(const std::string &name) const
{
    // An empty name would otherwise match the resources directory itself.
    if (!isValid() || name.empty())
        return std::nullopt;
    const auto path = resourcePath() / name;
    std::error_code error;
    // With the error code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    if (!std::filesystem::exists(path, error))
        return std::nullopt;
    return path;
}

std::string Bundle::objectForInfoDictionaryKey(const std::string &key) const
{
    const auto it = _info.find(key);
    return it == _info.end() ? std::string() : it->second;
}

} // namespace vorn::platform
