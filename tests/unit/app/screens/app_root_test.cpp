// The application root: palettes, locale resolution, the stored theme mode, the
// pickers, the 200 ms blend that recolours open pages in place, the window
// title after the first frame, and screenshots of the pickers.
#include "app/app_locale.h"
#include "app/kit/controls.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/kit/notices.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "app/safe_shared_preferences.h"
#include "app/screens/app_pickers.h"
#include "app/screens/app_theme.h"
#include "app/screens/vorn_vpn_app.h"
#include "platform/system_appearance.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"
#include "tests/support/temp_dir.h"

#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <fstream>

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;

TEST(AppThemeColors, PalettesHoldTheTwelveRolesExactly)
{
    const AppThemeColors &l = AppThemeColors::light();
    const AppThemeColors &d = AppThemeColors::dark();
    // The values are written as alpha, red, green, blue. The bars are slightly transparent with
    // alpha F2, while the clear colours have alpha 0 but keep white in the light palette and black
    // in the dark one.
    const std::vector<std::pair<QColor, QRgb>> expected = {
        {l.primary, 0xFF0066CC},          {l.secondary, 0xFF0071E3},          {l.surface, 0xFFFFFFFF},
        {l.background, 0xFFF5F5F7},       {l.snackBarBackground, 0xFF272729}, {l.textPrimary, 0xFF1D1D1F},
        {l.textSecondary, 0xFF333333},    {l.textMuted, 0xFF7A7A7A},          {l.divider, 0xFFE0E0E0},
        {l.surfaceSecondary, 0xFFFAFAFC}, {l.barBackground, 0xF2FFFFFF},      {l.clear, 0x00FFFFFF},
        {d.primary, 0xFF0A84FF},          {d.secondary, 0xFF409CFF},          {d.surface, 0xFF1C1C1E},
        {d.background, 0xFF000000},       {d.snackBarBackground, 0xFF3A3A3C}, {d.textPrimary, 0xFFF5F5F7},
        {d.textSecondary, 0xFFAEAEB2},    {d.textMuted, 0xFF8E8E93},          {d.divider, 0xFF38383A},
        {d.surfaceSecondary, 0xFF2C2C2E}, {d.barBackground, 0xF2000000},      {d.clear, 0x00000000},
    };
    for (const auto &[color, rgba] : expected)
        EXPECT_EQ(color.rgba(), rgba) << std::hex << rgba;
    EXPECT_TRUE(d.isDark());
    EXPECT_FALSE(l.isDark());

    const AppThemeColors half = l.lerp(d, 0.5);
    // Halfway from F5F5F7 to black is 122.5 for red and green and 123.5 for blue, which round up
    // to 7B and 7C.
    EXPECT_EQ(half.background, QColor(0x7B, 0x7B, 0x7C));
    EXPECT_EQ(half.barBackground.alpha(), 0xF2);
    // The ends of the blend must equal the palettes exactly, with no rounding left over.
    EXPECT_EQ(l.lerp(d, 0), l);
    EXPECT_EQ(l.lerp(d, 1), d);
}

TEST(LocaleResolution, FirstSupportedLanguageOfTheListElseChinese)
{
    struct Case {
        // An empty choice means that the system's list decides.
        std::optional<QLocale> chosen;
        QStringList system;
        AppLanguage expected;
    };
    // French is not supported, so {"fr", "en"} skips to English, while {"fr"} and an empty list
    // end at Chinese. Region and script are ignored: zh-Hant-TW gives zh and en-GB gives en. An
    // explicit choice wins over the system's list.
    const Case cases[] = {
        {std::nullopt, {"fr", "en"}, AppLanguage::en},
        {std::nullopt, {"fr"}, AppLanguage::zh},
        {std::nullopt, {"zh-Hant-TW"}, AppLanguage::zh},
        {std::nullopt, {"en-GB"}, AppLanguage::en},
        {std::nullopt, {}, AppLanguage::zh},
        {QLocale("en"), {"zh-CN"}, AppLanguage::en},
        {QLocale("zh"), {"en-US"}, AppLanguage::zh},
    };
    for (const Case &c : cases)
        EXPECT_EQ(resolveAppLanguage(c.chosen, c.system), c.expected) << c.system.join(",").toStdString();
}

