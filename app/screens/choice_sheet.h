// The look that the choice sheets share (the service sheet and the proxy-mode
// sheet): a title, a line of explanation, a column of option cards, an error
// line, and a full-width confirm button at the bottom.
//
//   ChoiceCard     an option: title, optional second and third lines, and a
//                  selection circle. The chosen card is outlined and tinted in
//                  the secondary colour with a filled check-mark circle; the
//                  others show an empty circle; an unavailable card is dimmed
//                  and shows an exclamation-mark circle.
//   ChoiceSheet    the sheet's frame; cards go into cardColumn(), inside a
//                  scrolling area when a height limit is given.
#pragma once

#include "app/kit/bindings.h"
#include "app/kit/controls.h"

#include <QAbstractButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

namespace vorn::app {

// A card to choose: title, second line, check circle; it takes the keyboard
// like every kit control (Tab reaches it, Space and Return choose it).
class ChoiceCard : public kit::Button {
    Q_OBJECT
public:
    // The second line is 13 in the muted colour unless told otherwise.
    ChoiceCard(const kit::Text &title, const kit::Text &subtitle = {}, QWidget *parent = nullptr);

    void setChosen(bool chosen);
    bool isChosen() const { return _chosen; }
    // Dimmed, with the third line and the exclamation-mark circle.
    void setUnavailable(const kit::Text &line);
    bool isUnavailable() const { return _unavailable; }
    // The second line's size and, while chosen, its colour (secondary at the opacity).
    void setSubtitleStyle(int pixelSize, double chosenOpacity);

    kit::Label *titleLabel() const { return _title; }
    kit::Label *subtitleLabel() const { return _subtitle; }
    kit::Label *thirdLabel() const { return _third; }
    kit::CheckCircle *circle() const { return _circle; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void applyState();

    kit::Label *_title;
    kit::Label *_subtitle;
    kit::Label *_third;
    kit::CheckCircle *_circle;
    bool _chosen = false;
    bool _unavailable = false;
    std::optional<double> _chosenSubtitleOpacity;
};

class ChoiceSheet : public QWidget {
    Q_OBJECT
public:
    // `listHeightFraction`: the card list scrolls within that share of the
    // window's height (none: no limit).
    ChoiceSheet(QWidget *context, const kit::Text &title, const kit::Text &explanation,
                std::optional<double> listHeightFraction = std::nullopt, QWidget *parent = nullptr);

    QVBoxLayout *cardColumn() const { return _cards; }
    kit::Label *errorLabel() const { return _error; }
    kit::PrimaryButton *confirmButton() const { return _confirm; }
    void setErrorText(const QString &text);
    // Fits the scrolling list to its cards within the height limit; call after
    // adding the cards.
    void updateListHeight();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QScrollArea *_scroll = nullptr;
    QWidget *_list;
    QVBoxLayout *_cards;
    kit::Label *_error;
    kit::PrimaryButton *_confirm;
    QWidget *_window;
    std::optional<double> _listFraction;
};

} // namespace vorn::app
