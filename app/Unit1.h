#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/SavePicture.h"
#include "imaging/chain/FilterRegistry.h"
#include "platform/TControls.h"
#include "platform/TOpenPictureDialog.h"
#include "platform/TPictureView.h"
#include "platform/TThread.h"

class QAction;
class QMenu;
class TThumbnailProcessingThread;
class TImageProcessingThread;
class TChainController;
class TChainPanel;
class TLivePreview;

/// The nine filter labels of the available list, in list order (the registry's); the
/// workers recognise the filters by these texts.
inline const std::array<const char*, kChainFilterCount> FilterLabels = [] {
  std::array<const char*, kChainFilterCount> labels{};
  for (size_t i = 0; i < kChainFilterCount; ++i) labels[i] = ChainFilters()[i].Label;
  return labels;
}();

/// Registers the picture formats of the imaging pack with the toolkit's registry.
void RegisterPictureFormats();
/// Removes them again; errors are discarded.
void UnregisterPictureFormats();
/// Whether the PDF plug-in can be loaded.
bool PDFPluginAvailable();

/// Sets a label's text and widens it to the text, never below its laid-out width.
void SetLabelText(QLabel* Label, const QString& Text);

/// The decimal text of Value with the locale's thousands separator.
QString IntToStrThousands(int64_t Value);
/// Text with Separator inserted every three digits counted from the right end.
QString AddThousandSeparators(const QString& Text, QChar Separator);

