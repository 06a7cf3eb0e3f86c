// The menu bar, its shortcuts, the enabled state of its entries, "Open Recent" and the
// zoom readout of the main window.

#include <QAction>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <functional>
#include <initializer_list>

#include "app/Settings.h"
#include "app/Unit1.h"
#include "platform/Dialogs.h"

namespace {
// The platform's standard keys for Key, with Required added where the platform's list
// lacks it (Windows has no standard key for Quit, KDE none for F11).
QList<QKeySequence> Keys(QKeySequence::StandardKey Key,
                         std::initializer_list<QKeySequence> Required) {
  // Platform keys stay in front, since Qt shows the first shortcut of a list in the menu. A
  // required key already present is skipped, so no key is listed twice.
  QList<QKeySequence> keys = QKeySequence::keyBindings(Key);
  for (const QKeySequence& k : Required)
    if (!keys.contains(k)) keys.append(k);
  return keys;
}

// "Zoom: 6.25%", "Zoom: 33.3%", "Zoom: 1600%": three significant digits, whole percents
// from 100 up.
QString ZoomText(double DeviceZoom) {
  // A zoom of 0.0625 gives "6.25" and 1/3 gives "33.3". From 1000 percent up, 'g' with three
  // digits would switch to exponent form (1600 as "1.6e+03"), so large values are rounded to whole
  // numbers instead.
  const double percent = DeviceZoom * 100;
  const QString number =
      percent >= 99.95 ? QString::number(qRound64(percent)) : QString::number(percent, 'g', 3);
  return QStringLiteral("Zoom: ") + number + QLatin1Char('%');
}
}  // namespace

