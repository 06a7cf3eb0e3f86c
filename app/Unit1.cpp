#include "app/Unit1.h"

#include <QCloseEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <cassert>
#include <exception>
#include <map>
#include <memory>
#include <tuple>

#include "app/BarFramePacer.h"
#include "app/ChainController.h"
#include "app/LoadWarnings.h"
#include "app/ProcessingThreads.h"
#include "app/Settings.h"
#include "imaging/io/IEFileFormats.h"
#include "imaging/io/TPictureIO.h"
#include "platform/Dialogs.h"
#include "platform/SysUtils.h"
#include "platform/TPictureFormats.h"

TForm1* Form1 = nullptr;

namespace {
const QColor clMoneyGreen(192, 220, 192);
const QColor clGold(255, 215, 0);
const QColor clGreen(0, 128, 0);

// Client size the geometry of the controls is given for; right-anchored controls keep
// their distance to the right edge of this size.
constexpr int kDesignWidth = 1103;
constexpr int kDesignHeight = 721;

QLabel* MakeLabel(QWidget* Parent, int X, int Y, int W, int H, const QString& Text) {
  auto* label = new QLabel(Parent);
  label->setProperty("LayoutWidth", W);
  label->setGeometry(X, Y, W, H);
  SetLabelText(label, Text);
  return label;
}

QPushButton* MakeButton(QWidget* Parent, int X, int Y, const QString& Text) {
  auto* button = new QPushButton(Text, Parent);
  button->setGeometry(X, Y, 75, 25);
  return button;
}

void SetHint(QWidget* Control, const QString& Hint, bool Shown) {
  Control->setProperty("Hint", Hint);
  if (Shown) Control->setToolTip(Hint);
}

// The first local file among the URLs a drag carries, or nothing.
QString DroppedFile(const QMimeData* Data) {
  if (Data == nullptr || !Data->hasUrls()) return QString();
  for (const QUrl& url : Data->urls())
    if (url.isLocalFile()) return url.toLocalFile();
  return QString();
}

// Why FileName did not open, in the user's words, when the loader gave no reason of its own.
QString OpenFailureReason(const QString& FileName, QString LoaderReason) {
  const QFileInfo info(FileName);
  if (info.isFile() && info.size() == 0) return QStringLiteral("The file is empty.");
  if (!LoaderReason.isEmpty()) return LoaderReason;
  const TIOFileType type = IdentifyFileFormat(FileName.toStdString());
  const TIEFileFormatInfo* format = type != 0 ? IEFileFormatGetInfo(type) : nullptr;
  if (format == nullptr)
    return QStringLiteral("The file is in no picture format that thumbchain reads.");
  if (!format->ReadFunction)
    return QStringLiteral("thumbchain has no reader for %1 files.")
        .arg(QString::fromStdString(format->FullName));
  return QStringLiteral("The file holds no picture that can be read.");
}

void SetColored(QLabel* Label) {
  // Black on both bar colours: readable on money green and on gold alike.
  QPalette pal = Label->palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  Label->setPalette(pal);
}
}  // namespace

// The class name of the formats this program's loader reads (all of them).
constexpr const char* kLoaderClass = "TPictureIO";

// The open dialog offers what the loader reads: every entry of the format registry that
// names a reader, each of its extensions, in the registry's order. A format gets into the
// dialog by getting a reader, and nowhere else: the layered native format and the
// metafiles have none, so they stay out.
void RegisterPictureFormats() {
  // The dialog's own names of the formats it has always offered; the others show the
  // registry's name.
  static const std::map<TIOFileType, const char*> descriptions = {
      {ioTIFF, "TIFF Image"},    {ioGIF, "GIF Image"},
      {ioJPEG, "JPEG Image"},    {ioPCX, "PaintBrush"},
      {ioBMP, "Windows Bitmap"}, {ioPNG, "Portable Network Graphics"},
      {ioTGA, "Targa Image"},    {ioPXM, "Portable Pixmap, Greymap, Bitmap"},
      {ioJP2, "JPEG2000"},       {ioJ2K, "JPEG2000 Code Stream"},
      {ioPSD, "Adobe PSD"},
  };
  for (const TIEFileFormatInfo& info : IEFileFormats()) {
    if (!info.ReadFunction) continue;
    const auto given = descriptions.find(info.FileType);
    const QString description = given != descriptions.end() ? QString::fromLatin1(given->second)
                                                            : QString::fromStdString(info.FullName);
    for (const QString& ext :
         QString::fromStdString(info.Extensions).split(QLatin1Char(';'), Qt::SkipEmptyParts))
      TPictureFormats::Register(ext, description, kLoaderClass);
  }
  if (PDFPluginAvailable())
    TPictureFormats::Register(QStringLiteral("PDF"), QStringLiteral("PDF Document"), "TIEPDFImage");
}

