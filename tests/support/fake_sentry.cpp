/*
 * An HTTP server on its own thread takes envelope posts and shares one mutex-guarded state with
 * the test's thread. A request first waits while the fake is held, then sleeps for the delay, and
 * only then is parsed, recorded and answered with the status set at that moment. Recording wakes
 * waitFor(), while received() hands out a copy of the list.
 */
#include "tests/support/fake_sentry.h"

#include "tests/support/loopback.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace vorn::test {

struct FakeSentry::State {
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<ReceivedEnvelope> received;
    int status = 200;
    std::string retryAfter;
    std::chrono::milliseconds delay{0};
    bool held = false;
    std::condition_variable released;
    // Last, so that it stops before the state its handler uses goes.
    LoopbackHttpServer http;
};

namespace {
ReceivedEnvelope parseEnvelope(const httplib::Request &request)
{
    ReceivedEnvelope envelope;
    envelope.path = request.path;
    envelope.authHeader = request.get_header_value("X-Sentry-Auth");
    envelope.contentType = request.get_header_value("Content-Type");
    envelope.body = request.body;
    std::istringstream in(request.body);
    std::string line;
    // A line that is not JSON gives a discarded value instead of an exception, and a line that is
    // not there leaves its field null: a body of two lines fills header and itemHeader and leaves
    // event null.
    if (std::getline(in, line))
        envelope.header = nlohmann::ordered_json::parse(line, nullptr, false);
    if (std::getline(in, line))
        envelope.itemHeader = nlohmann::ordered_json::parse(line, nullptr, false);
    if (std::getline(in, line))
        envelope.event = nlohmann::ordered_json::parse(line, nullptr, false);
    return envelope;
}
} // namespace

FakeSentry::FakeSentry() : _state(std::make_unique<State>())
{
    auto *state = _state.get();
    httplib::Server &server = state->http.server();
    server.Post(R"(/api/(\d+)/envelope/)", [state](const httplib::Request &request, httplib::Response &response) {
        std::chrono::milliseconds delay;
        {
            std::unique_lock lock(state->mutex);
            // The wait gives up the mutex, so the test can still call release() or received()
            // while requests are held.
            state->released.wait(lock, [state] { return !state->held; });
            delay = state->delay;
        }
        // The sleep happens outside the lock; otherwise a long delay would block the test's own
        // calls too.
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        std::lock_guard lock(state->mutex);
        // Recorded before the answer goes out, so a client that has its answer finds its envelope
        // in received().
        state->received.push_back(parseEnvelope(request));
        response.status = state->status;
        if (!state->retryAfter.empty())
            response.set_header("Retry-After", state->retryAfter);
        response.set_content("{}", "application/json");
        state->arrived.notify_all();
    });
    state->http.start();
}

FakeSentry::~FakeSentry()
{
    // A handler still waiting on a hold would never return, and stopping the server joins its
    // thread.
    release();
}

int FakeSentry::port() const
{
    return _state->http.port();
}

std::string FakeSentry::dsn(const std::string &key, const std::string &project) const
{
    return "http://" + key + "@127.0.0.1:" + std::to_string(_state->http.port()) + "/" + project;
}

void FakeSentry::setStatus(int status, const std::string &retryAfter)
{
    std::lock_guard lock(_state->mutex);
    _state->status = status;
    // An empty value drops the header again: after setStatus(429, "60"), setStatus(200) answers
    // without Retry-After.
    _state->retryAfter = retryAfter;
}

void FakeSentry::hold()
{
    std::lock_guard lock(_state->mutex);
    _state->held = true;
}

void FakeSentry::release()
{
    {
        std::lock_guard lock(_state->mutex);
        _state->held = false;
    }
    _state->released.notify_all();
}

void FakeSentry::setDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(_state->mutex);
    _state->delay = delay;
}

std::vector<ReceivedEnvelope> FakeSentry::received() const
{
    std::lock_guard lock(_state->mutex);
    return _state->received;
}

bool FakeSentry::waitFor(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(_state->mutex);
    // The count runs from construction, not from the last call: with two envelopes in, waitFor(2)
    // returns at once and the next one needs waitFor(3).
    return _state->arrived.wait_for(lock, timeout, [&] { return _state->received.size() >= count; });
}

} // namespace vorn::test
