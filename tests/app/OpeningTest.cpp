/*
 * Covers the ways a picture gets into the window other than the menus: dropped files, the command
 * line, and the messages for files that cannot be opened. Drops are simulated with the toolkit's
 * own event sequence, and the picture on show is compared with a separate decode of the same file.
 * The usage text and the error for an unknown option are checked by starting the real program as a
 * child process. The last test checks that the controls still fit without overlap at the window's
 * smallest size.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QUrl>
#include <memory>
#include <tuple>

#include "Fixtures.h"
#include "WindowFixture.h"
#include "app/ChainPanel.h"
#include "app/CommandLine.h"
#include "app/ProcessingThreads.h"
#include "app/Unit1.h"
#include "imaging/io/IEFileFormats.h"
#include "imaging/io/TPictureIO.h"

namespace {
// Reads the file without the window, as a reference for what the window shows. A failed load is
// recorded but does not stop the test; the bitmap is returned either way.
std::unique_ptr<TIEBitmap> Decode(const QString& Path) {
  auto b = std::make_unique<TIEBitmap>();
  TPictureIO io(b.get());
  EXPECT_TRUE(io.LoadFromFile(Path.toStdString(), true));
  return b;
}

// Delivers a drag of Data over the point At of Widget the way the toolkit does: to the
// nearest widget there that accepts drops. True when the drop was taken.
bool DropAt(QWidget* Widget, QPoint At, const QMimeData& Data) {
  QWidget* target = Widget;
  QPoint pos = At;
  // A widget that takes no drops passes them to its parent. The position is mapped before target
  // moves up, since mapToParent expects coordinates of the current widget. Passing the top widget
  // without success means no drop.
  while (target && !target->acceptDrops()) {
    pos = target->mapToParent(pos);
    target = target->parentWidget();
  }
  if (!target) return false;
  QDragEnterEvent enter(pos, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &Data,
                        Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  // A refused enter ends the drag, as in a real one: the widget then gets neither the move nor the
  // drop.
  if (!enter.isAccepted()) return false;
  QDragMoveEvent move(pos, enter.possibleActions(), &Data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(pos), enter.possibleActions(), &Data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

TEST_F(WindowTest, DroppedFilesOpenTheFirstAsOpenDoes) {
  const QString a = WriteJpeg(QStringLiteral("dropped.jpg"), 320, 200);
  const QString b = WriteJpeg(QStringLiteral("second.jpg"), 64, 64);
  QMimeData files;
  // The web address comes first on purpose: the first local file has to be opened, not the first
  // URL, and the second local file has to be ignored.
  files.setUrls({QUrl(QStringLiteral("https://example.org/x.jpg")), QUrl::fromLocalFile(a),
                 QUrl::fromLocalFile(b)});
  ASSERT_TRUE(DropAt(Form->PictureView1, Form->PictureView1->rect().center(), files));
  // Runs the event loop until the name shows, so the test holds whether the file is opened inside
  // the drop event or after it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->StatusBar1->PanelText(1) == "dropped.jpg"; }));
  EXPECT_TRUE(SamePixels(*Decode(a), *Form->PictureView1->IEBitmap()));
  // The thumbnail is an eighth of the picture's width: 320 / 8 = 40.
  EXPECT_EQ(Form->PictureView2->IEBitmap()->Width(), 40);
  EXPECT_EQ(Form->RecentFiles().value(0), QFileInfo(a).absoluteFilePath());

  // On the window beside the picture (the status bar) as well.
  QMimeData one;
  one.setUrls({QUrl::fromLocalFile(b)});
  ASSERT_TRUE(DropAt(Form->StatusBar1, QPoint(10, 5), one));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->StatusBar1->PanelText(1) == "second.jpg"; }));

  // No local file, no drop: nothing changes.
  QMimeData text, remote;
  text.setText(QStringLiteral("hello"));
  remote.setUrls({QUrl(QStringLiteral("https://example.org/x.jpg"))});
  EXPECT_FALSE(DropAt(Form->PictureView1, QPoint(20, 20), text));
  EXPECT_FALSE(DropAt(Form->PictureView1, QPoint(20, 20), remote));
  // A file that cannot be read is refused as "Open" refuses it.
  QMimeData missing;
  missing.setUrls({QUrl::fromLocalFile(Dir.filePath(QStringLiteral("gone.jpg")))});
  // The drop is taken although the file does not exist: a local URL is enough. The failure shows
  // up as a message, and the picture opened before stays.
  ASSERT_TRUE(DropAt(Form->PictureView1, QPoint(20, 20), missing));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Boxes.empty(); }));
  EXPECT_TRUE(Boxes[0].Text.contains(QStringLiteral("gone.jpg")));
  EXPECT_EQ(Form->StatusBar1->PanelText(1), QStringLiteral("second.jpg"));
}

TEST_F(WindowTest, AFileThatCannotOpenSaysWhy) {
  // A format the registry knows but has no reader for.
  TIEFileFormatInfo unreadable;
  // Registered with a name and an extension but no reader, so the message can name the format and
  // still has to refuse the file.
  unreadable.FileType = 0x7E57;
  unreadable.FullName = "Test Format";
  unreadable.Extensions = "TSTF";
  IERegisterFileFormat(unreadable);
  // A directory with a picture's extension, so that the reason must come from trying to read it
  // and not from its name.
  QDir(Dir.path()).mkdir(QStringLiteral("folder.jpg"));
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  };
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', '\n'};
  const Case cases[] = {
      {"notes.txt", text, "The file is in no picture format that thumbchain reads."},
      {"notes.tstf", text, "thumbchain has no reader for Test Format files."},
      {"empty.png", {}, "The file is empty."},
      {"missing.jpg", {}, "No such file or directory"},
      {"folder.jpg", {}, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const QString path = Dir.filePath(QString::fromLatin1(c.Name));
    // The missing file must stay missing, and the directory already exists under its name; the
    // other cases are written with their bytes.
    if (QString::fromLatin1(c.Name) != "missing.jpg" && !QFileInfo(path).isDir()) {
      ASSERT_TRUE(WriteFile(path, c.Bytes));
    }
    Boxes.clear();
    Open(path);
    // Exactly one message for each file: it starts with the full path and gives the reason after
    // it.
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_TRUE(Boxes[0].Text.startsWith(QStringLiteral("Cannot open \"%1\".").arg(path)))
        << Boxes[0].Text.toStdString();
    EXPECT_TRUE(Boxes[0].Text.contains(QString::fromLatin1(c.Reason)))
        << Boxes[0].Text.toStdString();
  }
  Boxes.clear();
}

TEST_F(WindowTest, TheCommandLineFileOpensAtStart) {
  struct Case {
    QStringList Args;
    bool Help;
    QString File, Error;
  };
  // The first name that is no option becomes the file and later ones are ignored. "--" ends the
  // options, so "-odd.jpg" is a file. Help or an unknown option does not stop the parsing: the
  // file after it is still recorded.
  const Case cases[] = {
      {{"thumbchain"}, false, "", ""},
      {{"thumbchain", "a.jpg"}, false, "a.jpg", ""},
      {{"thumbchain", "a.jpg", "b.jpg"}, false, "a.jpg", ""},
      {{"thumbchain", "--help"}, true, "", ""},
      {{"thumbchain", "-h", "a.jpg"}, true, "a.jpg", ""},
      {{"thumbchain", "--", "-odd.jpg"}, false, "-odd.jpg", ""},
      {{"thumbchain", "--bogus", "a.jpg"}, false, "a.jpg", "unknown option '--bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.join(' ').toStdString());
    const TCommandLine cl = ParseCommandLine(c.Args);
    EXPECT_EQ(cl.Help, c.Help);
    EXPECT_EQ(cl.File, c.File);
    EXPECT_EQ(cl.Error, c.Error);
  }
  const QString file = WriteJpeg(QStringLiteral("start.jpg"), 160, 120);
  OpenAtStart(*Form, ParseCommandLine({QStringLiteral("thumbchain"), file}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->StatusBar1->PanelText(1) == "start.jpg"; }));
  EXPECT_TRUE(SamePixels(*Decode(file), *Form->PictureView1->IEBitmap()));
}

TEST(CommandLine, HelpPrintsTheUsageWithoutADisplay) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // With no display and no platform named, the usage has to be printed before the program needs a
  // display.
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(THUMBCHAIN_WINDOW), {QStringLiteral("--help")});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(QString::fromLocal8Bit(p.readAllStandardOutput()), UsageText());

  // The second run gets a platform that needs no display. A bad option must end with exit code 2
  // and its message on the error stream, where the help went to standard output with 0.
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(THUMBCHAIN_WINDOW), {QStringLiteral("--bogus")});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 2);
  EXPECT_TRUE(p.readAllStandardError().contains("unknown option '--bogus'"));
}

TEST_F(WindowTest, TheSmallestWindowOverlapsNoControl) {
  // Smaller than the window allows, so Qt holds it at its minimum size; the comparison below
  // confirms that the limit was reached.
  Form->resize(100, 100);
  QTest::qWait(20);
  const QSize client = Form->centralWidget()->size();
  EXPECT_EQ(client, Form->centralWidget()->minimumSize());
  // The longest texts the labels show during a run.
  QString longest;
  // The longest text is chosen by its width in pixels in the window's font, as the count of
  // characters does not decide whether a label fits.
  for (const QString& t : ChainAnnouncements())
    if (Form->fontMetrics().horizontalAdvance(t) > Form->fontMetrics().horizontalAdvance(longest))
      longest = t;
  SetLabelText(Form->LabelProcedure1, longest);
  // The largest 32-bit value gives the longest time the label can show, ten digits and their
  // separators.
  SetLabelText(
      Form->LabelElapsedTime1,
      QStringLiteral("Elapsed Time: ") + IntToStrThousands(4294967295u) + QStringLiteral(" ms."));
  // Each container is checked for its direct children only. Their geometry is relative to that
  // parent, so siblings can be compared with each other and with the parent's rectangle.
  for (QWidget* parent : {static_cast<QWidget*>(Form->Panel1), static_cast<QWidget*>(Form->Panel4),
                          static_cast<QWidget*>(Form->Panel5), Form->centralWidget()}) {
    std::vector<QWidget*> kids;
    for (QObject* o : parent->children())
      if (auto* w = qobject_cast<QWidget*>(o); w && w->isVisibleTo(parent)) kids.push_back(w);
    for (size_t i = 0; i < kids.size(); ++i) {
      SCOPED_TRACE(kids[i]->metaObject()->className());
      EXPECT_TRUE(parent->rect().contains(kids[i]->geometry()))
          << kids[i]->geometry().x() << "," << kids[i]->geometry().y();
      // Starting at i + 1 compares each pair once and no widget with itself.
      for (size_t j = i + 1; j < kids.size(); ++j)
        EXPECT_FALSE(kids[i]->geometry().intersects(kids[j]->geometry()))
            << kids[j]->metaObject()->className();
    }
  }
  // Beside the side panel the picture keeps a strip as wide as the panel.
  EXPECT_GE(Form->Panel5->x(), Form->Panel5->width());
  // The parameter panel sits inside that space, left of the side panel.
  EXPECT_EQ(Form->ChainPanel1->geometry().right() + 1, Form->Panel5->x());
  EXPECT_GE(Form->ChainPanel1->x(), Form->Panel5->width());
}
}  // namespace
