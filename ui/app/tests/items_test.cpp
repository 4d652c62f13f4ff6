// The window's small C++ pieces: received files, stored texts, the QR geometry, the middle
// ellipsis, the text limits and counts, the pieces of a long text, the theme's switch and the
// progress bar's accessible value.

#include <pelvane/app/quick_items.hpp>
#include <pelvane/app/received_file.hpp>
#include <pelvane/app/theme.hpp>
#include <pelvane/ui/desktop/graphemes.hpp>

#include <QAccessible>
#include <QDeadlineTimer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace pelvane::app;

// The mode is set after writing, because the mode a new file gets depends on the umask.
// ASSERT_TRUE leaves only this helper, not the calling test; a failed open still marks the test as
// failed.
void write_file(const QString& path, const QByteArray& bytes, int mode = 0644) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
}

TEST(ReceivedFile, OnlyInertRegularFilesAreOpened) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QByteArray content;
        int mode;
        ReceivedFileKind kind;
    };
    // Each runnable case has one telling trait: the execute bit, a "#!" line, the ELF magic, or
    // just the name, as with lib.so, whose content is plain words. The two documents show that
    // neither binary content nor a text suffix is enough to refuse a file.
    const Case cases[] = {
        {"photo.png", QByteArray("\x89PNG\r\n\x1a\n", 8), 0644, ReceivedFileKind::document},
        {"notes.txt", "plain words", 0644, ReceivedFileKind::document},
        {"tool.txt", "plain words", 0755, ReceivedFileKind::runnable},
        {"run.txt", "#!/bin/sh\necho hi\n", 0644, ReceivedFileKind::runnable},
        {"program", QByteArray("\x7f" "ELF\x02\x01\x01", 7), 0644, ReceivedFileKind::runnable},
        {"launcher.desktop", "[Desktop Entry]\nExec=sh\n", 0644, ReceivedFileKind::runnable},
        {"script.sh", "echo hi\n", 0644, ReceivedFileKind::runnable},
        {"lib.so", "not really", 0644, ReceivedFileKind::runnable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.filePath(c.name), c.content, c.mode);
        EXPECT_EQ(classifyReceivedFile(dir.filePath(c.name)), c.kind);
    }
    // The link points to a file that counts as a document on its own, so it is the link itself
    // that is refused. A directory is refused likewise, while an absent path gets its own answer.
    QFile::link(dir.filePath("notes.txt"), dir.filePath("link.txt"));
    EXPECT_EQ(classifyReceivedFile(dir.filePath("link.txt")), ReceivedFileKind::runnable);
    EXPECT_EQ(classifyReceivedFile(dir.filePath("missing.txt")), ReceivedFileKind::missing);
    EXPECT_EQ(classifyReceivedFile(dir.path()), ReceivedFileKind::runnable);
}

TEST(ReceivedFile, StoredTextsShowOnlyWhenWholeAndValid) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QByteArray content;
        qint64 expected;
        bool shown;
    };
    const QByteArray max(1'048'576, 'a');
    // A text shows only if its size equals the expected one, is not zero and is at most 1,048,576
    // bytes. "ab\xC3(" has the expected four bytes, so only the broken UTF-8 sequence can reject
    // it; "h\xC3\xA9llo" is five characters but six bytes, which shows that sizes are in bytes.
    const Case cases[] = {
        {"five for five", "hello", 5, true},
        {"five for six", "hello", 6, false},
        {"empty", "", 0, false},
        {"exactly the limit", max, 1'048'576, true},
        {"one past the limit", max + "b", 1'048'577, false},
        {"invalid utf-8", "ab\xC3(", 4, false},
        {"multi-byte", "h\xC3\xA9llo", 6, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("t%1").arg(n++));
        write_file(path, c.content);
        const auto text = loadTransferText(path, c.expected);
        EXPECT_EQ(text.has_value(), c.shown);
        if (text) {
            // Converted back to bytes, the text must match the file, so nothing was replaced or
            // trimmed on loading.
            EXPECT_EQ(text->toUtf8(), c.content);
        }
    }
    EXPECT_FALSE(loadTransferText(dir.filePath("nothing"), 1));
}

