/*
 * Keeps secrets under string keys, either in the system keychain or in memory, behind one
 * replaceable process-wide store. Keychain calls are coroutines: each first checks availability,
 * then starts a QtKeychain job and waits for its outcome. The first use probes for a secret
 * service and remembers the answer; a job error that means there is no backend also marks the
 * store unavailable, and later calls then return at once without a job. Failures reach callers as
 * an empty optional or false, with details going to the debug log.
 */
#include "platform/secure_store.h"

#include "platform/async/completer.h"
#include "platform/debug_log.h"
#include "platform/replaceable.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <qt6keychain/keychain.h>

namespace vorn::platform {

namespace {

constexpr const char *kSecretServiceName = "org.freedesktop.secrets";

// What is kept of a job after it has deleted itself; the text is filled only by read jobs.
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QString text;
};

// Runs one job to its end. The job deletes itself after finishing; its results
// are copied out in the finished handler, before anything else can run.
QCoro::Task<JobOutcome> runJob(QKeychain::Job *job)
{
    // The plaintext fallback would keep secrets in a settings file: never.
    job->setInsecureFallback(false);
    // Callers must not touch the job once runJob has returned to them.
    job->setAutoDelete(true);
    Completer<JobOutcome> done;
    QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job *finished) mutable {
        JobOutcome outcome;
        outcome.error = finished->error();
        outcome.errorText = finished->errorString();
        // The cast gives null for write and delete jobs, which carry no text to return.
        if (auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            outcome.text = reader->textData();
        done.complete(std::move(outcome));
    });
    // Started only after the handler is connected, so the finished signal cannot be missed.
    job->start();
    co_return co_await done.future();
}

// Only these errors condemn the whole store; others, such as a refused access, concern a single
// call.
bool meansNoService(QKeychain::Error error)
{
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented;
}

} // namespace

using SecureStoreSeam = Replaceable<SecureStore, madeAfresh<SecureStore, KeychainSecureStore>>;

// The seam's slot owns the store, so do not keep the reference across a call to setSecureStore.
SecureStore &secureStore()
{
    return *SecureStoreSeam::current();
}

// Null brings back the default, made anew at the next access, so availability is probed again.
void setSecureStore(std::shared_ptr<SecureStore> store)
{
    SecureStoreSeam::set(std::move(store));
}

bool secretServiceAnswers()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // Asks the bus whether the name has an owner now; a failed query counts as no.
    const auto reply = bus.interface()->isServiceRegistered(QString::fromLatin1(kSecretServiceName));
    return reply.isValid() && reply.value();
}

KeychainSecureStore::KeychainSecureStore(QString serviceName, Probe probe)
    : _serviceName(std::move(serviceName)), _probe(std::move(probe))
{
}

// Does not probe: before the first read, write or remove it answers true.
bool KeychainSecureStore::isAvailable() const
{
    return _available.value_or(true);
}

// Probes at most once per store object, at the first operation, and keeps the answer.
bool KeychainSecureStore::checkAvailable()
{
    if (!_available) {
        _available = true;
        if (!_probe())
            markUnavailable(QStringLiteral("no secret service on the session bus"));
    }
    return *_available;
}

// Logs only on the change from available (or not yet known) to unavailable, so repeated failures
// do not fill the log. Nothing here turns the store available again.
void KeychainSecureStore::markUnavailable(const QString &reason)
{
    const bool wasAvailable = _available.value_or(true);
    _available = false;
    if (wasAvailable)
        debugLog("[SecureStore] unavailable (" + reason.toStdString() + "); the session is not remembered");
}

// Returns none alike for no service, no entry and a failed read; a missing entry is normal and is
// not logged.
QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    if (!checkAvailable())
        co_return std::nullopt;
    auto *job = new QKeychain::ReadPasswordJob(_serviceName);
    job->setKey(key);
    const JobOutcome outcome = co_await runJob(job);
    if (outcome.error == QKeychain::NoError)
        co_return outcome.text;
    if (meansNoService(outcome.error))
        markUnavailable(outcome.errorText);
    else if (outcome.error != QKeychain::EntryNotFound)
        debugLog("[SecureStore] read " + key.toStdString() + " failed: " + outcome.errorText.toStdString());
    co_return std::nullopt;
}

// On failure the log gets the key and the error text, but not the value.
QCoro::Task<bool> KeychainSecureStore::write(QString key, QString value)
{
    if (!checkAvailable())
        co_return false;
    auto *job = new QKeychain::WritePasswordJob(_serviceName);
    job->setKey(key);
    job->setTextData(value);
    const JobOutcome outcome = co_await runJob(job);
    if (outcome.error == QKeychain::NoError)
        co_return true;
    if (meansNoService(outcome.error))
        markUnavailable(outcome.errorText);
    else
        debugLog("[SecureStore] write " + key.toStdString() + " failed: " + outcome.errorText.toStdString());
    co_return false;
}

QCoro::Task<bool> KeychainSecureStore::remove(QString key)
{
    if (!checkAvailable())
        co_return false;
    auto *job = new QKeychain::DeletePasswordJob(_serviceName);
    job->setKey(key);
    const JobOutcome outcome = co_await runJob(job);
    // An entry that was not there counts as removed, so removing twice succeeds both times.
    if (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound)
        co_return true;
    if (meansNoService(outcome.error))
        markUnavailable(outcome.errorText);
    else
        debugLog("[SecureStore] remove " + key.toStdString() + " failed: " + outcome.errorText.toStdString());
    co_return false;
}

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key)
{
    if (!_available)
        co_return std::nullopt;
    const auto it = _entries.find(key);
    if (it == _entries.end())
        co_return std::nullopt;
    // A copy: QCoro moves from a non-const lvalue handed to co_return.
    std::optional<QString> value = it->second;
    co_return value;
}

QCoro::Task<bool> MemorySecureStore::write(QString key, QString value)
{
    if (!_available)
        co_return false;
    // Replaces an earlier value under the same key.
    _entries[key] = std::move(value);
    co_return true;
}

QCoro::Task<bool> MemorySecureStore::remove(QString key)
{
    if (!_available)
        co_return false;
    // Erasing an absent key does nothing and still reports success, as the keychain store does.
    _entries.erase(key);
    co_return true;
}

// Installs the memory store for the life of this object, which also keeps its own share of it.
ScopedMemorySecureStore::ScopedMemorySecureStore() : _store(std::make_shared<MemorySecureStore>())
{
    setSecureStore(_store);
}

ScopedMemorySecureStore::~ScopedMemorySecureStore()
{
    // Puts the default back, not whatever store was installed before this scope, so nested scopes
    // do not restore the outer one.
    setSecureStore(nullptr);
}

} // namespace vorn::platform
