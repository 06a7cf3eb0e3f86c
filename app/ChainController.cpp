/*
 * Ties together the active-filter list, the parameter panel, the live preview and the two picture
 * views of a window. The list says which filters run and the panel holds their values; WindowChain
 * joins the two, and the result goes to the live preview or into a preset file. Loading a preset
 * goes the other way: file, list, panel, then a new preview request. The before/after toggle puts
 * the unprocessed bitmaps into the views and keeps the processed ones aside, so a run that reads a
 * view's bitmap must be preceded by SetBeforeShown(false), as BeforeApply does.
 */
#include "app/ChainController.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>

#include "app/ChainPanel.h"
#include "app/LivePreview.h"
#include "app/Unit1.h"
#include "imaging/chain/Preset.h"
#include "platform/Dialogs.h"

namespace {

// The hook is built on first use, so it can be set at any point of start-up; while it is empty the
// real file dialogs are used.
TPresetDialogHook& DialogHook() {
  static TPresetDialogHook hook;
  return hook;
}

QString AskPresetFile(QWidget* Parent, bool Save) {
  if (DialogHook()) return DialogHook()(Save);
  const QString filter = QStringLiteral("thumbchain presets (*.json);;All files (*)");
  if (!Save) return QFileDialog::getOpenFileName(Parent, QStringLiteral("Load Preset"), {}, filter);
  QString name = QFileDialog::getSaveFileName(Parent, QStringLiteral("Save Preset"), {}, filter);
  // A typed "warm" becomes "warm.json", while "warm.txt" keeps its suffix. An empty name stays
  // empty, since the callers take it as cancelled.
  if (!name.isEmpty() && QFileInfo(name).suffix().isEmpty()) name += QStringLiteral(".json");
  return name;
}

// The chain row of an active-list text: the workers' rule, whole text, any letter case.
int RowOfLabel(const QString& Text) {
  for (size_t i = 0; i < kChainFilterCount; ++i)
    if (Text.compare(QString::fromLatin1(FilterLabels[i]), Qt::CaseInsensitive) == 0) return int(i);
  return -1;
}

}  // namespace

void SetPresetDialogHook(TPresetDialogHook Hook) { DialogHook() = std::move(Hook); }

// Takes the values from the panel and turns on the rows named in the list. The list's order plays
// no part, a filter listed twice counts once, and a text that matches no label is skipped.
TFilterChain WindowChain(const TForm1& Form) {
  TFilterChain chain = Form.ChainPanel1->Values();
  const TListBox* active = Form.ListBoxActiveFilters1;
  for (int i = 0; i < active->count(); ++i) {
    const int row = RowOfLabel(active->item(i)->text());
    if (row >= 0) chain.Row(size_t(row)).Active = true;
  }
  return chain;
}

TChainController::TChainController(TForm1* Form) : QObject(Form), fForm(Form) {
  Form->ChainPanel1 = new TChainPanel(Form->PictureView1);
  Form->LivePreview1 = new TLivePreview(Form->PictureView2, this);
  TChainPanel* panel = Form->ChainPanel1;

  SavePreset1 = new QAction(QStringLiteral("&Save Preset..."), Form);
  SavePreset1->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
  SavePreset1->setStatusTip(QStringLiteral("Save the active filters and their values"));
  LoadPreset1 = new QAction(QStringLiteral("&Load Preset..."), Form);
  LoadPreset1->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_O));
  LoadPreset1->setStatusTip(QStringLiteral("Load active filters and values from a preset"));
  for (QAction* a : {LoadPreset1, SavePreset1}) {
    a->setShortcutContext(Qt::WindowShortcut);
    Form->addAction(a);
  }
  connect(SavePreset1, &QAction::triggered, this,
          [this] { CallHandler([this] { SavePreset1Click(); }); });
  connect(LoadPreset1, &QAction::triggered, this,
          [this] { CallHandler([this] { LoadPreset1Click(); }); });

  connect(panel, &TChainPanel::ValuesChanged, this, [this] { PanelValuesChanged(); });
  connect(Form->ListBoxActiveFilters1, &QListWidget::currentRowChanged, this,
          [this] { ActiveSelectionChanged(); });
  // Removals are watched as well as selection changes. Where both signals come for one removal the
  // second costs nothing, as ShowRow ignores the row it already shows.
  connect(Form->ListBoxActiveFilters1->model(), &QAbstractItemModel::rowsRemoved, this,
          [this] { ActiveSelectionChanged(); });
  connect(panel->BeforeAfter1, &QPushButton::pressed, this, [this] { SetBeforeShown(true); });
  connect(panel->BeforeAfter1, &QPushButton::released, this, [this] { SetBeforeShown(false); });
  // Key events go to whichever control has the focus, so the whole application is watched and
  // eventFilter picks out this window's.
  qApp->installEventFilter(this);
}

TChainController::~TChainController() { qApp->removeEventFilter(this); }

void TChainController::AttachMenu(QMenu* Menu) {
  ChainMenu1 = Menu;
  Menu->addSeparator();
  Menu->addAction(LoadPreset1);
  Menu->addAction(SavePreset1);
}

void TChainController::Layout() {
  TPanel* filters = fForm->Panel5;
  const QRect inner = fForm->PictureView1->contentsRect();
  // With the filter panel at x = 900 the parameter panel starts at 900 - 236 = 664; in a view 1100
  // wide the covered right part is then 1100 - 664 = 436, both panels included.
  fForm->ChainPanel1->setGeometry(filters->x() - kPanelWidth, inner.top(), kPanelWidth,
                                  inner.height());
  fForm->PictureView1->SetCoveredRight(fForm->PictureView1->width() - fForm->ChainPanel1->x());
}

