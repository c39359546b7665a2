/*
 * Words failures for the user in Japanese. A session failure's notification is built from the
 * event's server, its failure text (escaped by FailureWords, or cut to its reply code when it came
 * before TLS), the hint for its hint kind and a note when it was temporary; a connection test's
 * summary is instead matched by substrings against known causes.
 */
#include "FailureWords.h"

#include "config/Proxydata.h"

namespace {

// Whether the text starts like an SMTP reply: a digit from 2 to 5 and then two digits, so "535
// 5.7.8 ..." passes and "TLS: ..." does not.
bool IsReplyLine(const std::string& failure) {
    return failure.size() >= 3 && failure[0] >= '2' && failure[0] <= '5' && failure[1] >= '0' &&
           failure[1] <= '9' && failure[2] >= '0' && failure[2] <= '9';
}

} // namespace

QString HintWords(FailureHint hint) {
    switch (hint) {
    case FailureHint::AppPassword:
        return QStringLiteral("このアカウントにはアプリパスワードが必要です。プロバイダーで"
                              "発行したアプリパスワードをパスワード欄に設定してください。");
    case FailureHint::AuthDisabled:
        return QStringLiteral("プロバイダーがこのアカウントの SMTP AUTH を無効にしています。");
    case FailureHint::BadCredentials:
        return QStringLiteral("ユーザー名またはパスワードが受け付けられませんでした。");
    case FailureHint::TlsFirst:
        return QStringLiteral(
            "サーバーは先に TLS を求めています。暗号化で STARTTLS を選んでください。");
    case FailureHint::SignInAgain:
        return QStringLiteral(
            "サインインの期限が切れたか取り消されました。もう一度サインインしてください。");
    case FailureHint::CertName:
        return QStringLiteral("サーバー証明書がこのサーバー名のものではありません。まずサーバー名を"
                              "確かめてください。自分で管理しているなど信頼できるサーバーに限り、"
                              "この証明書のフィンガープリントを設定できます。");
    case FailureHint::CertUnknownCa:
        return QStringLiteral("サーバー証明書の発行元が不明です。CA証明書かフィンガープリントを"
                              "設定してください。");
    case FailureHint::CertExpired:
        return QStringLiteral("サーバー証明書の有効期限が切れています。");
    // None falls through to the empty text, which callers read as no hint.
    case FailureHint::None:
        break;
    }
    return {};
}

QString FailureWords(const std::string& failure, int maxChars) {
    QString text;
    for (const QChar c : QString::fromUtf8(failure)) {
        // Code points below 0x20 and DEL become "\x" and two lowercase hex digits, so a carriage
        // return becomes "\x0d".
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            text += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            text += c;
        }
    }
    // The cut counts UTF-16 units of the escaped text, so one escape counts as four; with maxChars
    // 10, a 12-unit text becomes its first 10 units and "...".
    if (maxChars > 0 && text.size() > maxChars) {
        text = text.left(maxChars) + QStringLiteral("...");
    }
    return text;
}

QString TestOutcomeWords(const std::string& summary, std::int32_t security) {
    // The checks run in order and the first match wins, so a summary naming both a refused
    // connection and a timeout is worded as refused.
    const auto has = [&](const char* words) { return summary.find(words) != std::string::npos; };
    if (has("cannot find the address of")) {
        return QStringLiteral("サーバー名が見つかりません。サーバー名のつづりを確かめてください。");
    }
    if (has("Connection refused")) {
        return QStringLiteral("接続を拒否されました。サーバー名とポート番号を確かめてください。");
    }
    if (has("cannot connect") && has("timed out")) {
        return QStringLiteral("接続がタイムアウトしました。サーバー名、ポート番号、"
                              "ファイアウォールを確かめてください。");
    }
    if (has("wrong version number") || has("packet length too long")) {
        // TLS from the first byte against a port that greets in clear.
        return QStringLiteral("このポートは STARTTLS を使います。暗号化で STARTTLS を"
                              "選んでください。");
    }
    // It counts as failing before the greeting when the summary mentions the greeting, or when an
    // entry not set to SecurityTls got a "TLS: " summary of no reply or a closed connection; only
    // that non-TLS case suggests choosing SSL/TLS.
    const bool beforeGreeting =
        has("greeting") || (security != SecurityTls && summary.rfind("TLS: ", 0) == 0 &&
                            (has("no reply") || has("closed the connection")));
    if (beforeGreeting && (has("no reply") || has("closed the connection"))) {
        return security == SecurityTls
                   ? QStringLiteral("サーバーが挨拶を返しませんでした。")
                   : QStringLiteral("サーバーが挨拶を返しませんでした。このポートは最初から TLS "
                                    "を使うのかもしれません。暗号化で SSL/TLS を選んでください。");
    }
    return {};
}

QString FailureTitle(const EngineEvent& event) {
    return QStringLiteral("%1 の送信に失敗しました").arg(QString::fromStdString(event.domain));
}

QString FailureMessage(const EngineEvent& event) {
    QString text = QStringLiteral("サーバー: %1\n").arg(QString::fromStdString(event.server));
    if (!IsReplyLine(event.failure)) {
        text += QStringLiteral("エラー: ") + FailureWords(event.failure);
    } else if (event.overTls) {
        text += QStringLiteral("サーバーの応答: ") + FailureWords(event.failure);
    } else {
        // Anyone on the path may have written a reply that came before TLS: its code only,
        // in our words (the trace keeps the whole line).
        text += QStringLiteral("サーバーが暗号化の前に %1 を返しました（詳しくはログを表示）。")
                    .arg(QString::fromLatin1(event.failure.substr(0, 3)));
    }
    const QString hint = HintWords(event.hintKind);
    if (!hint.isEmpty()) {
        text += QLatin1Char('\n') + hint;
    }
    if (event.temporary) {
        text += QStringLiteral("\n（メールソフトには再送するよう伝えました）");
    }
    return text;
}