// A preferences file of the test's own, and both controllers at their start.
class AppRootTest : public ::testing::Test {
protected:
    // The controllers and the system appearance are shared by the whole process, so each test puts
    // them at a known start. The fixed light appearance and Chinese system language keep the
    // results independent of the machine.
    void SetUp() override
    {
        reopen();
        AppThemeController::resetForTests();
        AppLocaleController::instance().resetForTesting();
        platform::SystemAppearance::instance().setDarkForTesting(false);
        platform::SystemAppearance::instance().setUiLanguagesForTesting(QStringList{"zh-CN"});
    }
    // Clears the same shared state again, so that later tests do not see this test's store, theme,
    // language or overrides.
    void TearDown() override
    {
        resetSharedPreferencesForTesting();
        AppThemeController::resetForTests();
        AppLocaleController::instance().resetForTesting();
        platform::SystemAppearance::instance().setDarkForTesting(std::nullopt);
        platform::SystemAppearance::instance().setUiLanguagesForTesting(std::nullopt);
    }
    std::filesystem::path prefsPath() const { return dir.path() / "preferences.json"; }
    // Drops the kept store so that the next use reads the file again.
    void reopen() { setSharedPreferencesPathForTesting(prefsPath()); }
    void writePrefs(const std::string &json)
    {
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before the store is dropped.
        std::ofstream(prefsPath()) << json;
        reopen();
    }
    // Returns the raw text without parsing it, so that an untouched file can be checked byte for
    // byte.
    std::string readPrefs() const
    {
        std::ifstream in(prefsPath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Reads the mode from the file and not from the kept store, which it drops on the way. An
    // empty result means that the key is absent.
    std::optional<std::string> storedTheme()
    {
        reopen();
        return loadSharedPreferencesSafely()->getString(AppThemeController::preferenceKey);
    }
    // Keeps the other options, such as the insets, but replaces the shell with an application root
    // built with its defaults.
    static test::ScreenOptions rootOptions(test::ScreenOptions options = {})
    {
        options.shell = [] { return new VornVpnApp(); };
        return options;
    }
    // The cast is unchecked and holds only for a harness whose shell is a VornVpnApp, as
    // rootOptions makes it.
    VornVpnApp *root(ScreenHarness &h) { return static_cast<VornVpnApp *>(h.shell()); }

    // Must stay above home, which uses its path when it is constructed. Members are destroyed in
    // reverse order, so home goes before the folder does.
    test::TempDir dir{"vorn-app-root"};
    test::ScopedEnv home{"HOME", dir.path().string()};
};

TEST_F(AppRootTest, StoredThemeModeTable)
{
    struct Case {
        const char *json;
        ThemeMode expected;
    };
    // The stored word is matched exactly: "Dark" with a capital and empty text both read as
    // system, as a missing key does.
    for (const Case &c :
         {Case{"{}", ThemeMode::system}, Case{R"({"app_theme_mode":"Dark"})", ThemeMode::system},
          Case{R"({"app_theme_mode":""})", ThemeMode::system}, Case{R"({"app_theme_mode":"light"})", ThemeMode::light},
          Case{R"({"app_theme_mode":"dark"})", ThemeMode::dark}}) {
        test::runTask(AppThemeController::instance().setThemeMode(ThemeMode::light)); // another state first
        writePrefs(c.json);
        test::runTask(AppThemeController::instance().load());
        EXPECT_EQ(AppThemeController::instance().themeMode(), c.expected) << c.json;
    }
}

TEST_F(AppRootTest, SettingTheModeWritesOrRemovesTheKey)
{
    writePrefs("{}");
    AppThemeController &controller = AppThemeController::instance();
    int notified = 0;
    // The controller is its own context object and outlives the test, so this connection does not
    // end by itself.
    QObject::connect(&controller, &AppThemeController::changed, &controller, [&] { ++notified; });
    test::runTask(controller.setThemeMode(ThemeMode::light));
    EXPECT_EQ(storedTheme(), "light");
    test::runTask(controller.setThemeMode(ThemeMode::dark));
    EXPECT_EQ(storedTheme(), "dark");
    test::runTask(controller.setThemeMode(ThemeMode::system));
    // System is the default and is kept by having no key, not by storing a word for it.
    EXPECT_EQ(storedTheme(), std::nullopt);
    // Three different modes were set after the start, one signal for each.
    EXPECT_EQ(notified, 3);
    test::runTask(controller.setThemeMode(ThemeMode::system)); // the same: nothing
    EXPECT_EQ(notified, 3);
    // The slot refers to the local counter, so it must be disconnected before the test returns.
    QObject::disconnect(&controller, nullptr, nullptr, nullptr);
    EXPECT_EQ(AppThemeController::labelFor(ThemeMode::system, AppLocalizations::forLanguage(AppLanguage::zh)),
              "跟随系统");
    EXPECT_EQ(AppThemeController::labelFor(ThemeMode::dark, AppLocalizations::forLanguage(AppLanguage::en)), "Dark");
}

TEST_F(AppRootTest, ThemePickerWritesOnlyARealChange)
{
    writePrefs(R"({"app_theme_mode":"light"})");
    ScreenHarness h(rootOptions());
    // Nothing in the test has loaded the mode, so this shows that building the root reads it from
    // the file.
    EXPECT_EQ(AppThemeController::instance().themeMode(), ThemeMode::light);
    QWidget *context = h.shell()->navigator()->currentPage();
    // The time is kept besides the contents because a rewrite with the same text would show only
    // in the time.
    const auto before = std::filesystem::last_write_time(prefsPath());
    const std::string contents = readPrefs();

    // The current option: the sheet closes, nothing is written.
    auto picker = test::start(showAppThemePicker(context));
    h.advance(300ms);
    EXPECT_NE(h.findText("外观"), nullptr);
    h.tapText("浅色");
    EXPECT_TRUE(picker->done);
    h.advance(300ms);
    // Dismissed: nothing either.
    picker = test::start(showAppThemePicker(context));
    h.advance(300ms);
    // Taps the modal layer near its top, outside the sheet, which dismisses it without a choice.
    h.tapAt(h.shell()->findChild<kit::ModalLayer *>(), {275, 50});
    EXPECT_TRUE(picker->done);
    EXPECT_EQ(readPrefs(), contents);
    EXPECT_EQ(std::filesystem::last_write_time(prefsPath()), before);
    // Lets the closing sheet finish before another picker is opened.
    h.advance(300ms);

    // System removes the key and follows the system's dark appearance.
    platform::SystemAppearance::instance().setDarkForTesting(true);
    picker = test::start(showAppThemePicker(context));
    h.advance(300ms);
    h.tapText("跟随系统");
    EXPECT_TRUE(picker->done);
    EXPECT_EQ(storedTheme(), std::nullopt);
    EXPECT_TRUE(root(h)->isDark());
}

TEST_F(AppRootTest, LanguagePickerChangesTheRootLanguage)
{
    writePrefs("{}");
    // French is not supported, so the second entry decides and the root starts in English.
    platform::SystemAppearance::instance().setUiLanguagesForTesting(QStringList{"fr", "en"});
    ScreenHarness h(rootOptions());
    h.flush();
    EXPECT_EQ(root(h)->language(), AppLanguage::en);
    EXPECT_FALSE(appL10n().isChinese());
    QWidget *context = h.shell()->navigator()->currentPage();

    // Dismissed: nothing changes.
    auto picker = test::start(showAppLanguagePicker(context));
    h.advance(300ms);
    EXPECT_NE(h.findText("Language"), nullptr);
    h.tapAt(h.shell()->findChild<kit::ModalLayer *>(), {275, 50});
    EXPECT_TRUE(picker->done);
    EXPECT_EQ(readPrefs(), "{}");
    h.advance(300ms);

    picker = test::start(showAppLanguagePicker(context));
    h.advance(300ms);
    h.tapText("简体中文");
    EXPECT_TRUE(picker->done);
    // The running root takes the new language at once, without being built again.
    EXPECT_EQ(root(h)->language(), AppLanguage::zh);
    EXPECT_TRUE(appL10n().isChinese());
    // Drops the kept store so that the next line checks what was written to the file.
    reopen();
    EXPECT_EQ(loadSharedPreferencesSafely()->getString(kPrefAppLocale), "zh");

    // With French alone in the system's list, following the system ends at the Chinese fallback.
    platform::SystemAppearance::instance().setUiLanguagesForTesting(QStringList{"fr"});
    AppLocaleController::instance().setPreference(AppLocalePreference::system);
    EXPECT_EQ(root(h)->language(), AppLanguage::zh);
}

// A page with a field: its state must survive a theme change.
class FieldPage : public QWidget {
public:
    FieldPage()
    {
        auto *column = new QVBoxLayout(this);
        // The wide top margin keeps the field away from the upper part of the page, where the test
        // probes the bare background.
        column->setContentsMargins(20, 300, 20, 20);
        field = new kit::TextField("mail_outline", "Email address");
        column->addWidget(field);
        column->addStretch();
    }
    kit::TextField *field;
};

TEST_F(AppRootTest, ThemeChangeBlendsOpenPagesInPlace)
{
    writePrefs("{}");
    ScreenHarness h(rootOptions());
    auto *page = new FieldPage;
    h.setPage(page);
    h.type(page->field, "user@example.com");
    // Lies left of the 20 pixel margin and above the field, so nothing but the page background is
    // drawn there.
    const QPoint probe(5, 100);
    EXPECT_EQ(h.pixel(probe).rgb(), AppThemeColors::light().background.rgb());

    // Started without waiting for it, so that the harness can stop the clock in the middle of the
    // blend.
    test::start(AppThemeController::instance().setThemeMode(ThemeMode::dark));
    h.advance(100ms);
    // At 100 of the 200 ms the blend stands at 0.5, which makes the background 7B7B7C.
    const QColor half = lerpColor(AppThemeColors::light().background, AppThemeColors::dark().background, 0.5);
    EXPECT_EQ(h.pixel(probe).rgb(), half.rgb());
    h.advance(100ms);
    EXPECT_EQ(h.pixel(probe).rgb(), AppThemeColors::dark().background.rgb());
    // The same page, with what was typed.
    EXPECT_EQ(h.shell()->navigator()->currentPage(), page);
    EXPECT_EQ(page->field->text(), "user@example.com");
    // The line edit inside the field draws with its own palette, so that has to be recoloured as
    // well.
    EXPECT_EQ(page->field->lineEdit()->palette().color(QPalette::Text), AppThemeColors::dark().textPrimary);
}

TEST_F(AppRootTest, WindowTitleAfterTheFirstFrame)
{
    // Fixes the language, so that the caption and the root's language do not depend on the
    // system's list.
    writePrefs(R"({"app_locale_preference":"en"})");
    QCoreApplication::setApplicationVersion("1.0.0");
    int applied = 0;
    VornVpnApp *app = nullptr;
    {
        test::ScreenOptions options;
        options.shell = [&] {
            // With this callback the title step can be counted.
            app = new VornVpnApp({.home = nullptr, .applyWindowTitle = [&] { ++applied; }});
            return app;
        };
        ScreenHarness h(options); // shown: the first frame is painted
        // Runs what the first frame has queued; the title is expected only after that.
        QCoreApplication::processEvents();
        EXPECT_EQ(applied, 1);
        // Paints once more: a later frame must not apply the title again.
        h.grab();
        QCoreApplication::processEvents();
        EXPECT_EQ(applied, 1);
    }
    // Without a tray controller the root sets the caption itself.
    ScreenHarness h(rootOptions());
    QCoreApplication::processEvents();
    EXPECT_EQ(root(h)->language(), AppLanguage::en);
    EXPECT_EQ(h.shell()->windowTitle(), "Vorn VPN v1.0.0");
}

// The pixels of the row's check-mark area in the palette's secondary colour.
int checkMarkPixels(const ScreenHarness &h, kit::OptionRow *row, const AppThemeColors &colors)
{
    const QImage shot = h.grab();
    // The area is 24 by 24, begins 48 from the row's right edge and is centred in its height; in a
    // row 56 high it starts at 16. Its offsets are used directly as image pixels, so the grab has
    // to be at scale 1.
    const QPoint origin = row->mapTo(h.shell(), QPoint(row->width() - 48, (row->height() - 24) / 2));
    int count = 0;
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            // Only the exact colour counts. Blended edge pixels are left out, so the caller asks
            // for more than 10 matches and not for a fixed number.
            if (shot.pixelColor(origin + QPoint(x, y)).rgb() == colors.secondary.rgb())
                ++count;
        }
    }
    return count;
}

