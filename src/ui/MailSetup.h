// What the set-up from a mail address found: the values for an entry, where they came from, and
// what the user must still do at the provider.
//
// Plain values; any thread.
#pragma once

#include <QString>

#include "config/Proxydata.h"

// Where a set-up came from, in the order the lookup asks.
enum class SetupSource {
    Table,              // the program's own table of providers, by the mail domain
    ProviderDocument,   // the provider's autoconfig document
    ProviderDatabase,   // the mail programs' public provider database, by the mail domain
    TableByMx,          // the table, by the domain's mail exchanger (hosted domains)
    ProviderDatabaseMx, // the database, by the mail exchanger's base domain
    SrvRecord,          // a DNS SRV record for mail submission
};

// What the user must still do at the provider before the entry can log in.
enum class SetupAction {
    None,
    AppPassword,        // an application password, made in the provider's account settings
    OAuthOrAppPassword, // sign in (XOAUTH2), or an application password with method AUTO
    OAuthSignIn,        // sign in (XOAUTH2) with a client registration of one's own
    EnableSmtp,         // turn on SMTP/IMAP access in the provider's settings first
    RunBridge,          // a local bridge program, with its own user, password and certificate
};

struct MailSetup {
    SetupSource source = SetupSource::Table;
    QString where;    // the URL or the DNS name the values came from
    QString provider; // the provider's name, where known
    QString domain;
    QString user;
    QString server;
    int port = 587;
    int security = SecurityStartTls;
    int method = MethodAuto;
    int oauthPreset = -1; // position in kOAuthPresets for XOAUTH2, else -1
    SetupAction action = SetupAction::None;
    // The server lies outside the mail domain and came from DNS alone: the user confirms it.
    bool confirmServer = false;
};

// "where the values came from" and "what to do", for the dialog (Japanese) and the command line.
QString SourceText(const MailSetup& setup, bool japanese);
QString ActionText(SetupAction action, bool japanese);
// The security mode and method as the dialog's lists name them.
QString SecurityName(int security);
QString MethodText(int method);
