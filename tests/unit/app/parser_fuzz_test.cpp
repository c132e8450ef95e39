// A seeded random loop over the app-data and core-answer parsers: mutated and
// random JSON must never crash or hang them (run under AddressSanitizer in CI).
#include "app/app_data.h"
#include "app/core_request.h"

#include <gtest/gtest.h>
#include <random>

using namespace vorn::app;

namespace {

// Each seed mixes well-formed fields with wrongly typed ones: numbers as text, nulls, JSON inside
// a string, an array as the root. Lightly edited copies can still pass the JSON syntax and reach
// the field readers.
const char *kSeeds[] = {
    R"({"data": {"user": {"U": "1,000", "D": 2e3, "TransferEnable": "9", "ExpiredAt": 1700000000, "reset_day": 31,
        "enable": "false"}, "servers": {"a": {"id": "3", "show": 0}, "b": {"name": "US - x", "sort_order": -1}},
        "announcement": "{\"text\": \"hi\"}"}})",
    R"({"payload": "{\"servers\": [{\"id\": 1.5, \"name\": 7, \"code\": null, \"isoCode\": \"jp\"}]}"})",
    R"({"status_code": "200", "body": {"x": 1}, "headers": {"a": [1, null, "x"]}, "error": ""})",
    R"({"selectTag": 1, "status": "IDLE", "connected": "TRUE", "statusText": null, "error": [1]})",
    R"({"latency_ms": 1e308, "error": null})",
    R"([1, "a", null, {"user": {"uuid": null}}])",
};

// Takes the text by value, so the seed is unchanged, and applies between 1 and 8 edits.
std::string mutate(std::string text, std::mt19937 &random)
{
    static const std::string alphabet = "{}[]\",:0123456789.-eE nultrfas\\u00";
    std::uniform_int_distribution<int> op(0, 3);
    const int edits = 1 + static_cast<int>(random() % 8);
    // An erase can empty the text; the loop then stops, since random() % 0 is undefined.
    for (int i = 0; i < edits && !text.empty(); ++i) {
        const size_t pos = random() % text.size();
        switch (op(random)) {
        case 0:
            text.erase(pos, 1 + random() % 4);
            break;
        case 1:
            text.insert(pos, 1, alphabet[random() % alphabet.size()]);
            break;
        case 2:
            // Any byte may land here, so the result may be invalid UTF-8 or hold a NUL.
            text[pos] = static_cast<char>(random() % 256);
            break;
        default:
            // substr returns a copy of up to 15 characters, so inserting the text into itself is
            // sound.
            text.insert(pos, text.substr(random() % text.size(), random() % 16));
            break;
        }
    }
    return text;
}

void exercise(const std::string &text)
{
    // The size is passed so that a NUL byte does not cut the text short.
    const QString raw = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // With exceptions off, a syntax error gives a discarded value, and the model readers are
    // skipped.
    const auto json = Json::parse(text, nullptr, false);
    if (!json.is_discarded()) {
        const auto data = AppData::fromJson(json);
        (void)data.visibleServers();
        (void)data.remainingTrafficProgress();
        (void)data.expiredAt();
        (void)data.nextResetDate();
        (void)data.daysUntilNextReset();
        (void)data.isExpired(MyService::fromJson(json));
        for (const auto &server : data.servers())
            (void)server.countryLabel(QLocale(QLocale::English));
    }
    // CoreRequestException is the one accepted failure; another exception type escapes and fails
    // the test.
    const auto swallow = [](auto &&call) {
        try {
            call();
        } catch (const CoreRequestException &) {
        }
    };
    swallow([&] { (void)CoreRequestResponse::fromRawJson(raw); });
    swallow([&] { (void)CoreConnectionState::fromRaw(raw); });
    swallow([&] { (void)CoreRequest::parseLatencyResponse(raw); });
    swallow([&] { CoreRequest::ensureCoreActionSucceeded(raw, "connect"); });
}

} // namespace

TEST(ParserFuzz, MutatedAnswersNeverCrashTheParsers)
{
    // The fixed seed lets a failing run be repeated with the same standard library.
    std::mt19937 random(20261217);
    for (const char *seed : kSeeds) {
        exercise(seed);
        for (int round = 0; round < 400; ++round)
            exercise(mutate(seed, random));
    }
    // Deep nesting stays within the parser's recursion.
    exercise(std::string(2000, '[') + std::string(2000, ']'));
    // A second brace where a key is due is already a syntax error.
    exercise(std::string(5000, '{'));
}