// FileMenu is set first, and UpdateActions takes a non-null FileMenu to mean that the actions
// exist. Nothing between that assignment and RebuildRecentMenu may therefore lead to
// UpdateActions.
void TForm1::CreateMenus() {
  auto action = [this](QMenu* Menu, const QString& Text, const QList<QKeySequence>& Shortcuts,
                       void (TForm1::*Handler)()) {
    QAction* a = Menu->addAction(Text);
    a->setShortcuts(Shortcuts);
    // A menu click and a shortcut both arrive as triggered. Handler is captured by value because
    // the connection outlives this helper's parameters.
    connect(a, &QAction::triggered, this,
            [this, Handler] { CallHandler([this, Handler] { (this->*Handler)(); }); });
    return a;
  };
  QMenuBar* bar = menuBar();

  FileMenu = bar->addMenu(QStringLiteral("&File"));
  OpenAction =
      action(FileMenu, QStringLiteral("&Open..."),
             Keys(QKeySequence::Open, {QKeySequence(Qt::CTRL | Qt::Key_O)}), &TForm1::Open1Click);
  // Stays empty until RebuildRecentMenu fills it at the end.
  OpenRecentMenu = FileMenu->addMenu(QStringLiteral("Open &Recent"));
  // Kept as the anchor before which the two save entries are inserted below.
  QuitSeparator = FileMenu->addSeparator();
  SaveAction = action(FileMenu, QStringLiteral("&Save"),
                      Keys(QKeySequence::Save, {QKeySequence(Qt::CTRL | Qt::Key_S)}),
                      &TForm1::SaveActionExecute);
  SaveAsAction =
      action(FileMenu, QStringLiteral("Save &As..."),
             Keys(QKeySequence::SaveAs, {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)}),
             &TForm1::SaveAsActionExecute);
  // Beside "Open...", above the separator of "Quit".
  FileMenu->removeAction(SaveAction);
  FileMenu->removeAction(SaveAsAction);
  FileMenu->insertAction(QuitSeparator, SaveAction);
  FileMenu->insertAction(QuitSeparator, SaveAsAction);
  QuitAction =
      action(FileMenu, QStringLiteral("&Quit"),
             Keys(QKeySequence::Quit, {QKeySequence(Qt::CTRL | Qt::Key_Q)}), &TForm1::Close1Click);
  // On macOS Qt moves an action with this role to the application menu.
  QuitAction->setMenuRole(QAction::QuitRole);

  EditMenu = bar->addMenu(QStringLiteral("&Edit"));
  UndoAction = action(EditMenu, QStringLiteral("&Undo"),
                      Keys(QKeySequence::Undo, {QKeySequence(Qt::CTRL | Qt::Key_Z)}),
                      &TForm1::UndoActionExecute);
  RedoAction = action(EditMenu, QStringLiteral("&Redo"),
                      Keys(QKeySequence::Redo, {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)}),
                      &TForm1::RedoActionExecute);
  EditMenu->addSeparator();
  RevertAction =
      action(EditMenu, QStringLiteral("Re&vert to Original"), {}, &TForm1::RevertActionExecute);

  ViewMenu = bar->addMenu(QStringLiteral("&View"));
  // Plus and equal share a key on many keyboards, where plus alone would need Shift as well.
  ZoomInAction = action(ViewMenu, QStringLiteral("Zoom &In"),
                        Keys(QKeySequence::ZoomIn, {QKeySequence(Qt::CTRL | Qt::Key_Plus),
                                                    QKeySequence(Qt::CTRL | Qt::Key_Equal)}),
                        &TForm1::ZoomInActionExecute);
  ZoomOutAction = action(ViewMenu, QStringLiteral("Zoom &Out"),
                         Keys(QKeySequence::ZoomOut, {QKeySequence(Qt::CTRL | Qt::Key_Minus)}),
                         &TForm1::ZoomOutActionExecute);
  ActualPixelsAction =
      action(ViewMenu, QStringLiteral("&Actual Pixels"), {QKeySequence(Qt::CTRL | Qt::Key_1)},
             &TForm1::ActualPixelsActionExecute);
  FitAction = action(ViewMenu, QStringLiteral("&Fit"), {QKeySequence(Qt::CTRL | Qt::Key_0)},
                     &TForm1::FitActionExecute);
  ViewMenu->addSeparator();
  FullScreenAction = action(ViewMenu, QStringLiteral("F&ull Screen"),
                            Keys(QKeySequence::FullScreen, {QKeySequence(Qt::Key_F11)}),
                            &TForm1::FullScreenActionExecute);
  FullScreenAction->setCheckable(true);
  ViewMenu->addSeparator();
  // Adds its entries to ViewMenu, so it can only run once that menu exists.
  CreateLoadSettingsActions();

  ChainMenu = bar->addMenu(QStringLiteral("&Chain"));
  ProcessAction = action(ChainMenu, QStringLiteral("&Process"),
                         {QKeySequence(Qt::CTRL | Qt::Key_P), QKeySequence(Qt::Key_F5)},
                         &TForm1::Process1Click);
  // Return is the main key and Enter the one on the number pad; Qt tells them apart, so both are
  // listed.
  ApplyAction =
      action(ChainMenu, QStringLiteral("&Apply"),
             {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)},
             &TForm1::Apply1Click);
  ChainMenu->addSeparator();
  AddAllAction = action(ChainMenu, QStringLiteral("Add A&ll"), {}, &TForm1::AddAll1Click);
  ClearAction = action(ChainMenu, QStringLiteral("&Clear"), {}, &TForm1::ClearActiveFilters1Click);
  DeleteAction = action(ChainMenu, QStringLiteral("&Delete"),
                        Keys(QKeySequence::Delete, {QKeySequence(Qt::Key_Delete)}),
                        &TForm1::DeleteSelectedFilters1Click);
  // Delete acts on the active list only: its key would otherwise take the Delete key
  // from every other control of the window.
  DeleteAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  // With that context the key works only while a widget holding the action, or a child of it, has
  // the focus. The list must therefore hold the action too, not just the menu.
  ListBoxActiveFilters1->addAction(DeleteAction);

  // The list changes by buttons, menus, drops and the workers' snapshot alike: the
  // entries follow the list itself.
  QAbstractItemModel* model = ListBoxActiveFilters1->model();
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(model, signal, this, [this] { UpdateActions(); });
  // Clearing a list widget resets its model without rowsRemoved, so the reset needs its own
  // connection.
  connect(model, &QAbstractItemModel::modelReset, this, [this] { UpdateActions(); });
  // "Delete" depends on the selection, which can change while the rows stay the same.
  connect(ListBoxActiveFilters1, &QListWidget::itemSelectionChanged, this,
          [this] { UpdateActions(); });

  LabelZoom1 = new QLabel(StatusBar1);
  LabelZoom1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  LabelZoom1->setAutoFillBackground(true);
  PictureView1->OnZoomChange = [this](void*) { ShowZoom(); };
  // The thumbnail always fits its box: nothing would bring it back from a zoom.
  PictureView2->SetWheelZoom(false);

  // From here on all the actions exist, so their states can be worked out.
  RebuildRecentMenu();
  UpdateActions();
}

