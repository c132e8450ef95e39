/*
 * Picks one first process per directory and name by a file lock, and lets later processes reach it
 * over loopback. isFirstInstance takes the lock, then starts the server and publishes its port and
 * token; requestFocus, in another process, reads these back, sends the token and awaits the reply.
 * Both sides must use the same directory and name, since the file paths are built from them.
 * Requests are handled in Qt signal handlers, so the first process needs a running event loop to
 * answer. Teardown stops the server, withdraws the registration and releases the lock last.
 */
#include "platform/single_instance.h"

#include "platform/async/completer.h"
#include "platform/debug_log.h"
#include "platform/unique_fd.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vorn::platform {

namespace {

// A request is "focus " (6 bytes), 64 hex digits and a newline, 71 bytes in all, so this leaves
// ample room while bounding what a peer can make the server buffer.
constexpr qint64 kMaxLine = 256;
constexpr size_t kMaxRegistration = 4096;

// Gives two lowercase digits per byte, high half first: 175 (0xAF) has 175 >> 4 = 10 and 175 & 15
// = 15, which gives "af". The numbers come from the operating system's generator, since the result
// serves as a secret.
std::string randomHex(int bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    auto *generator = QRandomGenerator::system();
    for (int i = 0; i < bytes; ++i) {
        const auto value = static_cast<unsigned>(generator->bounded(256));
        text += digits[value >> 4];
        text += digits[value & 15];
    }
    return text;
}

bool sameSecret(const QByteArray &given, const std::string &expected)
{
    if (static_cast<size_t>(given.size()) != expected.size())
        return false;
    // Differences are gathered over the full length instead of stopping at the first one, so the
    // time taken does not tell how many leading characters were right.
    unsigned char difference = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        difference |=
            static_cast<unsigned char>(given[static_cast<qsizetype>(i)]) ^ static_cast<unsigned char>(expected[i]);
    return difference == 0;
}

// A regular file of this user, opened without following a link; -1 otherwise.
int openOwnFile(const std::filesystem::path &path, int flags, mode_t mode, std::string &why)
{
    // O_NOFOLLOW makes the open fail when the last path component is a link. The mode matters only
    // when flags contain O_CREAT.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat info {};
    // The open descriptor is checked, not the path, so the file cannot be swapped between the
    // check and its use.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        why = "not a file of this user";
        return -1;
    }
    return fd;
}

struct Registration {
    int port = 0;
    std::string token;
};

Registration readRegistration(const std::filesystem::path &path)
{
    std::string why;
    const int fd = openOwnFile(path, O_RDONLY, 0, why);
    if (fd < 0)
        throw SingleInstanceError("no registration (" + why + ")");
    // One read of at most 4096 bytes is made; a longer file is cut off there and then fails as
    // JSON below.
    std::string text(kMaxRegistration, '\0');
    const ssize_t count = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (count <= 0)
        throw SingleInstanceError("empty registration");
    text.resize(static_cast<size_t>(count));
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // fails the next test.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    Registration registration;
    if (json.is_object() && json.contains("port") && json["port"].is_number_integer() && json.contains("token") &&
        json["token"].is_string()) {
        registration.port = json["port"].get<int>();
        registration.token = json["token"].get<std::string>();
    }
    // Missing or wrongly typed fields leave the defaults, port 0 and an empty token, which are
    // rejected here together with ports out of range.
    if (registration.port < 1 || registration.port > 65535 || registration.token.empty())
        throw SingleInstanceError("unreadable registration");
    return registration;
}

} // namespace

// The server's handlers capture a plain pointer to this object, so the server must be destroyed
// before it; the guard's destructor sees to that.
struct SingleInstanceGuard::State {
    std::filesystem::path directory;
    std::string appName;
    FocusCallback onFocus;
    // Empty until isFirstInstance has decided, then fixed for the life of the guard.
    std::optional<bool> first;
    UniqueFd lockFd;
    std::string token;
    std::unique_ptr<QTcpServer> server;
    bool registered = false;

