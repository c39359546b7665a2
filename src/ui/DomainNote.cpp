/*
 * Builds the note from up to two lines: one for a "*" or whole-address domain, and one naming
 * another entry whose domain equals the trimmed typed text, ignoring letter case.
 */
#include "DomainNote.h"

#include <QStringList>

QString DomainNote(const QString& domain, const std::vector<std::string>& domains, int ownIndex) {
    QStringList lines;
    const QString trimmed = domain.trimmed();
    if (trimmed == QLatin1String("*")) {
        lines << QStringLiteral(
            "「*」は、ほかのどのエントリーにも合わない送信者（バウンスの空の送信者"
            "を含む）をすべて受け持ちます。");
    } else if (trimmed.contains(QLatin1Char('@'))) {
        lines << QStringLiteral(
            "このメールアドレスの送信者だけに使われ、同じドメインのエントリーより"
            "優先します。");
    }
    // Only the first such entry is reported, numbered from 1; an empty typed domain never matches,
    // and an ownIndex of -1 or past the end excludes no entry.
    for (std::size_t i = 0; i < domains.size(); ++i) {
        if (static_cast<int>(i) != ownIndex && !trimmed.isEmpty() &&
            QString::fromStdString(domains[i]).compare(trimmed, Qt::CaseInsensitive) == 0) {
            lines << QStringLiteral("%1行目のエントリーも同じドメインです。送信者には一覧で先の"
                                    "エントリーだけが使われます。")
                         .arg(i + 1);
            break;
        }
    }
    return lines.join(QLatin1Char('\n'));
}
