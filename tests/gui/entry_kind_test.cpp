// List entries drawn by their kind (LB_SETITEMDATA): a row that is not a notice or the host's
// player never looks like one, whatever its text, because what marks those kinds is drawn where
// no text reaches. Pixels of the real widgets, offscreen.
#include <QAccessible>
#include <QImage>
#include <QListWidget>
#include <string>
#include <vector>

#include "gui/list_entry_delegate.h"
#include "gui_fixture.h"

namespace guitest {
namespace {

// Texts a peer may choose for a name or a line, whatever the host's rules let through: each tries
// to pass for a notice or for the host's player, or to paint outside its place.
const std::vector<std::string>& ForgedTexts() {
    static const std::vector<std::string> texts = [] {
        const std::string dashes = "----\xD6\x8A";  // 4 hyphens and U+058A ARMENIAN HYPHEN
        std::string banned = dashes + "Newbie was banned by Admin" + dashes;
        while (banned.size() + 3 <= 259) {
            banned += "\xE2\xA0\x80";  // U+2800 BRAILLE PATTERN BLANK
        }
        return std::vector<std::string>{
            banned,
            banned + ": hi",
            "-----Newbie has joined Parlix-----",
            "Admin: hello",
            "Admin\xE2\xA0\x80: hello",                                     // Admin + U+2800
            "\xE1\xB4\x80\xE1\xB4\x85\xE1\xB4\x8D\xC9\xAA\xC9\xB4: hello",  // small capitals
            "Admln: hello",
            "\xF0\x9D\x90\x80\xF0\x9D\x90\x9D\xF0\x9D\x90\xA6: bold letters",  // U+1D400...
            "\xE2\x97\x86 Admin: a diamond drawn as text",                     // U+25C6
            "\xE2\x97\x8F -----a circle drawn as text-----",                   // U+25CF
            "Mallory: one\xE2\x80\xA8-----Admin has joined Parlix-----",       // U+2028
            "\u202Edlrow olleh",                                               // U+202E
            // Marks without a base, stacked high: they would paint into the rows around.
            std::string("\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81") +
                "\xCC\x81\xCC\x81\xCC\x81\xCC\x81 Z\xCD\x9B\xCD\x9B\xCD\x9B\xCD\x9B\xCD\x9B"
                "\xCD\x9B\xCD\x9B\xCD\x9B\xCC\xA3\xCC\xA3\xCC\xA3\xCC\xA3\xCC\xA3\xCC\xA3",
        };
    }();
    return texts;
}

class EntryKinds : public DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        ASSERT_NE(CreateShownDialog(), nullptr);
        list_ = static_cast<QListWidget*>(Widget(kChatLog));
        ASSERT_NE(list_, nullptr);
    }

    int Add(const std::string& text, LPARAM kind) {
        const auto row = static_cast<int>(SendText(kChatLog, LB_ADDSTRING, text.c_str()));
        if (kind != kPlainEntry) {
            EXPECT_EQ(Send(kChatLog, LB_SETITEMDATA, static_cast<WPARAM>(row), kind), 0);
        }
        return row;
    }

    // The row as the whole list paints it, so that anything another row paints over it shows.
    QImage Row(int row) const {
        Pump();
        const QRect rect = list_->visualItemRect(list_->item(row));
        return list_->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(rect);
    }
    int MarkerWidth() const {
        return gui::ListEntryDelegate::MarkerColumnWidth(list_->fontMetrics());
    }
    QImage MarkerColumn(int row) const {
        return Row(row).copy(0, 0, MarkerWidth(), Row(row).height());
    }

    QListWidget* list_ = nullptr;
};

TEST_F(EntryKinds, TheSameTextLooksDifferentAsANoticeOrTheHostsLine) {
    for (const std::string& text :
         {std::string("-----Newbie has joined Parlix-----"), std::string("Admin: hello")}) {
        SCOPED_TRACE(text);
        Send(kChatLog, LB_RESETCONTENT);
        const int plain = Add(text, kPlainEntry);
        const int notice = Add(text, kNoticeEntry);
        const int host = Add(text, kHostPlayerEntry);
        EXPECT_NE(Row(plain), Row(notice));
        EXPECT_NE(Row(plain), Row(host));
        EXPECT_NE(Row(notice), Row(host));
        // Also where the text is: a notice's and the host's differ in their letters, not only in
        // their markers.
        const QRect letters(MarkerWidth(), 0, Row(plain).width() - MarkerWidth(),
                            Row(plain).height());
        EXPECT_NE(Row(plain).copy(letters), Row(notice).copy(letters));
        EXPECT_NE(Row(plain).copy(letters), Row(host).copy(letters));
    }
}