void UnregisterPictureFormats() {
  static constexpr const char* classes[] = {
      "TIETIFFImage", "TIEGIFImage",    "TIEJpegImage", "TIEPCXImage", "TIETGAImage",
      "TIEPXMImage",  "TIEBMPImage",    "TIEPNGImage",  "TIEJP2Image", "TIEJ2KImage",
      "TIEPSDImage",  "TIENativeImage", "TIEPDFImage",  kLoaderClass};
  try {
    for (const char* c : classes) TPictureFormats::Unregister(c);
  } catch (...) {
    // Shutting down: a failed removal must not stop the program from ending.
  }
}

// This build has no PDF rendering library.
bool PDFPluginAvailable() { return false; }

// Labels size themselves to their text (the system font is not the one the layout was
// drawn with), never narrower than laid out.
void SetLabelText(QLabel* Label, const QString& Text) {
  Label->setText(Text);
  const int minWidth = Label->property("LayoutWidth").toInt();
  Label->resize(std::max(minWidth, Label->sizeHint().width()), Label->height());
}

QString AddThousandSeparators(const QString& Text, QChar Separator) {
  QString result = Text;
  const int n = int(Text.size());
  // Positions come from the text before any insertion and are used right to left, so
  // earlier insertions do not move later ones.
  for (int i = n - 2; i > 1; i -= 3) result.insert(i - 1, Separator);
  return result;
}

QString IntToStrThousands(int64_t Value) {
  return AddThousandSeparators(QString::number(Value), ThousandSeparator());
}

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
  Form1 = this;
  CreateControls();
  FormCreate();
}

