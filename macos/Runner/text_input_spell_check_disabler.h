// Switches off spelling and substitution features in the text inputs of the
// application: whenever a text input takes the focus (a window becoming key
// gives its focus widget the focus again), predictive text, automatic capitals
// and automatic formatting are turned off on it. One instance, created on first
// use and kept for the life of the process.
#pragma once

#include <QObject>

namespace vorn::host {

class TextInputSpellCheckDisabler : public QObject {
    Q_OBJECT

public:
    static TextInputSpellCheckDisabler &shared();

    // Does nothing unless the object is a text input.
    static void disable(QObject *object);

private:
    TextInputSpellCheckDisabler();
    void handleFocusChange(QWidget *now);
};

} // namespace vorn::host
