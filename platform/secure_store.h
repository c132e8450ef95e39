// The secret store of the UI code (the Keychain on a Mac; the Secret Service
// here): short texts kept under a name between runs. KeychainSecureStore is the
// real one (QtKeychain, never with its plaintext fallback); MemorySecureStore is
// the fake for tests. When no secret service answers, the store reports itself
// unavailable: reads give nothing and writes are refused, so what would have been
// remembered is simply not kept (said once in the debug log).
#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vorn::platform {

class SecureStore {
public:
    virtual ~SecureStore() = default;

    // False once the store has found that no secret service answers.
    virtual bool isAvailable() const = 0;
    // The stored text; nothing when the entry is missing or the store unavailable.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Whether the text was stored.
    virtual QCoro::Task<bool> write(QString key, QString value) = 0;
    // Whether the entry is gone afterwards (a missing entry counts as removed).
    virtual QCoro::Task<bool> remove(QString key) = 0;
};

// The process's store (a KeychainSecureStore, created on first use).
SecureStore &secureStore();
// Replaces the process's store; nullptr restores the real one. For tests.
void setSecureStore(std::shared_ptr<SecureStore> store);

// Whether a secret service holds its name on the session bus right now. Only a
// running service counts: starting one by bus activation could wait on a prompt.
bool secretServiceAnswers();

class KeychainSecureStore : public SecureStore {
public:
    using Probe = std::function<bool()>;
    // serviceName names the application's items in the secret service.
    explicit KeychainSecureStore(QString serviceName = QStringLiteral("com.vornpelto.vornapp"),
                                 Probe probe = secretServiceAnswers);

    bool isAvailable() const override;
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<bool> write(QString key, QString value) override;
    QCoro::Task<bool> remove(QString key) override;

private:
    // Probes once; afterwards answers what was found. Writes the debug line once.
    bool checkAvailable();
    void markUnavailable(const QString &reason);

    QString _serviceName;
    Probe _probe;
    std::optional<bool> _available;
};

class MemorySecureStore : public SecureStore {
public:
    bool isAvailable() const override { return _available; }
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<bool> write(QString key, QString value) override;
    QCoro::Task<bool> remove(QString key) override;

    void setAvailable(bool available) { _available = available; }
    const std::map<QString, QString> &entries() const { return _entries; }
    void put(const QString &key, const QString &value) { _entries[key] = value; }

private:
    bool _available = true;
    std::map<QString, QString> _entries;
};

// Installs a MemorySecureStore as the process's store while alive. For tests.
class ScopedMemorySecureStore {
public:
    ScopedMemorySecureStore();
    ~ScopedMemorySecureStore();
    ScopedMemorySecureStore(const ScopedMemorySecureStore &) = delete;
    ScopedMemorySecureStore &operator=(const ScopedMemorySecureStore &) = delete;
    MemorySecureStore &store() { return *_store; }
    MemorySecureStore *operator->() { return _store.get(); }

private:
    std::shared_ptr<MemorySecureStore> _store;
};

} // namespace vorn::platform
