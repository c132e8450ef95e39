/*
 * Builds option cards and the sheet that frames them, leaving the choice itself to the caller. A
 * card keeps its chosen and unavailable flags, and each setter that changes its look ends in
 * applyState(), which derives the label colours and the circle from them, while the painter reads
 * the chosen flag directly. The sheet stacks heading, explanation, card list, error line and
 * button once, in its constructor. Callers then add cards and call updateListHeight(), which also
 * runs on each resize.
 */
#include "app/screens/choice_sheet.h"

#include "app/kit/shell.h"
#include "app/kit/theme.h"

#include <QHBoxLayout>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace vorn::app {

namespace {
constexpr int kCardRadius = 12;
constexpr double kChosenTint = 0.08;
constexpr double kDimmedOpacity = 0.45;
} // namespace

// The labels and the circle start without a parent; the layouts below hand them to the card, which
// then owns them.
ChoiceCard::ChoiceCard(const kit::Text &title, const kit::Text &subtitle, QWidget *parent)
    : kit::Button(title, parent), _title(new kit::Label(title, kit::ColorRole::textPrimary, 16, QFont::DemiBold)),
      _subtitle(new kit::Label(subtitle, kit::ColorRole::textMuted, 13)),
      _third(new kit::Label({}, kit::ColorRole::textMuted, 12)), _circle(new kit::CheckCircle)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _title->setElide(true);
    _subtitle->setElide(true);
    _third->setElide(true);
    // A hidden label takes no room in the layout, so a card without a second line is shorter.
    _subtitle->setVisible(!_subtitle->text().isEmpty());
    _third->hide();
    // Clicks on the texts or the circle fall through to the card, which is the actual button.
    for (QWidget *w : {static_cast<QWidget *>(_title), static_cast<QWidget *>(_subtitle),
                       static_cast<QWidget *>(_third), static_cast<QWidget *>(_circle)})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    texts->addWidget(_third);
    row->addLayout(texts, 1);
    row->addWidget(_circle, 0, Qt::AlignVCenter);
    applyState();
}

void ChoiceCard::setChosen(bool chosen)
{
    if (chosen == _chosen)
        return;
    _chosen = chosen;
    applyState();
}

// Nothing here clears the flag again, and the chosen flag is left as it was.
void ChoiceCard::setUnavailable(const kit::Text &line)
{
    _unavailable = true;
    _third->setText(line);
    _third->show();
    applyState();
}

void ChoiceCard::setSubtitleStyle(int pixelSize, double chosenOpacity)
{
    QFont font = _subtitle->font();
    font.setPixelSize(pixelSize);
    _subtitle->setFont(font);
    _chosenSubtitleOpacity = chosenOpacity;
    applyState();
}

// Unavailable wins over chosen for the circle, but the two combine in the second line: a chosen
// opacity of 0.8 on an unavailable card gives 0.8 × 0.45 = 0.36. Without setSubtitleStyle() that
// line stays muted even when chosen.
void ChoiceCard::applyState()
{
    const double dim = _unavailable ? kDimmedOpacity : 1.0;
    _title->setRole(kit::ColorRole::textPrimary, dim);
    if (_chosen && _chosenSubtitleOpacity)
        _subtitle->setRole(kit::ColorRole::secondary, *_chosenSubtitleOpacity * dim);
    else
        _subtitle->setRole(kit::ColorRole::textMuted, dim);
    _third->setRole(kit::ColorRole::textMuted, dim);
    _circle->setState(_unavailable ? kit::CheckCircle::State::error
                                   : (_chosen ? kit::CheckCircle::State::checked : kit::CheckCircle::State::unchecked));
    update();
}

void ChoiceCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset is half of the 1.5 pen, so the thicker outline is not cut off at the widget's
    // edge.
    const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    QColor fill = kit::colors().surface;
    if (_chosen)
        fill = lerpColor(fill, kit::colors().secondary, kChosenTint);
    painter.setBrush(fill);
    painter.setPen(_chosen ? QPen(kit::colors().secondary, 1.5) : QPen(kit::colors().divider, 1));
    painter.drawRoundedRect(r, kCardRadius, kCardRadius);
    paintFocusRingIfFocused(painter, rect(), kCardRadius);
}

// _cards is built on _list, so _list must stay declared before it in the class.
ChoiceSheet::ChoiceSheet(QWidget *context, const kit::Text &title, const kit::Text &explanation,
                         std::optional<double> listHeightFraction, QWidget *parent)
    : QWidget(parent), _list(new QWidget), _cards(new QVBoxLayout(_list)),
      _error(new kit::Label({}, kit::ColorRole::error, 13)), _confirm(new kit::PrimaryButton({})),
      _window(kit::shellOf(context)), _listFraction(listHeightFraction)
{
    const kit::WindowShell *shell = kit::shellOf(context);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 4, 20, 16 + (shell ? shell->insets().bottom() : 0));
    column->setSpacing(0);
    auto *heading = new kit::Label(title, kit::ColorRole::textPrimary, 18, QFont::DemiBold);
    heading->setWordWrap(true);
    auto *line = new kit::Label(explanation, kit::ColorRole::textMuted, 13);
    line->setWordWrap(true);
    column->addWidget(heading);
    column->addSpacing(6);
    column->addWidget(line);
    column->addSpacing(16);
    _cards->setContentsMargins(0, 0, 0, 0);
    _cards->setSpacing(10);
    _list->setAutoFillBackground(false);
    if (_listFraction) {
        _scroll = new QScrollArea;
        _scroll->setFrameShape(QFrame::NoFrame);
        _scroll->setWidgetResizable(true);
        _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _scroll->viewport()->setAutoFillBackground(false);
        _scroll->setAutoFillBackground(false);
        _scroll->setWidget(_list);
        column->addWidget(_scroll);
    } else {
        column->addWidget(_list);
    }
    _error->setWordWrap(true);
    _error->hide();
    // These gaps remain while the error line is hidden, so list and button stay 20 apart.
    column->addSpacing(8);
    column->addWidget(_error);
    column->addSpacing(12);
    column->addWidget(_confirm);
}

void ChoiceSheet::setErrorText(const QString &text)
{
    _error->setText(text);
    _error->setVisible(!text.isEmpty());
}

void ChoiceSheet::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateListHeight();
}

void ChoiceSheet::updateListHeight()
{
    if (!_scroll)
        return;
    // Without a shell 800 stands in: a fraction of 0.5 then limits the list to 400, so cards
    // needing 520 scroll, while cards needing 300 get just 300.
    const int windowHeight = _window ? _window->height() : 800;
    const int limit = static_cast<int>(std::floor(windowHeight * *_listFraction));
    const int wanted = _list->sizeHint().height();
    const int height = std::min(wanted, limit);
    // A new fixed height can resize the sheet and lead back here; the comparison ends that round.
    if (_scroll->height() != height)
        _scroll->setFixedHeight(height);
}

} // namespace vorn::app
