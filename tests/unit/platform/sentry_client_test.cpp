/*
 * Checks a client that reports errors to a Sentry server, using a local fake that records what
 * arrives. A DSN string is parsed into key, project and endpoint; Client::init takes it with the
 * options and turns the client on or leaves it off. A capture queues an event and returns its id,
 * or an empty id if the event is not taken, and a sender delivers the queue later. Tests therefore
 * call flush and then wait for the fake before they look at the request. The last test covers the
 * removal of secrets from text.
 */
#include "platform/debug_log.h"
#include "platform/redaction.h"
#include "platform/sentry_client.h"
#include "tests/support/fake_sentry.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using vorn::platform::sentry::Client;
using vorn::platform::sentry::Dsn;
using vorn::platform::sentry::Level;
using vorn::platform::sentry::Options;
using vorn::test::FakeSentry;

namespace {

// The fake speaks plain HTTP on loopback, which has to be allowed explicitly or init would refuse
// the DSN.
Options optionsFor(const FakeSentry &fake)
{
    Options options;
    options.dsn = fake.dsn();
    options.release = "vornapp@1.0.0+7";
    options.tags = {{"component", "app"}};
    options.allowLoopbackHttp = true;
    options.requestTimeout = 2000ms;
    return options;
}

} // namespace

TEST(SentryDsn, ParsesAndBuildsTheEnvelopeEndpoint)
{
    // The key stands before the @ and the project is the last path segment. What is left of the
    // path, /sub/path, is kept as a prefix, so the endpoint becomes /sub/path/api/17/envelope/ on
    // the same host and port.
    const auto dsn = Dsn::parse("https://abcdef0123@errors.example.test:8443/sub/path/17");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->publicKey, "abcdef0123");
    EXPECT_EQ(dsn->projectId, "17");
    EXPECT_EQ(dsn->envelopeUrl(), "https://errors.example.test:8443/sub/path/api/17/envelope/");
    EXPECT_EQ(dsn->authHeader(), "Sentry sentry_version=7, sentry_key=abcdef0123, sentry_client=vorn-sentry/1.0.0");
    EXPECT_EQ(Dsn::parse("https://k@h.test/3")->envelopeUrl(), "https://h.test/api/3/envelope/");
}

TEST(SentryDsn, RefusesMalformedAndPlainHttp)
{
    // Parsing allows loopback HTTP here, so the plain HTTP entry fails because of its host. In the
    // last entry the text after the final slash is a valid project number, and the question mark
    // must still cause the refusal.
    for (const char *text :
         {"", "not a dsn", "https://h.test/1", "https://@h.test/1", "https://k@h.test", "https://k@h.test/abc",
          "https://k@h.test:99999/1", "ftp://k@h.test/1", "http://k@errors.example.test/1", "https://k@h.test/p?x=1/2"})
        EXPECT_FALSE(Dsn::parse(text, true)) << text;
    // Plain HTTP only towards loopback, and only when allowed.
    EXPECT_FALSE(Dsn::parse("http://k@127.0.0.1:9/1"));
    EXPECT_TRUE(Dsn::parse("http://k@127.0.0.1:9/1", true));
    EXPECT_TRUE(Dsn::parse("http://k@localhost:9/1", true));
    // The whole host name has to match; one that merely starts with a loopback address is a remote
    // host.
    EXPECT_FALSE(Dsn::parse("http://k@127.0.0.1.evil.test/1", true));
}

TEST(SentryClient, SendsAnEnvelopeWithAuthLevelTagsReleaseAndEnvironment)
{
    FakeSentry fake;
    Client client;
    ASSERT_TRUE(client.init(optionsFor(fake)));
    // The stack text lists the innermost call first, while the event wants the outermost first, so
    // the lines must be reversed.
    const auto id = client.captureException("FileSystemException", "cannot open the log", "#0 inner()\n#1 outer()\n",
                                            Level::Error, {{"source", "LoginPage"}});
    ASSERT_EQ(id.size(), 32u);
    // flush waits for the client's queue to empty, waitFor for the fake to have recorded the
    // request.
    ASSERT_TRUE(client.flush(5s));
    ASSERT_TRUE(fake.waitFor(1));

    const auto envelope = fake.received().at(0);
    EXPECT_EQ(envelope.path, "/api/42/envelope/");
    EXPECT_EQ(envelope.contentType, "application/x-sentry-envelope");
    EXPECT_EQ(envelope.authHeader, "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, "
                                   "sentry_client=vorn-sentry/1.0.0");
    // The id returned to the caller appears in the envelope header and again in the event, so a
    // report can be matched to its capture.
    EXPECT_EQ(envelope.header["event_id"], id);
    EXPECT_EQ(envelope.itemHeader["type"], "event");
    const auto &event = envelope.event;
    EXPECT_EQ(event["event_id"], id);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["release"], "vornapp@1.0.0+7");
    // The options set no environment, so this is the default.
    EXPECT_EQ(event["environment"], "production");
    // Tags given with the capture are merged with those from the options.
    EXPECT_EQ(event["tags"]["source"], "LoginPage");
    EXPECT_EQ(event["tags"]["component"], "app");
    const auto &exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "FileSystemException");
    EXPECT_EQ(exception["value"], "cannot open the log");
    // Outermost frame first.
    EXPECT_EQ(exception["stacktrace"]["frames"][0]["function"], "#1 outer()");
    EXPECT_EQ(client.stats().sent, 1u);
}

