// The system's light or dark appearance and its list of UI languages. Qt 6.4
// has no API for the appearance: VORN_APPEARANCE ("dark" or "light") decides
// when set, else the lightness of the application palette's window colour.
// Tests override both; changed() fires when either moves.
#pragma once

#include <QObject>
#include <QStringList>

#include <optional>

namespace vorn::platform {

class SystemAppearance : public QObject {
    Q_OBJECT
public:
    static SystemAppearance &instance();

    bool prefersDark() const;
    QStringList uiLanguages() const;

    void setDarkForTesting(std::optional<bool> dark);
    void setUiLanguagesForTesting(std::optional<QStringList> languages);

signals:
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    SystemAppearance();
    std::optional<bool> _darkOverride;
    std::optional<QStringList> _languagesOverride;
};

} // namespace vorn::platform