TForm1::~TForm1() {
  // The children die after this body: their last signals must not reach a half-gone form.
  ListBoxActiveFilters1->model()->disconnect(this);
  ListBoxActiveFilters1->disconnect(this);
  PictureView1->OnZoomChange = nullptr;
  FormDestroy();
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::CreateControls() {
  setWindowTitle(
      QStringLiteral("Image Processing In A Secondary Thread Using A Thumbnail To Minimize "
                     "Processing Time"));
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(9);
  setFont(font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);

  fClient = new QWidget(this);
  fClient->setAutoFillBackground(true);
  setCentralWidget(fClient);
  fClient->installEventFilter(this);
  QWidget* w = fClient;

  Splitter1 = new TSplitter(w);
  Splitter1->setGeometry(1098, 36, 5, 621);
  Splitter1->SetResizeStyleLive(true);

  Panel1 = new TPanel(w);
  Panel1->setGeometry(0, 0, 1103, 32);
  Panel1->SetColor(clMoneyGreen);
  Panel1->SetShowCaption(false);
  LabelThread1 = MakeLabel(Panel1, 15, 9, 123, 15, QStringLiteral("Thread is not running..."));
  LabelProcedure1 =
      MakeLabel(Panel1, 162, 8, 153, 15, QStringLiteral("Image Processing Procedure:"));
  LabelElapsedTime1 = MakeLabel(Panel1, 810, 9, 78, 15, QStringLiteral("Elaspsed Time:"));
  for (QLabel* l : {LabelThread1, LabelProcedure1, LabelElapsedTime1}) SetColored(l);
  Close1 = MakeButton(Panel1, 1023, 5, QStringLiteral("Close"));
  ProgressBar1 = new QProgressBar(Panel1);
  ProgressBar1->setGeometry(649, 7, 150, 17);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  TBarFramePacer::Of(ProgressBar1);  // from the first paint on, so every paint starts a frame

  PictureView1 = new TPictureView(w);
  PictureView1->setGeometry(0, 36, 1098, 621);
  PictureView1->setContentsMargins(1, 1, 1, 1);
  PictureView1->SetLegacyBitmap(true);
  PictureView1->SetAutoStretch(true);
  PictureView1->SetAutoShrink(true);

  Panel5 = new TPanel(PictureView1);
  Panel5->setGeometry(1 + 810, 1, 286, 619);
  Panel5->SetShowCaption(false);
  PictureView1->SetCoveredRight(286 + 1);
  Label1 = MakeLabel(Panel5, 8, 211, 82, 15, QStringLiteral("Available Filters"));
  Label2 = MakeLabel(Panel5, 10, 411, 67, 15, QStringLiteral("Active Filters"));
  LabelEXIFBitmap1 = MakeLabel(Panel5, 8, 24, 62, 15, QStringLiteral("Exif Bitmap:"));
  Panel6 = new TPanel(Panel5);
  Panel6->setGeometry(0, 0, 286, 16);
  Panel6->SetCaption(QStringLiteral("Thumbnail"));
  LabelLoadWarnings1 = MakeLoadWarningsLabel(Panel5);

  ListBoxAvailableFilters1 = new TListBox(Panel5);
  ListBoxAvailableFilters1->setGeometry(10, 232, 260, 143);
  SetHint(ListBoxAvailableFilters1, QStringLiteral("Drag And Drop Filters To Active Filters"),
          true);
  for (const char* label : FilterLabels) {
    auto* item = new QListWidgetItem(QString::fromLatin1(label), ListBoxAvailableFilters1);
    item->setSizeHint(QSize(0, 15));
  }
  ListBoxActiveFilters1 = new TListBox(Panel5);
  ListBoxActiveFilters1->setGeometry(10, 432, 260, 135);
  SetHint(ListBoxActiveFilters1, QStringLiteral("Active Filters To Process"), true);

  PictureView2 = new TPictureView(Panel5);
  PictureView2->setGeometry(10, 42, 260, 135);
  PictureView2->setContentsMargins(1, 1, 1, 1);
  PictureView2->SetLegacyBitmap(true);
  PictureView2->SetAutoStretch(true);
  PictureView2->SetAutoShrink(true);

  ClearActiveFilters1 = MakeButton(Panel5, 13, 573, QStringLiteral("Clear"));
  SetHint(ClearActiveFilters1, QStringLiteral("Clear active filters"), true);
  DeleteSelectedFilters1 = MakeButton(Panel5, 94, 573, QStringLiteral("Delete"));
  SetHint(DeleteSelectedFilters1, QStringLiteral("Delete selected filter"), true);
  AddAll1 = MakeButton(Panel5, 89, 380, QStringLiteral("Add All"));
  SetHint(AddAll1, QStringLiteral("Add all available filters to active filters"), true);
  Add1 = MakeButton(Panel5, 8, 380, QStringLiteral("Add"));

  StatusBar1 = new TStatusBar(w);
  StatusBar1->setGeometry(0, 702, 1103, 19);
  StatusBar1->SetPanelWidths({250, 200, 300, 50});

  Panel2 = new TPanel(w);
  Panel2->setGeometry(0, 657, 1103, 4);
  Panel2->SetColor(clGreen);
  Panel2->SetShowCaption(false);
  Panel3 = new TPanel(w);
  Panel3->setGeometry(0, 32, 1103, 4);
  Panel3->SetColor(clGreen);
  Panel3->SetShowCaption(false);
  Panel4 = new TPanel(w);
  Panel4->setGeometry(0, 661, 1103, 41);
  Panel4->SetShowCaption(false);

  Open1 = MakeButton(Panel4, 4, 6, QStringLiteral("Open"));
  SetHint(Open1, QStringLiteral("Open the image"), true);
  Process1 = MakeButton(Panel4, 862, 6, QStringLiteral("Process"));
  SetHint(Process1, QStringLiteral("Apply the filters to the thumbnail image"), true);
  Close2 = MakeButton(Panel4, 1024, 6, QStringLiteral("Close"));
  ShowImageProcessingProgress1 =
      new QCheckBox(QStringLiteral("Show Image Processing Progress"), Panel4);
  ShowImageProcessingProgress1->setGeometry(180, 11, 196, 17);
  ShowImageProcessingProgress1->setChecked(false);
  SetHint(ShowImageProcessingProgress1, QStringLiteral("Processing time is increased"), false);
  Apply1 = MakeButton(Panel4, 943, 6, QStringLiteral("Apply"));
  SetHint(Apply1, QStringLiteral("Apply the filters to the original image"), true);
  Update1 = new QCheckBox(QStringLiteral("Update Changes"), Panel4);
  Update1->setGeometry(382, 11, 108, 17);
  Update1->setChecked(false);
  SetHint(Update1, QStringLiteral("Processing time is increased"), true);
  Fit1 = new QCheckBox(QStringLiteral("Fit"), Panel4);
  Fit1->setGeometry(496, 11, 44, 17);
  Fit1->setChecked(true);
  Reset1 = MakeButton(Panel4, 85, 6, QStringLiteral("Reset"));
  SetHint(Reset1, QStringLiteral("Reset the thumbnail to the main image"), true);

  AChainController = new TChainController(this);

  // Event bindings: every handler runs behind the standard error display.
  auto bind = [this](QPushButton* b, void (TForm1::*h)()) {
    connect(b, &QPushButton::clicked, this,
            [this, h] { CallHandler([this, h] { (this->*h)(); }); });
  };
  bind(Open1, &TForm1::Open1Click);
  bind(Reset1, &TForm1::Reset1Click);
  bind(Process1, &TForm1::Process1Click);
  bind(Apply1, &TForm1::Apply1Click);
  bind(Add1, &TForm1::Add1Click);
  bind(AddAll1, &TForm1::AddAll1Click);
  bind(DeleteSelectedFilters1, &TForm1::DeleteSelectedFilters1Click);
  bind(ClearActiveFilters1, &TForm1::ClearActiveFilters1Click);
  bind(Close1, &TForm1::Close1Click);
  bind(Close2, &TForm1::Close1Click);
  connect(Fit1, &QCheckBox::clicked, this, [this] { CallHandler([this] { Fit1Click(); }); });
  PictureView2->OnProgress = [this](void* Sender, int per) { PictureView2Progress(Sender, per); };
  PictureView2->OnFinishWork = [this](void* Sender) { PictureView2FinishWork(Sender); };
  ListBoxActiveFilters1->OnDragOver = [this](QObject* Source, int X, int Y) {
    return ListBoxActiveFilters1DragOver(Source, X, Y);
  };
  ListBoxActiveFilters1->OnDragDrop = [this](QObject* Source, int X, int Y) {
    CallHandler([&] { ListBoxActiveFilters1DragDrop(Source, X, Y); });
  };

  CreateMenus();
  AChainController->AttachMenu(ChainMenu);
  setAcceptDrops(true);
  fClient->setMinimumSize(MinimumClientWidth(), MinimumClientHeight());

  // The design size is the client's; the menu bar comes on top of it.
  const int menuHeight = menuBar()->sizeHint().height();
  resize(kDesignWidth, kDesignHeight + menuHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    move(avail.center() - QPoint(kDesignWidth / 2, (kDesignHeight + menuHeight) / 2));
  }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == fClient && event->type() == QEvent::Resize) LayoutControls();
  return QMainWindow::eventFilter(watched, event);
}

