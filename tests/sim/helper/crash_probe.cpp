// The helper's main flow with a supervisor that throws when the daemon starts,
// reporting to the endpoint named by VORN_TEST_SENTRY_DSN (a local fake).
#include "helper/cli.h"

#include <cstdlib>
#include <stdexcept>

int main(int argc, char **argv)
{
    using namespace vorn::helper;
    const char *dsn = std::getenv("VORN_TEST_SENTRY_DSN");
    CommandLineContext context;
    context.reportClient = makeSentryReportClient(dsn ? dsn : "", true);
    context.supervisor.start = [] { throw std::runtime_error("supervisor start exploded"); };
    context.supervisor.stop = [] {};
    return helperMain(argc, argv, context);
}
