/*
 * Wraps a frameless line edit in a widget that paints the outline and label around it. Typing
 * leaves through textEdited(), and changes of the TextInput come in through setText(), which does
 * not emit textEdited() and so starts no loop. The focus belongs to the line edit, so an event
 * filter on it keeps the hint and the colours up to date.
 */
#include "gui/OutlinedTextField.h"

#include "gui/TextInput.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {
constexpr int kHorizontalPadding = 12;
constexpr int kVerticalPadding = 10;
constexpr int kLabelGap = 4;
constexpr qreal kCornerRadius = 4.0;
} // namespace

OutlinedTextField::OutlinedTextField(const QString& label, const TextInput* input, QWidget* parent)
    : QWidget(parent), m_label(label), m_edit(new QLineEdit(this)), m_input(input)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusProxy(m_edit);

    // The outline is painted by this widget; the line edit only holds the text.
    m_edit->setFrame(false);
    // The label is only painted, so assistive technology needs the name given here.
    m_edit->setAccessibleName(label);
    m_edit->installEventFilter(this);

    // paintEvent() puts the box's top edge at half the label's height; the top margin starts from
    // there, so both must use the same font.
    const int labelHalf = QFontMetrics(labelFont()).height() / 2;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kHorizontalPadding, labelHalf + kVerticalPadding, kHorizontalPadding, kVerticalPadding);
    layout->addWidget(m_edit);

    // The connection below reports only later changes, so the present text is copied once.
    m_edit->setText(input->text());
    connect(m_edit, &QLineEdit::textEdited, this, &OutlinedTextField::textEdited);
    connect(input, &TextInput::textChanged, m_edit, [edit = m_edit](const QString& text) {
        if (edit->text() != text)
            edit->setText(text);
    });
}

void OutlinedTextField::setHint(const QString& hint)
{
    m_hint = hint;
    updatePlaceholder();
}

QFont OutlinedTextField::labelFont() const
{
    QFont f = font();
    f.setPixelSize(12);
    return f;
}

// QLineEdit shows its placeholder whenever it is empty; the hint is meant to
// show only while the user is about to type, as the label already names the
// field otherwise.
void OutlinedTextField::updatePlaceholder()
{
    m_edit->setPlaceholderText(m_edit->hasFocus() ? m_hint : QString());
}

bool OutlinedTextField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        updatePlaceholder();
        // The outline and label change colour with the focus but belong to this widget, which the
        // line edit's own repaint does not cover.
        update();
    }
    // The event is only observed; the base class lets it go on to the line edit.
    return QWidget::eventFilter(watched, event);
}

void OutlinedTextField::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const bool focused = m_edit->hasFocus();
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor idle = palette().color(QPalette::Mid);
    const qreal penWidth = focused ? 2.0 : 1.0;

    const QFont lf = labelFont();
    const QFontMetrics fm(lf);
    const qreal top = fm.height() / 2.0;
    // A stroke is centred on its path, so the box is drawn in by half the pen's width, 1 pixel
    // when focused, to keep the line inside the widget.
    const QRectF box = QRectF(rect()).adjusted(penWidth / 2, top, -penWidth / 2, -penWidth / 2);
    // Starts at 12 - 4 = 8 and is 4 wider than the text on each side, so the label's text begins
    // at 12, the layout's left margin.
    const QRect labelRect(kHorizontalPadding - kLabelGap, 0, fm.horizontalAdvance(m_label) + 2 * kLabelGap,
                          fm.height());

    // Leave a gap in the top edge for the label.
    p.save();
    p.setClipRegion(QRegion(rect()).subtracted(QRegion(labelRect)));
    p.setPen(QPen(focused ? accent : idle, penWidth));
    p.setBrush(palette().color(QPalette::Base));
    p.drawRoundedRect(box, kCornerRadius, kCornerRadius);
    // The clip must go before the label is drawn, as it excludes the very rectangle the label goes
    // into.
    p.restore();

    p.setFont(lf);
    p.setPen(focused ? accent : palette().color(QPalette::PlaceholderText));
    p.drawText(labelRect, Qt::AlignCenter, m_label);
}
