/*
 * Checks the storing of secrets in three settings: against a real secret service, with a probe
 * that reports none, and with an in-memory fake in place of the process-wide store. The operations
 * are asynchronous, so runTask drives each one to its result before the next step. A refused write
 * or remove gives false and a refused read gives no value, so callers need no exception handling
 * for a missing service.
 */
#include "platform/debug_log.h"
#include "platform/secure_store.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vorn::platform;
using vorn::test::runTask;

namespace {

// One item name per test process, so that runs at the same time do not meet.
QString uniqueService()
{
    return QStringLiteral("com.vornpelto.vornapp.test.%1").arg(::getpid());
}

} // namespace

TEST(SecureStore, RoundTripOnTheSessionSecretService)
{
    if (!secretServiceAnswers())
        GTEST_SKIP() << "no secret service on the session bus (scripts/test starts one)";
    KeychainSecureStore store(uniqueService());
    const QString key = QStringLiteral("account_session_token");
    // The non-ASCII characters test the text encoding on the way to the service and back.
    const QString secret = QStringLiteral("tok-安全-%1").arg(::getpid());

    // Process ids are reused, so an item of an earlier run could still be there. The remove has to
    // report success even if it finds nothing.
    EXPECT_TRUE(runTask(store.remove(key)));
    EXPECT_EQ(runTask(store.read(key)), std::nullopt);
    ASSERT_TRUE(runTask(store.write(key, secret)));
    EXPECT_EQ(runTask(store.read(key)), secret);
    // Another store of the same service (a new run) finds the item.
    KeychainSecureStore again(uniqueService());
    EXPECT_EQ(runTask(again.read(key)), secret);
    // Writing to an existing key replaces its value. The other store must see the new one although
    // it has already read the old.
    ASSERT_TRUE(runTask(store.write(key, QStringLiteral("second"))));
    EXPECT_EQ(runTask(again.read(key)), QStringLiteral("second"));
    EXPECT_TRUE(runTask(store.remove(key)));
    EXPECT_EQ(runTask(again.read(key)), std::nullopt);
    EXPECT_TRUE(store.isAvailable());
}

TEST(SecureStore, WithoutSecretServiceEverythingIsRefusedAndSaidOnce)
{
    DebugCapture capture;
    int probes = 0;
    // The probe stands in for the real check for a service, which makes the outcome the same on
    // every machine, and it counts how often it is asked.
    KeychainSecureStore store(uniqueService(), [&] {
        ++probes;
        return false;
    });
    EXPECT_TRUE(store.isAvailable()); // not known before the first use
    EXPECT_FALSE(runTask(store.write(QStringLiteral("k"), QStringLiteral("secret-value"))));
    EXPECT_EQ(runTask(store.read(QStringLiteral("k"))), std::nullopt);
    EXPECT_FALSE(runTask(store.remove(QStringLiteral("k"))));
    EXPECT_FALSE(store.isAvailable());
    // Three operations and two availability queries lead to one probe, so its answer is
    // remembered.
    EXPECT_EQ(probes, 1);

    int unavailableLines = 0;
    for (const auto &line : capture.lines()) {
        // The refused write carried this value, and it must not reach the log.
        EXPECT_EQ(line.find("secret-value"), std::string::npos);
        if (line.find("[SecureStore] unavailable") != std::string::npos)
            ++unavailableLines;
    }
    EXPECT_EQ(unavailableLines, 1);
}

TEST(SecureStore, ProcessStoreCanBeReplacedByTheFake)
{
    {
        // While this object lives, secureStore() leads to the fake; the end of the block brings
        // the real store back.
        ScopedMemorySecureStore fake;
        ASSERT_TRUE(runTask(secureStore().write(QStringLiteral("a"), QStringLiteral("1"))));
        EXPECT_EQ(fake->entries().at(QStringLiteral("a")), QStringLiteral("1"));
        // The entry "a" is still held, but an unavailable store must hide it just like a missing
        // one.
        fake->setAvailable(false);
        EXPECT_EQ(runTask(secureStore().read(QStringLiteral("a"))), std::nullopt);
        EXPECT_FALSE(runTask(secureStore().write(QStringLiteral("b"), QStringLiteral("2"))));
    }
    // A dynamic_cast of a pointer gives null for a different type, so this tests which kind of
    // store is in place.
    EXPECT_NE(dynamic_cast<KeychainSecureStore *>(&secureStore()), nullptr);
}
