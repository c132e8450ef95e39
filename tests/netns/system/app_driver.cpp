// vornapp-driver: the application's code without its widgets, driven line by
// line from standard input, for the whole-system tests. It registers the host's
// core, system-proxy and VPN-tunnel channels like vornapp, loads the stand-in
// core from the built bundle, signs in with the demo account and runs the main
// screen's connection controller. Its file name starts with the product's, so
// that the helper takes its listener for the product's own.
//
// Commands (one a line; each answers one line "ok ..." or "error ..."):
//   signin EMAIL PASSWORD    start the core, sign in, open the main screen's state
//   tun on|off               switch TUN mode (installs and starts the helper when needed)
//   connect                  connect to the selected node
//   node INDEX               switch to (or, disconnected, select) the visible node INDEX
//   disconnect               take the connection down
//   state                    connected=0|1 tun=0|1 proxy=0|1 node=NAME
//   notice                   the last notice shown ("" when none)
//   signout                  sign out as the settings tab does
//   quit                     end (the orderly exit's fast disconnect first)
#include "app/auth_service.h"
#include "app/core_request.h"
#include "app/desktop_prefs.h"
#include "app/kit/notices.h"
#include "app/main.h"
#include "app/main_screen_state.h"
#include "app/safe_shared_preferences.h"
#include "platform/secure_store.h"
#include "tests/support/async_helpers.h"
#include "tests/support/host_channels.h"

#include <QApplication>

#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

using namespace vorn::app;
using vorn::test::processEventsUntil;
using vorn::test::runTask;

namespace {

// Keeps the event loop running while it waits for the next line.
std::optional<std::string> nextLine()
{
    static std::string buffer;
    for (;;) {
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        pollfd input{0, POLLIN, 0};
        if (::poll(&input, 1, 0) > 0) {
            char chunk[256];
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer.append(chunk, static_cast<size_t>(n));
            continue;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

void answer(const std::string &text)
{
    std::cout << text << std::endl;
}

class Driver {
public:
    Driver()
    {
        auto &area = NoticeArea::instance();
        QObject::connect(&area, &NoticeArea::noticeChanged, [this, &area] {
            if (area.current())
                _lastNotice = area.current()->text.toStdString();
        });
    }

    std::string run(const std::string &line)
    {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "signin") {
            std::string email, password;
            words >> email >> password;
            return signIn(email, password);
        }
        if (command == "quit")
            return quit();
        if (command == "state")
            return stateLine();
        if (command == "notice")
            return "ok " + _lastNotice;
        if (!_state)
            return "error not signed in";
        if (command == "tun") {
            std::string value;
            words >> value;
            runTask(_state->_onWintunEnabledChanged(value == "on"));
            return _state->wintunEnabled() == (value == "on") ? stateLine() : "error TUN mode not switched";
        }
        if (command == "connect") {
            if (!_state->isConnected())
                runTask(_state->_toggleConnection(selectedServer()));
            return _state->isConnected() ? stateLine() : "error not connected";
        }
        if (command == "node") {
            int index = -1;
            words >> index;
            _state->_onSelectedServerIndexChanged(index);
            processEventsUntil([&] { return !_state->isSwitchingNode(); });
            const int now = _state->isConnected() ? _state->connectedServerIndex() : _state->selectedServerIndex();
            return now == index ? stateLine() : "error node not switched";
        }
        if (command == "disconnect") {
            if (_state->isConnected())
                runTask(_state->_toggleConnection(selectedServer()));
            return _state->isConnected() ? "error still connected" : stateLine();
        }
        if (command == "signout") {
            runTask(performLogout());
            _state->dispose();
            _state.reset();
            return "ok signed out";
        }
        return "error unknown command " + command;
    }

    bool done() const { return _done; }

private:
    std::string signIn(const std::string &email, const std::string &password)
    {
        runTask(CoreRequest::startup());
        const LoginResult login =
            runTask(AuthService::login(QString::fromStdString(email), QString::fromStdString(password)));
        if (login.services.empty())
            return "error no services";
        _service = login.services.at(0);
        _data = runTask(AuthService::completeLogin(_service));
        _state = MainScreenState::create(_data, _service);
        _state->start();
        runTask(_state->bootstrapFinished());
        return stateLine();
    }

    std::string quit()
    {
        runTask(shutdownDesktopAppOnExit());
        if (_state) {
            _state->dispose();
            _state.reset();
        }
        _done = true;
        return "ok bye";
    }

    QString selectedServer() const
    {
        const auto servers = _data.visibleServers();
        const int index = _state->selectedServerIndex();
        return index >= 0 && index < static_cast<int>(servers.size()) ? servers[index].name : QString();
    }

    std::string stateLine() const
    {
        if (!_state)
            return "ok signed-out";
        std::string node;
        const auto servers = _data.visibleServers();
        if (const int index = _state->connectedServerIndex(); index >= 0 && index < static_cast<int>(servers.size()))
            node = servers[index].name.toStdString();
        return "ok connected=" + std::to_string(_state->isConnected()) +
               " tun=" + std::to_string(_state->wintunEnabled()) +
               " proxy=" + std::to_string(_state->systemProxyActive()) + " node=" + node;
    }

    AppData _data;
    MyService _service;
    std::shared_ptr<MainScreenState> _state;
    std::string _lastNotice;
    bool _done = false;
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The secrets of this run stay in memory; the system's secret service is not
    // part of what these tests look at.
    vorn::platform::ScopedMemorySecureStore secrets;
    vorn::test::registerHostChannels();
    runTask(clearDesktopSystemProxyOnLaunch());

    Driver driver;
    answer("ok ready");
    while (!driver.done()) {
        const auto line = nextLine();
        if (!line)
            break;
        if (line->empty())
            continue;
        try {
            answer(driver.run(*line));
        } catch (const std::exception &error) {
            answer(std::string("error ") + error.what());
        }
    }
    return 0;
}
