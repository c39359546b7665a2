#include "OAuthSignIn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <thread>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include "Limits.h"
#include "common/Wipe.h"
#include "diag/Proginit.h"
#include "server/ClientSlots.h"
#include "server/OAuthTokens.h"

namespace {

constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray RandomText(int bytes) {
    QByteArray random(bytes, '\0');
    QRandomGenerator::system()->generate(random.begin(), random.end());
    return random.toBase64(kBase64Url);
}

bool HostIs(const QUrl& url, const char* domain) {
    const QString host = url.host().toLower();
    const QString name = QString::fromLatin1(domain);
    return host == name || host.endsWith(QLatin1Char('.') + name);
}

// The page that sends the browser on to the authorization page. The address (with the sign-in's
// `state` and PKCE challenge) never goes on a command line, where every local user could read it
// in /proc: the browser is started with this file's name, and the file lies in the user's private
// runtime folder, readable by the user alone. Gives its path, or "" when it cannot be written.
QString WriteForwardingPage(const QUrl& target) {
    const std::string lock = InstanceLockPath();
    const std::size_t slash = lock.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    const QString path =
        QString::fromStdString(lock.substr(0, slash)) +
        QStringLiteral("/vellomir-signin-%1.html").arg(QString::fromLatin1(RandomText(12)));
    const QString address = target.toString(QUrl::FullyEncoded).toHtmlEscaped();
    const QByteArray page =
        QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                       "<meta name=\"referrer\" content=\"no-referrer\">"
                       "<meta http-equiv=\"refresh\" content=\"0;url=%1\">"
                       "<title>Vellomir</title></head><body><p><a href=\"%1\">%1</a></p>"
                       "</body></html>")
            .arg(address)
            .toUtf8();
    const QByteArray name = QFile::encodeName(path);
    const int fd =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return {};
    }
    qsizetype done = 0;
    while (done < page.size()) {
        const ssize_t wrote =
            ::write(fd, page.constData() + done, static_cast<std::size_t>(page.size() - done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;
        }
        done += wrote;
    }
    ::close(fd);
    if (done != page.size()) {
        ::unlink(name.constData());
        return {};
    }
    return path;
}

// The account an ID token names (its e-mail address, or Microsoft's user name), or "" when the
// token says none. The token came straight from the token endpoint over the connection that
// checked the endpoint's certificate, so its signature need not be checked again (OpenID
// Connect Core 3.1.3.7).
QString AccountOf(const std::string& idToken) {
    const QList<QByteArray> parts = QByteArray::fromStdString(idToken).split('.');
    if (parts.size() != 3) {
        return {};
    }
    const QJsonObject claims =
        QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], kBase64Url)).object();
    for (const char* claim : {"email", "preferred_username", "upn"}) {
        const QString value = claims.value(QLatin1String(claim)).toString();
        if (!value.isEmpty()) {
            return value;
        }
    }
    return {};
}

void Respond(QTcpSocket* socket, const char* status, const QString& message) {
    if (socket == nullptr) {
        return; // a pasted redirect: nobody waits for a page
    }
    const QByteArray body = QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                                           "<title>Vellomir</title></head><body><h1>Vellomir</h1>"
                                           "<p>%1</p></body></html>")
                                .arg(message.toHtmlEscaped())
                                .toUtf8();
    socket->write(QByteArray("HTTP/1.1 ") + status +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost(); // after what was written has gone
}

} // namespace

OAuthSignIn::OAuthSignIn(QObject* parent) : QObject(parent) {
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this,
            [this] { End(false, QStringLiteral("時間内にサインインが終わりませんでした。")); });
}

OAuthSignIn::~OAuthSignIn() {
    Cancel();
}

