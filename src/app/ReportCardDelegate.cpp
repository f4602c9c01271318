#include "app/ReportCardDelegate.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {
constexpr qreal kCornerRadius = 4.0;
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere;
} // namespace

QFont ReportCardDelegate::cardFont()
{
    QFont f(QStringLiteral("Courier"));
    // Where no Courier is installed, fall back to some monospaced face.
    f.setStyleHint(QFont::TypeWriter);
    f.setPixelSize(12);
    return f;
}

// The card spans the viewport, whatever width the view offers in `option`
// while it measures.
int ReportCardDelegate::availableWidth(const QStyleOptionViewItem& option) const
{
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
        return view->viewport()->width();
    return option.rect.width();
}

QSize ReportCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const int width = availableWidth(option);
    const int textWidth = std::max(1, width - 2 * (kMarginX + kPadding));
    const QFontMetrics fm(cardFont());
    const QRect text = fm.boundingRect(QRect(0, 0, textWidth, 1 << 20), kTextFlags,
                                       index.data(Qt::DisplayRole).toString());
    return {width, text.height() + 2 * (kMarginY + kPadding)};
}

void ReportCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const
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

    painter->setFont(cardFont());
    painter->setPen(option.palette.color(QPalette::Text));
    // Whole pixels, as in sizeHint(), so that both wrap at the same places.
    const QRect text = option.rect.adjusted(kMarginX + kPadding, kMarginY + kPadding, -(kMarginX + kPadding),
                                            -(kMarginY + kPadding));
    painter->drawText(text, kTextFlags, index.data(Qt::DisplayRole).toString());
    painter->restore();
}
