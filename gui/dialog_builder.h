// Builds a dialog's widgets from its template: a fixed-size top-level window laid out in dialog
// units, its controls in template (and tab) order, their input turned into posted messages.
// GUI thread only.
#pragma once

#include <QSize>
#include <memory>

#include "core/window.h"
#include "gui/window_registry.h"

class QFont;
class QWidget;

namespace gui {

// Pixels per dialog unit of a font, as the platform's dialog manager measures them.
struct DialogBaseUnits {
    int horizontal;  // average width of "A".."Z" and "a".."z", rounded
    int vertical;    // the character height
};
DialogBaseUnits BaseUnitsOf(const QFont& font);

// Dialog units to pixels: horizontal units are a quarter of the average width, vertical ones an
// eighth of the height, rounded to the nearest pixel.
int DialogUnitsToPixelsX(int units, const DialogBaseUnits& base);
int DialogUnitsToPixelsY(int units, const DialogBaseUnits& base);

// Builds the dialog, hidden (unless the template says WS_VISIBLE), owned by owner when that is
// not null. The record's procedure is left for the caller to set.
std::unique_ptr<HWND__> BuildDialog(const DialogTemplate& dialogTemplate, QWidget* owner);

}  // namespace gui
