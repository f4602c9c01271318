#pragma once

#include "gui/TextInput.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class QLineEdit;

// A single-line input drawn as an outlined box with its label set into the
// top edge of the outline. The line edit shows a TextInput of the state: a
// change of the TextInput reaches the line edit only when the texts differ,
// so that a rebuild never moves the cursor or drops the selection; the
// user's typing comes out as textEdited(), for the state to take.
class OutlinedTextField : public QWidget
{
    Q_OBJECT
public:
    OutlinedTextField(const QString& label, const TextInput* input, QWidget* parent = nullptr);

    QString label() const { return m_label; }
    // Shown inside the box while the input is empty and has the focus.
    QString hint() const { return m_hint; }
    void setHint(const QString& hint);

    QLineEdit* lineEdit() const { return m_edit; }
    const TextInput* input() const { return m_input; }

signals:
    void textEdited(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QFont labelFont() const;
    void updatePlaceholder();

    QString m_label;
    QString m_hint;
    QLineEdit* m_edit;
    QPointer<const TextInput> m_input;
};
