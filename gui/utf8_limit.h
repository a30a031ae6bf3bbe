// Byte limits on UTF-8 text, as the window operations count them: a limit is in bytes of UTF-8,
// and whatever shortens a text never splits a character. GUI thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <QValidator>

class QLineEdit;

namespace gui {

// The number of bytes of the longest prefix of utf8, at most limit bytes, that ends at a
// character boundary.
qsizetype Utf8PrefixLength(const char* utf8, qsizetype size, qsizetype limit);
// The longest prefix of text whose UTF-8 form has at most limit bytes.
QString ClipToUtf8Bytes(const QString& text, qsizetype limit);

// Holds what the user types, pastes or drops into an edit line to a number of UTF-8 bytes: input
// that would pass the limit is cut at a character boundary. Text set by the program is not
// limited (the limit is on user input only); set it inside a ProgramEdit scope.
class Utf8LimitValidator : public QValidator {
  public:
    explicit Utf8LimitValidator(QLineEdit* edit);

    void SetLimit(qsizetype bytes) { limit_ = bytes; }
    qsizetype Limit() const { return limit_; }

    State validate(QString& input, int& pos) const override;

    class ProgramEdit {
      public:
        explicit ProgramEdit(Utf8LimitValidator* validator);
        ~ProgramEdit();
        ProgramEdit(const ProgramEdit&) = delete;
        ProgramEdit& operator=(const ProgramEdit&) = delete;

      private:
        Utf8LimitValidator* validator_;
    };

  private:
    qsizetype limit_;
    bool programEdit_ = false;
    // The text before the change being validated.
    QString accepted_;
};

}  // namespace gui