void TForm1::LayoutControls() {
  const int W = fClient->width(), H = fClient->height();
  const int dx = W - kDesignWidth;  // shift of right-anchored controls
  // Top: Panel1 (32), Panel3 (4). Bottom: StatusBar1 (19), Panel4 (41), Panel2 (4).
  // Right: Splitter1 (5). The main view fills the rest.
  Panel1->setGeometry(0, 0, W, 32);
  Panel3->setGeometry(0, 32, W, 4);
  StatusBar1->setGeometry(0, H - 19, W, 19);
  Panel4->setGeometry(0, H - 19 - 41, W, 41);
  Panel2->setGeometry(0, H - 19 - 41 - 4, W, 4);
  const int viewTop = 36, viewHeight = std::max(0, H - 19 - 41 - 4 - viewTop);
  Splitter1->setGeometry(W - 5, viewTop, 5, viewHeight);
  PictureView1->setGeometry(0, viewTop, std::max(0, W - 5), viewHeight);

  LabelElapsedTime1->move(810 + dx, 9);
  Close1->move(1023 + dx, 5);
  ProgressBar1->move(649 + dx, 7);
  Process1->move(862 + dx, 6);
  Close2->move(1024 + dx, 6);
  Apply1->move(943 + dx, 6);

  // The check boxes grow to their text in the system font; a wider one pushes the next
  // one to the right instead of clipping its caption.
  int nextLeft = 0;
  for (auto [box, left, width] :
       {std::tuple{ShowImageProcessingProgress1, 180, 196}, {Update1, 382, 108}, {Fit1, 496, 44}}) {
    const int x = std::max(left, nextLeft);
    const int w = std::max(width, box->sizeHint().width());
    box->setGeometry(x, 11, w, 17);
    nextLeft = x + w + 6;
  }

  const QRect inner = PictureView1->contentsRect();
  Panel5->setGeometry(inner.right() + 1 - 286, inner.top(), 286, inner.height());
  PictureView1->SetCoveredRight(PictureView1->width() - Panel5->x());
  if (AChainController) AChainController->Layout();
  LabelZoom1->setGeometry(W - 110, 1, 106, StatusBar1->height() - 2);
}

