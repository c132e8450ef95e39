/*
 * Answers scutil calls from a JSON file under the simulated root. A script runs line by line
 * against two values: a scratch dictionary that the d.* commands build, and the store that was
 * loaded from the file. "set" copies the scratch dictionary into the store and "get" copies a
 * stored one back, so a script normally begins with d.init or get. The store goes back to disk
 * once, after the last line or quit, under a lock taken before it was read.
 */
#include "macsim/scutil.h"

#include "macsim/sim_root.h"
#include "platform/mac_path.h"
#include "platform/sim_control.h"

#include <fstream>
#include <sstream>

namespace vorn::macsim {
namespace {

namespace fs = std::filesystem;
using platform::Json;

fs::path storeFile(const fs::path &root)
{
    return platform::sim::controlDir(root) / "dynamic-store.json";
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    std::string word;
    while (in >> word)
        result.push_back(word);
    return result;
}

std::string show(const Json &value, int depth)
{
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    if (value.is_object()) {
        std::string out = "<dictionary> {\n";
        for (const auto &[key, item] : value.items())
            out += indent + "  " + key + " : " + show(item, depth + 1);
        return out + indent + "}\n";
    }
    if (value.is_array()) {
        std::string out = "<array> {\n";
        for (size_t i = 0; i < value.size(); ++i)
            out += indent + "  " + std::to_string(i) + " : " + show(value[i], depth + 1);
        return out + indent + "}\n";
    }
    // Strings are taken out of the JSON value because dump() would put quotes around them.
    return (value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
}

constexpr const char *kDnsHead = "DNS configuration\n\nresolver #1\n"
                                 "  nameserver[0] : 192.168.1.1\n"
                                 "  if_index : 6 (en0)\n";

} // namespace

Json readDynamicStore(const fs::path &root)
{
    std::ifstream in(storeFile(root));
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, bad JSON yields a discarded value, which is no object. A missing file,
    // an empty one and a damaged one therefore all read as an empty store.
    Json store = Json::parse(text.str(), nullptr, false);
    return store.is_object() ? store : Json::object();
}

ToolResult runScutil(const Arguments &args, const std::string &input)
{
    const auto root = platform::simRoot();
    if (args.size() == 1 && args[0] == "--dns") {
        const bool aaaa = readSettings(root).resolverRequestsAAAA;
        return {0,
                std::string(kDnsHead) + "  flags    : Request A records" + (aaaa ? ", Request AAAA records" : "") +
                    "\n  reach    : 0x00020002 (Reachable,Directly Reachable Address)\n\nDNS configuration (for "
                    "scoped queries)\n\n",
                {}};
    }
    if (!args.empty())
        return {1, {}, "scutil: the simulated Mac knows --dns and commands on standard input\n"};

    // Held until the function returns, so two scripts cannot both load the old store and lose one
    // another's keys. The lock has its own file because the rename below replaces the store file.
    platform::NetworkConfigLock lock(fs::path(storeFile(root)).concat(".lock"));
    Json store = readDynamicStore(root);
    Json dictionary = Json::object();
    ToolResult result;
    std::istringstream lines(input);
    std::string line;
    while (std::getline(lines, line)) {
        const auto parts = words(line);
        if (parts.empty())
            continue;
        const std::string &command = parts[0];
        if (command == "quit" || command == "q")
            break;
        if (command == "d.init") {
            dictionary = Json::object();
        } else if (command == "d.add" && parts.size() >= 2) {
            if (parts.size() >= 3 && (parts[2] == "*" || parts[2] == "#" || parts[2] == "?")) {
                Json array = Json::array();
                for (size_t i = 3; i < parts.size(); ++i)
                    array.push_back(parts[i]);
                dictionary[parts[1]] = array;
            } else {
                // The words are joined again with single spaces, so "d.add Name My   Mac" stores
                // "My Mac"; a key without a value stores an empty string.
                std::string value;
                for (size_t i = 2; i < parts.size(); ++i)
                    value += (i > 2 ? " " : "") + parts[i];
                dictionary[parts[1]] = value;
            }
        } else if (command == "d.remove" && parts.size() == 2) {
            dictionary.erase(parts[1]);
        } else if (command == "d.show") {
            result.out += show(dictionary, 0);
        } else if (command == "set" && parts.size() == 2) {
            store[parts[1]] = dictionary;
        } else if (command == "get" && parts.size() == 2) {
            const auto it = store.find(parts[1]);
            // A failed get leaves the scratch dictionary as it was, so a following set would store
            // the earlier content.
            if (it == store.end())
                result.out += "  No such key\n";
            else
                dictionary = *it;
        } else if (command == "show" && parts.size() == 2) {
            const auto it = store.find(parts[1]);
            result.out += it == store.end() ? std::string("  No such key\n") : show(*it, 0);
        } else if (command == "remove" && parts.size() == 2) {
            store.erase(parts[1]);
        } else if (command == "list") {
            int i = 0;
            for (const auto &[key, value] : store.items())
                result.out += "  subKey [" + std::to_string(i++) + "] = " + key + "\n";
        } else {
            // Also reached by a known command with the wrong number of words. The message goes to
            // standard output, the status stays 0 and the script continues.
            result.out += "Unrecognized command: " + line + "\n";
        }
    }
    // Written beside the store and renamed over it, so a reader sees the old or the new file
    // whole. The inner block closes the stream, and so flushes it, before the rename.
    const auto temp = fs::path(storeFile(root)).concat(".tmp");
    {
        std::ofstream out(temp, std::ios::trunc);
        out << store.dump(2) << "\n";
    }
    fs::rename(temp, storeFile(root));
    return result;
}

} // namespace vorn::macsim
