/*
 * Stores login items in two formats: a JSON array of file URLs in the simulated control folder,
 * and a desktop entry in the user's autostart folder. Changes to the list start from a fresh read,
 * edit the items in memory and write the whole array back, so no items are cached between calls.
 * Both formats are written to a temporary file that is then renamed over the target, so a reader
 * finds either the old text or the new. The list reports a failed write through its return value,
 * while the autostart entry throws.
 */
#include "platform/login_items.h"

#include "platform/sim_control.h"
#include "platform/user_folders.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace vorn::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char *kLoginItemsFile = "login-items.json";

// '/' is kept so that the separators of a path survive the encoding. The parameter is unsigned
// because std::isalnum is undefined for negative values other than EOF, which a plain char above
// 127 could become.
bool isUnreserved(unsigned char c)
{
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

// Writes the text to a temporary file beside the target and renames it into place.
void writeAtomically(const fs::path &file, const std::string &text)
{
    fs::create_directories(file.parent_path());
    // The temporary file shares the target's folder because a rename works only within one file
    // system. The process id keeps two processes from writing to the same temporary file.
    const fs::path temporary = file.string() + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing before the check brings a full disk to light here; a failure while the
        // destructor closes the stream would go unnoticed.
        out.flush();
        if (!out)
            throw std::runtime_error("cannot write " + temporary.string());
    }
    // The block above has closed the stream, so the text is complete before it takes the target's
    // name. An existing target is replaced.
    fs::rename(temporary, file);
}

} // namespace

std::string fileURL(const fs::path &path, bool isDirectory)
{
    static const char *hex = "0123456789ABCDEF";
    std::string url = "file://";
    // Works on bytes, not characters: a blank (0x20) becomes "%20", and the UTF-8 bytes C3 A9
    // become "%C3%A9". With unsigned bytes, both halves index the table within 0 to 15.
    for (const unsigned char c : path.string()) {
        if (isUnreserved(c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    if (isDirectory && !url.ends_with('/'))
        url += '/';
    return url;
}

std::optional<fs::path> pathOfFileURL(const std::string &url)
{
    constexpr std::string_view scheme = "file://";
    if (!url.starts_with(scheme))
        return std::nullopt;
    std::string path;
    for (size_t i = scheme.size(); i < url.size(); ++i) {
        // A '%' without two hex digits after it is kept as it stands: "%20" decodes to a blank,
        // while "%4" at the end stays "%4".
        if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
            path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += url[i];
        }
    }
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    return fs::path(path);
}

std::optional<SessionLoginItems> SessionLoginItems::create()
{
    const auto control = sim::controlDir();
    if (control.empty())
        return std::nullopt;
    return SessionLoginItems(control / kLoginItemsFile);
}

std::vector<SessionLoginItems::Item> SessionLoginItems::snapshot() const
{
    std::ifstream in(_file);
    if (!in)
        return {};
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns parse exceptions off. Malformed text then gives a discarded value,
    // which is not an array and so ends as an empty list.
    const auto document = nlohmann::json::parse(text.str(), nullptr, false);
    std::vector<Item> items;
    if (!document.is_array())
        return items;
    for (const auto &entry : document)
        if (entry.is_string())
            items.push_back({entry.get<std::string>()});
    return items;
}

std::optional<std::string> SessionLoginItems::resolve(const Item &item)
{
    // The error_code overload keeps a failed lookup from throwing; such a target counts as gone.
    // The stored URL is returned as it was, not encoded again.
    const auto path = pathOfFileURL(item.url);
    std::error_code error;
    if (!path || !fs::exists(*path, error))
        return std::nullopt;
    return item.url;
}

bool SessionLoginItems::write(const std::vector<Item> &items) const
{
    auto document = nlohmann::json::array();
    for (const auto &item : items)
        document.push_back(item.url);
    // dump is inside the try as well, because it throws on a string that is not valid UTF-8.
    try {
        writeAtomically(_file, document.dump(2) + "\n");
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::optional<SessionLoginItems::Item> SessionLoginItems::insertFirst(const std::string &url)
{
    auto items = snapshot();
    // Duplicates are not looked for: inserting a URL twice gives two items, and remove takes away
    // one per call.
    items.insert(items.begin(), Item{url});
    if (!write(items))
        return std::nullopt;
    return items.front();
}

bool SessionLoginItems::remove(const Item &item)
{
    auto items = snapshot();
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->url == item.url) {
            items.erase(it);
            return write(items);
        }
    }
    // An item that is not in the list is already removed, so this succeeds without touching the
    // file.
    return true;
}

MainAppLoginItem::MainAppLoginItem(std::string bundleIdentifier, std::string displayName, fs::path program)
    : _bundleIdentifier(std::move(bundleIdentifier)), _displayName(std::move(displayName)), _program(std::move(program))
{
}

fs::path MainAppLoginItem::autostartDirectory()
{
    const char *configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is treated like an unset one, as the XDG base directory rules ask.
    if (configHome && *configHome == '/')
        return fs::path(configHome) / "autostart";
    const auto home = homeDirectory();
    if (home.empty())
        return {};
    return home / ".config" / "autostart";
}

fs::path MainAppLoginItem::entryFile() const
{
    // The empty path is passed on as it is; joined with the file name it would point into the
    // current folder.
    const auto folder = autostartDirectory();
    return folder.empty() ? fs::path() : folder / (_bundleIdentifier + ".desktop");
}

// For /a$b the first pass gives "/a\$b" and the second "/a\\$b", quotes included; a backslash in
// the argument ends up as four. The second pass must come last, since it also has to double the
// backslashes added by the first.
std::string MainAppLoginItem::quoteExecArgument(const std::string &argument)
{
    // Quoting rules of the Exec key, then the escapes of a string value (a
    // backslash is written twice), then '%' written as "%%".
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        case '%':
            value += "%%";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string MainAppLoginItem::entryText() const
{
    // A line break in the name would end the Name line and let the rest be read as another key.
    std::string name;
    for (const char c : _displayName)
        name += (c == '\n' || c == '\r') ? ' ' : c;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           name +
           "\n"
           "Exec=" +
           quoteExecArgument(_program.string()) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

MainAppLoginItem::Status MainAppLoginItem::status() const
{
    const auto file = entryFile();
    std::ifstream in(file);
    if (file.empty() || !in)
        return Status::notRegistered;
    std::string line;
    // An existing file can still be switched off by either of these lines, which must match as a
    // whole. The Exec line is not compared with the program.
    while (std::getline(in, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return Status::notRegistered;
    }
    return Status::enabled;
}

// Replaces the whole entry, so registering also enables an entry that was switched off by a line
// in the old file.
void MainAppLoginItem::registerItem() const
{
    const auto file = entryFile();
    if (file.empty())
        throw std::runtime_error("The operation couldn't be completed. (no home folder for the login item)");
    try {
        writeAtomically(file, entryText());
    } catch (const std::exception &error) {
        throw std::runtime_error(std::string("The operation couldn't be completed. (") + error.what() + ")");
    }
}

void MainAppLoginItem::unregisterItem() const
{
    const auto file = entryFile();
    if (file.empty())
        return;
    std::error_code error;
    // Removing a file that does not exist sets no error, so unregistering twice succeeds.
    fs::remove(file, error);
    if (error)
        throw std::runtime_error("The operation couldn't be completed. (" + error.message() + ")");
}

} // namespace vorn::platform