// Works the states out afresh from the window, never from what the entries showed before, so
// repeated calls do no harm. Whatever changes one of the conditions below has to call it.
void TForm1::UpdateActions() {
  if (FileMenu == nullptr) return;  // called while the controls are made
  const bool picture = fPictureOpen;
  const bool chain = ListBoxActiveFilters1->count() > 0;
  // While this holds, Undo, Redo and Revert are off, because they would change the picture under a
  // running "Apply". Their handlers test the same condition again.
  const bool applying = fImageRuns > 0;
  // Proc() is asked for only when HasProc() confirms it; otherwise Undo and Redo stay off.
  TPictureProc* proc = PictureView1->HasProc() ? PictureView1->Proc() : nullptr;
  OpenRecentMenu->setEnabled(!OpenRecentMenu->isEmpty());
  // Off only for the picture as opened with nothing unsaved. After Apply and Save it stays on, as
  // the picture is not the original; a following Undo returns to the original, but the saved state
  // is then another one, so it is still on.
  SaveAction->setEnabled(picture && (!AtOriginal() || HasUnsavedWork()));
  SaveAsAction->setEnabled(picture);
  UpdateTitle();
  UndoAction->setEnabled(picture && !applying && proc && proc->CanUndo());
  RedoAction->setEnabled(picture && !applying && proc && proc->CanRedo());
  RevertAction->setEnabled(picture && !applying && !AtOriginal());
  ZoomInAction->setEnabled(picture && PictureView1->CanZoomIn());
  ZoomOutAction->setEnabled(picture && PictureView1->CanZoomOut());
  ActualPixelsAction->setEnabled(picture);
  FitAction->setEnabled(picture);
  ProcessAction->setEnabled(picture && chain);
  // Mirrors the button, so a change of Apply1's enabled state shows here only after another call.
  ApplyAction->setEnabled(picture && chain && Apply1->isEnabled());
  AddAllAction->setEnabled(ListBoxAvailableFilters1->count() > 0);
  ClearAction->setEnabled(chain);
  DeleteAction->setEnabled(!ListBoxActiveFilters1->selectedItems().isEmpty());
  // setChecked does not emit triggered, so this cannot start the full-screen handler.
  FullScreenAction->setChecked(isFullScreen());
}

QStringList TForm1::RecentFiles() const {
  QStringList files = OpenSettings()->value(QString::fromLatin1(kRecentFilesKey)).toStringList();
  // Qt treats null and empty strings as equal here, so this drops every empty entry.
  files.removeAll(QString());
  while (files.size() > kMaxRecentFiles) files.removeLast();
  return files;
}