int TForm1::MinimumClientWidth() const {
  constexpr int gap = 6;
  // Bottom bar: the check boxes end before the right-anchored "Process".
  int boxesRight = 0;
  for (auto [box, left, width] :
       {std::tuple{ShowImageProcessingProgress1, 180, 196}, {Update1, 382, 108}, {Fit1, 496, 44}})
    boxesRight = std::max(boxesRight, left) + std::max(width, box->sizeHint().width()) + gap;
  const int bottom = boxesRight + (kDesignWidth - 862);
  // Top bar: the longest announcement ends before the progress bar.
  int longest = LabelProcedure1->property("LayoutWidth").toInt();
  for (const QString& text : ChainAnnouncements())
    longest = std::max(longest, LabelProcedure1->fontMetrics().horizontalAdvance(text) + 4);
  const int top = 162 + longest + gap + (kDesignWidth - 649);
  // Beside the side panel and the parameter panel the picture keeps a strip as wide as the
  // side panel.
  const int view = 2 * 286 + TChainController::kPanelWidth + 2 + 5;
  return std::max({bottom, top, view});
}

int TForm1::MinimumClientHeight() const {
  // The side panel's lowest control, with its margin, stays inside the main view.
  int lowest = 0;
  for (const QObject* o : Panel5->children())
    if (auto* w = qobject_cast<const QWidget*>(o))
      lowest = std::max(lowest, w->geometry().bottom());
  return 36 + 1 + lowest + 1 + 4 + 1 + (4 + 41 + 19);
}

void TForm1::FormCreate() {
  RegisterPictureFormats();
  OpenPictureDialog1.SetFilter(TPictureFormats::DialogFilter());
  PictureView1->Proc()->SetUndoLimit(UndoLimitSetting());
  UpdateListButtons();
  Apply1->setEnabled(true);
  Open1->setEnabled(true);
  Reset1->setEnabled(true);
}

void TForm1::FormDestroy() { UnregisterPictureFormats(); }

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!fShown) {
    fShown = true;
    FormShow();
  }
}