void TChainController::ThumbnailBuilt() {
  SetBeforeShown(false);
  fForm->LivePreview1->SetSource(*fForm->PictureView2->IEBitmap());
}

void TChainController::PictureOpened() {
  SetBeforeShown(false);
  // Until the next "Apply" the toggle swaps the thumbnail only and leaves the main picture alone.
  fApplied = false;
}

void TChainController::BeforeApply() {
  // Puts the processed picture back before the run reads it; otherwise a run started during the
  // toggle would work on the unprocessed one.
  SetBeforeShown(false);
  fApplied = true;
}

void TChainController::ActiveSelectionChanged() {
  const TListBox* active = fForm->ListBoxActiveFilters1;
  const QListWidgetItem* item = active->currentItem();
  fForm->ChainPanel1->ShowRow(item ? RowOfLabel(item->text()) : -1);
}

void TChainController::PanelValuesChanged() { fForm->LivePreview1->Request(WindowChain(*fForm)); }

void TChainController::SavePreset1Click() {
  const QString file = AskPresetFile(fForm, true);
  if (!file.isEmpty()) SavePreset(file);
}

void TChainController::LoadPreset1Click() {
  const QString file = AskPresetFile(fForm, false);
  if (!file.isEmpty()) LoadPreset(file);
}

bool TChainController::SavePreset(const QString& FileName) {
  try {
    WritePresetFile(FileName.toStdString(), WindowChain(*fForm), false);
  } catch (const EPresetError& e) {
    ShowMessageBox(QString::fromStdString(e.what()), QStringLiteral("Save Preset"),
                   QMessageBox::Warning);
    return false;
  }
  return true;
}

bool TChainController::LoadPreset(const QString& FileName) {
  TFilterChain chain;
  try {
    chain = ReadPresetFile(FileName.toStdString());
  } catch (const EPresetError& e) {
    ShowMessageBox(QString::fromStdString(e.what()), QStringLiteral("Load Preset"),
                   QMessageBox::Warning);
    return false;
  }
  TListBox* active = fForm->ListBoxActiveFilters1;
  active->clear();
  for (size_t i = 0; i < chain.Count(); ++i)
    if (chain.Row(i).Active) {
      active->addItem(QString::fromLatin1(FilterLabels[i]));
      active->item(active->count() - 1)->setSizeHint(QSize(0, 15));
    }
  fForm->UpdateListButtons();
  fForm->ChainPanel1->SetValues(chain);
  if (active->count() > 0) active->setCurrentRow(0);
  // A preset without active filters selects no row, so this call is what brings the panel back to
  // its hint.
  ActiveSelectionChanged();
  // The panel's SetValues raises no ValuesChanged, so the preview has to be requested here.
  fForm->LivePreview1->Request(WindowChain(*fForm));
  return true;
}

void TChainController::SetBeforeShown(bool Shown) {
  if (Shown == fBeforeShown) return;
  TPictureView* thumb = fForm->PictureView2;
  TPictureView* picture = fForm->PictureView1;
  if (Shown) {
    // A run copies from and back into the views; the toggle waits for it to end.
    if (fForm->AThumbnailThread || fForm->AImageProcessingThread) return;
    fBeforeShown = true;
    // Held before the swap, so that a preview result arriving meanwhile is set aside instead of
    // replacing the unprocessed thumbnail.
    fForm->LivePreview1->SetHeld(true);
    if (fForm->LivePreview1->HasSource()) {
      fAfterThumbnail = std::make_unique<TIEBitmap>(*thumb->IEBitmap());
      thumb->IEBitmap()->Assign(&fForm->LivePreview1->Source());
      thumb->Update();
    }
    // Until a result has come back the view still shows the picture as opened.
    const TIEBitmap* original = fApplied ? fForm->PictureAsOpened() : nullptr;
    if (original && original != picture->IEBitmap()) {
      fAfterPicture = std::make_unique<TIEBitmap>(*picture->IEBitmap());
      picture->IEBitmap()->Assign(original);
      picture->Update();
    }
    return;
  }
  fBeforeShown = false;
  // A saved bitmap exists only for a view that was really swapped, so each view is restored on its
  // own.
  if (fAfterThumbnail) {
    thumb->IEBitmap()->Assign(fAfterThumbnail.get());
    thumb->Update();
    fAfterThumbnail.reset();
  }
  if (fAfterPicture) {
    picture->IEBitmap()->Assign(fAfterPicture.get());
    picture->Update();
    fAfterPicture.reset();
  }
  // Comes last: a result that arrived during the toggle is newer than the saved thumbnail and must
  // be drawn over it, not be overwritten by it.
  fForm->LivePreview1->SetHeld(false);
}

bool TChainController::eventFilter(QObject* Watched, QEvent* Event) {
  // Held "\" shows the unprocessed images while a key goes to this window or a control in it.
  auto* widget = qobject_cast<QWidget*>(Watched);
  if ((Event->type() == QEvent::KeyPress || Event->type() == QEvent::KeyRelease) && widget &&
      (widget == fForm || fForm->isAncestorOf(widget))) {
    auto* key = static_cast<QKeyEvent*>(Event);
    // Holding the key sends repeated events; only the first press and the real release may switch
    // the toggle.
    if (key->key() == Qt::Key_Backslash && !key->isAutoRepeat() &&
        key->modifiers() == Qt::NoModifier) {
      SetBeforeShown(Event->type() == QEvent::KeyPress);
      return true;
    }
  }
  return QObject::eventFilter(Watched, Event);
}
