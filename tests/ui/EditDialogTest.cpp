// The entry dialog: which fields enable OK, what the key filters let through, and that Enter and
// Esc press no button.
#include <tuple>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "FormEditData.h"
#include "FormMain.h"
#include "FormOption.h"
#include "UiFixture.h"
#include "config/Proxydata.h"

namespace {

using uitest::UiTest;

// Runs the base SetUp, calls Start with an empty argument and keeps the main window's entry
// dialog, so every test works on that one dialog.
class EditDialogTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        Start({});
        dlg_ = w_.FrmEditData;
    }
    // Finds a line edit of the entry dialog by its object name.
    QLineEdit* E(const char* name) const { return Edit(dlg_, name); }
    bool OkEnabled() const { return Button(dlg_, "ButtonOK")->isEnabled(); }

    TFrmEditData* dlg_ = nullptr;
};

// Sends one typed character as a key press carrying it as text, as a keyboard layout would.
void Type(QWidget* field, const QString& ch) {
    // The key code is Key_unknown, so any filter must decide by the event's text alone. Press and
    // release go straight to the field through sendEvent.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, ch);
    QApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, ch);
    QApplication::sendEvent(field, &release);
}

// Each row starts from a fresh entry, sets every field, and checks both CheckFields and the OK
// button, so the two must agree.
TEST_F(EditDialogTest, OkFollowsTheValidityOfEveryField) {
    // Length limits: domain, server and user pass at 299 characters and fail at 300. The password
    // is lower: 222 passes and 223 fails.
    const QString big299(299, QLatin1Char('d'));
    const QString big300(300, QLatin1Char('d'));
    const struct {
        QString domain, smtp, user, passwd, port;
        int method;
        bool ok;
        const char* why;
    } rows[] = {
        {"example.jp", "smtp.example.jp", "u", "p", "25", 1, true, "all filled"},
        {"", "smtp.example.jp", "u", "p", "25", 1, false, "no domain"},
        {"example.jp", "", "u", "p", "25", 1, false, "no server"},
        {"example.jp", "smtp.example.jp", "", "p", "25", 1, false, "no user"},
        {"example.jp", "smtp.example.jp", "u", "", "25", 1, false, "no password"},
        {"example.jp", "smtp.example.jp", "", "", "25", 0, false, "NONE still needs a login"},
        {"example.jp", "smtp.example.jp", "u", "p", "", 1, false, "no port"},
        {"example.jp", "smtp.example.jp", "u", "p", "0", 1, false, "port 0"},
        {"example.jp", "smtp.example.jp", "u", "p", "4294967296", 1, false, "port beyond 32 bits"},
        {"example.jp", "smtp.example.jp", "u", "p", "70000", 1, true, "no 65535 limit"},
        {"example.jp", "smtp.example.jp", "u", "p", "ab", 1, false, "letters in port are dropped"},
        {big299, "smtp.example.jp", "u", "p", "25", 1, true, "299-byte domain survives a load"},
        {big300, "smtp.example.jp", "u", "p", "25", 1, false, "300-byte domain would be cut"},
        {"example.jp", big300, "u", "p", "25", 1, false, "300-byte server would be cut"},
        {"example.jp", "smtp.example.jp", big300, "p", "25", 1, false, "300-byte user"},
        {"example.jp", "smtp.example.jp", "u", QString(222, QLatin1Char('p')), "25", 1, true,
         "222-byte password fits"},
        {"example.jp", "smtp.example.jp", "u", QString(223, QLatin1Char('p')), "25", 1, false,
         "223-byte password cannot be stored"},
    };
    for (const auto& row : rows) {
        // Resetting before each row keeps fields the rows do not set from carrying over.
        dlg_->WorkEntry.Init(-1);
        dlg_->FillFields();
        E("EditDomain")->setText(row.domain);
        E("EditSMTP")->setText(row.smtp);
        E("EditUser")->setText(row.user);
        E("EditPasswd")->setText(row.passwd);
        E("EditPort")->setText(row.port);
        dlg_->findChild<QComboBox*>("ComboBoxMethod")->setCurrentIndex(row.method);
        EXPECT_EQ(dlg_->CheckFields(), row.ok) << row.why;
        EXPECT_EQ(OkEnabled(), row.ok) << row.why;
    }
    // The protection fields, on top of a valid entry: a fingerprint is empty or 64 hex digits.
    E("EditPasswd")->setText("p");
    // Each row sets one protection field on top of a valid entry and clears it after the check, so
    // rows never combine. The CA file follows the same 299/300 limit.
    const std::tuple<const char*, QString, bool> tls[] = {
        {"EditFingerprint", QString(64, 'a'), true},
        {"EditFingerprint", QString(63, 'a'), false},
        {"EditFingerprint", ":::", false},
        {"EditFingerprint", QString(64, 'g'), true}, // dropped: none
        {"EditCAFile", QString(299, 'c'), true},
        {"EditCAFile", QString(300, 'c'), false}};
    for (const auto& [field, text, ok] : tls) {
        E(field)->setText(text);
        EXPECT_EQ(OkEnabled(), ok) << field << " " << text.toStdString();
        E(field)->clear();
    }
}

