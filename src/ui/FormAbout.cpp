/*
 * Sets up the About box from its designer form with the program's font and icon, without help or
 * maximise buttons, and centres it on its screen each time it is shown.
 */
#include "FormAbout.h"

#include "AppSetup.h"
#include "DialogPlace.h"
#include "ui_FormAbout.h"

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent), ui(new Ui::TAboutBox) {
    ui->setupUi(this);
    setFont(ProgramFont());
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false); // a fixed size has nothing to maximise
    ui->ProgramIcon->setPixmap(ProgramIcon().pixmap(64, 64));
    connect(ui->OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

TAboutBox::~TAboutBox() = default;

void TAboutBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    PlaceDialog(this, nullptr);
}
