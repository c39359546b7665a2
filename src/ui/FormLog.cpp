/*
 * The log window's behaviour: a tap on the trace channel, installed in the constructor and kept
 * for the window's life, collects lines whether or not the window is open. While the window is
 * shown, a timer moves the lines numbered after LastShown into a plain-text view, each prefixed
 * with its local time. Showing the window sets the DebugWrite choice from the settings, drains the
 * tap at once and starts the timer. A hide the program makes itself stops the timer.
 */
#include "FormLog.h"

#include <ctime>

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHideEvent>
#include <QScrollBar>
#include <QTimer>

#include "AppSetup.h"
#include "Limits.h"
#include "config/Inifile.h"
#include "diag/Proginit.h"
#include "ui_FormLog.h"

TFormLog::TFormLog(QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui::TFormLog), Tap(limits::kLogWindowLines) {
    ui->setupUi(this);
    setFont(ProgramFont());
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(ProgramFont().pixelSize());
    ui->MemoLog->setFont(fixed);
    // The view holds as many lines as the tap does, dropping its oldest blocks once the limit is
    // reached.
    ui->MemoLog->setMaximumBlockCount(static_cast<int>(limits::kLogWindowLines));

    DrainTimer = new QTimer(this);
    DrainTimer->setInterval(limits::kLogDrainMillis);
    connect(DrainTimer, &QTimer::timeout, this, &TFormLog::TakeLines);
    connect(ui->ComboBoxDebugWrite, &QComboBox::activated, this,
            &TFormLog::ComboBoxDebugWriteChange);
    connect(ui->ButtonCopy, &QPushButton::clicked, this, &TFormLog::ButtonCopyClick);
    connect(ui->ButtonClear, &QPushButton::clicked, this, &TFormLog::ButtonClearClick);
    connect(ui->ButtonClose, &QPushButton::clicked, this, &QWidget::close);
    Tap.Install();
}

TFormLog::~TFormLog() = default;

void TFormLog::Open() {
    show();
    raise();
    activateWindow();
}

void TFormLog::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Values other than 0 to 3 mean "off" as well, but are not offered: no item is chosen then.
    ui->ComboBoxDebugWrite->setCurrentIndex(iniFile().DebugWrite >= DebugWriteOff &&
                                                    iniFile().DebugWrite <= DebugWriteStandardError
                                                ? iniFile().DebugWrite
                                                : -1);
    // Drained before the timer starts, so the view fills at once instead of one interval later.
    TakeLines();
    DrainTimer->start();
}

void TFormLog::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimised (a hide the window system sends) it keeps following; closed, it wakes nobody.
    if (!event->spontaneous()) {
        DrainTimer->stop();
    }
}

void TFormLog::TakeLines() {
    const std::vector<TraceTap::Line> lines = Tap.Since(LastShown);
    if (lines.empty()) {
        return;
    }
    LastShown = lines.back().number;
    QString text;
    for (const TraceTap::Line& line : lines) {
        if (!text.isEmpty()) {
            text += QLatin1Char('\n');
        }
        tm local{};
        localtime_r(&line.when, &local);
        // "HH:MM:SS " is nine characters plus the terminator, well within the buffer.
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
        text += QString::fromLatin1(stamp) + QString::fromUtf8(line.text);
    }
    // Follows the newest line unless the user has scrolled up to read.
    QScrollBar* bar = ui->MemoLog->verticalScrollBar();
    // Read before appending, because the append raises the scroll bar's maximum.
    const bool atBottom = bar->value() == bar->maximum();
    const int keptPosition = bar->value();
    ui->MemoLog->appendPlainText(text);
    bar->setValue(atBottom ? bar->maximum() : keptPosition);
}

void TFormLog::ComboBoxDebugWriteChange(int index) {
    if (index < 0 || index == iniFile().DebugWrite) {
        return; // the same output again would empty the log file
    }
    iniFile().DebugWrite = index;
    iniFile().SaveDebugWrite();
    // Applies the choice to the running program at once, not only at the next start.
    DebugSetupFromSetting(index);
    DebugLog("DebugWrite=%d", index);
}

void TFormLog::ButtonCopyClick() {
    const QString selected = ui->MemoLog->textCursor().selectedText();
    // A selection spanning lines holds paragraph separators instead of line feeds.
    QApplication::clipboard()->setText(
        selected.isEmpty()
            ? ui->MemoLog->toPlainText()
            : QString(selected).replace(QChar::ParagraphSeparator, QLatin1Char('\n')));
}

void TFormLog::ButtonClearClick() {
    Tap.Clear();
    ui->MemoLog->clear();
}