QUrl OAuthSignIn::AuthorizationUrl(const ProxyData& entry, const QString& redirectUri,
                                   const QString& state, const QString& codeChallenge) {
    QUrl url(QString::fromStdString(entry.OAuthAuthUrl));
    QString scope = QString::fromStdString(entry.OAuthScope);
    const bool microsoft = HostIs(url, "login.microsoftonline.com");
    const auto ask = [&scope](const char* word) {
        if (!scope.split(QLatin1Char(' ')).contains(QLatin1String(word))) {
            scope = (scope + QLatin1Char(' ') + QLatin1String(word)).trimmed();
        }
    };
    // Without it Microsoft gives no refresh token, and the entry could not log in tomorrow.
    if (microsoft) {
        ask("offline_access");
    }
    // Both give an ID token with these, which tells which account signed in.
    if (microsoft || HostIs(url, "accounts.google.com")) {
        ask("openid");
        ask("email");
    }
    QStringList fields = {QStringLiteral("response_type=code")};
    const auto add = [&fields](const char* key, const QString& value) {
        fields << QString::fromLatin1(key) + QLatin1Char('=') +
                      QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    add("client_id", QString::fromStdString(entry.OAuthClientId));
    add("redirect_uri", redirectUri);
    if (!scope.isEmpty()) {
        add("scope", scope);
    }
    add("state", state);
    add("code_challenge", codeChallenge);
    add("code_challenge_method", QStringLiteral("S256"));
    if (!entry.User.empty()) {
        add("login_hint", QString::fromStdString(entry.User));
    }
    // Google gives a refresh token only for offline access, and again only after consent.
    if (HostIs(url, "accounts.google.com")) {
        add("access_type", QStringLiteral("offline"));
        add("prompt", QStringLiteral("consent"));
    }
    const QString given = url.query(QUrl::FullyEncoded);
    url.setQuery((given.isEmpty() ? QString() : given + QLatin1Char('&')) +
                     fields.join(QLatin1Char('&')),
                 QUrl::StrictMode);
    return url;
}

bool OAuthSignIn::Start(const ProxyData& entry, QString& why, bool openBrowser) {
    Cancel();
    entry_ = entry;
    verifier_ = RandomText(32).toStdString(); // 43 characters, the least RFC 7636 allows
    state_ = QString::fromLatin1(RandomText(16));
    const QString challenge = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(verifier_), QCryptographicHash::Sha256)
            .toBase64(kBase64Url));

    // RFC 8252 wants the loopback literal; Microsoft's registrations accept only "localhost"
    // (with any port), which a browser may look up as ::1 first: listen there too.
    const bool microsoft =
        HostIs(QUrl(QString::fromStdString(entry.OAuthAuthUrl)), "login.microsoftonline.com");
    auto* v4 = new QTcpServer(this);
    if (!v4->listen(QHostAddress::LocalHost, 0)) {
        delete v4;
        why = QStringLiteral("待ち受けポートを開けませんでした。");
        return false;
    }
    listeners_.push_back(v4);
    if (microsoft) {
        auto* v6 = new QTcpServer(this);
        if (v6->listen(QHostAddress::LocalHostIPv6, v4->serverPort())) {
            listeners_.push_back(v6);
        } else {
            delete v6;
        }
    }
    for (QTcpServer* listener : listeners_) {
        connect(listener, &QTcpServer::newConnection, this,
                [this, listener] { TakeConnections(listener); });
    }
    redirectUri_ = QStringLiteral("http://%1:%2/")
                       .arg(microsoft ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"))
                       .arg(v4->serverPort());

    issuerHost_ = QUrl(QString::fromStdString(entry.OAuthAuthUrl)).host().toLower();
    authorizationUrl_ = AuthorizationUrl(entry_, redirectUri_, state_, challenge);
    if (openBrowser) {
        page_ = WriteForwardingPage(authorizationUrl_);
        if (page_.isEmpty()) {
            StopListening();
            why = QStringLiteral("サインイン用のページを書けませんでした。");
            return false;
        }
    }
    deadline_.start(limits::kSignInMillis);
    if (openBrowser && !QDesktopServices::openUrl(QUrl::fromLocalFile(page_))) {
        // The user can still carry the address to a browser by hand: the wait goes on.
        QFile::remove(page_);
        page_.clear();
        browserFailed_ = true;
        emit Progress(QStringLiteral(
            "ブラウザを開けませんでした。下のアドレスをコピーしてブラウザで開いてください。"));
        return true;
    }
    emit Progress(QStringLiteral("ブラウザでサインインしてください…"));
    return true;
}

bool OAuthSignIn::Running() const {
    return !listeners_.empty() || exchange_ != nullptr;
}

void OAuthSignIn::Cancel() {
    StopListening();
    if (exchange_) {
        exchange_->cancel.store(true);
        exchange_.reset();
    }
}

void OAuthSignIn::StopListening() {
    deadline_.stop();
    browserFailed_ = false;
    if (!page_.isEmpty()) {
        QFile::remove(page_);
        page_.clear();
    }
    for (QTcpServer* listener : listeners_) {
        listener->close();
        listener->deleteLater();
    }
    listeners_.clear();
}

void OAuthSignIn::TakeConnections(QTcpServer* listener) {
    while (QTcpSocket* socket = listener->nextPendingConnection()) {
        // The redirect comes from the user's own browser: another local user who learnt the
        // listener's port must not hand it a code of its own choosing.
        const std::optional<uid_t> owner =
            localPeerUid(static_cast<int>(socket->socketDescriptor()));
        if (!owner || *owner != geteuid()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The socket outlives the listener, to finish its answer.
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { ReadRequest(socket); });
    }
}

