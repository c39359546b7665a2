// The entry dialog against real peers: the connection test with the aiosmtpd upstream of the
// end-to-end tests, the browser sign-in with their token endpoint (this test plays the browser),
// and a test cancelled while the server says nothing.
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>
#include <unistd.h>

#include "FormConnectionTest.h"
#include "FormEditData.h"
#include "UiFixture.h"

namespace {

// Passed to upstream.py as its password. A PLAIN test with it must succeed, and the tests search
// the output for it to prove it stays hidden.
constexpr const char* kPassword = "Pa55-w0rd";
// Upper bound for the peers' startup, for each connection test and for the whole browser sign-in.
constexpr int kWaitMillis = 30000;

// Another local user that reads the browser's command line and the sign-in's page, and hands
// the listener a code of its own with the sign-in's state. Prints what it got.
constexpr const char* kIntruder = R"(import sys, urllib.request
try:
    open(sys.argv[1]).read(); print("page read", end=", ")
except OSError:
    print("page unreadable", end=", ")
try:
    urllib.request.urlopen(sys.argv[2], timeout=5); print("code taken")
except urllib.error.HTTPError as e:
    print("answered", e.code)
except Exception:
    print("code refused")
)";

// The browser: opens the page it is given, follows it to the authorization page and its
// redirect to the program's listener, and keeps what that answered. First it sends the listener
// a redirect of another sign-in, and (as root) lets another user try its own code.
class Browser : public QObject {
    Q_OBJECT

  public:
    // Body of the listener's answer to the final redirect. It stays empty until the whole request
    // chain has ended, and the sign-in test waits on it.
    QString page;
    // The helper's trimmed output. When the test is not run as root, /bin/true runs instead and
    // this stays empty.
    QString intruder;

  public slots:
    // Called through the file URL handler with the page the program opened. The page is parsed for
    // the authorization URL, then a forged redirect is sent, then the other user's attempt runs,
    // and only after that are the real authorization and its redirect fetched. The order means the
    // genuine code arrives after both false ones have been turned away.
    void open(const QUrl& opened) {
        // What a browser launcher would show every user in /proc: the page's name alone.
        EXPECT_TRUE(opened.isLocalFile());
        EXPECT_FALSE(opened.toString().contains("state")) << opened.toString().toStdString();
        QFile file(opened.toLocalFile());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QString forwarding = QString::fromUtf8(file.readAll());
        // The URL runs up to the next double quote in the page, and &amp; is unescaped because the
        // page is HTML.
        const QUrl url(QRegularExpression("url=([^\"]+)\"")
                           .match(forwarding)
                           .captured(1)
                           .replace("&amp;", "&"));
        const QString redirect = QUrlQuery(url).queryItemValue("redirect_uri", QUrl::FullyDecoded);
        const QString state = QUrlQuery(url).queryItemValue("state", QUrl::FullyDecoded);
        // A code and state the listener never issued must be answered with 404 without ending the
        // sign-in.
        Get(QUrl(redirect + "?code=forged&state=forged"), [=, this](QNetworkReply* forged) {
            EXPECT_EQ(forged->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
            // Parented to the browser so the process object is deleted with it. Its finished
            // signal is connected before start so the end cannot be missed.
            auto* other = new QProcess(this);
            connect(other, &QProcess::finished, this, [=, this] {
                intruder = QString::fromUtf8(other->readAllStandardOutput()).trimmed();
                Get(url, [this](QNetworkReply* authorize) {
                    Get(authorize->header(QNetworkRequest::LocationHeader).toUrl(),
                        [this](QNetworkReply* done) { page = QString::fromUtf8(done->readAll()); });
                });
            });
            // setpriv drops to uid and gid 65534 with no supplementary groups and runs the script
            // with the page path and a redirect that carries the real state but the script's own
            // code.
            const QStringList command = {"--reuid=65534",
                                         "--regid=65534",
                                         "--clear-groups",
                                         "/usr/bin/python3",
                                         "-c",
                                         kIntruder,
                                         opened.toLocalFile(),
                                         redirect + "?code=intruder&state=" + state};
            // Without root, /bin/true ignores the arguments and exits, so the chain still goes on
            // through finished.
            other->start(geteuid() == 0 ? "/usr/bin/setpriv" : "/bin/true", command);
        });
    }

  private:
    // Redirects are not followed, so the authorization reply's Location header can be read and
    // requested separately. The callback runs on finished, and the reply is freed afterwards.
    template <typename Then> void Get(const QUrl& url, Then then) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = net_.get(request);
        connect(reply, &QNetworkReply::finished, this, [reply, then] {
            then(reply);
            reply->deleteLater();
        });
    }
    QNetworkAccessManager net_;
};