void TForm1::AddRecentFile(const QString& FileName) {
  // The absolute form lets one file opened by a relative and a full path count once. Links are not
  // resolved, so a file reached through a link is an entry of its own.
  const QString path = QFileInfo(FileName).absoluteFilePath();
  QStringList files = RecentFiles();
  // Removing before prepending moves a known file to the front: with A, B, C stored, opening C
  // gives C, A, B. In a full list a new file pushes out the oldest.
  files.removeAll(path);
  files.prepend(path);
  while (files.size() > kMaxRecentFiles) files.removeLast();
  OpenSettings()->setValue(QString::fromLatin1(kRecentFilesKey), files);
  RebuildRecentMenu();
}

void TForm1::RemoveRecentFile(const QString& FileName) {
  QStringList files = RecentFiles();
  // A file that is not listed causes neither a write nor a rebuild.
  if (files.removeAll(QFileInfo(FileName).absoluteFilePath()) == 0) return;
  OpenSettings()->setValue(QString::fromLatin1(kRecentFilesKey), files);
  RebuildRecentMenu();
}

void TForm1::RebuildRecentMenu() {
  // Deletes the actions the menu owns, so this must not run while one of them is still delivering
  // its signal.
  OpenRecentMenu->clear();
  const QStringList files = RecentFiles();
  for (int i = 0; i < files.size(); ++i) {
    const QString& path = files[i];
    // Accelerators 1 to 9, then 0 for the tenth.
    const QString number = i < 9 ? QStringLiteral("&%1").arg(i + 1) : QStringLiteral("1&0");
    QString name = QFileInfo(path).fileName();
    // A single ampersand would be taken as an accelerator mark, and "R&D.jpg" would show as
    // "RD.jpg".
    name.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAction* a = OpenRecentMenu->addAction(number + QLatin1Char(' ') + name);
    a->setToolTip(path);
    a->setStatusTip(path);
    // Deferred: opening rebuilds this menu, which must not delete the action while it
    // still delivers its signal.
    connect(a, &QAction::triggered, this, [this, path] {
      // The path is captured by value, since the list it came from is gone by then. With this as
      // context, the call is dropped if the window is destroyed first.
      QTimer::singleShot(0, this, [this, path] { CallHandler([&] { OpenFile(path); }); });
    });
  }
  // Without files the menu stays wholly empty, which is what UpdateActions tests to disable it.
  if (!files.isEmpty()) {
    OpenRecentMenu->addSeparator();
    QAction* clear = OpenRecentMenu->addAction(QStringLiteral("Clear List"));
    connect(clear, &QAction::triggered, this, [this] {
      // The stored list goes at once; the menu follows when the queued rebuild reads the settings
      // again.
      OpenSettings()->remove(QString::fromLatin1(kRecentFilesKey));
      // Deferred: the menu is still delivering this action's signal.
      QMetaObject::invokeMethod(
          this, [this] { RebuildRecentMenu(); }, Qt::QueuedConnection);
    });
  }
  UpdateActions();
}

// Runs on the main view's OnZoomChange. The readout is blank while no picture is open.
void TForm1::ShowZoom() {
  SetLabelText(LabelZoom1, fPictureOpen ? ZoomText(PictureView1->DeviceZoom()) : QString());
  // An explicit zoom ends the fitted view.
  Fit1->setChecked(PictureView1->AutoShrink());
  // The zoom entries depend on whether the view can still go further in or out.
  UpdateActions();
}

// The readout and the entries are not touched here; they follow through OnZoomChange and ShowZoom.
void TForm1::ZoomInActionExecute() { PictureView1->ZoomIn(); }

void TForm1::ZoomOutActionExecute() { PictureView1->ZoomOut(); }

void TForm1::ActualPixelsActionExecute() { PictureView1->ActualPixels(); }

void TForm1::FitActionExecute() {
  // Setting the check from code emits no click, so the click handler is called by hand.
  Fit1->setChecked(true);
  Fit1Click();
}

void TForm1::FullScreenActionExecute() {
  // Toggled as a flag, so a maximised window comes back maximised.
  setWindowState(windowState() ^ Qt::WindowFullScreen);
  // The click has already flipped the check mark by itself; this sets it to what the window
  // reports.
  FullScreenAction->setChecked(isFullScreen());
}
