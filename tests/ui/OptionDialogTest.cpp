// The options dialog: validity, and OK saving the listening address and port and moving the
// listener there, with the status-bar message when the port cannot be opened, after a question
// for an address that other machines can reach.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <QComboBox>

#include "DevicesSection.h"
#include "FormMain.h"
#include "FormOption.h"
#include "UiFixture.h"
#include "config/Inifile.h"
#include "server/ClientLogin.h"
#include "server/ClientTlsContext.h"
#include "server/Server.h"

namespace {

using uitest::FreePort;
using uitest::UiTest;

// Tests match the status text with startsWith, so the status bar may carry more after this prefix;
// the text is kept as UTF-8 and read with fromUtf8.
const char* const kPortMessage =
    "ローカルポートがオープンできません。オプション設定を見直してください。";

// The greeting of a listener on `port`, or an empty text when nobody answers there.
std::string Greeting(int port) {
    // Each call opens its own socket; when no connection is made within 2 s the result is empty,
    // which is how tests tell that a port is closed.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!client.waitForConnected(2000)) {
        return {};
    }
    std::string text;
    // Reads until a newline arrives or 2 s pass with no data, so the result is the first line,
    // possibly followed by more data that came in the same read. Callers check it with
    // rfind(prefix, 0) == 0, which is a prefix test.
    while (text.find('\n') == std::string::npos && client.waitForReadyRead(2000)) {
        text += client.readAll().toStdString();
    }
    return text;
}

class OptionDialogTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        Start({{"a.example", "smtp.a.example", 1, "u", "p", 25}});
        dlg_ = w_.FrmOption;
    }
    // Finds a line edit of the options dialog by its object name.
    QLineEdit* E(const char* name) const { return Edit(dlg_, name); }
    // Opens the dialog, types the port over the shown one and presses OK.
    void SetPort(int port) {
        // The dialog is opened by clicking the main window's local-port link rather than by
        // calling exec, so the user's way in is exercised. OK both saves the values and reopens
        // the listener.
        WithModal(
            dlg_, [&] { QTest::mouseClick(Link("StaticTextLocalPort"), Qt::LeftButton); },
            [&] {
                // Selecting first makes the typing replace the shown port; without it, typing 2525
                // over 25 would give 252525.
                E("EditPort")->selectAll();
                QTest::keyClicks(E("EditPort"), QString::number(port));
                QTest::mouseClick(Button(dlg_, "ButtonOK"), Qt::LeftButton);
            });
    }
    // Stays null until SetUp has started the window.
    TFrmOption* dlg_ = nullptr;
};

TEST_F(OptionDialogTest, OkFollowsAddressAndPort) {
    // Each row is an address, a port and whether OK should then be enabled. The rows bound the
    // port to 1..65535: 0 and 65536 disable OK, and 65535 enables it. An empty address or an empty
    // port also disables OK.
    const struct {
        const char* address;
        const char* port;
        bool ok;
    } rows[] = {
        {"127.0.0.1", "25", true},    {"", "25", false},
        {"localhost", "0", false},    {"localhost", "", false},
        {"localhost", "65535", true}, {"localhost", "65536", false},
    };
    WithModal(
        dlg_, [&] { dlg_->exec(); },
        [&] {
            // On show the dialog fills its fields from the current settings: the port the listener
            // is using and the loopback address.
            EXPECT_EQ(E("EditPort")->text(), QString::number(listenPort_)) << "filled on show";
            EXPECT_EQ(E("EditAddress")->text(), "127.0.0.1");
            // Every row sets both fields in the same open dialog, so each result depends only on
            // that row's pair.
            for (const auto& row : rows) {
                E("EditAddress")->setText(QString::fromLatin1(row.address));
                E("EditPort")->setText(QString::fromLatin1(row.port));
                EXPECT_EQ(Button(dlg_, "ButtonOK")->isEnabled(), row.ok)
                    << row.address << ":" << row.port;
            }
            // A 300-character address disables OK even though it contains only valid characters.
            E("EditAddress")->setText(QString(300, QLatin1Char('a')));
            EXPECT_FALSE(Button(dlg_, "ButtonOK")->isEnabled()) << "would be cut at the next load";
        });
}