    // Runs on each readyRead of a connection. TCP may deliver the request in pieces, so an
    // incomplete line is left in the buffer until more arrives; over 256 bytes without a newline
    // drop the connection.
    void answer(QTcpSocket *socket)
    {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > kMaxLine)
                socket->abort();
            return;
        }
        const QByteArray line = socket->readLine(kMaxLine + 1).trimmed();
        const QByteArray prefix("focus ");
        const bool accepted = line.startsWith(prefix) && sameSecret(line.mid(prefix.size()), token);
        socket->write(accepted ? "ok\n" : "denied\n");
        // Closes only after the queued reply has been written, so the peer still gets its answer.
        socket->disconnectFromHost();
        if (!accepted) {
            debugLog("[SingleInstance] refused a focus request with a wrong token");
            return;
        }
        if (onFocus)
            onFocus();
    }

    // A failure here leaves the process the first instance, lock held, but with no registration of
    // its own for others to find.
    void listen()
    {
        server = std::make_unique<QTcpServer>();
        // Port 0 lets the system choose a free one; the real number is known only after this call,
        // so the registration is written at the end.
        if (!server->listen(QHostAddress::LocalHost, 0)) {
            debugLog("[SingleInstance] cannot listen for focus requests: " + server->errorString().toStdString());
            server.reset();
            return;
        }
        token = randomHex(32);
        QTcpServer *raw = server.get();
        // The server is the context object, so the connection ends with it. Accepted sockets are
        // its children and go with it too.
        QObject::connect(raw, &QTcpServer::newConnection, raw, [this, raw] {
            while (QTcpSocket *socket = raw->nextPendingConnection()) {
                // Without this, finished sockets would pile up until the server itself is
                // destroyed.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
            }
        });
        writeRegistration();
    }

    // Written to a fresh file of this folder, then renamed over the old one.
    void writeRegistration()
    {
        const auto target = directory / (appName + ".pid");
        const auto temporary = directory / (appName + ".pid." + randomHex(8) + ".tmp");
        // O_EXCL refuses a name that already exists, so nothing already there is written into. The
        // temporary file sits in the target's own folder because rename replaces atomically only
        // within one file system; a reader sees the old registration or the new one, not half of
        // it.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            debugLog(std::string("[SingleInstance] cannot write the registration: ") + std::strerror(errno));
            return;
        }
        nlohmann::json json;
        json["pid"] = static_cast<int64_t>(::getpid());
        json["port"] = server->serverPort();
        json["token"] = token;
        const std::string text = json.dump();
        // A short write counts as a failure: the temporary file is removed and the target stays as
        // it was.
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
            debugLog(std::string("[SingleInstance] cannot write the registration: ") + std::strerror(errno));
            ::unlink(temporary.c_str());
            return;
        }
        // Tells the destructor that there is a registration to withdraw.
        registered = true;
    }
};

SingleInstanceGuard::SingleInstanceGuard(std::filesystem::path directory, std::string appName, FocusCallback onFocus)
    : _state(std::make_shared<State>())
{
    _state->directory = std::move(directory);
    _state->appName = std::move(appName);
    _state->onFocus = std::move(onFocus);
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    if (_state->server)
        _state->server->close();
    // The lock is still held during the steps below, so no new process can become first and
    // register between the token check and the removal.
    _state->server.reset();
    if (_state->registered) {
        // An exception leaving a destructor would end the program, and a registration that is gone
        // or unreadable needs no removal.
        try {
            // Only while it is still ours: a later first instance may have replaced it.
            if (readRegistration(registrationFile()).token == _state->token)
                removeOwnFile(registrationFile());
        } catch (const std::exception &) {
        }
    }
    // The lock file stays: removing it would let two instances lock different files.
    _state->lockFd.reset();
}

std::filesystem::path SingleInstanceGuard::registrationFile() const
{
    return _state->directory / (_state->appName + ".pid");
}

