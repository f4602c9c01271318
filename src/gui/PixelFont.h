#pragma once

#include <QFont>

// `base` at a size in pixels, as the window's design gives its texts, and a
// weight.
inline QFont pixelFont(const QFont& base, int pixelSize, int weight = QFont::Normal)
{
    QFont f = base;
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    return f;
}
