#pragma once

#include <QFont>
#include <QStyledItemDelegate>

// Draws one history entry as a raised card: a white rounded panel with a
// soft shadow under it, the record in a monospaced font, wrapped at any
// character because a JSON record has no spaces to break at. Nothing is
// elided: a row is as tall as its wrapped text needs.
class ReportCardDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QFont cardFont();

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Space around the card (room for its shadow) and inside it.
    static constexpr int kMarginX = 8;
    static constexpr int kMarginY = 4;
    static constexpr int kPadding = 12;

private:
    int availableWidth(const QStyleOptionViewItem& option) const;
};
