/*
 * Runs a connection test of one entry on a detached worker thread and shows its transcript and
 * outcome in a window-modal dialog that deletes itself on close. The worker reaches the window
 * only through a shared Link, posting each transcript line to AddLine and the result to Finish.
 * Aborting, closing or destroying the window sets the link's cancel flag and drops the window's
 * reference to it.
 */
#include "FormConnectionTest.h"

#include <thread>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "AppSetup.h"
#include "FailureWords.h"
#include "config/Proxydata.h"
#include "server/EngineEvents.h"
#include "server/Server.h"

TFrmConnectionTest::TFrmConnectionTest(QWidget* parent)
    : QDialog(parent), LabelResult(new QLabel(this)), MemoTranscript(new QPlainTextEdit(this)),
      ButtonAbort(new QPushButton(QStringLiteral("中止"), this)),
      ButtonClose(new QPushButton(QStringLiteral("閉じる"), this)) {
    setObjectName(QStringLiteral("FrmConnectionTest"));
    setWindowTitle(QStringLiteral("接続テスト"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setFont(ProgramFont());
    LabelResult->setObjectName(QStringLiteral("LabelResult"));
    // The reply line is the server's text: never markup.
    LabelResult->setTextFormat(Qt::PlainText);
    LabelResult->setWordWrap(true);
    // Room for the outcome, a long reply and its hint from the start: the transcript below keeps
    // its size, and its last line stays in view.
    LabelResult->setMinimumHeight(LabelResult->fontMetrics().lineSpacing() * 3);
    LabelResult->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    LabelResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    MemoTranscript->setObjectName(QStringLiteral("MemoTranscript"));
    MemoTranscript->setReadOnly(true);
    MemoTranscript->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere); // Base64 lines
    ButtonAbort->setObjectName(QStringLiteral("ButtonAbort"));
    ButtonClose->setObjectName(QStringLiteral("ButtonClose"));
    // Neither button is auto-default, so Enter in the dialog does not press Abort or Close.
    for (QPushButton* button : {ButtonAbort, ButtonClose}) {
        button->setAutoDefault(false);
        button->setMinimumSize(71, 28);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ButtonAbort);
    buttons->addWidget(ButtonClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LabelResult);
    layout->addWidget(MemoTranscript, 1);
    layout->addLayout(buttons);
    resize(480, 340);

    connect(ButtonAbort, &QPushButton::clicked, this, &TFrmConnectionTest::ButtonAbortClick);
    connect(ButtonClose, &QPushButton::clicked, this, &QDialog::close);
}

TFrmConnectionTest::~TFrmConnectionTest() {
    Abandon();
}

void TFrmConnectionTest::Start(const ProxyData& entry) {
    // Kept for Finish, where TestOutcomeWords words a failure according to the entry's security.
    security_ = entry.Security;
    LabelResult->setText(QStringLiteral("%1:%2 に接続しています…")
                             .arg(QString::fromStdString(entry.SMTP))
                             .arg(entry.Port));
    ButtonAbort->setEnabled(true);
    show();
    link_ = std::make_shared<Link>(this);
    // The worker owns its copy of the entry (its secrets are wiped when the copy goes) and its
    // share of the link; nothing else of the window.
    std::thread([link = link_, entry] {
        const ConnectionTestResult result =
            testUpstream(entry, link->cancel, [&link](bool sent, const std::string& line) {
                Link::post(link, [sent, line](TFrmConnectionTest* window) {
                    window->AddLine(sent, line);
                });
            });
        Link::post(link, [result](TFrmConnectionTest* window) {
            window->Finish(result.ok, result.summary);
        });
    }).detach();
}

void TFrmConnectionTest::AddLine(bool sent, const std::string& line) {
    // Only server lines are kept, so Finish can look for a hint in the last thing the server said
    // when the summary gives none.
    if (!sent) {
        lastReply_ = line;
    }
    MemoTranscript->appendPlainText((sent ? QStringLiteral("C: ") : QStringLiteral("S: ")) +
                                    QString::fromStdString(line));
}

void TFrmConnectionTest::Finish(bool ok, const std::string& summary) {
    link_.reset();
    ButtonAbort->setEnabled(false);
    QString text = (ok ? QStringLiteral("成功: ") : QStringLiteral("失敗: ")) +
                   QString::fromStdString(summary);
    // A success replaces the text: with "logged in" in the summary it also says login worked, the
    // summary going in parentheses either way.
    if (ok) {
        text = QStringLiteral("成功: 接続できました") +
               (summary.find("logged in") != std::string::npos
                    ? QStringLiteral("。ログインもできました（%1）")
                    : QStringLiteral("（%1）"))
                   .arg(QString::fromStdString(summary));
    }
    // A failure with a known cause gets those words followed by the escaped summary; otherwise the
    // engine's summary stays and a hint is sought from the summary, then from the last server
    // reply.
    const QString outcome = ok ? QString() : TestOutcomeWords(summary, security_);
    if (!outcome.isEmpty()) {
        // Our words first; the engine's stay below for whoever needs the details.
        text =
            QStringLiteral("失敗: ") + outcome + QStringLiteral("\n詳細: ") + FailureWords(summary);
    } else if (!ok) {
        FailureHint hint = failureHintFor(summary);
        if (hint == FailureHint::None) {
            hint = failureHintFor(lastReply_);
        }
        if (hint != FailureHint::None) {
            text += QLatin1Char('\n') + HintWords(hint); // in the words of the notifications
        }
    }
    LabelResult->setText(text);
}

void TFrmConnectionTest::ButtonAbortClick() {
    if (!Running()) {
        return;
    }
    Abandon();
    ButtonAbort->setEnabled(false);
    LabelResult->setText(QStringLiteral("中止しました。"));
}

// A second call does nothing, since the link is already gone; the destructor, closeEvent and the
// Abort handler all call it.
void TFrmConnectionTest::Abandon() {
    if (link_) {
        link_->cancel.store(true);
        link_.reset();
    }
}

void TFrmConnectionTest::closeEvent(QCloseEvent* event) {
    // Closing cancels the test before the window is deleted (WA_DeleteOnClose), so the cancel flag
    // is set while the window still exists.
    Abandon();
    QDialog::closeEvent(event);
}
