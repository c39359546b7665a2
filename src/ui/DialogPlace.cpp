/*
 * Centres the dialog's client area on its owner window while that is visible and not minimised,
 * otherwise on the free area of the dialog's screen, and then keeps it within that free area.
 */
#include "DialogPlace.h"

#include <algorithm>

#include <QScreen>
#include <QWidget>

void PlaceDialog(QWidget* dialog, const QWidget* over) {
    const QWidget* owner = over != nullptr ? over->window() : nullptr;
    const bool onOwner = owner != nullptr && owner->isVisible() && !owner->isMinimized();
    const QScreen* screen = onOwner ? owner->screen() : dialog->screen();
    if (screen == nullptr) {
        return;
    }
    const QRect free = screen->availableGeometry();
    QRect box(QPoint(), dialog->size());
    box.moveCenter(onOwner ? owner->geometry().center() : free.center());
    // Right and bottom are clamped before left and top, so a dialog larger than the free area
    // keeps its top-left corner on screen.
    box.moveRight(std::min(box.right(), free.right()));
    box.moveBottom(std::min(box.bottom(), free.bottom()));
    box.moveLeft(std::max(box.left(), free.left()));
    box.moveTop(std::max(box.top(), free.top()));
    dialog->setGeometry(box); // the client area: the same whether or not a frame is known yet
}