class UpstreamDialogTest : public uitest::UiTest {
  protected:
    // One upstream and token endpoint for the whole suite (its certificates take a while).
    static void SetUpTestSuite() {
        // Created once per suite without a parent; TearDownTestSuite deletes it.
        peers_ = new QProcess;
        peers_->setProcessEnvironment([] {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // Keeps Python from writing bytecode files into the end-to-end directory.
            env.insert("PYTHONDONTWRITEBYTECODE", "1");
            return env;
        }());
        peers_->start("/usr/bin/python3", {VELLOMIR_E2E_DIR "/upstream.py", kPassword});
        // The empty loop waits until a full line can be read, or until 30 s pass with no output.
        while (!peers_->canReadLine() && peers_->waitForReadyRead(kWaitMillis)) {
        }
        // The first output line is read as JSON. If it is missing or malformed, info_ has no port
        // and SetUp fails with the peers' stderr.
        info_ = QJsonDocument::fromJson(peers_->readLine()).object();
    }
    static void TearDownTestSuite() {
        // Closing stdin comes first; a process still running 5 s later is killed and reaped.
        peers_->closeWriteChannel();
        if (!peers_->waitForFinished(5000)) {
            peers_->kill();
            peers_->waitForFinished();
        }
        delete peers_;
    }

    void SetUp() override {
        UiTest::SetUp();
        ASSERT_TRUE(info_.contains("port")) << peers_->readAllStandardError().toStdString();
        Start({});
        dlg_ = w_.FrmEditData;
        // Starts a new, empty entry in the dialog before its fields are overwritten with the
        // peers' values.
        dlg_->WorkEntry.Init(-1);
        dlg_->FillFields();
        const std::pair<const char*, QString> fields[] = {
            {"EditDomain", "example.com"},
            {"EditSMTP", "127.0.0.1"},
            {"EditUser", info_["user"].toString()},
            {"EditPort", QString::number(info_["port"].toInt())},
            {"EditCAFile", info_["ca"].toString()}};
        for (const auto& [name, text] : fields) {
            Edit(dlg_, name)->setText(text);
        }
        // STARTTLS is the default for every test; single tests switch it.
        Combo("ComboBoxSecurity")->setCurrentIndex(SecurityStartTls);
    }

    QComboBox* Combo(const char* name) const { return dlg_->findChild<QComboBox*>(name); }

    // Runs a connection test with the dialog's values; gives the outcome line and the lines.
    std::pair<QString, QString> ConnectionTest() {
        // The newest connection-test window is taken as the last child of that type.
        Button(dlg_, "ButtonTest")->click();
        auto* window = dlg_->findChildren<TFrmConnectionTest*>().constLast();
        // A test that is still running after 30 s fails here, but the window is still read and
        // closed.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->Running(); }, kWaitMillis));
        std::pair<QString, QString> shown = {window->findChild<QLabel*>("LabelResult")->text(),
                                             window->findChild<QPlainTextEdit*>()->toPlainText()};
        window->close();
        return shown;
    }

    static QProcess* peers_;
    static QJsonObject info_;
    TFrmEditData* dlg_ = nullptr;
};

QProcess* UpstreamDialogTest::peers_ = nullptr;
QJsonObject UpstreamDialogTest::info_;

TEST_F(UpstreamDialogTest, ConnectionTestShowsTheServersRepliesButNeverThePassword) {
    Combo("ComboBoxMethod")->setCurrentIndex(MethodPlain);
    // The same steps run with the right password and then with a wrong one; only the 235/535 reply
    // and the outcome prefix differ.
    for (const QString& password : {QString(kPassword), QStringLiteral("wrong-Pa55")}) {
        Edit(dlg_, "EditPasswd")->setText(password);
        const auto [result, lines] = ConnectionTest();
        const bool right = password == kPassword;
        EXPECT_TRUE(result.startsWith(right ? "成功" : "失敗")) << result.toStdString();
        EXPECT_TRUE(lines.contains("C: STARTTLS\nS: 220")) << lines.toStdString();
        EXPECT_TRUE(lines.contains(right ? "\nS: 235 " : "\nS: 535 ")) << lines.toStdString();
        // The AUTH argument is masked as *** in the transcript.
        EXPECT_TRUE(lines.contains("C: AUTH PLAIN ***\n")) << lines.toStdString();
        const QByteArray plain =
            "\0" + info_["user"].toString().toUtf8() + "\0" + password.toUtf8();
        // Neither the typed password nor the base64 text built above may appear anywhere that is
        // shown.
        for (const QString& secret : {password, QString::fromLatin1(plain.toBase64())}) {
            EXPECT_FALSE((result + lines).contains(secret));
        }
    }
}

