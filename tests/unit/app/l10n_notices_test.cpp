/*
 * Checks the two text tables against each other, the language choice that appL10n() answers by,
 * and the notice area that shows one message at a time. The language comes from a preference set
 * on the controller or from a root provider, and is Chinese when neither is there. Both live in
 * process-wide state, so the locale tests share a fixture that resets them around each test. The
 * notice tests run on a manual clock and hand in their own NoticeArea, which lets them check an
 * expiry to the millisecond.
 */
#include "app/app_locale.h"
#include "app/kit/notices.h"
#include "app/l10n/app_localizations_en.h"
#include "app/l10n/app_localizations_zh.h"
#include "app/l10n_ext.h"
#include "app/vpn_privacy_consent.h"
#include "foundations_support.h"
#include "platform/async/clock.h"
#include "platform/debug_log.h"

#include <QCoroTask>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>

using namespace vorn;
using namespace std::chrono_literals;
using app::AppLanguage;
using app::AppLocaleController;
using app::AppLocalePreference;
using app::AppText;

namespace {

// Collects the marks as a set, so order and repeats don't count: "%1 of %2" and "%2: %1" both give
// {%1, %2}, and a translation may reorder them but not drop one.
QSet<QString> placeholders(const QString &text)
{
    QSet<QString> found;
    // The expression is a temporary, but the match iterator keeps its own copy, so it stays valid
    // in the loop. The digits are matched greedily: "%12" is one mark, not "%1" and a 2.
    auto it = QRegularExpression(QStringLiteral("%\\d+")).globalMatch(text);
    while (it.hasNext())
        found.insert(it.next().captured());
    return found;
}

// A language chosen in one test would otherwise be the starting language of the next. The reset
// before the test covers whatever ran earlier in the process, and the one after it covers tests
// outside this fixture.
class LocaleTest : public test::FoundationsTest {
protected:
    LocaleTest() { AppLocaleController::instance().resetForTesting(); }
    ~LocaleTest() override
    {
        AppLocaleController::instance().resetForTesting();
        // The provider is a global too; clearing it here also covers a test body that leaves
        // before its own clearing.
        app::setRootLanguageProvider(nullptr);
    }
};

} // namespace

// Walks the keys by number, so the values of AppText have to run from 0 to kAppTextCount - 1
// without a gap.
TEST(AppTexts, EveryTextExistsInBothLanguagesWithTheSamePlaceholders)
{
    const app::AppLocalizationsZh zh;
    const app::AppLocalizationsEn en;
    QSet<QString> keys;
    for (size_t i = 0; i < app::kAppTextCount; ++i) {
        const auto key = static_cast<AppText>(i);
        const QString name = QString::fromUtf8(app::appTextKeyName(key));
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(keys.contains(name));
        keys.insert(name);
        EXPECT_FALSE(zh.text(key).trimmed().isEmpty());
        EXPECT_FALSE(en.text(key).trimmed().isEmpty());
        EXPECT_EQ(placeholders(zh.text(key)), placeholders(en.text(key)));
    }
    // Without a lower bound an empty table would pass, since the loop would have nothing to check.
    EXPECT_GE(app::kAppTextCount, 3u);
}

// The lookup goes by language and ignores the region, so en_GB finds English and zh_TW Chinese. An
// unsupported locale throws here, while resolveAppLanguage() falls back to Chinese; isSupported()
// answers the question without the exception.
TEST(AppTexts, LookupAndDelegate)
{
    EXPECT_EQ(app::lookupAppLocalizations(QLocale(QStringLiteral("en_GB"))).language(), AppLanguage::en);
    EXPECT_EQ(app::lookupAppLocalizations(QLocale(QStringLiteral("zh_TW"))).language(), AppLanguage::zh);
    EXPECT_THROW(app::lookupAppLocalizations(QLocale(QStringLiteral("fr_FR"))), std::invalid_argument);
    EXPECT_TRUE(app::AppLocalizationsDelegate::isSupported(QLocale(QStringLiteral("zh"))));
    EXPECT_FALSE(app::AppLocalizationsDelegate::isSupported(QLocale(QStringLiteral("de"))));
    EXPECT_FALSE(app::AppLocalizationsDelegate::shouldReload());
}