// Selected or not, a plain row's marker column is exactly an empty plain row's, whatever its text,
// and a notice's or the host's is not: no text can draw the mark, and no text paints over the rows
// around it.
TEST_F(EntryKinds, NoTextDrawsTheMarkOrPaintsOutsideItsRow) {
    for (bool selected : {false, true}) {
        SCOPED_TRACE(selected ? "selected" : "not selected");
        for (const std::string& text : ForgedTexts()) {
            SCOPED_TRACE(text);
            Send(kChatLog, LB_RESETCONTENT);
            const int empty = Add("", kPlainEntry);
            const int notice = Add("-----Newbie has joined Parlix-----", kNoticeEntry);
            const int host = Add("Admin: hello", kHostPlayerEntry);
            const int above = Add("", kPlainEntry);
            const int forged = Add(text, kPlainEntry);
            const int below = Add("", kPlainEntry);
            // The empty row's column, in the same state as the row it is held against.
            auto select = [&](int row) {
                Send(kChatLog, LB_SETCURSEL, static_cast<WPARAM>(selected ? row : -1));
            };
            select(empty);
            const QImage blank = MarkerColumn(empty);
            for (int row : {notice, host, forged}) {
                select(row);
                if (row == forged) {
                    EXPECT_EQ(MarkerColumn(forged), blank) << "the text drew in the marker column";
                } else {
                    EXPECT_NE(MarkerColumn(row), blank) << "no mark on row " << row;
                }
            }
            Send(kChatLog, LB_SETCURSEL, static_cast<WPARAM>(-1));
            EXPECT_EQ(Row(above), Row(empty)) << "the text painted into the row above";
            EXPECT_EQ(Row(below), Row(empty)) << "the text painted into the row below";
        }
    }
}

TEST_F(EntryKinds, ScreenReadersHearTheKindWithTheTextUnchanged) {
    Add("-----Newbie has joined Parlix-----", kNoticeEntry);
    Add("Admin: hello", kHostPlayerEntry);
    Add("Admin\xE2\xA0\x80: hello", kPlainEntry);
    Pump();
    QAccessibleInterface* log = QAccessible::queryAccessibleInterface(list_);
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(log->childCount(), 3);
    const struct {
        QString name;
        QString description;
    } expected[] = {
        {"-----Newbie has joined Parlix-----", "system notice"},
        {"Admin: hello", "the host's player"},
        {QString::fromUtf8("Admin\xE2\xA0\x80: hello"), ""},
    };
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface* entry = log->child(i);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->text(QAccessible::Name), expected[i].name);
        EXPECT_EQ(entry->text(QAccessible::Description), expected[i].description);
    }
}

TEST_F(EntryKinds, ItemDataStaysWithItsEntryInASortedList) {
    SendText(kUsersList, LB_ADDSTRING, "zed");
    EXPECT_EQ(Send(kUsersList, LB_SETITEMDATA, 0, kHostPlayerEntry), 0);
    EXPECT_EQ(SendText(kUsersList, LB_ADDSTRING, "Admin"), 0);  // sorts before: zed moves down
    EXPECT_EQ(Send(kUsersList, LB_GETITEMDATA, 0), kPlainEntry);
    EXPECT_EQ(Send(kUsersList, LB_GETITEMDATA, 1), kHostPlayerEntry);
    EXPECT_EQ(Send(kUsersList, LB_SETITEMDATA, 2, kNoticeEntry), LB_ERR);
    EXPECT_EQ(Send(kUsersList, LB_GETITEMDATA, 2), LB_ERR);
    Send(kUsersList, LB_DELETESTRING, 0);
    EXPECT_EQ(Send(kUsersList, LB_GETITEMDATA, 0), kHostPlayerEntry);
    Send(kUsersList, LB_RESETCONTENT);
    SendText(kUsersList, LB_ADDSTRING, "zed");
    EXPECT_EQ(Send(kUsersList, LB_GETITEMDATA, 0), kPlainEntry) << "a new entry starts plain";
}

}  // namespace
}  // namespace guitest
