// Test controls of the simulated Mac, kept under the simulated root in the
// folder ".vorn-sim": the call journal that every stand-in program and the
// in-process preferences API append to, and the injected faults they obey.
// Without a simulated root there is no journal and no fault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::sim {

// ROOT/.vorn-sim, or empty without a simulated root.
std::filesystem::path controlDir();
std::filesystem::path controlDir(const std::filesystem::path &root);

// One finished call of a stand-in (or of an operation of the preferences API,
// tool "SCPreferences"). Times are microseconds since the epoch.
struct JournalEntry {
    std::string tool;
    std::vector<std::string> argv; // without the program itself
    std::string input;             // standard input, when the tool read it
    long pid = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    int status = 0;
};

std::int64_t nowMicros();
// Appends one line to ROOT/.vorn-sim/journal.jsonl; does nothing without a root.
void appendJournal(const JournalEntry &entry);
std::vector<JournalEntry> readJournal(const std::filesystem::path &root);

// An injected fault: a call of `tool` whose arguments match fails with `status`
// and prints `output` (standard output) and `error` (standard error), after
// `delayMs`. Without a status the call is only delayed and then runs normally.
// In `argv` the element "*" matches any one argument; with `prefix` the pattern
// need only match the first arguments. `times` limits how often it applies.
struct Fault {
    std::string tool;
    std::vector<std::string> argv;
    bool prefix = false;
    std::optional<int> status;
    std::string output;
    std::string error;
    int delayMs = 0;
    std::optional<int> times;
};

bool faultMatches(const Fault &fault, std::string_view tool, const std::vector<std::string> &argv);
// The first matching fault of ROOT/.vorn-sim/faults.json, counting one use of it.
std::optional<Fault> takeFault(std::string_view tool, const std::vector<std::string> &argv);
// Adds a fault to a root's list (under the list's lock).
void addFault(const std::filesystem::path &root, const Fault &fault);
void clearFaults(const std::filesystem::path &root);

} // namespace vorn::platform::sim