TEST(SentryClient, MessageWithoutReleaseAndSecretsRedacted)
{
    FakeSentry fake;
    Client client;
    auto options = optionsFor(fake);
    // An empty release leaves the field out instead of sending an empty string.
    options.release.clear();
    ASSERT_TRUE(client.init(options));
    // Two forms of secret are mixed here: a key with a value, of which the value is replaced, and
    // a URL, whose whole query is replaced.
    client.captureMessage("login failed token=abc123 via https://billing.test/sso?auth=zzz", Level::Warning);
    ASSERT_TRUE(client.flush(5s));
    ASSERT_TRUE(fake.waitFor(1));
    const auto received = fake.received().at(0);
    EXPECT_EQ(received.event["level"], "warning");
    EXPECT_FALSE(received.event.contains("release"));
    const std::string text = received.event["message"]["formatted"];
    EXPECT_EQ(text, "login failed token=<redacted> via https://billing.test/sso?<redacted>");
    // The search covers the raw body, so a copy of the secret in another field would be found too.
    EXPECT_EQ(received.body.find("abc123"), std::string::npos);
    EXPECT_EQ(received.body.find("zzz"), std::string::npos);
}

TEST(SentryClient, WithoutDsnNothingIsSent)
{
    FakeSentry fake;
    Client client;
    // Default options hold no DSN. That leaves the client off, and later calls stay harmless: a
    // capture gives an empty id and flush succeeds at once, having nothing to wait for.
    EXPECT_FALSE(client.init(Options{}));
    EXPECT_FALSE(client.isEnabled());
    EXPECT_TRUE(client.captureMessage("nobody hears this").empty());
    EXPECT_TRUE(client.flush(100ms));
    // A refused DSN is also "off", and the DSN is not printed.
    vorn::platform::DebugCapture capture;
    Options plain;
    plain.dsn = fake.dsn(); // http without allowLoopbackHttp
    EXPECT_FALSE(client.init(plain));
    EXPECT_TRUE(client.captureMessage("still nothing").empty());
    EXPECT_FALSE(capture.contains(fake.dsn()));
    EXPECT_TRUE(fake.received().empty());
}

TEST(SentryClient, AFloodStaysBounded)
{
    FakeSentry fake;
    // The first request stays unanswered while the flood comes in, however slow
    // the machine is.
    fake.hold();
    Client client;
    auto options = optionsFor(fake);
    // Of 500 events, 5 fit in the queue and at most 1 is in the sender's hands. That makes up to 6
    // accepted and at least 494 dropped. Captures must return without waiting for the server, or
    // this loop would stall on the held request.
    options.maxQueuedEvents = 5;
    // The held request must outlast the flood: one that timed out would let the
    // sender take a further event (a loaded sanitizer build took over 2 s).
    options.requestTimeout = 60s;
    ASSERT_TRUE(client.init(options));
    for (int i = 0; i < 500; ++i)
        client.captureMessage("flood " + std::to_string(i), Level::Error);
    const auto stats = client.stats();
    EXPECT_LE(stats.captured, 6u); // the queue plus at most one already taken by the sender
    EXPECT_GE(stats.dropped, 494u);
    // The held request has to be answered first, as flush waits 5 s but the request may last 60 s.
    fake.release();
    ASSERT_TRUE(client.flush(5s));
    EXPECT_LE(fake.received().size(), 6u);
}

TEST(SentryClient, FlushGivesUpAtItsLimitAndCloseDoesNotHang)
{
    FakeSentry fake;
    fake.setDelay(200ms);
    Client client;
    auto options = optionsFor(fake);
    ASSERT_TRUE(client.init(options));
    client.captureMessage("slow");
    // The reply takes 200 ms, so a wait of 20 ms has to end with false while the event is still on
    // its way.
    EXPECT_FALSE(client.flush(20ms));
    const auto start = std::chrono::steady_clock::now();
    client.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(client.captureMessage("after close").empty());
}

TEST(SentryClient, RateLimitDropsUntilRetryAfter)
{
    FakeSentry fake;
    // The fake answers each request with status 429 and asks for a pause of 60 seconds.
    fake.setStatus(429, "60");
    Client client;
    ASSERT_TRUE(client.init(optionsFor(fake)));
    client.captureMessage("first");
    // flush reports that the queue is done, not that the server accepted the event, so it succeeds
    // here although the request counts as failed.
    ASSERT_TRUE(client.flush(5s));
    // This capture falls within the pause, so it is dropped at once and gets no id.
    EXPECT_TRUE(client.captureMessage("second").empty());
    EXPECT_EQ(fake.received().size(), 1u);
    EXPECT_EQ(client.stats().failed, 1u);
}

TEST(Redaction, ReplacesSecretValuesOnly)
{
    struct Case {
        const char *input;
        const char *expected;
    };
    // A value ends at an ampersand, a comma or its closing quote, and an escaped quote as in a\"b
    // does not end it. An Authorization header loses both scheme and credentials, each replaced by
    // its own mark. In a URL the user part goes, as do the query and the fragment together, while
    // host and path stay readable. Pairs with harmless keys, such as pid=12, remain.
    const Case cases[] = {
        {"plain text stays", "plain text stays"},
        {"vornapp started pid=12 targets=1", "vornapp started pid=12 targets=1"},
        {"access_token=abc&x=1", "access_token=<redacted>&x=1"},
        {R"({"access_token":"a\"b","name":"n"})", R"({"access_token":"<redacted>","name":"n"})"},
        {"password: hunter2, user: bob", "password: <redacted>, user: bob"},
        {"Authorization: Bearer eyJhbGc.x.y", "Authorization: <redacted> <redacted>"},
        {"open https://u:p@billing.test/dologin.php?token=x#frag now",
         "open https://<redacted>@billing.test/dologin.php?<redacted> now"},
        {"GET http://127.0.0.1:7897/v1/app/config failed", "GET http://127.0.0.1:7897/v1/app/config failed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vorn::platform::redactSecrets(c.input), c.expected) << c.input;
}