TEST(QrCode, EdgesSnapToWholeOrHalfModules) {
    // 216 - 20 leaves 196, and 196 / 33 is about 5.94 pixels a module. That goes down to the half
    // step 5.5, and 5.5 * 33 = 181.5.
    EXPECT_DOUBLE_EQ(QrCodeItem::qrEdge(216, 196, 33), 181.5);
    // With no modules there is nothing to snap to, and the plain edge comes back.
    EXPECT_DOUBLE_EQ(QrCodeItem::qrEdge(216, 196, 0), 196);
    EXPECT_DOUBLE_EQ(QrCodeItem::qrEdge(150, 260, 25), 125);  // available - 20 = 130: 5 px modules
    // 40 - 20 = 20 pixels would give 0.8 a module; the floor of one pixel wins, so the code may be
    // larger than the space left for it.
    EXPECT_DOUBLE_EQ(QrCodeItem::qrEdge(40, 260, 25), 25);    // at least one pixel per module
    const int modules = QrCodeItem::moduleCount(QStringLiteral("pelvane-connect:v1:payload"));
    EXPECT_GE(modules, 21);
    // A QR code of version v has 17 + 4v modules a side, from 21 at version 1, so the count less
    // 17 divides by 4.
    EXPECT_EQ((modules - 17) % 4, 0);
    EXPECT_EQ(QrCodeItem::moduleCount(QString(8000, QLatin1Char('x'))), 0);  // too long for any version
}