void TForm1::FormShow() { PictureView2->UnlockPaint(); }

void TForm1::Close1Click() { close(); }

void TForm1::closeEvent(QCloseEvent* event) {
  // Asked once: a close that waits for the workers comes back here when they ended.
  if (!fClosePending && !ConfirmDiscardWork()) {
    event->ignore();
    return;
  }
  if (TThread::RunningCount() > 0) {
    // Workers still run: ask them to stop and keep serving their hand-overs; the last
    // termination handler closes the window again.
    fClosePending = true;
    TThread::TerminateAll();
    fClient->setEnabled(false);
    event->ignore();
    return;
  }
  event->accept();
}

void TForm1::Fit1Click() {
  if (Fit1->isChecked()) {
    PictureView1->SetAutoStretch(true);  // a zoom of the user's switched it off
    PictureView1->SetAutoShrink(true);
    PictureView1->Fit(true);
  } else {
    PictureView1->SetAutoShrink(false);
    // 100 %: one image pixel to one device pixel, also on a high-density screen.
    PictureView1->SetZoom(100 / PictureView1->devicePixelRatioF());
  }
}

void TForm1::UpdateListButtons() {
  const bool any = ListBoxActiveFilters1->count() > 0;
  ClearActiveFilters1->setEnabled(any);
  DeleteSelectedFilters1->setEnabled(any);
  Process1->setEnabled(any);
}

void TForm1::Add1Click() {
  const int index = ListBoxAvailableFilters1->ItemIndex();
  // With no current item there is nothing to add.
  if (index >= 0) {
    QListWidgetItem* item = ListBoxAvailableFilters1->item(index);
    ListBoxActiveFilters1->addItem(item->text());
    ListBoxActiveFilters1->item(ListBoxActiveFilters1->count() - 1)->setSizeHint(QSize(0, 15));
    item->setSelected(false);
  }
  UpdateListButtons();
}

void TForm1::AddAll1Click() {
  for (int i = 0; i < ListBoxAvailableFilters1->count(); ++i) {
    QListWidgetItem* item = ListBoxAvailableFilters1->item(i);
    ListBoxActiveFilters1->addItem(item->text());
    ListBoxActiveFilters1->item(ListBoxActiveFilters1->count() - 1)->setSizeHint(QSize(0, 15));
    item->setSelected(false);
  }
  UpdateListButtons();
}

bool TForm1::ListBoxActiveFilters1DragOver(QObject*, int, int) { return true; }

void TForm1::ListBoxActiveFilters1DragDrop(QObject* Source, int, int) {
  if (qobject_cast<QListWidget*>(Source) == nullptr) return;
  for (int i = 0; i < ListBoxAvailableFilters1->count(); ++i) {
    QListWidgetItem* item = ListBoxAvailableFilters1->item(i);
    if (!item->isSelected()) continue;
    ListBoxActiveFilters1->addItem(item->text());
    ListBoxActiveFilters1->item(ListBoxActiveFilters1->count() - 1)->setSizeHint(QSize(0, 15));
    item->setSelected(false);
  }
  UpdateListButtons();
}

void TForm1::DeleteSelectedFilters1Click() {
  for (int i = ListBoxActiveFilters1->count() - 1; i >= 0; --i)
    if (ListBoxActiveFilters1->item(i)->isSelected()) delete ListBoxActiveFilters1->takeItem(i);
  UpdateListButtons();
  ListBoxActiveFilters1->setFocus();
  if (ListBoxActiveFilters1->count() > 0) {
    const int index = ListBoxActiveFilters1->ItemIndex();
    if (index >= 0) ListBoxActiveFilters1->item(index)->setSelected(true);
  }
}

void TForm1::ClearActiveFilters1Click() {
  ListBoxActiveFilters1->clear();
  Process1->setEnabled(ListBoxActiveFilters1->count() > 0);
}

void TForm1::Open1Click() {
  if (!OpenPictureDialog1.Execute(this)) return;
  OpenFile(OpenPictureDialog1.FileName());
}

