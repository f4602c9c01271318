#pragma once

#include <QObject>
#include <QString>

// The editable text behind one input of the form. It lives in the state
// object, not in the widget, so a typed text outlives any rebuild of the
// screen and the state can be driven without a window.
class TextInput : public QObject
{
    Q_OBJECT
public:
    explicit TextInput(QString initialText, QObject* parent = nullptr) : QObject(parent), m_text(std::move(initialText))
    {}

    const QString& text() const { return m_text; }

    void setText(const QString& text)
    {
        if (text == m_text)
            return;
        m_text = text;
        emit textChanged(m_text);
    }

signals:
    void textChanged(const QString& text);

private:
    QString m_text;
};
