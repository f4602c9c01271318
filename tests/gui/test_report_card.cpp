#include "gui/ReportCardDelegate.h"

#include <QFontMetricsF>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QStringListModel>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// A status record as the simulator writes it, cut into the pieces between
// the places where a line may end: after `,`, `:` and `{` outside quotes.
const QStringList kRecordPieces{
    "{",
    "\"deviceId\":",
    "\"KTV42BD3E008817\",",
    "\"timestamp\":",
    "\"2026-03-14 08:30:05\",",
    "\"voltage\":",
    "\"221.7\",",
    "\"current\":",
    "\"4.38\",",
    "\"power\":",
    "\"971.0\",",
    "\"location\":",
    "{",
    "\"lat\":",
    "\"-12.345678\",",
    "\"lng\":",
    "\"123.456789\"}}",
};

qreal advance(const QString& text)
{
    return QFontMetricsF(ReportCardDelegate::cardFont()).horizontalAdvance(text);
}

// Where each line ends, as offsets into the joined text.
QList<qsizetype> lineEnds(const QStringList& lines)
{
    QList<qsizetype> ends;
    qsizetype at = 0;
    for (const QString& line : lines)
        ends << (at += line.size());
    return ends;
}

TEST(ReportCardWrapping, LinesEndOnlyBetweenPiecesAndAreFilledWhenTheCardFitsEveryPiece)
{
    const QString record = kRecordPieces.join(QString());
    QList<qsizetype> pieceEnds = lineEnds(kRecordPieces);
    qreal widest = 0;
    for (const QString& piece : kRecordPieces)
        widest = std::max(widest, advance(piece));

    // From the narrowest card that still fits every piece to one that fits
    // the whole record on one line.
    for (qreal width = std::ceil(widest); width <= std::ceil(advance(record)) + 1; width += 3) {
        SCOPED_TRACE(width);
        const QStringList lines = ReportCardDelegate::wrapLines(record, width);
        ASSERT_EQ(lines.join(QString()), record);
        for (const QString& line : lines)
            EXPECT_LE(advance(line), width) << line.toStdString();
        for (const qsizetype end : lineEnds(lines))
            EXPECT_TRUE(pieceEnds.contains(end)) << "line ends inside a value: " << record.left(end).toStdString();
        // Filled: the next line's first piece would not have fitted.
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const qsizetype next = pieceEnds.indexOf(lineEnds(lines)[i]) + 1;
            EXPECT_GT(advance(lines[i] + kRecordPieces[next]), width) << lines[i].toStdString();
        }
    }
    EXPECT_EQ(ReportCardDelegate::wrapLines(record, std::ceil(advance(record))), QStringList{record});
}

// Punctuation inside a quoted value (an escaped quote included) is no place
// to break; what cannot fit is broken anywhere, never between the halves of
// a surrogate pair.
TEST(ReportCardWrapping, QuotedPunctuationStaysAndOverlongPiecesBreakAnywhere)
{
    struct Case
    {
        const char* name;
        QString record;
        qreal width;
        QStringList lines;
    };
    const qreal ch = advance(QStringLiteral("x"));
    const std::vector<Case> cases{
        {"punctuation in a value",
         QStringLiteral("{\"a\":\"x,y:z{w\",\"b\":\"1\"}"),
         ch * 13.5,
         {"{\"a\":", "\"x,y:z{w\",", "\"b\":\"1\"}"}},
        {"escaped quote in a value",
         QStringLiteral("{\"a\":\"q\\\",r\",\"b\":\"1\"}"),
         ch * 10.5,
         {"{\"a\":", "\"q\\\",r\",", "\"b\":\"1\"}"}},
        {"a piece wider than the card",
         QStringLiteral("{\"id\":\"ABCDEFGHIJ\",\"v\":\"1\"}"),
         ch * 6.5,
         {"{\"id\":", "\"ABCDE", "FGHIJ\"", ",\"v\":", "\"1\"}"}},
        {"card narrower than one character", QStringLiteral("ab"), ch / 2, {"a", "b"}},
        {"empty record", QString(), ch * 10, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReportCardDelegate::wrapLines(c.record, c.width), c.lines);
    }

    const QString emoji = QStringLiteral("{\"id\":\"") + QString(40, QChar(u'电')) + QStringLiteral("📩📩📩📩\"}");
    const QStringList lines = ReportCardDelegate::wrapLines(emoji, advance(QStringLiteral("电")) * 3.5);
    EXPECT_EQ(lines.join(QString()), emoji);
    for (const QString& line : lines)
        EXPECT_TRUE(line.isValidUtf16()) << line.toStdString();
}

// What is painted takes exactly the lines the row was sized for: ink in the
// last line's band, none below it.
TEST(ReportCardWrapping, PaintUsesTheLinesSizeHintMeasured)
{
    const QString record = kRecordPieces.join(QString());
    QStringListModel model({record});
    QListView view;
    auto* delegate = new ReportCardDelegate(&view);
    view.setItemDelegate(delegate);
    view.setModel(&model);
    view.resize(260, 400);
    view.show();

    QStyleOptionViewItem option;
    option.initFrom(view.viewport());
    option.widget = &view;
    const QModelIndex index = model.index(0);
    const QSize size = delegate->sizeHint(option, index);
    option.rect = QRect(QPoint(0, 0), size);
    const int textWidth = view.viewport()->width() - 2 * (ReportCardDelegate::kMarginX + ReportCardDelegate::kPadding);
    const QStringList lines = ReportCardDelegate::wrapLines(record, textWidth);
    ASSERT_GE(lines.size(), 4);

    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    option.palette.setColor(QPalette::Base, Qt::white);
    option.palette.setColor(QPalette::Text, Qt::black);
    {
        QPainter painter(&image);
        delegate->paint(&painter, option, index);
    }
    const auto inkInRows = [&](qreal top, qreal bottom) {
        const int left = ReportCardDelegate::kMarginX + ReportCardDelegate::kPadding;
        for (int y = std::max(0, int(top)); y < std::min(image.height(), int(std::ceil(bottom))); ++y)
            for (int x = left; x < left + textWidth; ++x)
                if (qGray(image.pixel(x, y)) < 128)
                    return true;
        return false;
    };
    const QFontMetricsF metrics(ReportCardDelegate::cardFont());
    const qreal textTop = ReportCardDelegate::kMarginY + ReportCardDelegate::kPadding;
    const qreal lastLine = textTop + (lines.size() - 1) * metrics.lineSpacing();
    EXPECT_TRUE(inkInRows(lastLine, lastLine + metrics.height()));
    EXPECT_FALSE(inkInRows(lastLine + metrics.lineSpacing(), size.height()));
    EXPECT_EQ(size.height(), int(std::ceil(lines.size() * metrics.lineSpacing())) +
                                 2 * (ReportCardDelegate::kMarginY + ReportCardDelegate::kPadding));
}

} // namespace
