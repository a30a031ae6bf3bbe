// The list box control on QListWidget. The platform's list box keeps its selection apart from the
// keyboard's place in it: nothing is selected until the user or the program selects an entry, and
// the keyboard's place shows (to the eye and to screen readers) only while the list has focus.
// GUI thread only.
#pragma once

#include <QListWidget>
#include <functional>

namespace gui {

class ListBox : public QListWidget {
  public:
    explicit ListBox(QWidget* parent);

    // The selected row, -1 for none.
    int SelectedRow() const;
    // Selects row (scrolling it into view); -1 removes the selection.
    void SelectRow(int row);
    // Removes row without selecting anything in its place.
    void RemoveRow(int row);

    // Called when Enter is pressed in the list, or an entry is double-clicked.
    std::function<void()> onActivate;

  protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void SetCurrent(int row);
};

}  // namespace gui