// The sheet shows the title and checks exactly the current option.
void expectPicker(const ScreenHarness &h, const QString &title, const QString &current, const AppThemeColors &colors,
                  const std::string &what)
{
    auto *layer = h.shell()->findChild<kit::ModalLayer *>();
    // A failed ASSERT leaves only this helper; the calling test goes on with its next step.
    ASSERT_NE(layer, nullptr) << what;
    QWidget *heading = h.findText(title);
    ASSERT_NE(heading, nullptr) << what;
    // The page behind the sheet might show the same words, so the heading must belong to the modal
    // layer.
    EXPECT_TRUE(layer->isAncestorOf(heading)) << what;
    const QList<kit::OptionRow *> rows = layer->findChildren<kit::OptionRow *>();
    // Both pickers offer three options, the system's setting among them.
    ASSERT_EQ(rows.size(), 3) << what;
    for (kit::OptionRow *row : rows) {
        const bool isCurrent = row->text() == current;
        EXPECT_EQ(row->isCurrent(), isCurrent) << what << " " << row->text().toStdString();
        // The row's own flag is not enough: the mark must also be drawn in the current row and in
        // no other.
        if (isCurrent)
            EXPECT_GT(checkMarkPixels(h, row, colors), 10) << what;
        else
            EXPECT_EQ(checkMarkPixels(h, row, colors), 0) << what;
    }
}

