/*
 * Implements the dialogs' field rules. Character rules are plain predicates; FilterTypedText
 * applies one to a key press or committed input-method text and, when part of it is refused,
 * swallows the event and inserts the accepted part itself, while DropRefused cleans text that
 * arrived by paste or drop. The number parsers take decimal digits only and stop at overflow.
 */
#include "FieldRules.h"

#include "server/OAuthTokens.h"

#include <limits>
#include <string_view>

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>

namespace fieldrules {

namespace {

// Control characters (backspace, delete, the clipboard keys' codes) pass every rule, except
// tab: editing keys always work. Delete arrives as the character 127.
bool PassingControl(char32_t c) {
    return (c < 32 && c != 9) || c == 127;
}

bool HexDigit(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool AsciiLetterOrDigit(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Splits `text` into what `rule` accepts; gives true when every character was accepted.
bool KeepAccepted(const QString& text, CharRule rule, QString& printableKept) {
    bool all = true;
    // Control characters the rule accepts count as accepted but are not collected, so only
    // printable text is reinserted.
    for (char32_t c : text.toUcs4()) {
        if (!rule(c)) {
            all = false;
        } else if (!PassingControl(c)) {
            printableKept.append(QString::fromUcs4(&c, 1));
        }
    }
    return all;
}

} // namespace

bool HostCharAccepted(char32_t c) {
    return AsciiLetterOrDigit(c) || c == '-' || c == '.' || PassingControl(c);
}

bool EntryDomainCharAccepted(char32_t c) {
    return HostCharAccepted(c) || (c < 128 && std::u32string_view(U"@*+_=!#$%&'/?^`{|}~").find(c) !=
                                                  std::u32string_view::npos);
}

bool ListenAddressCharAccepted(char32_t c) {
    return HostCharAccepted(c) || c == ':';
}

bool PortCharAccepted(char32_t c) {
    return (c >= '0' && c <= '9') || PassingControl(c);
}

bool FingerprintCharAccepted(char32_t c) {
    return HexDigit(c) || c == ':' || PassingControl(c);
}

bool FingerprintAccepted(const QString& text) {
    constexpr int kSha256HexDigits = 64;
    int digits = 0;
    for (QChar ch : text) {
        if (HexDigit(ch.unicode())) {
            ++digits;
        } else if (ch != QLatin1Char(':')) {
            return false;
        }
    }
    // Colons may stand anywhere and in any number; only the count of hex digits matters, so 64
    // digits pass and 63 or 65 fail.
    return text.isEmpty() || digits == kSha256HexDigits;
}

bool OAuthUrlAccepted(const QString& text) {
    return oauthUrlAllowed(text.toStdString()); // the engine's own rule, so both agree
}

bool DropRefused(QLineEdit* edit, CharRule rule) {
    const QString text = edit->text();
    QString kept;
    int cursor = edit->cursorPosition();
    // Each refused character before the cursor moves it back one: for "ab c" with the cursor at 4
    // under the host rule, the space goes and the cursor lands at 3, still after "c".
    for (int i = 0; i < text.size(); ++i) {
        // Host, port and fingerprint characters are ASCII: a surrogate half goes too.
        if (rule(text[i].unicode()) && text[i].unicode() >= 0x20) {
            kept += text[i];
        } else if (i < edit->cursorPosition()) {
            --cursor;
        }
    }
    // An unchanged field is left alone, since setText would clear its selection and undo history.
    if (kept == text) {
        return false;
    }
    edit->setText(kept);
    edit->setCursorPosition(cursor);
    return true;
}

std::optional<std::int32_t> ParsePort(const QString& text) {
    const std::optional<std::int32_t> value = ParsePositiveInt(text);
    // A port above 65535 gives no value; empty, zero and non-digit text already give none from
    // ParsePositiveInt.
    if (value && *value > 65535) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int32_t> ParsePositiveInt(const QString& text) {
    if (text.isEmpty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (QChar ch : text) {
        if (ch < QChar('0') || ch > QChar('9')) {
            return std::nullopt;
        }
        // The value is checked after each digit in 64 bits, so "2147483648" is refused at its last
        // digit and no longer text can overflow.
        value = value * 10 + (ch.unicode() - '0');
        if (value > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
    }
    // Only all-zero text such as "0" or "000" reaches here non-positive.
    if (value <= 0) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

bool FitsBytes(const QString& text, std::size_t maxBytes) {
    return static_cast<std::size_t>(text.toUtf8().size()) <= maxBytes;
}

bool FilterTypedText(QLineEdit* edit, QEvent* event, CharRule rule) {
    QString kept;
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Tab and Backtab move the focus before a field sees them; they never type a character.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            return false;
        }
        // Any Ctrl or Meta combination passes unfiltered, so shortcuts and pasting keep working;
        // pasted text is left for DropRefused.
        if (key->matches(QKeySequence::Paste) ||
            (key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
            return false;
        }
        if (key->text().isEmpty() || KeepAccepted(key->text(), rule, kept)) {
            return false;
        }
    } else if (event->type() == QEvent::InputMethod) {
        auto* im = static_cast<QInputMethodEvent*>(event);
        if (im->commitString().isEmpty() || KeepAccepted(im->commitString(), rule, kept)) {
            return false;
        }
    } else {
        return false;
    }
    // Here some characters were refused: the event is swallowed and its accepted printable part
    // inserted instead, so committing "a b" under the host rule inserts "ab".
    if (!kept.isEmpty()) {
        edit->insert(kept);
    }
    return true;
}

void DisableInputMethod(QLineEdit* edit) {
    edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    edit->setInputMethodHints(Qt::ImhLatinOnly | Qt::ImhNoPredictiveText);
}

} // namespace fieldrules
