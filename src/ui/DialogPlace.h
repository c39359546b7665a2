// Where a dialog opens. Qt places a window by its frame once the window manager has told it the
// frame's size, but by its client area on the first showing, when no frame is known yet: a dialog
// shown again would open a title bar's height lower than the first time. Placing the client area,
// on every showing, opens the dialog at the same place each time.
#pragma once

class QWidget;

// Centres `dialog` on the window of `over` while that is shown, else on the dialog's screen;
// kept within the screen's free area. Called from the dialog's showEvent, after its size is set.
void PlaceDialog(QWidget* dialog, const QWidget* over);