TEST_F(AppRootTest, ScreenshotsOfThePickers)
{
    // Four rounds cover each language with each theme, and the suffix, for example "dark_en",
    // keeps their screenshots apart.
    for (bool english : {false, true}) {
        for (bool dark : {false, true}) {
            writePrefs(std::string("{\"app_locale_preference\":\"") + (english ? "en" : "zh") +
                       "\",\"app_theme_mode\":\"" + (dark ? "dark" : "light") + "\"}");
            // writePrefs only drops the store. Without this reset the controller would still hold
            // the previous round's mode.
            AppThemeController::resetForTests();
            ScreenHarness h(rootOptions({.insets = QMargins(0, 28, 0, 0)}));
            h.advance(300ms);
            QWidget *context = h.shell()->navigator()->currentPage();
            const QString suffix = QString("%1_%2").arg(dark ? "dark" : "light", english ? "en" : "zh");
            auto picker = test::start(showAppThemePicker(context));
            h.advance(300ms);
            // Shown while the sheet is open, so one screenshot holds both the picker and the
            // message.
            showAppSnackBarMessage(context, english ? "Registration successful. Please sign in." : "注册成功，请登录");
            h.screenshot("theme_picker_" + suffix);
            const AppThemeColors &colors = dark ? AppThemeColors::dark() : AppThemeColors::light();
            expectPicker(h, english ? "Appearance" : "外观",
                         english ? (dark ? "Dark" : "Light") : (dark ? "深色" : "浅色"), colors,
                         "theme_picker_" + suffix.toStdString());
            // Closed from code and not by choosing a row, so the theme and language of this round
            // stay as they were for the second picker.
            kit::closeModal(h.shell()->findChild<kit::ModalLayer *>()->content());
            // The first sheet has to be gone before the second opens, because expectPicker takes
            // the first modal layer it finds.
            h.advance(300ms);
            picker = test::start(showAppLanguagePicker(context));
            h.advance(300ms);
            h.screenshot("language_picker_" + suffix);
            expectPicker(h, english ? "Language" : "语言", english ? "English" : "简体中文", colors,
                         "language_picker_" + suffix.toStdString());
        }
    }
}

} // namespace
} // namespace vorn::app
