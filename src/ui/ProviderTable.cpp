/*
 * Maps a mail domain, or the mail exchanger of a hosted domain, to a ready MailSetup from a
 * constant table of providers. TableSetupForDomain needs an exact domain match, while
 * TableSetupForMx matches the exchanger name by suffix on a dot boundary and marks the result as
 * found by MX. Both walk kProviders from the top and return the first fit, so table order settles
 * any overlap. SetupOf turns the chosen row into a MailSetup, and the table is the only state.
 */
#include "ProviderTable.h"

#include <QStringList>

#include "OAuthPresets.h"

namespace {

// Indexes into kOAuthPresets, used as a row's oauthPreset; rows that do not sign in with XOAUTH2
// carry -1 there instead.
constexpr int kMicrosoft = 0; // positions in kOAuthPresets
constexpr int kGoogle = 1;

// One table row; domains and exchangers stay blank-separated text and are split by Words at every
// lookup.
struct Provider {
    const char* name;
    const char* domains;    // the provider's own mail domains, blank-separated
    const char* exchangers; // mail exchanger names (or their ends) of domains it hosts
    const char* host;
    const char* hostedHost; // the server for hosted domains, when it differs; else nullptr
    int port;
    int security;
    int method;
    int oauthPreset;
    SetupAction action;
};

// Checked in this order; the first provider whose domain or mail exchanger fits is taken.
constexpr Provider kProviders[] = {
    {"Outlook.com", "outlook.com hotmail.com live.com msn.com outlook.jp hotmail.co.jp live.jp",
     "olc.protection.outlook.com", "smtp-mail.outlook.com", nullptr, 587, SecurityStartTls,
     MethodXoauth2, kMicrosoft, SetupAction::OAuthSignIn},
    {"Microsoft 365", "", "mail.protection.outlook.com", "smtp.office365.com", nullptr, 587,
     SecurityStartTls, MethodXoauth2, kMicrosoft, SetupAction::OAuthSignIn},
    {"Gmail", "gmail.com googlemail.com", "", "smtp.gmail.com", nullptr, 465, SecurityTls,
     MethodXoauth2, kGoogle, SetupAction::OAuthOrAppPassword},
    {"Google Workspace", "", "google.com googlemail.com", "smtp.gmail.com", nullptr, 465,
     SecurityTls, MethodXoauth2, kGoogle, SetupAction::OAuthOrAppPassword},
    {"Yahoo Mail",
     "yahoo.com yahoo.co.uk yahoo.fr yahoo.de yahoo.it yahoo.es ymail.com "
     "rocketmail.com",
     "", "smtp.mail.yahoo.com", nullptr, 465, SecurityTls, MethodAuto, -1,
     SetupAction::AppPassword},
    {"AOL Mail", "aol.com aim.com", "", "smtp.aol.com", nullptr, 465, SecurityTls, MethodAuto, -1,
     SetupAction::AppPassword},
    {"iCloud Mail", "icloud.com me.com mac.com", "mail.icloud.com", "smtp.mail.me.com", nullptr,
     587, SecurityStartTls, MethodAuto, -1, SetupAction::AppPassword},
    {"Fastmail", "fastmail.com fastmail.fm", "messagingengine.com", "smtp.fastmail.com", nullptr,
     465, SecurityTls, MethodAuto, -1, SetupAction::AppPassword},
    {"GMX", "gmx.net gmx.de gmx.at gmx.ch", "gmx.net", "mail.gmx.net", nullptr, 587,
     SecurityStartTls, MethodAuto, -1, SetupAction::EnableSmtp},
    {"GMX (international)", "gmx.com gmx.us gmx.co.uk gmx.fr", "gmx.com", "mail.gmx.com", nullptr,
     587, SecurityStartTls, MethodAuto, -1, SetupAction::EnableSmtp},
    {"WEB.DE", "web.de", "web.de", "smtp.web.de", nullptr, 587, SecurityStartTls, MethodAuto, -1,
     SetupAction::EnableSmtp},
    {"Zoho Mail", "zoho.com zohomail.com", "zoho.com", "smtp.zoho.com", "smtppro.zoho.com", 465,
     SecurityTls, MethodAuto, -1, SetupAction::AppPassword},
    {"Zoho Mail (EU)", "zoho.eu zohomail.eu", "zoho.eu", "smtp.zoho.eu", "smtppro.zoho.eu", 465,
     SecurityTls, MethodAuto, -1, SetupAction::AppPassword},
    {"Zoho Mail (India)", "zoho.in zohomail.in", "zoho.in", "smtp.zoho.in", "smtppro.zoho.in", 465,
     SecurityTls, MethodAuto, -1, SetupAction::AppPassword},
    {"Zoho Mail (Australia)", "zoho.com.au zohomail.com.au", "zoho.com.au", "smtp.zoho.com.au",
     "smtppro.zoho.com.au", 465, SecurityTls, MethodAuto, -1, SetupAction::AppPassword},
    {"Zoho Mail (Japan)", "zoho.jp zohomail.jp", "zoho.jp", "smtp.zoho.jp", "smtppro.zoho.jp", 465,
     SecurityTls, MethodAuto, -1, SetupAction::AppPassword},
    {"Proton Mail Bridge", "proton.me protonmail.com protonmail.ch pm.me", "protonmail.ch",
     "127.0.0.1", nullptr, 1025, SecurityStartTls, MethodAuto, -1, SetupAction::RunBridge},
    {"Yandex Mail", "yandex.ru yandex.com ya.ru", "yandex.net yandex.ru", "smtp.yandex.com",
     nullptr, 465, SecurityTls, MethodAuto, -1, SetupAction::AppPassword},
    {"mailbox.org", "mailbox.org", "mailbox.org", "smtp.mailbox.org", nullptr, 465, SecurityTls,
     MethodAuto, -1, SetupAction::None},
    {"Posteo", "posteo.de posteo.net", "posteo.de", "posteo.de", nullptr, 587, SecurityStartTls,
     MethodAuto, -1, SetupAction::None},
};

// SkipEmptyParts turns an empty list into no words, so a row with "" domains (Microsoft 365,
// Google Workspace) can match only through its exchangers.
QStringList Words(const char* list) {
    return QString::fromLatin1(list).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// `name` is `end` or ends in "." plus it.
bool NameEndsIn(const QString& name, const QString& end) {
    // The dot is required, so "mx1.zoho.com" fits "zoho.com" but "notzoho.com" does not.
    return name.compare(end, Qt::CaseInsensitive) == 0 ||
           name.endsWith(QLatin1Char('.') + end, Qt::CaseInsensitive);
}

MailSetup SetupOf(const Provider& provider, bool hosted, const QString& domain,
                  const QString& address) {
    MailSetup setup;
    // The source records whether the domain was found directly or through its exchanger.
    setup.source = hosted ? SetupSource::TableByMx : SetupSource::Table;
    setup.provider = QString::fromLatin1(provider.name);
    setup.domain = domain;
    setup.user = address;
    // The hosted server applies only to matches by exchanger: a Zoho address found by its domain
    // gets smtp.zoho.com, and a domain whose exchanger ends in zoho.com gets smtppro.zoho.com.
    setup.server = QString::fromLatin1(
        hosted && provider.hostedHost != nullptr ? provider.hostedHost : provider.host);
    setup.port = provider.port;
    setup.security = provider.security;
    setup.method = provider.method;
    setup.oauthPreset = provider.oauthPreset;
    setup.action = provider.action;
    return setup;
}

} // namespace

std::optional<MailSetup> TableSetupForDomain(const QString& domain, const QString& address) {
    for (const Provider& provider : kProviders) {
        // The domain must equal a listed word, ignoring case, so a subdomain such as
        // "mail.gmail.com" finds nothing here.
        if (Words(provider.domains).contains(domain, Qt::CaseInsensitive)) {
            return SetupOf(provider, false, domain, address);
        }
    }
    return std::nullopt;
}

std::optional<MailSetup> TableSetupForMx(const QString& mxHost, const QString& domain,
                                         const QString& address) {
    QString host = mxHost;
    // A fully qualified exchanger name such as "aspmx.l.google.com." would otherwise fail every
    // suffix test.
    if (host.endsWith(QLatin1Char('.'))) {
        host.chop(1);
    }
    // Rows are tried in order, so "x.mail.protection.outlook.com" reaches Microsoft 365, because
    // it does not end in Outlook.com's "olc.protection.outlook.com".
    for (const Provider& provider : kProviders) {
        for (const QString& end : Words(provider.exchangers)) {
            if (NameEndsIn(host, end)) {
                MailSetup setup = SetupOf(provider, true, domain, address);
                // Keeps the exchanger name, without its trailing dot, that led to this provider.
                setup.where = host;
                return setup;
            }
        }
    }
    return std::nullopt;
}

QStringList TableProviderNames() {
    QStringList names;
    for (const Provider& provider : kProviders) {
        names << QString::fromLatin1(provider.name);
    }
    return names;
}