std::filesystem::path SingleInstanceGuard::lockFile() const
{
    return _state->directory / (_state->appName + ".pid.lock");
}

bool SingleInstanceGuard::isFirstInstance()
{
    auto &state = *_state;
    // The answer must be remembered: a second flock through a newly opened descriptor would
    // conflict with the lock this process already holds, and the first instance would be told
    // false.
    if (state.first)
        return *state.first;
    std::string why;
    const int fd = openOwnFile(lockFile(), O_RDWR | O_CREAT, 0600, why);
    if (fd < 0) {
        debugLog("[SingleInstance] lock file unusable (" + why + "); running without the guard");
        state.first = true;
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        // Only this error means that another holder exists. Other failures let the program start
        // as first, without lock or server, rather than keep it from running.
        if (error == EWOULDBLOCK) {
            state.first = false;
            return false;
        }
        debugLog(std::string("[SingleInstance] cannot lock (") + std::strerror(error) + "); running without the guard");
        state.first = true;
        return true;
    }
    // The lock lasts as long as this descriptor stays open, so the state keeps it.
    state.lockFd.reset(fd);
    state.first = true;
    state.listen();
    return true;
}

QCoro::Task<> SingleInstanceGuard::requestFocus(Duration limit)
{
    // Fails before a socket or timer exists, so there is nothing to clean up on this path.
    const Registration registration = readRegistration(registrationFile());
    Completer<std::string> answer;
    // Becomes null if the socket is destroyed during the wait, which the cleanup below checks.
    QPointer<QTcpSocket> socket = new QTcpSocket();
    const QByteArray request = QByteArray("focus ") + QByteArray::fromStdString(registration.token) + '\n';
    QObject::connect(socket, &QTcpSocket::connected, socket, [socket, request] { socket->write(request); });
    // The reply line, a socket error and the timer each settle the same answer, so the wait ends
    // whichever comes first.
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer]() mutable {
        if (socket->canReadLine())
            answer.complete(socket->readLine(kMaxLine).trimmed().toStdString());
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [socket, answer]() mutable {
        answer.fail(std::make_exception_ptr(SingleInstanceError(socket->errorString().toStdString())));
    });
    Clock &clock = processClock();
    const uint64_t timer = clock.callAfter(limit, [answer]() mutable {
        answer.fail(std::make_exception_ptr(SingleInstanceError("no answer from the running instance")));
    });
    socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(registration.port));
    // The failure is held back so that success and failure share one cleanup: the timer is
    // cancelled and the socket dropped before anything is thrown.
    std::exception_ptr failure;
    std::string reply;
    try {
        reply = co_await answer.future();
    } catch (...) {
        failure = std::current_exception();
    }
    clock.cancel(timer);
    if (socket) {
        socket->abort();
        // Deferred deletion also covers resuming inside one of the socket's own signals, where a
        // direct delete would destroy the object that is still emitting.
        socket->deleteLater();
    }
    if (failure)
        std::rethrow_exception(failure);
    if (reply != "ok")
        throw SingleInstanceError("the running instance refused the request");
}

std::filesystem::path SingleInstanceGuard::temporaryDirectory()
{
    std::string folder = "/tmp";
    // An empty variable counts as unset: with TMPDIR="" and TEMP="/var/t/" the result is "/var/t".
    // A lone "/" is kept, as stripping it would leave an empty path.
    for (const char *name : {"TMPDIR", "TEMP", "TMP"}) {
        const char *value = std::getenv(name);
        if (value && *value) {
            folder = value;
            break;
        }
    }
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

bool removeOwnFile(const std::filesystem::path &path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return false;
        throw std::system_error(errno, std::generic_category(), path.string());
    }
    if (info.st_uid != ::geteuid())
        return false;
    // A file that vanished since the lstat is no error; the result is still true.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), path.string());
    return true;
}

} // namespace vorn::platform