void OAuthSignIn::ReadRequest(QTcpSocket* socket) {
    // A browser may open connections it never uses; each is read on its own.
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    if (request.size() > limits::kRedirectRequestMax) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setProperty("request", request);
    if (!request.contains("\r\n\r\n")) {
        return;
    }
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    if (words.size() != 3 || words[0] != "GET" || listeners_.empty()) {
        Respond(socket, "400 Bad Request", QStringLiteral("このページは使われていません。"));
        return;
    }
    socket->disconnect(this); // one answer per connection
    HandleRedirect(socket, words[1]);
}

bool OAuthSignIn::TakePastedRedirect(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (listeners_.empty() || !url.isValid() || url.scheme() != QLatin1String("http") ||
        (url.host() != QLatin1String("localhost") && url.host() != QLatin1String("127.0.0.1")) ||
        url.port() != QUrl(redirectUri_).port()) {
        return false;
    }
    return HandleRedirect(nullptr, url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
}

bool OAuthSignIn::HandleRedirect(QTcpSocket* socket, const QByteArray& target) {
    const QUrl url(QStringLiteral("http://localhost") + QString::fromLatin1(target));
    const QUrlQuery query(url);
    // Only the redirect of this sign-in counts: another page, or another state (a request
    // this program did not make), is turned away and the wait goes on.
    if (url.path() != QLatin1String("/") ||
        query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != state_) {
        Respond(socket, "404 Not Found", QStringLiteral("このページは使われていません。"));
        return false;
    }
    // The authorization server names itself where it can (RFC 9207): an answer in the name of
    // another server is a mix-up, not this sign-in's.
    const QString issuer = query.queryItemValue(QStringLiteral("iss"), QUrl::FullyDecoded);
    if (query.hasQueryItem(QStringLiteral("iss")) &&
        (QUrl(issuer).scheme() != QLatin1String("https") ||
         QUrl(issuer).host().toLower() != issuerHost_)) {
        Respond(socket, "400 Bad Request", QStringLiteral("サインインできませんでした。"));
        End(false,
            QStringLiteral("サインインの応答が別のサーバー (%1) から来ました。").arg(issuer));
        return true;
    }
    const QString error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (!error.isEmpty() || code.isEmpty()) {
        const QString description =
            query.queryItemValue(QStringLiteral("error_description"), QUrl::FullyDecoded);
        Respond(socket, "200 OK", QStringLiteral("サインインできませんでした。"));
        End(false, QStringLiteral("サインインできませんでした: %1 %2")
                       .arg(error.isEmpty() ? QStringLiteral("no code") : error, description)
                       .trimmed());
        return true;
    }
    Respond(socket, "200 OK",
            QStringLiteral("サインインしました。このページを閉じて、Vellomirに戻ってください。"));
    StopListening();
    Exchange(code.toStdString());
    return true;
}

void OAuthSignIn::Exchange(const std::string& code) {
    emit Progress(QStringLiteral("トークンを取得しています…"));
    exchange_ = std::make_shared<Link>(this);
    std::thread([link = exchange_, entry = entry_, code, verifier = verifier_,
                 redirect = redirectUri_.toStdString()] {
        std::string access;
        std::string refresh;
        long expiresIn = 0;
        std::string idToken;
        const TokenOutcome outcome =
            requestTokensForCode(entry, code, verifier, redirect, limits::kReplyMillis, access,
                                 expiresIn, refresh, idToken);
        Wipe(access.data(), access.size());
        const QString account = AccountOf(idToken);
        Wipe(idToken.data(), idToken.size());
        Link::post(link, [outcome, refresh, account, user = entry.User](OAuthSignIn* signIn) {
            signIn->exchange_.reset();
            if (outcome.ok && !account.isEmpty() && !user.empty() &&
                account.compare(QString::fromStdString(user), Qt::CaseInsensitive) != 0) {
                // The token would log in as another account than the entry sends mail for.
                signIn->End(false, QStringLiteral("別のアカウント (%1) でサインインしました。"
                                                  "ユーザー名 (%2) のアカウントでサインインし"
                                                  "直してください。")
                                       .arg(account, QString::fromStdString(user)));
            } else if (!outcome.ok) {
                signIn->End(false, QStringLiteral("トークンを取得できませんでした: ") +
                                       QString::fromStdString(outcome.error));
            } else if (refresh.empty()) {
                signIn->End(false,
                            QStringLiteral("リフレッシュトークンが返されませんでした"
                                           "（スコープに offline_access などが必要です）。"));
            } else {
                signIn->End(true, QStringLiteral("サインインしました。"), refresh);
            }
        });
        Wipe(refresh.data(), refresh.size());
    }).detach();
}

void OAuthSignIn::End(bool ok, const QString& message, const std::string& refreshToken) {
    Cancel();
    emit Finished(ok, message, refreshToken);
}