TEST_F(OptionDialogTest, OkMovesTheListenerToTheNewPort) {
    // Precondition: the listener greets on the original port before anything is changed.
    ASSERT_EQ(Greeting(listenPort_).rfind("220 SMTP Proxy", 0), 0u);
    const int newPort = FreePort();
    SetPort(newPort);
    EXPECT_EQ(Key("Option", "ListenPort"), std::to_string(newPort));
    EXPECT_EQ(Key("Option", "ListenAddress"), "127.0.0.1");
    EXPECT_EQ(Ini.ListenPort, newPort);
    EXPECT_EQ(Greeting(newPort).rfind("220 SMTP Proxy", 0), 0u);
    // Empty means that no connection was accepted on the old port within 2 s.
    EXPECT_EQ(Greeting(listenPort_), "") << "the old port is closed";
    EXPECT_TRUE(w_.FormMain->StatusText().isEmpty());
    EXPECT_TRUE(serverIsRunning());
    // OK with unchanged values restarts the listener on the same port.
    SetPort(newPort);
    EXPECT_EQ(Greeting(newPort).rfind("220 SMTP Proxy", 0), 0u);
}

TEST_F(OptionDialogTest, PortThatCannotBeOpenedShowsTheMessage) {
    QTcpServer holder;
    // Port 0 lets the system pick a free loopback port. Holding it open makes the listener's bind
    // on that port fail.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    // The main window starts hidden, so the check after the failure shows that the failure brings
    // it up.
    ASSERT_FALSE(w_.FormMain->isVisible());
    const struct {
        int port;
        const char* why;
    } rows[] = {{holder.serverPort(), "taken by another program"}};
    for (const auto& row : rows) {
        SetPort(row.port);
        EXPECT_TRUE(w_.FormMain->StatusText().startsWith(QString::fromUtf8(kPortMessage)))
            << row.why;
        EXPECT_TRUE(w_.FormMain->TrayWarning()) << row.why;
        EXPECT_TRUE(w_.FormMain->isVisible()) << row.why;
        EXPECT_FALSE(serverIsRunning()) << row.why;
        // The port is written to the settings even though the listener could not open it.
        EXPECT_EQ(Key("Option", "ListenPort"), std::to_string(row.port)) << "saved anyway";
    }
    // After the failure a later OK with a free port opens the listener and clears the message.
    const int freePort = FreePort();
    // Recovery: OK with a free port must reopen the listener and clear the old message.
    SetPort(freePort);
    EXPECT_TRUE(w_.FormMain->StatusText().isEmpty());
    EXPECT_EQ(Greeting(freePort).rfind("220 SMTP Proxy", 0), 0u);
}

TEST_F(OptionDialogTest, AddressOtherMachinesReachIsSavedOnlyWhenConfirmed) {
    // 192.0.2.1 (documentation range) is no address of this machine: nothing ever listens there.
    QString question;
    // The timer has to be armed before the click, because the click does not return until the
    // question box closes. With dlg_ as its context, the zero-delay timer runs inside the box's
    // own event loop, records the box's text and presses the given answer. If no box is up, only
    // this lambda fails.
    const auto okAnswering = [&](QMessageBox::StandardButton answer) {
        QTimer::singleShot(0, dlg_, [answer, &question] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr) << "no question";
            question = box->text();
            box->button(answer)->click();
        });
        QTest::mouseClick(Button(dlg_, "ButtonOK"), Qt::LeftButton);
    };
    WithModal(
        dlg_, [&] { dlg_->exec(); },
        [&] {
            // A non-loopback address triggers the question, and the question must name the
            // AllowFrom networks.
            E("EditAddress")->setText("192.0.2.1");
            E("EditAllowFrom")->setText("192.168.1.0/24");
            // Answering No keeps the dialog open and saves nothing, as the next line checks.
            okAnswering(QMessageBox::No);
            EXPECT_TRUE(question.contains("192.168.1.0/24")) << "who may connect";
            EXPECT_TRUE(dlg_->isVisible() && Key("Option", "ListenAddress") == "127.0.0.1");
            // Answering Yes closes the dialog, so WithModal returns and the saved keys can be
            // checked below.
            okAnswering(QMessageBox::Yes);
        });
    EXPECT_EQ(Key("Option", "ListenAddress"), "192.0.2.1");
    EXPECT_EQ(Key("Option", "AllowFrom"), "192.168.1.0/24") << "no longer every address";
}

