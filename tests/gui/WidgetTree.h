#pragma once

#include "gui/OutlinedTextField.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QWidget>

namespace pump::test {

// A window as text, one widget a line, children indented under their
// parent in creation order: class, object name, geometry in the parent,
// visibility, and what the widget shows (texts, label fonts). Two windows
// that give the same text show the same parts in the same places.
class WidgetTree
{
public:
    // The first line names what the geometry depends on: the style and the
    // font family that the text actually came out in.
    static QString environment(const QWidget& window)
    {
        return QStringLiteral("style=%1 font=%2\n")
            .arg(QApplication::style()->name(), QFontInfo(window.font()).family());
    }

    static QString of(const QWidget& window)
    {
        QString out = QStringLiteral("window %1x%2 title=\"%3\"\n")
                          .arg(window.width())
                          .arg(window.height())
                          .arg(window.windowTitle());
        append(out, window, 0);
        return out;
    }

private:
    static void append(QString& out, const QWidget& widget, int depth)
    {
        out += QString(depth * 2, QLatin1Char(' '));
        out += QString::fromLatin1(widget.metaObject()->className());
        if (!widget.objectName().isEmpty())
            out += QStringLiteral(" #") + widget.objectName();
        const QRect g = widget.geometry();
        out += QStringLiteral(" %1,%2 %3x%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height());
        if (!widget.isVisibleTo(widget.window()))
            out += QStringLiteral(" hidden");
        if (const auto* label = qobject_cast<const QLabel*>(&widget))
            out += shown(label->text(), label->font());
        else if (const auto* button = qobject_cast<const QAbstractButton*>(&widget))
            out += shown(button->text(), button->font()) + (button->isEnabled() ? QString() : QStringLiteral(" off"));
        else if (const auto* edit = qobject_cast<const QLineEdit*>(&widget))
            out += QStringLiteral(" \"%1\" placeholder=\"%2\"").arg(edit->text(), edit->placeholderText());
        else if (const auto* field = qobject_cast<const OutlinedTextField*>(&widget))
            out += QStringLiteral(" label=\"%1\" hint=\"%2\"").arg(field->label(), field->hint());
        out += QLatin1Char('\n');
        for (const QObject* child : widget.children())
            if (const auto* childWidget = qobject_cast<const QWidget*>(child); childWidget && !childWidget->isWindow())
                append(out, *childWidget, depth + 1);
    }

    static QString shown(const QString& text, const QFont& font)
    {
        return QStringLiteral(" \"%1\" %2px%3")
            .arg(text)
            .arg(QFontInfo(font).pixelSize())
            .arg(font.bold() ? QStringLiteral(" bold") : QString());
    }
};

} // namespace pump::test