TEST_F(EditDialogTest, NewEntryShowsDefaultsWithOkDisabled) {
    // The first lambda opens the dialog and the second runs its checks while it is shown.
    WithModal(
        dlg_, [&] { dlg_->EditNew(); },
        [&] {
            EXPECT_EQ(dlg_->findChild<QComboBox*>("ComboBoxMethod")->currentText(), "AUTO");
            EXPECT_EQ(E("EditPort")->text(), "25");
            for (const char* name : {"EditDomain", "EditSMTP", "EditUser", "EditPasswd"}) {
                EXPECT_TRUE(E(name)->text().isEmpty()) << name;
            }
            EXPECT_FALSE(OkEnabled());
            EXPECT_EQ(E("EditPasswd")->echoMode(), QLineEdit::Password);
            // AUTO may send the password itself: without TLS the dialog says so.
            auto* warning = dlg_->findChild<QLabel*>("LabelClearPassword");
            EXPECT_FALSE(warning->isVisible());
            // Choosing no security is the only change here, and it alone must reveal the
            // clear-password warning.
            dlg_->findChild<QComboBox*>("ComboBoxSecurity")->setCurrentIndex(SecurityNone);
            EXPECT_TRUE(warning->isVisible());
        });
}

// Characters are typed one at a time through Type, so the filter judges each key press. The same
// table covers the option dialog's address and port, where "8x0.8" keeps only "808".
TEST_F(EditDialogTest, KeyFiltersDropCharactersBeforeTheyReachTheField) {
    const struct {
        QWidget* dialog;
        const char* field;
        QString typed;
        QString kept;
    } rows[] = {
        {w_.FrmEditData, "EditDomain", "ex_am ple:jp@x*", "ex_amplejp@x*"},
        {w_.FrmEditData, "EditSMTP", "smtp-1.Example.JP", "smtp-1.Example.JP"},
        {w_.FrmEditData, "EditSMTP", "a_b c", "abc"},
        {w_.FrmEditData, "EditPort", "2a5 :-", "25"},
        {w_.FrmOption, "EditAddress", "::1_ x", "::1x"},
        {w_.FrmOption, "EditPort", "8x0.8", "808"},
    };
    for (const auto& row : rows) {
        QLineEdit* field = Edit(row.dialog, row.field);
        field->clear();
        for (QChar ch : row.typed) {
            Type(field, QString(ch));
        }
        EXPECT_EQ(field->text(), row.kept) << row.field << " typed " << row.typed.toStdString();
    }
}