TEST_F(LocaleTest, ServiceTextsAreChineseUntilTheRootOrAChoiceSaysOtherwise)
{
    EXPECT_EQ(app::appL10n().language(), AppLanguage::zh);
    EXPECT_TRUE(app::appL10n().isChinese());

    // The root follows the system's first supported language, Chinese when none.
    app::setRootLanguageProvider([] {
        return app::resolveAppLanguage(std::nullopt, {QStringLiteral("fr-FR"), QStringLiteral("de")});
    });
    EXPECT_EQ(app::appL10n().language(), AppLanguage::zh);
    // The list is tried in order: fr-FR is unsupported and skipped, so en-GB decides.
    EXPECT_EQ(app::resolveAppLanguage(std::nullopt, {QStringLiteral("fr-FR"), QStringLiteral("en-GB")}),
              AppLanguage::en);
    // An explicit locale comes before the system's list, so zh wins over en-US.
    EXPECT_EQ(app::resolveAppLanguage(QLocale(QStringLiteral("zh")), {QStringLiteral("en-US")}), AppLanguage::zh);
    // With the provider gone, the English below can come only from the preference.
    app::setRootLanguageProvider(nullptr);

    AppLocaleController::instance().setPreference(AppLocalePreference::en);
    EXPECT_EQ(app::appL10n().language(), AppLanguage::en);
    EXPECT_FALSE(app::appL10n().isChinese());
}

TEST_F(LocaleTest, ChoicePersistsAndLoadReadsOnlyExactValues)
{
    auto &controller = AppLocaleController::instance();
    QSignalSpy changed(&controller, &AppLocaleController::changed);
    controller.setPreference(AppLocalePreference::en);
    controller.setPreference(AppLocalePreference::en); // unchanged: nothing
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(platform::PreferencesStore::open(prefsFile())->getString(app::kPrefAppLocale), "en");

    // The reset forgets the choice in memory but leaves the stored key, which load() then reads
    // back.
    controller.resetForTesting();
    controller.load();
    EXPECT_EQ(controller.preference(), AppLocalePreference::en);
    EXPECT_EQ(changed.count(), 2);
    controller.load(); // notifies even when unchanged
    EXPECT_EQ(changed.count(), 3);

    // Following the system is stored as the absence of the key, not as a value of its own.
    controller.setPreference(AppLocalePreference::system);
    EXPECT_FALSE(platform::PreferencesStore::open(prefsFile())->containsKey(app::kPrefAppLocale));

    // Matching is exact: "EN" fails on its case, "fr" is no known choice, and the empty text
    // counts as no choice.
    for (const char *stored : {"EN", "fr", ""}) {
        app::loadSharedPreferencesSafely()->setString(app::kPrefAppLocale, stored);
        controller.load();
        EXPECT_EQ(controller.preference(), AppLocalePreference::system) << stored;
    }
}

TEST_F(LocaleTest, LoadFailureKeepsThePreferenceAndChangesWithoutStoreStillApply)
{
    auto &controller = AppLocaleController::instance();
    controller.setPreference(AppLocalePreference::zh);
    // A number where a string is expected makes the read fail with a type error; load() logs it
    // and keeps the Chinese set before.
    app::loadSharedPreferencesSafely()->setInt(app::kPrefAppLocale, 3);
    platform::DebugCapture capture;
    controller.load();
    EXPECT_EQ(controller.preference(), AppLocalePreference::zh);
    EXPECT_TRUE(capture.contains("[AppLocale] load failed: TypeError"));

    // Drops the store already opened, so that the next access meets the broken file. The choice
    // below can't be saved, yet it takes effect for this run.
    app::resetSharedPreferencesForTesting();
    test::writeFile(prefsFile(), "not json");
    controller.setPreference(AppLocalePreference::en);
    EXPECT_EQ(controller.preference(), AppLocalePreference::en);
    EXPECT_EQ(app::appL10n().language(), AppLanguage::en);
}