TEST_F(UpstreamDialogTest, ConnectionTestNamesTheCauseInJapanese) {
    // With implicit TLS against this port, the outcome must name STARTTLS as the cause.
    Combo("ComboBoxSecurity")->setCurrentIndex(SecurityTls); // the peer greets in clear first
    EXPECT_TRUE(ConnectionTest().first.contains("このポートは STARTTLS を使います"));
    Combo("ComboBoxSecurity")->setCurrentIndex(SecurityStartTls);
    // A port nothing listens on gives a refused connection.
    Edit(dlg_, "EditPort")->setText(QString::number(uitest::FreePort()));
    EXPECT_TRUE(ConnectionTest().first.startsWith("失敗: 接続を拒否されました"));
}

TEST_F(UpstreamDialogTest, BrowserSignInGivesARefreshTokenThatLogsInAndIsSavedWithOk) {
    Browser browser;
    // Every file URL the program opens goes to Browser::open until the handler is unset after the
    // dialog closes.
    QDesktopServices::setUrlHandler("file", &browser, "open");
    WithModal(
        dlg_, [&] { dlg_->exec(); },
        [&] {
            Combo("ComboBoxMethod")->setCurrentIndex(MethodXoauth2);
            Combo("ComboBoxProvider")->setCurrentIndex(2);
            Edit(dlg_, "EditAuthUrl")->setText(info_["auth_url"].toString());
            Edit(dlg_, "EditTokenUrl")->setText(info_["token_url"].toString());
            Edit(dlg_, "EditClientId")->setText(info_["client_id"].toString());
            Button(dlg_, "ButtonSignIn")->click();
            // Waits for both the refresh token in the work entry and the browser's final page. On
            // a timeout, the OAuth status label is printed.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return !dlg_->WorkEntry.OAuthRefresh.empty() && !browser.page.isEmpty(); },
                kWaitMillis))
                << dlg_->findChild<QLabel*>("LabelOAuthStatus")->text().toStdString();
            EXPECT_TRUE(browser.page.contains("サインインしました"));
            // The other user's attempt only runs as root, because setpriv needs it.
            if (geteuid() == 0) {
                EXPECT_EQ(browser.intruder, "page unreadable, code refused");
            }
            const auto [result, lines] = ConnectionTest();
            EXPECT_TRUE(result.startsWith("成功")) << result.toStdString();
            EXPECT_TRUE(lines.contains("C: AUTH XOAUTH2 ***\nS: 235 ")) << lines.toStdString();
            // A token is the client's: another client id asks for a new sign-in.
            Edit(dlg_, "EditClientId")->setText("another-client");
            EXPECT_TRUE(dlg_->findChild<QLabel*>("LabelOAuthStatus")->text().contains("し直して"));
            Edit(dlg_, "EditClientId")->setText(info_["client_id"].toString());
            Button(dlg_, "ButtonOK")->click();
        });
    QDesktopServices::unsetUrlHandler("file");
    EXPECT_EQ(Key("Proxy", "Method000"), "5");
    // The refresh token is saved as base64; decoded, it starts with the prefix the token endpoint
    // gives.
    EXPECT_TRUE(QByteArray::fromBase64(QByteArray::fromStdString(Key("Proxy", "OAuthRefresh000")))
                    .startsWith("rt-"));
}

TEST_F(UpstreamDialogTest, AbortReturnsAtOnceAndTheWorkerEndsWithoutItsWindow) {
    // Accepts the connection but sends no greeting, so the worker stays waiting on a read.
    QTcpServer silent; // accepts, and never says a word
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    Edit(dlg_, "EditPort")->setText(QString::number(silent.serverPort()));
    // No TLS, so the worker waits for the server's greeting in clear.
    Combo("ComboBoxSecurity")->setCurrentIndex(SecurityNone);
    Button(dlg_, "ButtonTest")->click();
    auto* window = dlg_->findChildren<TFrmConnectionTest*>().constLast();
    ASSERT_TRUE(silent.waitForNewConnection(kWaitMillis));
    QTcpSocket* upstream = silent.nextPendingConnection();
    window->findChild<QPushButton*>("ButtonAbort")->click();
    // The window stops running as soon as Abort is clicked, without waiting for the worker.
    EXPECT_FALSE(window->Running());
    EXPECT_TRUE(window->findChild<QLabel*>("LabelResult")->text().startsWith("中止"));
    window->close();
    // The worker notices within a poll period, long before any deadline, and closes.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return upstream->state() != QAbstractSocket::ConnectedState; }, 5000));
}

} // namespace

#include "UpstreamDialogTest.moc"
