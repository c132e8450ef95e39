// Screenshots of every sheet, dialog and page of this family in both themes and
// languages (build/screenshots/), each checked for its title and its colours.
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/screens/advanced_settings_page.h"
#include "app/screens/app_update_dialog.h"
#include "app/screens/mode_selection_drawer.h"
#include "app/screens/plan_selection_drawer.h"
#include "app/screens/routing_rules_page.h"
#include "tests/support/screen_harness.h"
#include "tests/unit/app/service_fixture.h"

#include <gtest/gtest.h>

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;

// Runs one long test for each pairing of language and theme, with a fresh harness over a plain
// page each time. A modal is started without waiting for its answer, photographed through shoot,
// which also looks for a text, and closed through closeModal before the next one opens, since the
// lookups take the first modal layer they find. The settings and rules pages are pushed on the
// navigator instead. Colours are read from single pixels of the window and compared with the
// theme's palette.
MyService service(int64_t id, const QString &name, const QString &status, const QString &due)
{
    MyService s;
    s.id = id;
    s.serviceName = name;
    s.domain = QString("node%1.vorn.example").arg(id);
    s.status = status;
    s.nextDueDate = due;
    s.accessToken = "token";
    return s;
}

using ScreenshotsTest = test::ServiceTest;

TEST_F(ScreenshotsTest, EverySheetDialogAndPageInBothThemesAndLanguages)
{
    for (bool english : {false, true}) {
        for (bool dark : {false, true}) {
            ScreenHarness h({.dark = dark, .english = english, .insets = QMargins(0, 28, 0, 0)});
            const AppThemeColors &palette = dark ? AppThemeColors::dark() : AppThemeColors::light();
            // A page in the surface colour, which is not black in either theme,
            // so that the barrier's dimming shows in both.
            auto *page = new QWidget;
            // Without automatic filling a plain child QWidget draws no background of its own, and
            // the Window colour set below would not reach the pixels that the checks read.
            page->setAutoFillBackground(true);
            QPalette fill = page->palette();
            fill.setColor(QPalette::Window, palette.surface);
            page->setPalette(fill);
            h.setPage(page);
            QWidget *home = h.shell()->navigator()->currentPage();
            // Asserted before the dimming checks: they compare against palette.surface, so they
            // mean nothing unless the undimmed page shows exactly that colour.
            ASSERT_EQ(h.pixel({5, 5}).rgb(), palette.surface.rgb());
            const QString suffix = QString("_%1_%2").arg(dark ? "dark" : "light", english ? "en" : "zh");
            // The wait comes first so that the opening movement has ended before the text is
            // looked up and the picture taken. A missing text is reported but does not stop the
            // run, so the picture is still written, under a name like plan_sheet_dark_en.
            const auto shoot = [&](const QString &name, const QString &title) {
                h.advance(400ms);
                EXPECT_NE(h.findText(title), nullptr) << name.toStdString();
                h.screenshot(name + suffix);
            };
            const auto closeModal = [&] {
                // findChildren hands back a list of its own, so closing layers inside the loop
                // does not disturb the walk. Closing takes time, hence the wait after it: a layer
                // still on its way out would be found by the next findChild.
                for (auto *layer : h.shell()->findChildren<kit::ModalLayer *>())
                    layer->close({});
                h.advance(400ms);
            };
            // The barrier dims the page: black at 54 % over it.
            const auto dimmed = [&] {
                const QColor shown = h.pixel({5, 5});
                const double keep = 1 - kit::ModalLayer::barrierOpacity;
                const QColor expected = QColor::fromRgbF(palette.surface.redF() * keep, palette.surface.greenF() * keep,
                                                         palette.surface.blueF() * keep);
                // With 54 % black a share of 0.46 is left, so a channel of 255 is expected at
                // about 117; two steps either way allow for rounding in the blend.
                return std::abs(shown.red() - expected.red()) <= 2 && std::abs(shown.green() - expected.green()) <= 2 &&
                       std::abs(shown.blue() - expected.blue()) <= 2;
            };

            EXPECT_FALSE(dimmed()) << "nothing dims the page yet";

            // Nobody completes this completer, so the sheet stays in its loading state for the
            // picture. The co_return behind the wait is not reached, but the coroutine has to
            // yield an AppData.
            const PlanLoader never = [](MyService) -> QCoro::Task<AppData> {
                co_await platform::Completer<>().future();
                co_return AppData{};
            };
            test::start(showPlanSelectionDrawer(home, never,
                                                {service(1, "Vorn Basic", "Active", "2026-12-31"),
                                                 service(2, "Vorn Pro", "Active", "2027-03-09"),
                                                 service(3, "Vorn Legacy", "Suspended", "")}));
            shoot("plan_sheet", english ? "Select a service to load" : "选择要加载的服务");
            EXPECT_TRUE(dimmed());
            auto *sheet = qobject_cast<PlanSelectionSheet *>(h.shell()->findChild<kit::ModalLayer *>()->content());
            h.tap(sheet->card(1));
            h.tap(sheet->confirmButton());
            shoot("plan_sheet_loading", english ? "Vorn Pro" : "Vorn Pro");
            closeModal();

            test::start(showNoAvailableServicesDialog(home, "session"));
            shoot("no_services_dialog", english ? "No available services" : "没有可用服务");
            closeModal();

            showModeSelectionDrawer(home, "rule", [](QString) -> QCoro::Task<> { co_return; });
            shoot("mode_sheet", english ? "Already using this mode" : "当前已是此模式");
            closeModal();

            test::start(showAppUpdateDialog(
                home, {.available = true, .latestVersion = "2.4.0", .downloadUrl = "https://example.com/vorn.dmg"}));
            shoot("update_optional", english ? "Download" : "下载");
            closeModal();
            // An empty version together with force. Taps do not close a forced alert, but
            // closeModal works on the layer itself and so takes it down too.
            test::start(showAppUpdateDialog(home, {.available = true,
                                                   .latestVersion = "",
                                                   .downloadUrl = "https://example.com/vorn.dmg",
                                                   .force = true}));
            shoot("update_forced", english ? "Update now" : "立即更新");
            closeModal();

            AdvancedSettingsPage::Fields fields;
            fields.proxyPort = 7897;
            fields.systemProxyAutoEnabled = true;
            fields.trayIconVisible = true;
            auto *advanced = new AdvancedSettingsPage(fields);
            h.shell()->navigator()->pushPage(advanced);
            shoot("advanced_settings", english ? "Advanced settings" : "高级设置");
            // The page's background and an "on" switch in the secondary colour.
            EXPECT_EQ(h.pixel({3, 300}).rgb(), palette.background.rgb());
            kit::Switch *on = advanced->systemProxySwitch();
            // pixel takes window coordinates, so the point, 6 px in from the switch's left end at
            // half height, is mapped to the shell first.
            EXPECT_EQ(h.pixel(on->mapTo(h.shell(), QPoint(6, on->height() / 2))).rgb(), palette.secondary.rgb());

            showProxyPortDrawer(advanced, 7897, [](int) -> QCoro::Task<> { co_return; });
            h.advance(400ms);
            auto *port = qobject_cast<ProxyPortSheet *>(h.shell()->findChild<kit::ModalLayer *>()->content());
            // 70000 lies above 65535, so the range message appears, and that message is what the
            // next shot looks for.
            h.type(port->field(), "70000");
            shoot("proxy_port_sheet",
                  english ? "Enter a port number between 1 and 65535" : "请输入 1-65535 之间的端口号");
            closeModal();
            h.shell()->navigator()->pop();
            h.advance(400ms);

            auto *rules = new RoutingRulesPage(
                RoutingRules({"example.com", "intranet.example"}, {"google.com"}, {"192.168.0.0/16"}, {}), false);
            h.shell()->navigator()->pushPage(rules);
            shoot("routing_rules", english ? "Custom rules" : "自定义规则");
            EXPECT_EQ(h.pixel({3, 300}).rgb(), palette.background.rgb());
        }
    }
}

} // namespace
} // namespace vorn::app
