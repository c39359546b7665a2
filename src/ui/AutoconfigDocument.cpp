/*
 * Turns an autoconfig XML document into a MailSetup for one mail address. ParseAutoconfig walks
 * the document once, keeping the first displayName and every smtp outgoingServer (each read by
 * ReadOutgoing). It then picks one server, fills its place-holders through Filled, maps its
 * socketType through SecurityOf and lets ChooseMethod set the login method. The result is dropped
 * when the host name or user would not fit a settings line.
 */
#include "AutoconfigDocument.h"

#include <algorithm>

#include <QRegularExpression>
#include <QStringList>
#include <QXmlStreamReader>

#include "OAuthPresets.h"

namespace {

// One outgoingServer element as read, each field the raw element text; authentication keeps every
// entry in document order, since ChooseMethod takes the first it can use.
struct Outgoing {
    QString hostname;
    QString port;
    QString socketType;
    QStringList authentication;
    QString username;
};

QString Filled(QString text, const QString& address) {
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    text.replace(QLatin1String("%EMAILADDRESS%"), address);
    text.replace(QLatin1String("%EMAILLOCALPART%"), address.left(at));
    text.replace(QLatin1String("%EMAILDOMAIN%"), address.mid(at + 1));
    return text.trimmed();
}

// Only "SSL" and "STARTTLS", in any case, mean a secured connection; "plain", an empty or an
// unknown socketType all count as none.
int SecurityOf(const QString& socketType) {
    if (socketType.compare(QLatin1String("SSL"), Qt::CaseInsensitive) == 0) {
        return SecurityTls;
    }
    if (socketType.compare(QLatin1String("STARTTLS"), Qt::CaseInsensitive) == 0) {
        return SecurityStartTls;
    }
    return SecurityNone;
}

// The login for the document's methods, in the provider's order of preference; OAuth only
// where the program knows the provider's endpoints.
void ChooseMethod(const QStringList& methods, MailSetup& setup) {
    for (const QString& method : methods) {
        // An OAuth2 entry for a host outside the four names is passed over and the loop goes on,
        // so a password method listed after it still decides.
        if (method == QLatin1String("OAuth2")) {
            const std::string host = setup.server.toStdString();
            if (host.find("google") != std::string::npos ||
                host.find("gmail") != std::string::npos ||
                host.find("office365") != std::string::npos ||
                host.find("outlook") != std::string::npos) {
                setup.method = MethodXoauth2;
                setup.oauthPreset = PresetForServer(host);
                setup.action = SetupAction::OAuthSignIn;
                return;
            }
        } else if (method == QLatin1String("password-cleartext")) {
            setup.method = MethodAuto;
            return;
        } else if (method == QLatin1String("password-encrypted")) {
            setup.method = MethodCramMd5;
            return;
        } else if (method == QLatin1String("none")) {
            setup.method = MethodNone;
            return;
        }
    }
    // Reached when no entry is usable, including an empty list.
    setup.method = MethodAuto;
}

Outgoing ReadOutgoing(QXmlStreamReader& reader) {
    Outgoing server;
    // Called with the reader on an outgoingServer start element; readNextStartElement returns
    // false at that element's end tag, so only its direct children are read and the outer loop
    // resumes after it.
    while (reader.readNextStartElement()) {
        const auto name = reader.name();
        if (name == QLatin1String("hostname")) {
            server.hostname = reader.readElementText();
        } else if (name == QLatin1String("port")) {
            server.port = reader.readElementText();
        } else if (name == QLatin1String("socketType")) {
            server.socketType = reader.readElementText().trimmed();
        } else if (name == QLatin1String("authentication")) {
            server.authentication << reader.readElementText().trimmed();
        } else if (name == QLatin1String("username")) {
            server.username = reader.readElementText();
        } else {
            // Unknown children are skipped whole, so their nested elements are never taken for
            // server fields.
            reader.skipCurrentElement();
        }
    }
    return server;
}

} // namespace

std::optional<MailSetup> ParseAutoconfig(const QByteArray& document, const QString& address) {
    QXmlStreamReader reader(document);
    QList<Outgoing> servers;
    QString provider;
    // clientConfig > emailProvider > outgoingServer; other elements are skipped whole.
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement()) {
            continue;
        }
        // Only the first displayName counts; any later one is ignored.
        if (reader.name() == QLatin1String("displayName") && provider.isEmpty()) {
            provider = reader.readElementText().trimmed();
        } else if (reader.name() == QLatin1String("outgoingServer") &&
                   reader.attributes().value(QLatin1String("type")) == QLatin1String("smtp")) {
            // ReadOutgoing consumes the element through its end tag.
            servers << ReadOutgoing(reader);
        } else if (reader.name() == QLatin1String("incomingServer")) {
            // Incoming servers are skipped whole, so nothing inside them is looked at.
            reader.skipCurrentElement();
        }
    }
    // A parse error anywhere voids the whole document, even when servers were already read.
    if (reader.hasError() || servers.isEmpty()) {
        return std::nullopt;
    }
    // chosen points into servers, which is not changed from here on, so the pointer stays valid.
    const Outgoing* chosen = nullptr;
    for (const Outgoing& server : servers) {
        if (SecurityOf(server.socketType) != SecurityNone) {
            chosen = &server;
            break;
        }
    }
    // Without any SSL or STARTTLS server the first SMTP server is used as it stands.
    chosen = chosen != nullptr ? chosen : &servers.front();
    bool portOk = false;
    const int port = chosen->port.trimmed().toInt(&portOk);
    MailSetup setup;
    setup.provider = provider;
    setup.domain = address.mid(address.lastIndexOf(QLatin1Char('@')) + 1);
    setup.server = Filled(chosen->hostname, address);
    setup.security = SecurityOf(chosen->socketType);
    // A missing, non-numeric or out-of-range port falls back by security: "x" with SSL gives 465,
    // with STARTTLS or none 587.
    setup.port =
        portOk && port > 0 && port <= 65535 ? port : (setup.security == SecurityTls ? 465 : 587);
    // An empty username means the whole address is the login.
    setup.user = chosen->username.isEmpty() ? address : Filled(chosen->username, address);
    ChooseMethod(chosen->authentication, setup);
    // The values go into the settings file: a name with blanks or line breaks is no server.
    static const QRegularExpression kHostName(QStringLiteral("^[A-Za-z0-9.-]{1,253}$"));
    // Any character below 32, such as a line break or tab, makes the user unusable.
    const bool userClean = std::none_of(setup.user.begin(), setup.user.end(),
                                        [](QChar c) { return c.unicode() < 32; });
    // The host must be 1 to 253 letters, digits, dots or hyphens after filling, so a place-holder
    // left with its '%' signs is refused as well.
    if (!kHostName.match(setup.server).hasMatch() || !userClean || setup.user.size() > 255) {
        return std::nullopt;
    }
    return setup;
}