bool TForm1::OpenFile(const QString& fileName) {
  if (!ConfirmDiscardWork()) return false;
  const std::string path = fileName.toStdString();

  // Decode into a fresh buffer: the image on show stays untouched unless the load works.
  auto bitmap = std::make_unique<TIEBitmap>();
  auto io = std::make_unique<TPictureIO>(bitmap.get());
  bool loaded = false;
  QString reason;
  try {
    loaded = io->LoadFromFile(path, true);
    if (!loaded) reason = QString::fromStdString(io->Params().LastErrorMessage);
  } catch (const std::exception& e) {
    reason = QString::fromStdString(e.what());
  }
  if (!loaded || bitmap->IsEmpty()) {
    reason = OpenFailureReason(fileName, reason);
    if (!QFileInfo::exists(fileName)) RemoveRecentFile(fileName);
    ShowMessageBox(QStringLiteral("Cannot open \"%1\".\n%2").arg(fileName, reason),
                   QStringLiteral("Open"), QMessageBox::Warning);
    return false;
  }

  // A run under way started from the picture replaced here: it is asked to stop, and
  // the new number keeps whatever it still hands back out of the new picture.
  ++fPictureGeneration;
  TThread::TerminateAll();
  fPictureOpen = true;
  fOriginal.reset();
  fStateId = fNextStateId = 0;
  fSavedStateId = 0;
  fSaveFile.clear();
  PictureView1->Proc()->ClearAllUndo();
  PictureView1->Proc()->ClearAllRedo();
  AChainController->PictureOpened();
  PictureView2->Clear();
  PictureView1->SetLoaded(std::move(bitmap), std::move(io));
  if (Fit1->isChecked()) {
    PictureView1->SetAutoShrink(true);
    PictureView1->Fit(true);
  }
  BuildThumbnail();
  ShowLoadWarnings(PictureView1->IO()->Params().LoadWarnings);

  ShowPictureStatus(fileName);
  AddRecentFile(fileName);
  ShowZoom();
  return true;
}

void TForm1::ShowPictureStatus(const QString& fileName) {
  const QFileInfo info(fileName);
  QString folder = info.absolutePath();
  StatusBar1->SetPanelText(0, folder);
  StatusBar1->SetPanelText(1, info.fileName());
  StatusBar1->SetPanelText(
      2, QStringLiteral("Dimensions: ") + IntToStrThousands(PictureView1->IEBitmap()->Width()) +
             QStringLiteral(" x ") + QString::number(PictureView1->IEBitmap()->Height()));
  StatusBar1->SetPanelText(3, QStringLiteral("Thumbnail Dimensions: ") +
                                  IntToStrThousands(PictureView2->IEBitmap()->Width()) +
                                  QStringLiteral(" x ") +
                                  IntToStrThousands(PictureView2->IEBitmap()->Height()));
}

void TForm1::Reset1Click() { BuildThumbnail(); }

void TForm1::BuildThumbnail() {
  TIEBitmap* exif = nullptr;
  if (PictureView1->HasIO()) exif = PictureView1->IO()->Params().EXIF_Bitmap.get();
  if (exif != nullptr && !exif->IsEmpty()) {
    SetLabelText(LabelEXIFBitmap1, QStringLiteral("EXIF Bitmap: True"));
    PictureView2->IEBitmap()->Assign(exif);
    PictureView2->Update();
  } else {
    SetLabelText(LabelEXIFBitmap1, QStringLiteral("EXIF Bitmap: False"));
    // Resampled straight from the main image: no full-size copy in the thumbnail view
    // and no undo entry of it (nothing undoes a thumbnail build). The thumbnail view's
    // progress handlers see the resample as before.
    TIEBitmap* source = PictureView1->IEBitmap();
    auto thumb = std::make_unique<TIEBitmap>();
    if (source->Width() / 8 < 1) {
      thumb->Assign(source);  // too narrow to shrink: the size stays, as Resample keeps it
    } else {
      auto proc = TPictureProc::CreateFromBitmap(source);
      proc->OnProgress = PictureView2->OnProgress;
      proc->OnFinishWork = PictureView2->OnFinishWork;
      proc->ResampleTo(thumb.get(), source->Width() / 8, -1, rfNone, false);
    }
    if (PictureView1->HasIO()) PictureView2->IO()->Params() = PictureView1->IO()->Params();
    PictureView2->SetBackground(PictureView1->Background());
    PictureView2->SetIEBitmap(std::move(thumb));
    PictureView2->Update();
  }
  AChainController->ThumbnailBuilt();
}

