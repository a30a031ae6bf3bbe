#include "gui/utf8_limit.h"

#include <QLineEdit>
#include <algorithm>

namespace gui {

namespace {

// The platform's default limit on what the user may type into an edit line.
constexpr qsizetype kDefaultEditLimit = 32767;

qsizetype Utf8Bytes(QStringView text) {
    return text.toUtf8().size();
}

}  // namespace

qsizetype Utf8PrefixLength(const char* utf8, qsizetype size, qsizetype limit) {
    if (size <= limit) {
        return size;
    }
    qsizetype length = limit < 0 ? 0 : limit;
    // Step back over continuation bytes so that the cut falls before a lead byte.
    while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) {
        --length;
    }
    return length;
}

QString ClipToUtf8Bytes(const QString& text, qsizetype limit) {
    qsizetype used = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char16_t unit = text[i].unicode();
        qsizetype units = 1;
        qsizetype bytes = 3;
        if (unit < 0x80) {
            bytes = 1;
        } else if (unit < 0x800) {
            bytes = 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
                   QChar::isLowSurrogate(text[i + 1].unicode())) {
            units = 2;
            bytes = 4;
        }
        if (used + bytes > limit) {
            break;
        }
        used += bytes;
        i += units;
    }
    return text.left(i);
}

Utf8LimitValidator::Utf8LimitValidator(QLineEdit* edit)
    : QValidator(edit), limit_(kDefaultEditLimit), accepted_(edit->text()) {
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { accepted_ = text; });
}

QValidator::State Utf8LimitValidator::validate(QString& input, int& pos) const {
    const qsizetype bytes = Utf8Bytes(input);
    if (programEdit_ || bytes <= limit_ || bytes <= Utf8Bytes(accepted_)) {
        return Acceptable;
    }
    // The change inserted text just before the cursor; what follows the cursor was there before.
    // Keep the unchanged head and tail and cut the inserted part to what still fits.
    const qsizetype cursor = std::clamp<qsizetype>(pos, 0, input.size());
    const qsizetype tailLength = input.size() - cursor;
    const QStringView oldHead =
        QStringView(accepted_).left(std::max<qsizetype>(0, accepted_.size() - tailLength));
    qsizetype head = 0;
    while (head < cursor && head < oldHead.size() && input[head] == oldHead[head]) {
        ++head;
    }
    if (head > 0 && input[head - 1].isHighSurrogate()) {
        --head;
    }
    const QString tail = input.mid(cursor);
    const qsizetype room = limit_ - Utf8Bytes(QStringView(input).left(head)) - Utf8Bytes(tail);
    const QString inserted = ClipToUtf8Bytes(input.mid(head, cursor - head), room);
    if (inserted.isEmpty()) {
        return Invalid;
    }
    input = input.left(head) + inserted + tail;
    pos = static_cast<int>(head + inserted.size());
    return Acceptable;
}

Utf8LimitValidator::ProgramEdit::ProgramEdit(Utf8LimitValidator* validator)
    : validator_(validator) {
    validator_->programEdit_ = true;
}

Utf8LimitValidator::ProgramEdit::~ProgramEdit() {
    validator_->programEdit_ = false;
}

}  // namespace gui
