#include "app/kit/alert_dialog.h"

#include "app/kit/shell.h"
#include "app/kit/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace vorn::app::kit {

namespace {
constexpr int kButtonHeight = 40;
constexpr int kButtonRadius = 10;
} // namespace

AlertActionButton::AlertActionButton(const Text &text, bool isDefault, QWidget *parent)
    : Button(text, parent), _default(isDefault)
{
    QFont f = font();
    f.setPixelSize(15);
    f.setWeight(isDefault ? QFont::DemiBold : QFont::Normal);
    setFont(f);
    setMinimumHeight(kButtonHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize AlertActionButton::sizeHint() const
{
    return QSize(fontMetrics().horizontalAdvance(text()) + 32, kButtonHeight);
}

std::vector<DrawnText> AlertActionButton::drawnTexts() const
{
    return labelText(rect());
}

void AlertActionButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = _default ? colors().primary : colors().surfaceSecondary;
    if (isDown())
        fill = fill.darker(115);
    painter.setPen(_default ? Qt::NoPen : QPen(colors().divider, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kButtonRadius, kButtonRadius);
    painter.setPen(_default ? QColor(Qt::white) : colors().primary);
    paintDrawnTexts(painter, *this);
    paintFocusRingIfFocused(painter, rect(), kButtonRadius);
}

void AlertActionButton::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->ignore();
        return;
    }
    Button::keyPressEvent(event);
}

AlertDialog::AlertDialog(const Text &title, const Text &message, std::vector<AlertAction> actions, QWidget *parent)
    : QWidget(parent), _title(new Label(title, ColorRole::textPrimary, 17, QFont::DemiBold)),
      _message(new Label(message, ColorRole::textSecondary, 14)), _actions(std::move(actions))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(10);
    _title->setAlignment(Qt::AlignHCenter);
    _title->setWordWrap(true);
    _message->setAlignment(Qt::AlignHCenter);
    _message->setWordWrap(true);
    column->addWidget(_title);
    column->addWidget(_message);
    column->addSpacing(8);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    for (size_t i = 0; i < _actions.size(); ++i) {
        auto *button = new AlertActionButton(_actions[i].label, _actions[i].isDefault);
        _buttons.push_back(button);
        row->addWidget(button);
        connect(button, &QAbstractButton::clicked, this, [this, i] { trigger(static_cast<int>(i)); });
    }
    column->addLayout(row);
}

AlertActionButton *AlertDialog::defaultButton() const
{
    for (AlertActionButton *button : _buttons) {
        if (button->isDefault())
            return button;
    }
    return nullptr;
}

void AlertDialog::trigger(int index)
{
    if (index < 0 || index >= actionCount() || !isMounted(this))
        return;
    // Copies: the callback may close the alert, which unmounts and later deletes it.
    const AlertAction action = _actions[static_cast<size_t>(index)];
    const QPointer<AlertDialog> self(this);
    if (action.onPressed)
        action.onPressed();
    if (action.closes && self)
        closeModal(self, action.result);
}

void AlertDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        for (size_t i = 0; i < _buttons.size(); ++i) {
            if (_buttons[i]->isDefault() && _buttons[i]->isActive()) {
                trigger(static_cast<int>(i));
                event->accept();
                return;
            }
        }
    }
    QWidget::keyPressEvent(event);
}

void AlertDialog::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (AlertActionButton *button = defaultButton())
        button->setFocus(Qt::OtherFocusReason);
}

} // namespace vorn::app::kit
