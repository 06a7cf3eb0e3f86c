#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/TControls.h"
#include "platform/TOpenPictureDialog.h"
#include "platform/TPictureView.h"
#include "platform/TThread.h"

class TThumbnailProcessingThread;
class TImageProcessingThread;

/// The nine filter labels of the available list, in list order; the workers recognise
/// the filters by these texts.
inline constexpr const char* FilterLabels[9] = {"Auto Image Enhance Filter",
                                                "Brightness Contrast Filter",
                                                "Gamma Filter",
                                                "Intensity RGB All Filter",
                                                "Sharpen Filter",
                                                "Blur Filter",
                                                "LumSat Histogram Filter",
                                                "Temperature Filter",
                                                "Tint Filter"};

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

  // Form fields.
  uint32_t AStart = 0;
  uint32_t AStop = 0;
  uint32_t AElapsed = 0;
  TThumbnailProcessingThread* AThumbnailThread = nullptr;
  TImageProcessingThread* AImageProcessingThread = nullptr;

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

  /// Builds the thumbnail from the main view (the EXIF thumbnail when the file has one).
  void BuildThumbnail();
  /// Shows the warnings of the picture just opened in the status bar and under the
  /// thumbnail, or clears both when there are none.
  void ShowLoadWarnings(const std::vector<std::string>& Warnings);
  /// A close was asked for while workers ran; the window waits for them to end.
  bool ClosePending() const { return fClosePending; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void LayoutControls();
  void UpdateListButtons();
  void SetBarColor(const QColor& Color);
  void RunTerminated(TObject* Sender, bool ClearThumbnailThread);

  QWidget* fClient = nullptr;
  bool fShown = false;
  bool fClosePending = false;
};

/// The program's single main window.
extern TForm1* Form1;
