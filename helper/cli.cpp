/*
 * Takes the process from argv to an exit status. helperMain() sets the search path, chooses the
 * error report client and checks the product name before runCommandLine() parses the arguments.
 * Help, version and completion are answered straight away; the service commands first set up
 * logging and then create the service control they work on. Errors on the command line are printed
 * with the help text and passed to fatal().
 */
#include "helper/cli.h"

#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/buildconfig/config.h"
#include "helper/loglevel.h"
#include "helper/sentry.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

namespace vorn::helper {
namespace {

constexpr const char *kEmptyProductName = "the product name was not set when the program was built";

std::unique_ptr<ServiceControl> createService(ServiceInterface &service)
{
    auto created = newService(svcConfig(), service);
    if (!created.ok())
        fatal(created.error().text());
    return std::move(*created);
}

std::string completionScript(const std::string &name)
{
    // The words are a fixed list, so a new subcommand or option has to be added here by hand.
    return format("complete -W \"daemon install uninstall help completion --log-level --help --version\" %s\n", name);
}

// The reason of a command-line error, in the words the helper prints.
std::string parseErrorReason(const CLI::ParseError &error, const std::vector<std::string> &arguments,
                             const std::string &name)
{
    if (dynamic_cast<const CLI::ExtrasError *>(&error) && !arguments.empty()) {
        // Only the first argument is looked at: "foo" gives the unknown-command message, while
        // "--log-level info foo" starts with an option and keeps the parser's own words.
        for (const auto &argument : arguments) {
            if (!argument.starts_with("-"))
                return format("unknown command %q for %q", argument, name);
            break;
        }
    }
    return error.what();
}

} // namespace

int runCommandLine(const std::vector<std::string> &arguments, const CommandLineContext &context)
{
    const std::string name(trimSpace(buildconfig::settings().ProductName));
    CLI::App app{"", name};
    app.set_version_flag("-v,--version", name + " version " + kVersion);
    std::string logLevelFlag;
    app.add_option("--log-level", logLevelFlag, kLogLevelHelp);

    std::vector<std::string> daemonArguments;
    auto *daemon = app.add_subcommand("daemon", "daemon service");
    // Lets --log-level be given after the subcommand too: an option that daemon does not know is
    // passed up to the root.
    daemon->fallthrough();
    daemon->add_option("args", daemonArguments);
    auto *install = app.add_subcommand("install", "install service");
    install->fallthrough();
    auto *uninstall = app.add_subcommand("uninstall", "uninstall service");
    uninstall->fallthrough();
    std::vector<std::string> helpTopic;
    auto *help = app.add_subcommand("help", "Help about any command");
    help->add_option("command", helpTopic);
    auto *completion = app.add_subcommand("completion", "Generate the autocompletion script for the shell");
    completion->fallthrough();
    app.require_subcommand(0, 1);

    // The help and version requests are exceptions derived from ParseError, so their handlers come
    // first; otherwise --help would end in fatal().
    try {
        // CLI11 takes the vector from its back, so the arguments go in reversed.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion &error) {
        std::cout << error.what() << "\n";
        return 0;
    } catch (const CLI::ParseError &error) {
        const std::string reason = parseErrorReason(error, arguments, name);
        std::cerr << "Error: " << reason << "\n" << app.help();
        std::cerr.flush();
        fatal(reason);
    }

    if (help->parsed()) {
        CLI::App *topic = &app;
        if (!helpTopic.empty()) {
            try {
                // Throws for a name that is no subcommand, which then gets the root help; words
                // after the first are ignored.
                topic = app.get_subcommand(helpTopic.front());
            } catch (const CLI::OptionNotFound &) {
                topic = &app;
            }
        }
        std::cout << topic->help();
        return 0;
    }
    if (completion->parsed()) {
        std::cout << completionScript(name);
        return 0;
    }
    if (!daemon->parsed() && !install->parsed() && !uninstall->parsed()) {
        // The root command has no action of its own.
        std::cout << app.help();
        return 0;
    }

    // The pre-run step of every subcommand.
    configureLogging(resolveLogLevel(logLevelFlag));

    // Declared before control, which is created with a reference to it, so it is destroyed after
    // control.
    program service(context.supervisor);
    auto control = createService(service);
    if (daemon->parsed())
        return daemonCommand(*control, daemonArguments);
    if (install->parsed())
        return installCommand(*control, context.sleep);
    return uninstallCommand(*control);
}

int helperMain(int argc, char **argv, const CommandLineContext &context)
{
    installHelperSearchPath();
    if (context.reportClient)
        setErrorReportClient(context.reportClient);
    else
        initSentry();
    if (trimSpace(buildconfig::settings().ProductName).empty())
        fatal(kEmptyProductName);
    // Skips the program's name; with argc 0 both ends are argv and the list is empty.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = 0;
    recoverAndReport([&] { status = runCommandLine(arguments, context); });
    flushErrorReports(helperTimings().reportFlushOnExit);
    return status;
}

} // namespace vorn::helper