TEST_F(OptionDialogTest, DevicesSectionSavesClientsAndTls) {
    // The devices section is a child widget of the options dialog, found by its type.
    auto* devices = dlg_->findChild<DevicesSection*>();
    ASSERT_NE(devices, nullptr);
    WithModal(
        dlg_, [&] { dlg_->exec(); },
        [&] {
            // A host name is not accepted in AllowFrom; a comma-separated IPv4 address and IPv6
            // prefix are.
            E("EditAllowFrom")->setText("printer.local");
            EXPECT_FALSE(Button(dlg_, "ButtonOK")->isEnabled()) << "no address";
            E("EditAllowFrom")->setText("192.168.1.50, fd00::/8");
            dlg_->findChild<QComboBox*>("ComboBoxClientAuth")->setCurrentIndex(1);
            dlg_->findChild<QComboBox*>("ComboBoxClientTls")->setCurrentIndex(2);
            // 70000 is above 65535, so OK is disabled until a valid port is typed.
            E("EditClientTlsPort")->setText("70000");
            EXPECT_FALSE(Button(dlg_, "ButtonOK")->isEnabled()) << "no TCP port";
            E("EditClientTlsPort")->setText(QString::number(FreePort()));
            // Accounts are kept by index: scanner is 0 and gone is 1. A second scanner is refused
            // as a duplicate. SetPassword(0) replaces scanner's password and RemoveAccount(1)
            // drops gone, leaving Count 1.
            EXPECT_TRUE(devices->AddAccount("scanner", "first pw", ""));
            EXPECT_FALSE(devices->AddAccount("scanner", "again", "")) << "taken";
            EXPECT_TRUE(devices->AddAccount("gone", "pw", ""));
            EXPECT_TRUE(devices->SetPassword(0, "scan pw"));
            devices->SetDomain(0, "a.example");
            devices->RemoveAccount(1);
            QTest::mouseClick(Button(dlg_, "ButtonOK"), Qt::LeftButton);
        });
    EXPECT_EQ(Key("Option", "AllowFrom"), "192.168.1.50, fd00::/8");
    EXPECT_EQ(Key("Option", "ClientAuth"), "1");
    EXPECT_EQ(Key("Option", "ClientTls"), "2");
    EXPECT_EQ(Key("Clients", "Count"), "1");
    EXPECT_EQ(Key("Clients", "User000"), "scanner");
    EXPECT_EQ(Key("Clients", "Domain000"), "a.example");
    // The settings hold a secret rather than the password, so the check goes through
    // checkClientPassword.
    EXPECT_TRUE(checkClientPassword("scan pw", Key("Clients", "Secret000")));
    EXPECT_EQ(Key("Clients", "User001"), "") << "removed";
    // The certificate was made at the listener's restart; the dialog shows its fingerprint.
    WithModal(
        dlg_, [&] { dlg_->exec(); },
        [&] {
            // Reopening the dialog shows the certificate in CurrentDir; the label ends with that
            // file's fingerprint.
            const QString shown = dlg_->findChild<QLabel*>("LabelFingerprint")->text();
            EXPECT_TRUE(shown.endsWith(
                QString::fromStdString(certificateFingerprint(Ini.CurrentDir + "/ClientCert.pem"))))
                << shown.toStdString();
            QTest::mouseClick(Button(dlg_, "ButtonCancel"), Qt::LeftButton);
        });
}

TEST_F(OptionDialogTest, CancelLeavesSettingsAndListenerAlone) {
    // A snapshot of the whole settings text, compared byte for byte after Cancel.
    const std::string before = SettingsText();
    WithModal(
        dlg_, [&] { dlg_->exec(); },
        [&] {
            // Edits that would change both the port and the address, thrown away by Cancel.
            E("EditPort")->setText("1");
            E("EditAddress")->setText("elsewhere");
            QTest::mouseClick(Button(dlg_, "ButtonCancel"), Qt::LeftButton);
        });
    EXPECT_EQ(SettingsText(), before);
    EXPECT_EQ(Greeting(listenPort_).rfind("220 SMTP Proxy", 0), 0u);
    // Reopening shows the saved port, not the typed one, so the fields are refilled from the
    // settings on each show.
    WithModal(
        dlg_, [&] { dlg_->exec(); },
        [&] { EXPECT_EQ(E("EditPort")->text(), QString::number(listenPort_)); });
}

} // namespace