TEST_F(EditDialogTest, NonAsciiTabAndComposedTextAreDropped) {
    for (const char* name : {"EditDomain", "EditSMTP", "EditPort"}) {
        QLineEdit* field = E(name);
        field->setText("1");
        // Non-ASCII characters, a typed tab, a Tab key press and a committed input-method string
        // must all leave "1", and input methods must stay disabled on the field.
        Type(field, QStringLiteral("あ"));
        Type(field, QStringLiteral("é"));
        Type(field, QStringLiteral("\t"));
        QTest::keyClick(field, Qt::Key_Tab);
        QInputMethodEvent composed;
        composed.setCommitString(QStringLiteral("日本"));
        QApplication::sendEvent(field, &composed);
        EXPECT_EQ(field->text(), "1") << name;
        EXPECT_FALSE(field->testAttribute(Qt::WA_InputMethodEnabled)) << name;
    }
}

TEST_F(EditDialogTest, PastedTextIsFilteredAndADisabledOkSaysWhy) {
    // One clipboard text is pasted with Ctrl+V into two fields. The domain keeps "a_bc1", dropping
    // the space and colon; the port keeps only "1".
    QApplication::clipboard()->setText(QStringLiteral("a_b c:1"));
    for (const auto& [name, kept] : {std::pair{"EditDomain", "a_bc1"}, {"EditPort", "1"}}) {
        QLineEdit* field = E(name);
        field->clear();
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(field->text(), kept) << name;
    }
    // With only the password missing, OK stays disabled and its tooltip names the missing field.
    // Once the password is valid, the tooltip is empty.
    E("EditSMTP")->setText("s");
    E("EditUser")->setText("u");
    E("EditPasswd")->clear();
    EXPECT_FALSE(OkEnabled());
    EXPECT_EQ(Button(dlg_, "ButtonOK")->toolTip(), "パスワードを入力してください。");
    E("EditPasswd")->setText("p");
    EXPECT_TRUE(OkEnabled());
    EXPECT_TRUE(Button(dlg_, "ButtonOK")->toolTip().isEmpty());
}

TEST_F(EditDialogTest, EditingKeysWorkInFilteredFields) {
    // As a keyboard sends them: Delete and Backspace carry their control character as text.
    const std::pair<int, const char*> keys[] = {{Qt::Key_Home, ""}, {Qt::Key_Delete, "\x7f"},
                                                {Qt::Key_End, ""},  {Qt::Key_Backspace, "\b"},
                                                {Qt::Key_Left, ""}, {Qt::Key_Delete, "\x7f"}};
    // Trace on "12345": Home, then Delete removes 1; End, then Backspace removes 5; Left, then
    // Delete removes 4, leaving "23".
    for (QLineEdit* field : {E("EditDomain"), E("EditSMTP"), E("EditPort"),
                             Edit(w_.FrmOption, "EditPort"), Edit(w_.FrmOption, "EditAddress")}) {
        field->setText("12345");
        for (const auto& [code, text] : keys) {
            QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, QString::fromLatin1(text));
            QApplication::sendEvent(field, &press);
        }
        EXPECT_EQ(field->text(), "23") << field->objectName().toStdString();
    }
}

// The provider table answers without the network; the fields stay editable before OK.
TEST_F(EditDialogTest, ALookupFillsTheFieldsAndTheDomainIsExplained) {
    // An entry for gmail.com is listed before the dialog opens, so the lookup runs with that
    // domain already present.
    ProxyData other;
    other.Domain = "gmail.com";
    ProxyList.Append(other);
    WithModal(
        dlg_, [&] { dlg_->EditNew(); },
        [&] {
            const QLabel* hint = dlg_->findChild<QLabel*>("LabelHint");
            E("EditMailAddress")->setText("alice@gmail.com");
            Button(dlg_, "ButtonLookup")->click();
            // Waits at most 250 × 20 ms = 5 s for the lookup to fill the server field, stopping
            // early once it has.
            for (int i = 0; i < 250 && E("EditSMTP")->text().isEmpty(); ++i) {
                QTest::qWait(20);
            }
            EXPECT_EQ(E("EditSMTP")->text(), "smtp.gmail.com");
            EXPECT_EQ(E("EditDomain")->text(), "gmail.com");
            EXPECT_EQ(E("EditUser")->text(), "alice@gmail.com");
            EXPECT_EQ(E("EditPort")->text(), "465");
            EXPECT_EQ(dlg_->findChild<QComboBox*>("ComboBoxMethod")->currentText(), "XOAUTH2");
            EXPECT_EQ(E("EditTokenUrl")->text(), "https://oauth2.googleapis.com/token");
            EXPECT_TRUE(hint->text().contains("Gmail")) << hint->text().toStdString();
            EXPECT_TRUE(hint->text().contains("1行目")) << hint->text().toStdString();
            // Editing the domain after the lookup changes the hint at once, and the hint quotes
            // the new domain.
            E("EditDomain")->setText("*");
            EXPECT_TRUE(hint->text().contains("「*」")) << hint->text().toStdString();
        });
}

