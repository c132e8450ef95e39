// A framed multi-line plain-text field: one entry per line, a placeholder while
// empty, and a height that follows the text between `minLines` and `maxLines`
// visible lines (4 and 8 unless told); past that it scrolls. The placeholder is a
// kit::Text (it may follow the language). Text, placeholder,
// fill and frame follow the palette (kit::colors()) and recolour during a theme
// blend. Tab moves the focus on instead of typing a tab.
#pragma once

#include "app/kit/bindings.h"

#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

namespace vorn::app::kit {

class MultilineTextField : public QWidget {
    Q_OBJECT
public:
    explicit MultilineTextField(const Text &placeholder = {}, int minLines = 4, int maxLines = 8,
                                QWidget *parent = nullptr);

    QPlainTextEdit *editor() const { return _edit; }
    QString text() const { return _edit->toPlainText(); }
    void setText(const QString &text);
    // A fixed placeholder, or one that follows the language.
    void setPlaceholder(const Text &placeholder);

    int minLines() const { return _minLines; }
    int maxLines() const { return _maxLines; }
    // The number of lines the field shows now (minLines..maxLines).
    int visibleLines() const { return _visibleLines; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void textChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyColors();
    void updateHeight();
    int lineHeight() const;

    QPlainTextEdit *_edit;
    int _minLines;
    int _maxLines;
    int _visibleLines;
};

} // namespace vorn::app::kit
