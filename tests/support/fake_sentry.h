// A local fake of a Sentry ingest endpoint for tests: an HTTP server on
// 127.0.0.1 (a free port) that records every envelope POSTed to
// /api/<project>/envelope/ with its authentication header, and answers with
// a chosen status.
#pragma once

#include "tests/support/wait_until.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test {

struct ReceivedEnvelope {
    std::string path;
    std::string authHeader; // X-Sentry-Auth
    std::string contentType;
    std::string body;
    nlohmann::ordered_json header; // first line
    nlohmann::ordered_json itemHeader;
    nlohmann::ordered_json event; // the event item's payload
};

class FakeSentry {
public:
    FakeSentry();
    ~FakeSentry();
    FakeSentry(const FakeSentry &) = delete;
    FakeSentry &operator=(const FakeSentry &) = delete;

    int port() const;
    // http://<key>@127.0.0.1:<port>/<project>
    std::string dsn(const std::string &key = "0123456789abcdef0123456789abcdef",
                    const std::string &project = "42") const;

    // The status of later answers (200 by default), and a delay before each.
    void setStatus(int status, const std::string &retryAfter = {});
    void setDelay(std::chrono::milliseconds delay);
    // Holds every request unanswered until release() (which the destructor implies).
    void hold();
    void release();

    std::vector<ReceivedEnvelope> received() const;
    // Waits until at least count envelopes arrived; answers whether they did.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = kStateDeadline) const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace vorn::test