TEST_F(EditDialogTest, EachOpeningStartsInTheDomainField) {
    // Focus is put elsewhere first, so the check shows that opening moves it back to the domain
    // field.
    Button(dlg_, "ButtonCancel")->setFocus(); // as when it was pressed last time
    WithModal(
        dlg_, [&] { dlg_->EditNew(); }, [&] { EXPECT_EQ(dlg_->focusWidget(), E("EditDomain")); });
}

TEST_F(EditDialogTest, EnterAndEscPressNeitherButton) {
    WithModal(
        dlg_, [&] { dlg_->EditNew(); },
        [&] {
            // keyClicks goes through the key filters, unlike setText. Every required field is
            // filled so OK is enabled before Enter and Esc are tried.
            QTest::keyClicks(E("EditDomain"), "example.jp");
            QTest::keyClicks(E("EditSMTP"), "smtp.example.jp");
            QTest::keyClicks(E("EditUser"), "u");
            QTest::keyClicks(E("EditPasswd"), "p");
            ASSERT_TRUE(OkEnabled());
            Button(dlg_, "ButtonOK")->setFocus();
            // Return in a field, Return on the focused OK button and Escape on the dialog must all
            // leave it open.
            QTest::keyClick(E("EditPasswd"), Qt::Key_Return);
            QTest::keyClick(Button(dlg_, "ButtonOK"), Qt::Key_Return);
            QTest::keyClick(dlg_, Qt::Key_Escape);
            EXPECT_TRUE(dlg_->isVisible());
        });
    // Nothing was stored: the list stays empty and no Domain000 key was written.
    EXPECT_EQ(ProxyList.Count(), 0);
    EXPECT_EQ(Key("Proxy", "Domain000"), "");
}

} // namespace

