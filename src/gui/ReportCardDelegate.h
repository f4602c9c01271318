#pragma once

#include <QFont>
#include <QStringList>
#include <QStyledItemDelegate>

// Draws one history entry as a raised card: a white rounded panel with a
// soft shadow under it, the record in a monospaced font. Nothing is elided:
// a row is as tall as its wrapped text needs.
class ReportCardDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QFont cardFont();

    // The lines a card shows for `text` when its text area is `textWidth`
    // pixels wide in cardFont(). A record is compact JSON without a single
    // space, so lines end after a `,`, `:` or `{` that is not inside a quoted
    // value, filling each line as far as it goes; a piece between two such
    // places that is wider than the card is broken between any two
    // characters. The lines joined are `text` exactly. sizeHint() and paint()
    // both lay out with this, so they wrap identically.
    static QStringList wrapLines(const QString& text, qreal textWidth);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Space around the card (room for its shadow) and inside it.
    static constexpr int kMarginX = 8;
    static constexpr int kMarginY = 4;
    static constexpr int kPadding = 12;

private:
    int availableWidth(const QStyleOptionViewItem& option) const;
    int textWidth(const QStyleOptionViewItem& option) const;
};
