/*
 * Checks the main window's menus through the real form: which entries they hold, when each is
 * enabled, which keys trigger them, and how the recent-files list behaves. Enabled states are
 * folded into a string of 0s and 1s, so one comparison covers a whole row of entries after each
 * user action. The tests drive the form's actions, lists and picture view directly and wait for
 * background runs where a result depends on them. Within a test the steps build on one another, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "WindowFixture.h"
#include "app/Settings.h"
#include "app/Unit1.h"

namespace {
// The entries whose state depends on the window, in one order for the table below.
std::vector<QAction*> Entries(TForm1& f) {
  // The order is a contract with the strings in the state table: sixteen entries, sixteen
  // characters. An action inserted here shifts the columns after it and needs a character at the
  // same place in every row. A submenu has no QAction of its own in the form, so its menuAction()
  // stands for it.
  return {f.OpenAction,         f.OpenRecentMenu->menuAction(),
          f.QuitAction,         f.UndoAction,
          f.RedoAction,         f.RevertAction,
          f.ZoomInAction,       f.ZoomOutAction,
          f.ActualPixelsAction, f.FitAction,
          f.FullScreenAction,   f.ProcessAction,
          f.ApplyAction,        f.AddAllAction,
          f.ClearAction,        f.DeleteAction};
}

// One character an entry, in the order of Entries: 1 enabled, 0 disabled.
std::string States(TForm1& f) {
  std::string s;
  for (QAction* a : Entries(f)) s += a->isEnabled() ? '1' : '0';
  return s;
}

TEST_F(WindowTest, MenusHoldTheirEntriesInOrder) {
  // Separators are left out, so the lists below fix the order of the entries but not their
  // grouping. The ampersands are part of the text, so a changed mnemonic fails as well.
  auto texts = [](QMenu* m) {
    QStringList out;
    for (QAction* a : m->actions())
      if (!a->isSeparator()) out << a->text();
    return out;
  };
  EXPECT_EQ(texts(Form->FileMenu),
            (QStringList{"&Open...", "Open &Recent", "&Save", "Save &As...", "&Quit"}));
  EXPECT_EQ(texts(Form->EditMenu), (QStringList{"&Undo", "&Redo", "Re&vert to Original"}));
  EXPECT_EQ(texts(Form->ViewMenu),
            (QStringList{"Zoom &In", "Zoom &Out", "&Actual Pixels", "&Fit", "F&ull Screen",
                         "Turn by EXIF &Orientation", "Convert to &sRGB"}));
  EXPECT_EQ(texts(Form->ChainMenu), (QStringList{"&Process", "&Apply", "Add A&ll", "&Clear",
                                                 "&Delete", "&Load Preset...", "&Save Preset..."}));
  // The file entries others add go before the separator above "Quit".
  const QList<QAction*> file = Form->FileMenu->actions();
  // indexOf gives -1 for an absent entry, and -1 + 1 = 0 would then be compared as if it were a
  // position.
  ASSERT_GE(file.indexOf(Form->QuitSeparator), 0);
  EXPECT_EQ(file.indexOf(Form->QuitSeparator) + 1, file.indexOf(Form->QuitAction));
}

TEST_F(WindowTest, MenuEntriesAreEnabledExactlyWhenTheirActionCanRun) {
  // Columns: Open, Recent, Quit, Undo, Redo, Revert, ZoomIn, ZoomOut, Actual, Fit,
  // FullScreen, Process, Apply, AddAll, Clear, Delete.
  struct Step {
    // Name labels a failure, Do changes the window, and Expected is compared with States right
    // after Do returns. The rows share one window, so each starts from what the rows before it
    // left behind.
    const char* Name;
    std::function<void()> Do;
    const char* Expected;
  };
  const QString file = WriteJpeg(QStringLiteral("a.jpg"), 640, 480);
  const QString big = WriteJpeg(QStringLiteral("big.jpg"), 3000, 2000);
  // A zoom of the user's outlasts Open, as 100 % does without "Fit".
  const Step steps[] = {
      {"at start: no picture, no chain", [] {}, "1010000000100100"},
      {"a picture, no chain", [&] { Open(file); }, "1110001111100100"},
      {"a chain", [&] { AddFilter("Tint Filter"); }, "1110001111111110"},
      {"an item selected", [&] { Form->ListBoxActiveFilters1->item(0)->setSelected(true); },
       "1110001111111111"},
      {"nothing selected again", [&] { Form->ListBoxActiveFilters1->clearSelection(); },
       "1110001111111110"},
      {"after Apply: one step to undo",
       [&] {
         // The undo step exists only once the worker has finished, so the wait belongs to the
         // step. ASSERT_TRUE leaves just this lambda; the loop still compares the states
         // afterwards.
         Form->ApplyAction->trigger();
         ASSERT_TRUE(WaitIdle());
       },
       "1111011111111110"},
      {"after Undo: one step to redo, the original on show", [&] { Form->UndoAction->trigger(); },
       "1110101111111110"},
      {"after Redo", [&] { Form->RedoAction->trigger(); }, "1111011111111110"},
      {"after Revert: itself undoable, nothing left to revert",
       [&] { Form->RevertAction->trigger(); }, "1111001111111110"},
      {"zoomed in to the limit",
       [&] {
         // Forty calls are meant to overshoot the limit, where column 7 (ZoomIn) turns 0 while
         // ZoomOut stays 1. The next row does the reverse.
         for (int i = 0; i < 40; ++i) Form->PictureView1->ZoomIn();
       },
       "1111000111111110"},
      {"zoomed out to the limit",
       [&] {
         for (int i = 0; i < 40; ++i) Form->PictureView1->ZoomOut();
       },
       "1111001011111110"},
      {"cleared chain", [&] { Form->ClearAction->trigger(); }, "1111001011100100"},
      {"another file: its history starts empty",
       [&] {
         // The zoom is still at its lower limit from the earlier row, so column 8 (ZoomOut) stays
         // 0 for the new picture. The three history columns return to 0.
         Open(big);
         AddFilter("Blur Filter");
         AddFilter("Sharpen Filter");
       },
       "1110001011111110"},
      {"during Apply: no Apply, no Undo", [&] { Form->ApplyAction->trigger(); },
       "1110001011110110"},
      {"after that Apply", [&] { ASSERT_TRUE(WaitIdle()); }, "1111011011111110"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Name);
    // Nothing waits between Do and States. The row "during Apply" relies on that to read its
    // string while the run is still going; the row after it does the waiting.
    s.Do();
    EXPECT_EQ(States(*Form), s.Expected);
  }
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(WindowTest, ShortcutsTriggerTheirEntries) {
  // Qt matches shortcuts for the active window only, so without activation the key events below
  // would trigger nothing.
  Form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  const QString file = WriteJpeg(QStringLiteral("a.jpg"), 640, 480);
  Open(file);
  // Two filters, so that one is left after the Delete key has removed the other.
  AddFilter("Tint Filter");
  AddFilter("Blur Filter");
  struct Case {
    const char* Keys;
    QAction* Action;
    bool Run;  // starts a worker to wait for
  };
  // The order matters: Ctrl+Z needs the step that Ctrl+Return's Apply makes, Ctrl+Shift+Z needs
  // that undo, and the second F11 leaves the full screen the first one entered.
  const Case cases[] = {
      {"Ctrl++", Form->ZoomInAction, false},  {"Ctrl+=", Form->ZoomInAction, false},
      {"Ctrl+-", Form->ZoomOutAction, false}, {"Ctrl+1", Form->ActualPixelsAction, false},
      {"Ctrl+0", Form->FitAction, false},     {"Ctrl+P", Form->ProcessAction, true},
      {"F5", Form->ProcessAction, true},      {"Ctrl+Return", Form->ApplyAction, true},
      {"Ctrl+Z", Form->UndoAction, false},    {"Ctrl+Shift+Z", Form->RedoAction, false},
      {"F11", Form->FullScreenAction, false}, {"F11", Form->FullScreenAction, false},
      {"Ctrl+O", Form->OpenAction, false},
  };
  ChosenFile = file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Keys);
    // A new spy for each case starts at zero. A count of 1 rules out a dead key as well as a
    // double trigger; two actions sharing a key would be ambiguous to Qt and trigger neither.
    QSignalSpy spy(c.Action, &QAction::triggered);
    QTest::keySequence(Form.get(), QKeySequence(QString::fromLatin1(c.Keys)));
    EXPECT_EQ(spy.count(), 1);
    if (c.Run) {
      ASSERT_TRUE(WaitIdle());
    }
  }
  EXPECT_FALSE(Form->isFullScreen());

  // Delete acts on the active list only, where it deletes the selection.
  Form->ListBoxActiveFilters1->item(0)->setSelected(true);
  // The selection is in the active list while the focus is in the other one. A Delete that worked
  // across the window would bring the count from 2 to 1 here.
  Form->ListBoxAvailableFilters1->setFocus();
  QTest::keyClick(Form->ListBoxAvailableFilters1, Qt::Key_Delete);
  EXPECT_EQ(Form->ListBoxActiveFilters1->count(), 2);
  Form->ListBoxActiveFilters1->setFocus();
  QTest::keyClick(Form->ListBoxActiveFilters1, Qt::Key_Delete);
  EXPECT_EQ(Form->ListBoxActiveFilters1->count(), 1);
  EXPECT_EQ(Form->ListBoxActiveFilters1->item(0)->text(), QStringLiteral("Blur Filter"));

  QSignalSpy quit(Form->QuitAction, &QAction::triggered);
  QTest::keySequence(Form.get(), QKeySequence(QStringLiteral("Ctrl+Q")));
  EXPECT_EQ(quit.count(), 1);
  EXPECT_FALSE(Form->isVisible());
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(WindowTest, OpenRecentKeepsTheTenNewestFiles) {
  std::vector<QString> files;
  for (int i = 0; i < 12; ++i) {
    // Each width is 16 + i, so the width of the picture on show tells which file was opened.
    files.push_back(WriteJpeg(QStringLiteral("r%1.jpg").arg(i), 16 + i, 16));
    Open(files.back());
  }
  Open(files[5]);  // opened again: to the top, not twice
  // Works out as r5, then r11 down to r6, then r4, r3, r2: ten names. r0 and r1 have dropped off
  // the end.
  QStringList expected{files[5]};
  for (int i = 11; i >= 2 && expected.size() < 10; --i)
    if (i != 5) expected << files[size_t(i)];
  EXPECT_EQ(Form->RecentFiles(), expected);
  // The menu lists them with accelerators 1 to 9 and 0, then "Clear List".
  QList<QAction*> entries = Form->OpenRecentMenu->actions();
  ASSERT_EQ(entries.size(), 12);
  EXPECT_EQ(entries[0]->text(), QStringLiteral("&1 r5.jpg"));
  EXPECT_EQ(entries[9]->text(), QStringLiteral("1&0 r2.jpg"));
  EXPECT_EQ(entries[11]->text(), QStringLiteral("Clear List"));

  // An entry opens its file; one whose file is gone says so and leaves the list.
  entries[3]->trigger();
  // Lets pending events run before the result is read. Index 3 is r9, after r5, r11 and r10, hence
  // the width 16 + 9 = 25.
  QTest::qWait(0);
  EXPECT_EQ(Form->PictureView1->IEBitmap()->Width(), 16 + 9);
  EXPECT_EQ(Form->StatusBar1->PanelText(1), QStringLiteral("r9.jpg"));
  ASSERT_TRUE(QFile::remove(files[8]));
  // The entry is found by its tool tip, which holds the full path; its text has only a number and
  // the file name.
  for (QAction* a : Form->OpenRecentMenu->actions())
    if (a->toolTip() == files[8]) a->trigger();
  QTest::qWait(0);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_TRUE(Boxes[0].Text.contains(QStringLiteral("r8.jpg")));
  EXPECT_FALSE(Form->RecentFiles().contains(files[8]));
  EXPECT_EQ(Form->StatusBar1->PanelText(1), QStringLiteral("r9.jpg"));

  // The list outlives the window.
  const QStringList kept = Form->RecentFiles();
  // The old window goes first. Assigning the new one directly would build it while the old one
  // still existed, and the list would not have to survive a close.
  Form.reset();
  Form = std::make_unique<TForm1>();
  EXPECT_EQ(Form->RecentFiles(), kept);
  EXPECT_TRUE(Form->OpenRecentMenu->isEnabled());
  Form->OpenRecentMenu->actions().last()->trigger();  // "Clear List"
  QTest::qWait(0);
  EXPECT_TRUE(Form->RecentFiles().isEmpty());
  EXPECT_FALSE(Form->OpenRecentMenu->isEnabled());
}
}  // namespace
