/*
 * Renders a MailSetup's origin, the action still owed by the user, the security mode and the
 * method as display text in English or Japanese. SourceText picks a template by source and fills
 * %1 (and %2 for the table by MX) from the setup's provider and where. The other three functions
 * are plain lookups, with a fallback for values they do not know.
 */
#include "MailSetup.h"

QString SourceText(const MailSetup& setup, bool japanese) {
    QString text;
    // The two table cases return at once because their first placeholder is the provider name.
    // Every other case breaks out and takes where as %1.
    switch (setup.source) {
    case SetupSource::Table:
        text = japanese ? QStringLiteral("内蔵のプロバイダー表（%1）")
                        : QStringLiteral("the built-in provider table (%1)");
        return text.arg(setup.provider);
    case SetupSource::TableByMx:
        text = japanese ? QStringLiteral("内蔵のプロバイダー表（%1、MXレコード %2 から）")
                        : QStringLiteral("the built-in provider table (%1, by the MX record %2)");
        return text.arg(setup.provider, setup.where);
    case SetupSource::ProviderDocument:
        text = japanese ? QStringLiteral("プロバイダーの自動設定ファイル %1")
                        : QStringLiteral("the provider's autoconfig document %1");
        break;
    case SetupSource::ProviderDatabase:
    // Both database sources share one text; only where, the queried URL, tells them apart.
    case SetupSource::ProviderDatabaseMx:
        text = japanese ? QStringLiteral("メールソフトの公開プロバイダー データベース %1")
                        : QStringLiteral("the public provider database of mail programs %1");
        break;
    case SetupSource::SrvRecord:
        text = japanese ? QStringLiteral("DNSのSRVレコード %1")
                        : QStringLiteral("the DNS SRV record %1");
        break;
    }
    // Example: a SRV setup whose where is _submission._tcp.example.com reads "the DNS SRV record
    // _submission._tcp.example.com".
    return text.arg(setup.where);
}

QString ActionText(SetupAction action, bool japanese) {
    switch (action) {
    case SetupAction::None:
        return {};
    case SetupAction::AppPassword:
        return japanese ? QStringLiteral("プロバイダーのアカウント設定で作ったアプリ パスワードを"
                                         "パスワード欄に入れてください。")
                        : QStringLiteral("Use an app password made in the provider's account "
                                         "settings as the password.");
    case SetupAction::OAuthOrAppPassword:
        return japanese ? QStringLiteral("XOAUTH2でサインインするか、2段階認証のアプリ パスワードと"
                                         "認証方式AUTOを使ってください。")
                        : QStringLiteral("Sign in with XOAUTH2, or use an app password (2-step "
                                         "verification) with method AUTO.");
    case SetupAction::OAuthSignIn:
        return japanese ? QStringLiteral("クライアントIDを入れてサインインしてください"
                                         "（パスワードでのログインは使えません）。")
                        : QStringLiteral("Enter a client ID and sign in (the provider refuses "
                                         "password logins).");
    case SetupAction::EnableSmtp:
        return japanese ? QStringLiteral("先にプロバイダーの設定でIMAP/SMTPの利用を有効にして"
                                         "ください。")
                        : QStringLiteral("Turn on IMAP/SMTP access in the provider's settings "
                                         "first.");
    case SetupAction::RunBridge:
        return japanese ? QStringLiteral("Bridgeを起動し、Bridgeが表示するユーザー名とパスワードを"
                                         "使ってください。Bridge独自の証明書はフィンガープリントか"
                                         "CAファイルで指定します。")
                        : QStringLiteral("Run the Bridge and use the user name and password it "
                                         "shows; give its own certificate as the fingerprint or "
                                         "CA file.");
    }
    // Reached only for a value outside the enumerators, which then gives no text, as None does.
    return {};
}

// Any value other than STARTTLS or SSL/TLS, negative and unknown ones included, is named none.
QString SecurityName(int security) {
    switch (security) {
    case SecurityStartTls:
        return QStringLiteral("STARTTLS");
    case SecurityTls:
        return QStringLiteral("SSL/TLS");
    default:
        return QStringLiteral("none");
    }
}

QString MethodText(int method) {
    // Indexed directly by the method value; a value below zero or above MethodXoauth2 is shown as
    // AUTO rather than used as an index.
    static const char* const kNames[] = {"NONE", "AUTO", "LOGIN", "PLAIN", "CRAM-MD5", "XOAUTH2"};
    return QString::fromLatin1(method >= 0 && method <= MethodXoauth2 ? kNames[method] : "AUTO");
}