namespace {

TEST_F(EditDialogTest, Xoauth2TakesProviderAndSignInFieldsInsteadOfThePassword) {
    auto* method = dlg_->findChild<QComboBox*>("ComboBoxMethod");
    auto* provider = dlg_->findChild<QComboBox*>("ComboBoxProvider");
    auto* security = dlg_->findChild<QComboBox*>("ComboBoxSecurity");
    const auto shown = [&](const char* name) {
        return !dlg_->findChild<QWidget*>(name)->isHidden();
    };
    // Qt emits activated only for a user's choice, so it is emitted here by hand for handlers tied
    // to it to run.
    const auto choose = [](QComboBox* combo, int item) { // as the user does
        combo->setCurrentIndex(item);
        emit combo->activated(item);
    };
    WithModal(
        dlg_, [&] { dlg_->EditNew(); },
        [&] {
            E("EditDomain")->setText("example.com");
            E("EditSMTP")->setText("smtp.gmail.com");
            E("EditUser")->setText("u@example.com");
            // Choosing XOAUTH2 with server smtp.gmail.com swaps the password for the provider and
            // OAuth panel, and fills a preset's token URL and scope.
            choose(method, MethodXoauth2);
            EXPECT_FALSE(shown("EditPasswd"));
            EXPECT_TRUE(shown("ComboBoxProvider") && shown("PanelOAuth"));
            EXPECT_FALSE(shown("PanelOAuthUrls")) << "a preset's endpoints are not for editing";
            EXPECT_EQ(provider->currentText(), "Google") << "guessed from the server's name";
            EXPECT_EQ(E("EditTokenUrl")->text(), "https://oauth2.googleapis.com/token");
            EXPECT_EQ(E("EditScope")->text(), "https://mail.google.com/");
            EXPECT_FALSE(OkEnabled()) << "no client id";
            E("EditClientId")->setText("id-1");
            EXPECT_TRUE(OkEnabled()) << "no password needed";
            // With no security, OK goes off for XOAUTH2 and the status label mentions encryption.
            security->setCurrentIndex(SecurityNone);
            EXPECT_FALSE(OkEnabled());
            EXPECT_TRUE(dlg_->findChild<QLabel*>("LabelOAuthStatus")->text().contains("暗号化"));
            security->setCurrentIndex(SecurityStartTls);
            // Provider 0 fills its own authorize URL and scope; provider 2 shows the editable URL
            // panel.
            choose(provider, 0);
            EXPECT_EQ(E("EditAuthUrl")->text(),
                      "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
            EXPECT_EQ(E("EditScope")->text(),
                      "https://outlook.office.com/SMTP.Send offline_access");
            choose(provider, 2);
            EXPECT_TRUE(shown("PanelOAuthUrls"));
            for (const char* clear :
                 {"http://idp.example.net/token", "http://127.evil.example/t"}) {
                E("EditTokenUrl")->setText(clear);
                EXPECT_FALSE(OkEnabled()) << clear << ": a token must not cross a network in clear";
            }
            E("EditTokenUrl")->setText("http://127.0.0.1:8080/token");
            ASSERT_TRUE(OkEnabled());
            // No browser can be started: the sign-in waits on, its address shown to copy.
            QObject noBrowser;
            QDesktopServices::setUrlHandler("file", &noBrowser, "noSuchMethod");
            Button(dlg_, "ButtonSignIn")->click();
            QDesktopServices::unsetUrlHandler("file");
            // The shown address must start with the authorize URL and carry a PKCE code_challenge
            // and a state parameter.
            const QString address = E("EditSignInAddress")->text();
            EXPECT_TRUE(shown("EditSignInAddress") && address.startsWith(E("EditAuthUrl")->text()));
            EXPECT_TRUE(address.contains("code_challenge=") && address.contains("state="));
            EXPECT_EQ(Button(dlg_, "ButtonSignIn")->text(), "中止") << "still waiting";
            Button(dlg_, "ButtonCopyAddress")->click();
            EXPECT_EQ(QApplication::clipboard()->text(), address);
            // A second click on the same button ends the wait and hides the address.
            Button(dlg_, "ButtonSignIn")->click();
            EXPECT_FALSE(shown("EditSignInAddress"));
            Button(dlg_, "ButtonOK")->click();
        });
    // The first entry's settings keys end in 000. The method chosen as MethodXoauth2 is stored as
    // "5".
    EXPECT_EQ(Key("Proxy", "Method000"), "5");
    EXPECT_EQ(Key("Proxy", "OAuthTokenUrl000"), "http://127.0.0.1:8080/token");

    // A refresh token that a session stored while the dialog was open is not overwritten.
    WithModal(
        dlg_, [&] { dlg_->EditExisting(0); },
        [&] {
            // Saves a rotated refresh token while the dialog holds its own copy of the entry, as a
            // session running meanwhile would.
            ProxyData rotated = dlg_->WorkEntry;
            rotated.OAuthRefresh = "rt-rotated";
            rotated.Save();
            // Switching to LOGIN and back before OK must not bring the dialog's older refresh
            // token back into the settings.
            choose(method, MethodLogin);
            EXPECT_TRUE(shown("EditPasswd"));
            EXPECT_FALSE(shown("PanelOAuth") || shown("ComboBoxProvider"));
            choose(method, MethodXoauth2);
            Button(dlg_, "ButtonOK")->click();
        });
    // The stored value is base64 of the rotated token, so OK kept what the session had saved.
    EXPECT_EQ(Key("Proxy", "OAuthRefresh000"), QByteArray("rt-rotated").toBase64().toStdString());
}

} // namespace
