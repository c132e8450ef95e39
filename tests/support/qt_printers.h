// GoogleTest printers for Qt value types, so failures show readable text.
#pragma once

#include <QDateTime>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList &list, std::ostream *out)
{
    *out << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}

// QRect is in the global namespace: this is found for gtest's messages too.
inline std::ostream &operator<<(std::ostream &out, const QRect &r)
{
    return out << '(' << r.x() << ',' << r.y() << ' ' << r.width() << 'x' << r.height() << ')';
}

inline void PrintTo(const QRect &r, std::ostream *out)
{
    *out << r;
}

inline void PrintTo(const QDateTime &time, std::ostream *out)
{
    *out << time.toString(Qt::ISODateWithMs).toStdString();
}

inline void PrintTo(const QDate &date, std::ostream *out)
{
    *out << date.toString(Qt::ISODate).toStdString();
}