void TForm1::SetBarColor(const QColor& Color) {
  // The bar lies on the panel: its part of the new colour is painted with the bar's next
  // frame, so that a run's start and end do not paint the bar twice within one frame.
  Panel1->SetColor(Color, ProgressBar1->geometry());
  TBarFramePacer::Of(ProgressBar1)->Repaint();
}

void TForm1::Process1Click() {
  SetBarColor(clGold);
  SetLabelText(LabelElapsedTime1, QString());
  AThumbnailThread = new TThumbnailProcessingThread(true);
  AThumbnailThread->SetFreeOnTerminate(true);
  AThumbnailThread->OnTerminate = [this](TObject* Sender) { ThumbnailThreadTerminate(Sender); };
  AStart = GetTickCount();
  AThumbnailThread->Start();
}

void TForm1::Apply1Click() {
  AChainController->BeforeApply();
  SetBarColor(clGold);
  Apply1->setEnabled(false);
  ++fImageRuns;
  UpdateActions();
  SetLabelText(LabelElapsedTime1, QString());
  AImageProcessingThread = new TImageProcessingThread(true);
  AImageProcessingThread->SetFreeOnTerminate(true);
  AImageProcessingThread->OnTerminate = [this](TObject* Sender) {
    ImageProcessingThreadTerminate(Sender);
  };
  AStart = GetTickCount();
  AImageProcessingThread->Start();
}

void TForm1::PictureView2Progress(void*, int per) {
  ProgressBar1->setValue(per);
  ProgressBar1->setValue(per - 1);
}

void TForm1::PictureView2FinishWork(void*) { ProgressBar1->setValue(0); }

void TForm1::RunTerminated(TObject* Sender, bool ClearThumbnailThread) {
  auto* thread = dynamic_cast<TThread*>(Sender);
  assert(thread != nullptr);
  if (thread != nullptr && thread->FatalException()) ShowException(thread->FatalException());
  SetBarColor(clMoneyGreen);
  SetLabelText(LabelThread1, QStringLiteral("Thread is not running..."));
  SetLabelText(LabelProcedure1, QStringLiteral("Image Processing Complete..."));
  if (ClearThumbnailThread) AThumbnailThread = nullptr;
  AImageProcessingThread = nullptr;
  Apply1->setEnabled(true);
  PictureView1->Update();
  AStop = GetTickCount();
  AElapsed = AStop - AStart;  // unsigned: right across a wrap of the tick counter
  SetLabelText(LabelElapsedTime1, QStringLiteral("Elapsed Time: ") + IntToStrThousands(AElapsed) +
                                      QStringLiteral(" ms."));
  UpdateActions();
  CloseIfPending();
}

void TForm1::CloseIfPending() {
  if (fClosePending && TThread::RunningCount() == 0)
    QTimer::singleShot(0, this, [this] { close(); });
}

void TForm1::ThumbnailThreadTerminate(TObject* Sender) { RunTerminated(Sender, true); }

void TForm1::ImageProcessingThreadTerminate(TObject* Sender) {
  --fImageRuns;
  RunTerminated(Sender, false);
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (!DroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
  if (!DroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QString file = DroppedFile(event->mimeData());
  if (file.isEmpty()) return;
  event->acceptProposedAction();
  // Opened after the drop returns: the drag source waits for the drop to end, and a
  // failure's box must not keep it waiting.
  QTimer::singleShot(0, this, [this, file] { CallHandler([&] { OpenFile(file); }); });
}