// Only the "system" choice is translated; each language is labelled in its own script whatever the
// language of the UI.
TEST(AppLocale, Labels)
{
    const auto &zh = app::AppLocalizations::forLanguage(AppLanguage::zh);
    const auto &en = app::AppLocalizations::forLanguage(AppLanguage::en);
    EXPECT_EQ(AppLocaleController::labelFor(AppLocalePreference::system, zh), QStringLiteral("跟随系统"));
    EXPECT_EQ(AppLocaleController::labelFor(AppLocalePreference::system, en), QStringLiteral("System"));
    for (const auto *l10n : {&zh, &en}) {
        EXPECT_EQ(AppLocaleController::labelFor(AppLocalePreference::en, *l10n), QStringLiteral("English"));
        EXPECT_EQ(AppLocaleController::labelFor(AppLocalePreference::zh, *l10n), QStringLiteral("简体中文"));
    }
}

TEST(Notices, OneAtATimeForFourSecondsOnlyForMountedPages)
{
    platform::ScopedManualClock clock;
    app::NoticeArea area;
    QSignalSpy changed(&area, &app::NoticeArea::noticeChanged);
    auto page = std::make_unique<QObject>();

    ASSERT_TRUE(app::showAppSnackBarMessage(page.get(), QStringLiteral("保存成功"), &area));
    ASSERT_TRUE(area.current());
    EXPECT_EQ(area.current()->text, QStringLiteral("保存成功"));
    clock->advance(3999ms);
    EXPECT_TRUE(area.current());
    EXPECT_TRUE(app::showAppSnackBarMessage(page.get(), QStringLiteral("second"), &area));
    // The clock now reads 4000 ms, when the first notice was due to end. The second began at 3999
    // ms and so lasts until 7999 ms, which the next 3999 ms reach exactly.
    clock->advance(1ms); // the first one's timer no longer ends the second
    EXPECT_EQ(area.current()->text, QStringLiteral("second"));
    clock->advance(3999ms);
    EXPECT_FALSE(area.current());

    app::setNoticeContextMounted(page.get(), false);
    EXPECT_FALSE(app::showAppSnackBarMessage(page.get(), QStringLiteral("late"), &area));
    // Mounted again, so that the refusal below isn't due to the flag: after reset() the pointer
    // passed is null.
    app::setNoticeContextMounted(page.get(), true);
    page.reset();
    EXPECT_FALSE(app::showAppSnackBarMessage(page.get(), QStringLiteral("gone"), &area));
    EXPECT_FALSE(area.current());
}

TEST(Notices, BusyNoticeAndItsHandle)
{
    platform::ScopedManualClock clock;
    app::NoticeArea area;
    auto page = std::make_unique<QObject>();
    auto handle = app::showAppLoadingSnackBar(page.get(), QStringLiteral("正在连接..."), &area);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(area.current()->busy);
    // A busy notice isn't bound by the four seconds of a plain message.
    clock->advance(119s);
    EXPECT_TRUE(area.current());

    // A message replaces the busy notice; dismissing the handle then removes the newer one too.
    app::showAppSnackBarMessage(page.get(), QStringLiteral("done"), &area);
    EXPECT_FALSE(area.current()->busy);
    handle->dismiss();
    EXPECT_FALSE(area.current());

    // The handle of a page that has gone does nothing.
    auto other = std::make_unique<QObject>();
    auto stale = app::showAppLoadingSnackBar(other.get(), QStringLiteral("busy"), &area);
    app::showAppSnackBarMessage(page.get(), QStringLiteral("kept"), &area);
    other.reset();
    stale->dismiss();
    ASSERT_TRUE(area.current());
    EXPECT_EQ(area.current()->text, QStringLiteral("kept"));
    EXPECT_FALSE(app::showAppLoadingSnackBar(nullptr, QStringLiteral("x"), &area));
}

TEST(Notices, MarginsPlaceTheNoticeAtTheTop)
{
    // The bottom margin takes up the rest of the height: 800 - 28 - 16 - 48 = 708.
    EXPECT_EQ(app::appSnackBarMargin(800, 28), QMargins(16, 0, 16, 800 - 28 - 16 - 48));
}

TEST(VpnPrivacyConsent, CompletesWithTrueAtOnce)
{
    EXPECT_TRUE(QCoro::waitFor(app::ensureVpnPrivacyConsent()));
}