TEST(MiddleEllipsis, ComposesFromBothEnds) {
    const QString z(QChar(0x200B));
    const QStringList ten = QStringList{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    // Six of ten kept characters are shared out as four from the start and two from the end. With
    // one, the start gets it; with none, only the ellipsis remains between prefix and suffix.
    // Zero-width spaces join the parts so that a line can break between any two.
    EXPECT_EQ(EllipsisFitter::compose(ten, 6, {}, {}), QStringList({"a", "b", "c", "d", "…", "i", "j"}).join(z));
    EXPECT_EQ(EllipsisFitter::compose(ten, 1, {}, {}), QStringList({"a", "…"}).join(z));
    EXPECT_EQ(EllipsisFitter::compose(ten, 0, QStringLiteral("["), QStringLiteral("]")), QStringLiteral("[…]"));

    EllipsisFitter fitter;
    QFont font;
    font.setPixelSize(14);
    const QString name = QStringLiteral("a-rather-long-file-name-that-goes-on-and-on.tar.gz");
    EXPECT_EQ(fitter.fit(name, {}, {}, font, 10000, 1), name);  // fits: unchanged, no zero-width spaces
    const QString cut = fitter.fit(name, {}, {}, font, 120, 1);
    // The cut name must keep its beginning and its file extension, and the result must itself pass
    // fits() for the same width and lines. The zero-width spaces are removed before comparing, as
    // they sit between the letters.
    EXPECT_TRUE(cut.contains(QStringLiteral("…")));
    EXPECT_TRUE(QString(cut).remove(z).endsWith(QStringLiteral(".gz")));
    EXPECT_TRUE(QString(cut).remove(z).startsWith(QStringLiteral("a-")));
    EXPECT_TRUE(EllipsisFitter::fits(cut, font, 120, 1));
    // Allowed two lines, the name breaks anywhere instead of being cut.
    const QString two = fitter.fit(name, {}, {}, font, 220, 2);
    EXPECT_FALSE(two.contains(QStringLiteral("…")));
    EXPECT_EQ(QString(two).remove(z), name);
}

TEST(TextLimits, CharactersAndBytes) {
    // Two limits apply, 262,144 characters and 1,048,576 bytes, and passing either is enough. One
    // extra letter breaks the first alone; the CJK text meets it exactly at three bytes a
    // character and stays well under the second.
    EXPECT_FALSE(TextLimits::exceedsLimit(QString(262'144, QLatin1Char('a'))));
    EXPECT_TRUE(TextLimits::exceedsLimit(QString(262'145, QLatin1Char('a'))));
    EXPECT_FALSE(TextLimits::exceedsLimit(QString(262'144, QChar(0x4E2D))));  // 786,432 bytes
    QString emoji;
    for (int i = 0; i < 262'144; ++i) emoji += QStringLiteral("😀");  // 4 bytes each: 1,048,576 exactly
    EXPECT_FALSE(TextLimits::exceedsLimit(emoji));
    EXPECT_TRUE(TextLimits::exceedsLimit(emoji + QStringLiteral("a")));
    QString families;
    // Far below the character limit, but 60,000 * 18 = 1,080,000 bytes, so the byte limit alone
    // refuses it.
    for (int i = 0; i < 60'000; ++i) families += QStringLiteral("👩‍👩‍👧");  // 18 bytes, one character each
    EXPECT_TRUE(TextLimits::exceedsLimit(families));
}

// Puts the separator between the copies and not after the last, so three of "a" with "," give
// "a,a,a".
QString repeated(const QString& piece, int count, const QString& between = {}) {
    QStringList parts;
    for (int i = 0; i < count; ++i) parts << piece;
    return parts.join(between);
}

TEST(TextMeter, CountsUserPerceivedCharactersAndBytesAndNeverCuts) {
    struct Case {
        const char* name;
        QString text;
        int characters;
        int bytes;
        bool tooLong;
    };
    const QString emoji = QStringLiteral("😀");              // 2 code units, 4 bytes
    // Three emoji of 4 bytes and two joiners of 3 make 18 bytes; in UTF-16 that is 3 * 2 + 2 = 8
    // units. Yet it reads as one character, so it tells the three ways of counting apart.
    const QString family = QStringLiteral("👩‍👩‍👧");           // 8 code units, 18 bytes
    const Case cases[] = {
        {"empty", {}, 0, 0, false},
        {"CR LF is one character", QStringLiteral("a\r\nb"), 3, 4, false},
        {"combining mark", QStringLiteral("e\u0301"), 1, 3, false},
        {"150,000 emoji", repeated(emoji, 150'000), 150'000, 600'000, false},
        {"one letter and 150,000 emoji", QStringLiteral("a") + repeated(emoji, 150'000), 150'001, 600'001, false},
        {"families", repeated(family, 1000), 1000, 18'000, false},
        {"262,144 characters", QString(262'144, u'a'), 262'144, 262'144, false},
        {"262,145 characters", QString(262'145, u'a'), 262'145, 262'145, true},
        {"1,048,576 bytes", repeated(emoji, 262'144), 262'144, 1'048'576, false},
        {"1,048,577 bytes", repeated(emoji, 262'144) + u'a', 262'145, 1'048'577, true},
        {"60,000 families: the bytes", repeated(family, 60'000), 60'000, 1'080'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextMeter meter;
        meter.setMaxCharacters(TextLimits::maxCharacters());
        meter.setMaxBytes(TextLimits::maxBytes());
        meter.setText(c.text);
        EXPECT_EQ(meter.characters(), c.characters);
        EXPECT_EQ(meter.bytes(), c.bytes);
        EXPECT_EQ(meter.tooLong(), c.tooLong);
        // The static check and the meter must agree on each case, or one part of the window could
        // accept a text that another refuses.
        EXPECT_EQ(TextLimits::exceedsLimit(c.text), c.tooLong);
        EXPECT_EQ(meter.text(), c.text);  // held whole, never cut
    }
    // The feedback field's limit counts characters too: 1,500 emoji are inside 2,000.
    TextMeter feedback;
    feedback.setMaxCharacters(2000);
    // 1,500 emoji are 3,000 UTF-16 units, so a count by units would wrongly put this over 2,000.
    feedback.setText(repeated(emoji, 1500));
    EXPECT_EQ(feedback.characters(), 1500);
    EXPECT_FALSE(feedback.tooLong());
    // One character over the limit; the same meter is reused, so this also shows that a new text
    // replaces the old count.
    feedback.setText(repeated(family, 2001));
    EXPECT_TRUE(feedback.tooLong());
}

TEST(TextPieces, ShortPiecesThatGiveTheTextBackAndKeepCharactersWhole) {
    struct Case {
        const char* name;
        QString text;
    };
    const QString emoji = QStringLiteral("😀");
    const QString family = QStringLiteral("👩‍👩‍👧");
    // The long cases lack convenient places to cut or tempt the splitter to cut badly: no blanks,
    // surrogate pairs shifted by one leading letter, joined emoji, stacked accents, and CR LF
    // pairs. Empty lines run into the line limit well before the length limit.
    const Case cases[] = {
        {"1 MiB of one line", QString(1 << 20, u'x')},
        {"words on one line", repeated(QStringLiteral("word"), 50'000, QStringLiteral(" "))},
        {"lines", repeated(QStringLiteral("a line of text"), 20'000, QStringLiteral("\n"))},
        {"CR LF lines", repeated(QStringLiteral("windows"), 5'000, QStringLiteral("\r\n"))},
        {"empty lines", QString(10'000, u'\n')},
        {"emoji on one line", QStringLiteral("a") + repeated(emoji, 100'000)},
        {"families on one line", repeated(family, 10'000)},
        {"combining marks", repeated(QStringLiteral("e\u0301\u0302"), 20'000)},
        {"short", QStringLiteral("the received words")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList pieces = TextPieces::split(c.text);
        ASSERT_FALSE(pieces.isEmpty());
        qsizetype clusters = 0;
        for (const QString& piece : pieces) {
            EXPECT_LE(piece.size(), TextPieces::pieceUnits);
            // A piece with n line feeds shows n + 1 lines, hence the added one.
            EXPECT_LE(piece.count(u'\n') + 1, TextPieces::pieceLines);
            // Line breaks are left out on both sides of the comparison, because a break that a
            // piece ends at need not be part of the piece.
            clusters += pelvane::ui::desktop::graphemeCount(QString(piece).remove(u'\r').remove(u'\n'));
        }
        // No character is split (a cut inside one would count its parts twice), and without the
        // line breaks the pieces end at, the text comes back.
        QString stripped = c.text;
        stripped.remove(u'\r').remove(u'\n');
        EXPECT_EQ(pieces.join(QString()).remove(u'\r').remove(u'\n'), stripped);
        // This catches what joining cannot: a family cut in two still joins back to the same text,
        // but its halves are counted as two characters.
        EXPECT_EQ(clusters, pelvane::ui::desktop::graphemeCount(stripped));
    }
    // A long line of words ends its pieces after a blank.
    const QStringList words = TextPieces::split(repeated(QStringLiteral("word"), 5'000, QStringLiteral(" ")));
    // 5,000 words of four letters with 4,999 blanks make 24,999 units, and more than two pieces
    // are needed for the first to be one that was cut for length.
    ASSERT_GT(words.size(), 2);
    EXPECT_TRUE(words.front().endsWith(u' '));
    // A short text is one piece.
    EXPECT_EQ(TextPieces::split(QStringLiteral("one\ntwo")), QStringList{QStringLiteral("one\ntwo")});
}

TEST(Theme, TheAppearanceSwitchAnimatesToTheOtherPalette) {
    Theme theme;
    QList<QColor> seen;
    // Records the background at each palette change, so the steps of the fade can be checked
    // afterwards as well as its end.
    QObject::connect(&theme, &Theme::paletteChanged, [&] { seen << theme.background(); });
    theme.setDark(true);
    QDeadlineTimer deadline(10000);
    // The fade moves only while events are processed. The loop ends as soon as the dark background
    // is reached; the deadline keeps a stuck animation from hanging the test.
    while (theme.background() != QColor("#121419") && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(theme.background(), QColor("#121419"));
    // On the way it passed colours between the two backgrounds, never outside them.
    ASSERT_FALSE(seen.isEmpty());
    for (const QColor& c : seen) {
        // The light background has red 0xF6 and the dark one 0x12, so a blend that overshoots
        // either end shows up here.
        EXPECT_LE(c.red(), 0xF6);
        EXPECT_GE(c.red(), 0x12);
    }
}

TEST(LinearProgress, AssistiveTechnologyReadsItsValue) {
    LinearProgress progress;
    progress.setAccessibleName(QStringLiteral("report.pdf"));
    progress.setValue(0.42);
    // Asked for directly, as a screen reader would do through the platform, so the test needs no
    // assistive technology running.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&progress);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::ProgressBar);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("report.pdf"));
    ASSERT_NE(a->valueInterface(), nullptr);
    // The item takes a fraction from 0 to 1 but reports percent: 0.42 is read out as 42.
    EXPECT_DOUBLE_EQ(a->valueInterface()->currentValue().toDouble(), 42.0);
    EXPECT_EQ(a->text(QAccessible::Description), QStringLiteral("42%"));
    progress.setIndeterminate(true);
    // With no known progress the value must be invalid, so that the earlier 42 is not read out as
    // if it still held.
    EXPECT_FALSE(a->valueInterface()->currentValue().isValid());
}

}  // namespace
