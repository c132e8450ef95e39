#include "platform/sim_control.h"

#include "platform/mac_path.h"
#include "platform/network_config.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vorn::platform::sim {
namespace {

constexpr const char *kControlDirName = ".vorn-sim";
constexpr const char *kJournalFile = "journal.jsonl";
constexpr const char *kFaultsFile = "faults.json";

// Unset status and times are left out rather than written as null or 0, since 0 is a real value
// for both: success, and no uses left.
Json faultToJson(const Fault &fault)
{
    Json entry = {{"tool", fault.tool}, {"argv", fault.argv}, {"prefix", fault.prefix}};
    if (fault.status)
        entry["status"] = *fault.status;
    entry["output"] = fault.output;
    entry["error"] = fault.error;
    entry["delayMs"] = fault.delayMs;
    if (fault.times)
        entry["times"] = *fault.times;
    return entry;
}

// Missing keys take the defaults of Fault, so a handwritten entry may be short. A status or times
// that is not an integer counts as unset.
Fault faultFromJson(const Json &entry)
{
    Fault fault;
    fault.tool = entry.value("tool", std::string());
    fault.argv = entry.value("argv", std::vector<std::string>());
    fault.prefix = entry.value("prefix", false);
    if (entry.contains("status") && entry["status"].is_number_integer())
        fault.status = entry["status"].get<int>();
    fault.output = entry.value("output", std::string());
    fault.error = entry.value("error", std::string());
    fault.delayMs = entry.value("delayMs", 0);
    if (entry.contains("times") && entry["times"].is_number_integer())
        fault.times = entry["times"].get<int>();
    return fault;
}

// A missing file, text that does not parse and JSON that is not an array all read as an empty
// list; parsing here does not throw.
Json readFaultList(const std::filesystem::path &file)
{
    std::ifstream in(file);
    if (!in)
        return Json::array();
    std::stringstream text;
    text << in.rdbuf();
    Json list = Json::parse(text.str(), nullptr, false);
    return list.is_array() ? list : Json::array();
}

// Writes a sibling file and renames it over the old one, so a reader sees either the old list or
// the new one. The temporary name is fixed, so callers must hold the list's lock.
void writeFaultList(const std::filesystem::path &file, const Json &list)
{
    auto temp = file;
    // The inner block closes the stream, which flushes it, before the rename.
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << list.dump(2) << "\n";
    }
    std::filesystem::rename(temp, file);
}

} // namespace

std::filesystem::path controlDir(const std::filesystem::path &root)
{
    return root / kControlDirName;
}

std::filesystem::path controlDir()
{
    const auto root = simRoot();
    return root.empty() ? std::filesystem::path() : controlDir(root);
}

// Wall-clock time, so that entries of different processes can be compared; a clock change can make
// it jump.
std::int64_t nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void appendJournal(const JournalEntry &entry)
{
    const auto dir = controlDir();
    if (dir.empty())
        return;
    Json line = {{"tool", entry.tool},   {"argv", entry.argv}, {"stdin", entry.input},  {"pid", entry.pid},
                 {"start", entry.start}, {"end", entry.end},   {"status", entry.status}};
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // The folder is not created here: when it is missing, open fails and the call goes unrecorded.
    // O_APPEND places each write at the current end of the file, also with several writers.
    const int fd = ::open((dir / kJournalFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write per record: appends of whole lines do not interleave.
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

std::vector<JournalEntry> readJournal(const std::filesystem::path &root)
{
    std::vector<JournalEntry> entries;
    std::ifstream in(controlDir(root) / kJournalFile);
    std::string text;
    while (std::getline(in, text)) {
        // A line that is not a JSON object, such as a cut-off one, is skipped and reading goes on.
        const Json line = Json::parse(text, nullptr, false);
        if (!line.is_object())
            continue;
        JournalEntry entry;
        entry.tool = line.value("tool", std::string());
        entry.argv = line.value("argv", std::vector<std::string>());
        entry.input = line.value("stdin", std::string());
        entry.pid = line.value("pid", 0L);
        entry.start = line.value("start", std::int64_t{0});
        entry.end = line.value("end", std::int64_t{0});
        entry.status = line.value("status", 0);
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool faultMatches(const Fault &fault, std::string_view tool, const std::vector<std::string> &argv)
{
    if (fault.tool != tool)
        return false;
    // Pattern {"-a", "*"} needs exactly two arguments; with prefix it also matches {"-a", "x",
    // "y"}. An empty pattern with prefix matches any call of the tool.
    if (fault.prefix ? argv.size() < fault.argv.size() : argv.size() != fault.argv.size())
        return false;
    for (size_t i = 0; i < fault.argv.size(); ++i)
        if (fault.argv[i] != "*" && fault.argv[i] != argv[i])
            return false;
    return true;
}

std::optional<Fault> takeFault(std::string_view tool, const std::vector<std::string> &argv)
{
    const auto dir = controlDir();
    if (dir.empty())
        return std::nullopt;
    const auto file = dir / kFaultsFile;
    std::error_code error;
    // Checked before locking, so a call without any fault list takes no lock.
    if (!std::filesystem::exists(file, error))
        return std::nullopt;
    auto lockFile = file;
    lockFile += ".lock";
    NetworkConfigLock lock(lockFile);
    Json list = readFaultList(file);
    for (auto &entry : list) {
        Fault fault = faultFromJson(entry);
        // A used-up entry stays in the file with times 0 and is passed over, so a later matching
        // fault gets its turn.
        if (!faultMatches(fault, tool, argv) || (fault.times && *fault.times <= 0))
            continue;
        if (fault.times) {
            // entry refers into list, so this changes what is written back. With times 2 the file
            // then holds 1, while the returned fault still says 2. A fault without times applies
            // without limit and needs no write.
            entry["times"] = *fault.times - 1;
            writeFaultList(file, list);
        }
        return fault;
    }
    return std::nullopt;
}

void addFault(const std::filesystem::path &root, const Fault &fault)
{
    const auto file = controlDir(root) / kFaultsFile;
    // The folder must exist before the lock is taken, because the lock file lies in it too.
    std::filesystem::create_directories(file.parent_path());
    auto lockFile = file;
    lockFile += ".lock";
    NetworkConfigLock lock(lockFile);
    Json list = readFaultList(file);
    // Appended at the end: when several faults match a call, the one added first wins.
    list.push_back(faultToJson(fault));
    writeFaultList(file, list);
}

void clearFaults(const std::filesystem::path &root)
{
    const auto file = controlDir(root) / kFaultsFile;
    auto lockFile = file;
    lockFile += ".lock";
    std::filesystem::create_directories(file.parent_path());
    NetworkConfigLock lock(lockFile);
    // Leaves an empty array instead of deleting the file, replaced under the same lock that
    // takeFault and addFault use.
    writeFaultList(file, Json::array());
}

} // namespace vorn::platform::sim
