#include "gui/ReportCardDelegate.h"

#include <QAbstractItemView>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace {

constexpr qreal kCornerRadius = 4.0;

// Pieces of `text` that end where a line may end: after `,`, `:` or `{`
// outside double quotes (a backslash inside quotes escapes the next
// character, as in JSON). Breaking only there keeps numbers and quoted
// values such as the timestamp whole.
QStringList breakablePieces(const QString& text)
{
    QStringList pieces;
    qsizetype start = 0;
    bool quoted = false;
    bool escaped = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (escaped)
                escaped = false;
            else if (c == u'\\')
                escaped = true;
            else if (c == u'"')
                quoted = false;
            continue;
        }
        if (c == u'"') {
            quoted = true;
        } else if (c == u',' || c == u':' || c == u'{') {
            pieces << text.sliced(start, i + 1 - start);
            start = i + 1;
        }
    }
    if (start < text.size())
        pieces << text.sliced(start);
    return pieces;
}

} // namespace

QFont ReportCardDelegate::cardFont()
{
    QFont f(QStringLiteral("Courier"));
    // Where no Courier is installed, fall back to some monospaced face.
    f.setStyleHint(QFont::TypeWriter);
    f.setPixelSize(12);
    return f;
}

QStringList ReportCardDelegate::wrapLines(const QString& text, qreal textWidth)
{
    const QFontMetricsF metrics(cardFont());
    const auto fits = [&](const QString& line) { return metrics.horizontalAdvance(line) <= textWidth; };

    QStringList lines;
    QString line;
    for (const QString& piece : breakablePieces(text)) {
        if (fits(line + piece)) {
            line += piece;
            continue;
        }
        if (!line.isEmpty()) {
            lines << line;
            line.clear();
        }
        if (fits(piece)) {
            line = piece;
            continue;
        }
        // Wider than the card on its own: break between characters (never
        // inside a surrogate pair or a combining sequence), at least one per
        // line so that even a card narrower than a character makes progress.
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, piece);
        qsizetype from = 0;
        for (qsizetype to = graphemes.toNextBoundary(); to > 0; to = graphemes.toNextBoundary()) {
            const QString grapheme = piece.sliced(from, to - from);
            from = to;
            if (!line.isEmpty() && !fits(line + grapheme)) {
                lines << line;
                line.clear();
            }
            line += grapheme;
        }
    }
    if (!line.isEmpty() || lines.isEmpty())
        lines << line;
    return lines;
}

// The card spans the viewport, whatever width the view offers in `option`
// while it measures.
int ReportCardDelegate::availableWidth(const QStyleOptionViewItem& option) const
{
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
        return view->viewport()->width();
    return option.rect.width();
}

int ReportCardDelegate::textWidth(const QStyleOptionViewItem& option) const
{
    return std::max(1, availableWidth(option) - 2 * (kMarginX + kPadding));
}

QSize ReportCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QStringList lines = wrapLines(index.data(Qt::DisplayRole).toString(), textWidth(option));
    const qreal textHeight = lines.size() * QFontMetricsF(cardFont()).lineSpacing();
    return {availableWidth(option), int(std::ceil(textHeight)) + 2 * (kMarginY + kPadding)};
}

void ReportCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    const QRectF card = QRectF(option.rect).adjusted(kMarginX, kMarginY, -kMarginX, -kMarginY);

    // Elevation 2: a shadow that is a little offset downwards and fades out
    // over a few pixels.
    painter->setPen(Qt::NoPen);
    for (int spread = 3; spread >= 1; --spread) {
        QColor shade(0, 0, 0, 14 + 6 * (3 - spread));
        painter->setBrush(shade);
        painter->drawRoundedRect(card.adjusted(-spread / 2.0, -spread / 4.0, spread / 2.0, spread),
                                 kCornerRadius + spread, kCornerRadius + spread);
    }
    painter->setBrush(option.palette.color(QPalette::Base));
    painter->drawRoundedRect(card, kCornerRadius, kCornerRadius);

    // The same lines as sizeHint() measured, one under the other.
    const QFont font = cardFont();
    const QFontMetricsF metrics(font);
    painter->setFont(font);
    painter->setPen(option.palette.color(QPalette::Text));
    const QPointF origin(option.rect.left() + kMarginX + kPadding, option.rect.top() + kMarginY + kPadding);
    const QStringList lines = wrapLines(index.data(Qt::DisplayRole).toString(), textWidth(option));
    for (qsizetype i = 0; i < lines.size(); ++i)
        painter->drawText(origin + QPointF(0, metrics.ascent() + i * metrics.lineSpacing()), lines[i]);
    painter->restore();
}
