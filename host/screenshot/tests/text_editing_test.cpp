/*
 * Drives the screenshot overlay with simulated mouse, keyboard and input-method events and checks
 * the text annotations that result. The fixture makes a selection and turns the text tool on, so a
 * click opens an inline editor, typing fills it and a commit moves the text into the view's
 * history. The tests then read the history's items and undo stack, the open editor's geometry and
 * the toolbar. A commit leaves the tool on, so tests that double-click an existing text turn it
 * off first.
 */
#include "overlay_harness.hpp"

#include <QInputMethodEvent>

namespace pelvane::host::screenshot {
namespace {

using testing::OverlayFixture;

class ScreenshotTextEditingTest : public OverlayFixture {
protected:
    void SetUp() override {
        // GoogleTest calls just this override, so the base set-up has to be called by hand, before
        // anything uses the overlay.
        OverlayFixture::SetUp();
        // Spans x 100 to 400 and y 100 to 300; the 400 and 300 in the expectations below are its
        // right and bottom edges.
        select(QRectF(100, 100, 300, 200));
        chooseTool(AnnotationTool::text);
    }
    // Needs an open editor. Control matters: Return alone adds a line break.
    void commit() { QTest::keyClick(editorText(), Qt::Key_Return, Qt::ControlModifier); }
    // Commits a new text and leaves the text tool off, so that clicks pick annotations.
    void addText(QPointF at, const QString& text) {
        click(at);
        type(text);
        commit();
        chooseTool(AnnotationTool::text);
    }
};

// The content is spaces, a line break and a tab. Committing it closes the editor but leaves
// neither an item nor an undo step.
TEST_F(ScreenshotTextEditingTest, BlankTextAddsNothing) {
    click({150, 150});
    ASSERT_TRUE(view->activeTextEditor());
    type(QStringLiteral("  "));
    QTest::keyClick(editorText(), Qt::Key_Return);
    type(QStringLiteral(" \t"));
    commit();
    EXPECT_FALSE(view->activeTextEditor());
    EXPECT_TRUE(view->history().items().isEmpty());
    EXPECT_TRUE(view->history().undoStack().isEmpty());
}

TEST_F(ScreenshotTextEditingTest, ReturnBreaksCtrlReturnCommitsEscapeCancels) {
    click({150, 150});
    type(QStringLiteral("one"));
    QTest::keyClick(editorText(), Qt::Key_Return);
    type(QStringLiteral("two "));
    commit();
    ASSERT_EQ(view->history().items().size(), 1);
    EXPECT_EQ(view->history().items()[0].as<TextAnnotation>()->content, QStringLiteral("one\ntwo "));  // untrimmed
    EXPECT_TRUE(view->toolbarView()->undoButton()->isButtonEnabled());

    // The text tool is still on after the commit, so this click opens a second editor. Escape then
    // closes it and the first item stays alone.
    click({150, 250});
    type(QStringLiteral("dropped"));
    QTest::keyClick(editorText(), Qt::Key_Escape);
    EXPECT_FALSE(view->activeTextEditor());
    EXPECT_EQ(view->history().items().size(), 1);
}

TEST_F(ScreenshotTextEditingTest, ComposingKeepsTheKeys) {
    click({150, 150});
    type(QStringLiteral("a"));
    QInputMethodEvent preedit(QStringLiteral("ka"), {});
    QApplication::sendEvent(editorText(), &preedit);
    ASSERT_TRUE(view->activeTextEditor()->hasMarkedText());
    // While text is being composed these two keys must neither commit nor cancel, as input methods
    // use them for their own candidates.
    QTest::keyClick(editorText(), Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(editorText(), Qt::Key_Escape);
    EXPECT_TRUE(view->activeTextEditor());
    // An event with a commit string and no preedit text ends the composition, after which
    // Ctrl+Return commits again.
    QInputMethodEvent done;
    done.setCommitString(QStringLiteral("\u304b"));
    QApplication::sendEvent(editorText(), &done);
    EXPECT_FALSE(view->activeTextEditor()->hasMarkedText());
    commit();
    ASSERT_EQ(view->history().items().size(), 1);
    EXPECT_TRUE(view->history().items()[0].as<TextAnnotation>()->content.endsWith(QStringLiteral("\u304b")));
}

TEST_F(ScreenshotTextEditingTest, EditorSizing) {
    click({150, 150});
    InlineTextEditor* editor = view->activeTextEditor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->fontSize(), 18);
    // Fitted to one short word: the 96-point minimum text area plus 8, and
    // max(line height + 4, ceil(1.4 x 18)) + 6 high (32 for a line of at most 22 points).
    const qreal line = AnnotationRenderer::measureText(QStringLiteral("Hi"), AnnotationRenderer::textAttributes(Qt::red, 18).font, 300).height();
    const qreal boxHeight = std::max(std::ceil(line) + 4, 26.0) + 6;
    // The line height depends on the fonts installed, so the fixed figure is checked just where it
    // must hold: 22 + 4 is 26, plus 6 is 32.
    if (line <= 22) {
        EXPECT_EQ(boxHeight, 32);
    }
    type(QStringLiteral("Hi"));
    // The frame starts 4 points left of and 3 above the click, and is 8 wider and 6 higher than
    // the text area.
    EXPECT_EQ(editor->frameRect(), QRectF(146, 147, 104, boxHeight));
    EXPECT_EQ(editor->textAreaSize(), QSizeF(96, boxHeight - 6));
    EXPECT_EQ(editor->geometry(), QRect(146, 147, 104, int(boxHeight)));
    // From the click down to the selection's bottom edge, less 4: 146.
    EXPECT_EQ(editor->maxBoxHeight(), 300 - 150 - 4);
}

TEST_F(ScreenshotTextEditingTest, PressNearTheRightEdge) {
    click({380, 150});  // 20 points from the right edge of a 300-wide selection
    InlineTextEditor* editor = view->activeTextEditor();
    ASSERT_TRUE(editor);
    // The origin moves left to 80 points before the edge, 400 - 80 = 320; less the frame's 8
    // points, 72 remain for wrapping.
    EXPECT_EQ(editor->origin(), QPointF(320, 150));
    EXPECT_EQ(editor->maxTextWidth(), 72);
    type(QStringLiteral("x"));
    EXPECT_EQ(editor->frameRect().right(), 400 + 20);  // the 96-point text area reaches past the edge
    commit();
    // The wrapping width is what gets stored, not the wider 96-point area the editor showed.
    EXPECT_EQ(view->history().items()[0].as<TextAnnotation>()->maxWidth, 72);

    // Near the bottom the text area moves up so that one line fits.
    click({200, 290});
    ASSERT_TRUE(view->activeTextEditor());
    // The text area starts at 272, the font size plus 10 above the bottom edge; x is far enough
    // from the right edge to stay.
    EXPECT_EQ(view->activeTextEditor()->origin(), QPointF(200, 300 - 18 - 10));
}

TEST_F(ScreenshotTextEditingTest, LongTextWrapsAndStopsGrowing) {
    click({110, 250});
    InlineTextEditor* editor = view->activeTextEditor();
    const qreal maxHeight = editor->maxBoxHeight();
    // Only 46 points are left here, enough for about one line, so wrapping soon reaches the limit.
    EXPECT_EQ(maxHeight, 300 - 250 - 4);
    type(QStringLiteral("wrap "));
    const qreal oneLine = editor->frameRect().height();
    for (int i = 0; i < 12; ++i)
        type(QStringLiteral("wrap "));
    EXPECT_LE(editor->frameRect().width(), editor->maxTextWidth() + 8);
    EXPECT_GT(editor->frameRect().height(), oneLine);
    EXPECT_EQ(editor->frameRect().height(), maxHeight);
    for (int i = 0; i < 12; ++i)
        type(QStringLiteral("wrap "));
    // Twelve more words must not change the height once it is at the limit.
    EXPECT_EQ(editor->frameRect().height(), maxHeight);
}

TEST_F(ScreenshotTextEditingTest, ReEditing) {
    addText({150, 150}, QStringLiteral("keep"));
    // The baseline: each edit below is judged by how many undo steps it adds to this.
    const int steps = int(view->history().undoStack().size());
    const QPointF on = view->history().items()[0].boundingRect().center();

    // Unchanged: no undo step, selected again.
    doubleClick(on);
    ASSERT_TRUE(view->activeTextEditor());
    EXPECT_EQ(view->editingTextAnnotationIndex(), 0);
    commit();
    EXPECT_EQ(view->history().undoStack().size(), steps);
    EXPECT_EQ(view->selectedAnnotationIndex(), 0);

    // Only the colour, from the toolbar, to another palette colour: one step.
    doubleClick(on);
    QTest::mousePress(view->toolbarView()->colorButtons()[3].second, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(view->activeTextEditor()->textColor(), AnnotationColor::palette()[3]);
    // A colour picked while the editor is open takes no style snapshot of its own; it becomes part
    // of the single step made by the commit.
    EXPECT_FALSE(view->pendingStyleUndoSnapshot());
    commit();
    EXPECT_EQ(view->history().undoStack().size(), steps + 1);
    EXPECT_EQ(view->history().items()[0].as<TextAnnotation>()->color, AnnotationColor::palette()[3]);

    // Emptied: removed as one step; one undo brings it back.
    doubleClick(on);
    // Unlike a new blank text, an existing one that is emptied changes the history: the item goes
    // and the selection with it.
    editorText()->selectAll();
    QTest::keyClick(editorText(), Qt::Key_Delete);
    commit();
    EXPECT_TRUE(view->history().items().isEmpty());
    EXPECT_FALSE(view->selectedAnnotationIndex());
    key(Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(view->history().items().size(), 1);
    EXPECT_EQ(view->history().items()[0].as<TextAnnotation>()->content, QStringLiteral("keep"));
}

TEST_F(ScreenshotTextEditingTest, ReEditingReusesTheWrappingWidth) {
    click({380, 150});
    type(QStringLiteral("narrow"));
    commit();
    chooseTool(AnnotationTool::text);
    ASSERT_EQ(view->history().items()[0].as<TextAnnotation>()->maxWidth, 72);
    doubleClick(view->history().items()[0].boundingRect().center());
    ASSERT_TRUE(view->activeTextEditor());
    EXPECT_EQ(view->activeTextEditor()->maxTextWidth(), 72);
    EXPECT_EQ(view->activeTextEditor()->origin(), QPointF(320, 150));
    // The cursor opens at the end of the text, after the six letters of "narrow".
    EXPECT_EQ(editorText()->textCursor().position(), 6);
    // The item is hidden while edited and the editor has the keyboard.
    EXPECT_EQ(view->editingTextOriginalItem(), view->history().items()[0]);
}

TEST_F(ScreenshotTextEditingTest, ToolbarRestylesTheOpenEditor) {
    click({150, 150});
    type(QStringLiteral("abc"));
    auto* slider = view->toolbarView()->styleSlider();
    // The slider is 104 wide and x 97 gives the top of the text range, 48.
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(97, 12));
    EXPECT_EQ(view->activeTextEditor()->fontSize(), 48);
    // The new size also becomes the text tool's stored style, so later texts start with it.
    EXPECT_EQ(store->style(AnnotationTool::text).size, 48);
    commit();
    EXPECT_EQ(view->history().items()[0].as<TextAnnotation>()->fontSize, 48);
}

TEST_F(ScreenshotTextEditingTest, ToolChangeUndoAndRightButtonCommit) {
    click({150, 150});
    type(QStringLiteral("a"));
    // Choosing another tool commits the open text instead of dropping it.
    chooseTool(AnnotationTool::arrow);
    EXPECT_EQ(view->history().items().size(), 1);

    chooseTool(AnnotationTool::text);
    click({150, 200});
    type(QStringLiteral("b"));
    rightClick({150, 200});
    EXPECT_EQ(view->history().items().size(), 2);
    EXPECT_TRUE(view->selectionRect());  // the right button only committed

    click({150, 250});
    type(QStringLiteral("c"));
    key(Qt::Key_Z, Qt::ControlModifier);  // commits "c", then undoes it
    // The count goes to three with the commit and back to two with the undo, so "b" stays.
    EXPECT_EQ(view->history().items().size(), 2);
}

}  // namespace
}  // namespace pelvane::host::screenshot