/// The main window. Controls are touched only in the user-interface thread; the workers
/// reach them through Form1 inside synchronous hand-overs.
class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Controls, in the order of their creation.
  TSplitter* Splitter1;
  TPanel* Panel1;
  QLabel* LabelThread1;
  QLabel* LabelProcedure1;
  QLabel* LabelElapsedTime1;
  QPushButton* Close1;
  QProgressBar* ProgressBar1;
  TPictureView* PictureView1;
  TPanel* Panel5;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* LabelEXIFBitmap1;
  /// What the last load warned about, under the thumbnail (hidden when nothing).
  QLabel* LabelLoadWarnings1;
  TPanel* Panel6;
  TListBox* ListBoxAvailableFilters1;
  TListBox* ListBoxActiveFilters1;
  TPictureView* PictureView2;
  QPushButton* ClearActiveFilters1;
  QPushButton* DeleteSelectedFilters1;
  QPushButton* AddAll1;
  QPushButton* Add1;
  TStatusBar* StatusBar1;
  TPanel* Panel2;
  TPanel* Panel3;
  TPanel* Panel4;
  QPushButton* Open1;
  QPushButton* Process1;
  QPushButton* Close2;
  QCheckBox* ShowImageProcessingProgress1;
  QPushButton* Apply1;
  QCheckBox* Update1;
  QCheckBox* Fit1;
  QPushButton* Reset1;
  TOpenPictureDialog OpenPictureDialog1;
  // The adjustable chain (app/ChainController.cpp): the parameter panel and the live preview.
  TChainPanel* ChainPanel1 = nullptr;
  TLivePreview* LivePreview1 = nullptr;
  TSavePictureDialog SavePictureDialog1;
  QLabel* LabelZoom1;

  // Menus and their actions (app/MainMenus.cpp). File entries added later go before
  // QuitSeparator.
  QMenu* FileMenu = nullptr;
  QMenu* OpenRecentMenu = nullptr;
  QMenu* EditMenu = nullptr;
  QMenu* ViewMenu = nullptr;
  QMenu* ChainMenu = nullptr;
  QAction* OpenAction = nullptr;
  QAction* SaveAction = nullptr;
  QAction* SaveAsAction = nullptr;
  QAction* QuitSeparator = nullptr;
  QAction* QuitAction = nullptr;
  QAction* UndoAction = nullptr;
  QAction* RedoAction = nullptr;
  QAction* RevertAction = nullptr;
  QAction* ZoomInAction = nullptr;
  QAction* ZoomOutAction = nullptr;
  QAction* ActualPixelsAction = nullptr;
  QAction* FitAction = nullptr;
  QAction* FullScreenAction = nullptr;
  QAction* ProcessAction = nullptr;
  QAction* ApplyAction = nullptr;
  QAction* AddAllAction = nullptr;
  QAction* ClearAction = nullptr;
  QAction* DeleteAction = nullptr;
  /// The loader settings "turn by EXIF orientation" and "convert to sRGB" (app/LoadSettings.cpp).
  QAction* AutoOrientationAction = nullptr;
  QAction* ConvertToSRGBAction = nullptr;

  // Form fields.
  uint32_t AStart = 0;
  uint32_t AStop = 0;
  uint32_t AElapsed = 0;
  TThumbnailProcessingThread* AThumbnailThread = nullptr;
  TImageProcessingThread* AImageProcessingThread = nullptr;
  TChainController* AChainController = nullptr;

  // Event handlers.
  void FormCreate();
  void FormDestroy();
  void FormShow();
  void Close1Click();
  void Fit1Click();
  void Add1Click();
  void AddAll1Click();
  void DeleteSelectedFilters1Click();
  void ClearActiveFilters1Click();
  bool ListBoxActiveFilters1DragOver(QObject* Source, int X, int Y);
  void ListBoxActiveFilters1DragDrop(QObject* Source, int X, int Y);
  void Open1Click();
  void Reset1Click();
  void Process1Click();
  void Apply1Click();
  void PictureView2Progress(void* Sender, int per);
  void PictureView2FinishWork(void* Sender);
  void ThumbnailThreadTerminate(TObject* Sender);
  void ImageProcessingThreadTerminate(TObject* Sender);

  void SaveActionExecute();
  void SaveAsActionExecute();
  void UndoActionExecute();
  void RedoActionExecute();
  void RevertActionExecute();
  void ZoomInActionExecute();
  void ZoomOutActionExecute();
  void ActualPixelsActionExecute();
  void FitActionExecute();
  void FullScreenActionExecute();

  /// Builds the thumbnail from the main view (the EXIF thumbnail when the file has one).
  void BuildThumbnail();
  /// Shows the warnings of the picture just opened in the status bar and under the
  /// thumbnail, or clears both when there are none.
  void ShowLoadWarnings(const std::vector<std::string>& Warnings);
  /// Loads FileName into the main view as "Open" does after its dialog: on failure a box
  /// names the file and the reason and nothing on show changes. True when it opened.
  bool OpenFile(const QString& FileName);
  /// Enables each menu entry exactly when its action can run; call after any change of
  /// the lists, the picture or the runs.
  void UpdateActions();
  /// Writes the picture on show as FileName (format by extension) with Options and the
  /// opened file's metadata; on failure a box names the file and the reason and any
  /// existing file stays as it was. True when written.
  bool SavePictureAs(const QString& FileName, const TSaveOptions& Options);
  /// Whether the picture on show differs from the one opened or saved last.
  bool HasUnsavedWork() const;
  /// Before unsaved work is lost: asks whether to save it, discard it or stay. True when
  /// the caller may go on (the work was saved or is to be dropped).
  bool ConfirmDiscardWork();
  /// The files opened last, newest first (at most ten), from the settings.
  QStringList RecentFiles() const;

  /// Bumped whenever the main picture is replaced by another (Open, Undo, Redo, Revert);
  /// a run hands its result back only while the number it started with is current.
  uint64_t PictureGeneration() const { return fPictureGeneration; }
  /// An "Apply" result is about to replace the main picture: keeps the picture on show as
  /// one undo step. The main view's buffer may be left empty: the caller copies the result
  /// into it at once (user-interface thread).
  void SaveApplyUndo();
  /// Whether the main picture is the one that was opened (nothing to revert).
  bool AtOriginal() const { return fStateId == 0; }
  /// The picture as opened, kept whole once the first "Apply" result replaced it (null
  /// before then); owned by the window's history.
  const TIEBitmap* PictureAsOpened() const { return fOriginal.get(); }
  /// A close was asked for while workers ran; the window waits for them to end.
  bool ClosePending() const { return fClosePending; }
  /// Closes the window once the last worker of a pending close has ended.
  void CloseIfPending();
  /// Enables the buttons that need active filters.
  void UpdateListButtons();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void CreateControls();
  void LayoutControls();
  void SetBarColor(const QColor& Color);
  void RunTerminated(TObject* Sender, bool ClearThumbnailThread);
  void CreateMenus();
  void CreateLoadSettingsActions();
  void RebuildRecentMenu();
  void AddRecentFile(const QString& FileName);
  void RemoveRecentFile(const QString& FileName);
  /// The thumbnail and the status after the main picture changed by Undo, Redo or Revert.
  void FollowThumbnail();
  void ShowPictureStatus(const QString& FileName);
  void ShowZoom();
  void UpdateTitle();
  int MinimumClientWidth() const;
  int MinimumClientHeight() const;

  QWidget* fClient = nullptr;
  bool fShown = false;
  bool fClosePending = false;
  bool fPictureOpen = false;
  int fImageRuns = 0;  // "Apply" runs whose termination handler has not run yet
  uint64_t fPictureGeneration = 0;
  // Undo steps: each picture state has a number, stored as the operation of its undo or
  // redo entry; 0 is the picture as opened, kept whole in fOriginal once it is left.
  int fStateId = 0;
  int fNextStateId = 0;
  std::unique_ptr<TIEBitmap> fOriginal;
  // The last "Save As...": the file that "Save" writes again, its options, and the picture
  // state it holds (the opened state 0 counts as saved).
  QString fSaveFile;
  TSaveOptions fSaveOptions;
  int fSavedStateId = 0;
};

/// The program's single main window.
extern TForm1* Form1;
