// "Save" and "Save As..." of the main window, the unsaved-work mark in the title and the
// question before unsaved work is lost.

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <memory>

#include "app/SavePicture.h"
#include "app/Unit1.h"
#include "imaging/io/TPictureIO.h"
#include "imaging/io/formats/IEFormatWriters.h"
#include "imaging/proc/TPictureProc.h"
#include "platform/Dialogs.h"

// Compares state ids rather than keeping a flag, so Undo can clear the mark: saved at state 2,
// "Apply" moves to 3 and counts as unsaved, and Undo back to 2 counts as saved again.
bool TForm1::HasUnsavedWork() const { return fPictureOpen && fStateId != fSavedStateId; }

void TForm1::UpdateTitle() {
  const QString title = windowTitle();
  // The star in the title is itself the record of the mark. The title is set only when star and
  // state disagree, so repeated calls never add a second star.
  const bool marked = title.startsWith(QLatin1Char('*'));
  if (HasUnsavedWork() != marked)
    setWindowTitle(marked ? title.mid(1) : QStringLiteral("*") + title);
}

// True means the caller may drop the picture.
bool TForm1::ConfirmDiscardWork() {
  if (!HasUnsavedWork()) return true;
  const QMessageBox::StandardButton answer = AskQuestion(
      this, QStringLiteral("The processed picture has not been saved. Save it first?"),
      QStringLiteral("Unsaved Changes"),
      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
  if (answer == QMessageBox::Save) {
    SaveActionExecute();
    // SaveActionExecute returns nothing, so success is read from the state: a cancelled dialog or
    // a failed write leaves the work unsaved and gives false.
    return !HasUnsavedWork();
  }
  return answer == QMessageBox::Discard;
}

void TForm1::SaveActionExecute() {
  if (!fPictureOpen) return;
  // Without a save name yet, "Save" asks for one rather than write over the opened file.
  if (fSaveFile.isEmpty()) {
    SaveAsActionExecute();
    return;
  }
  SavePictureAs(fSaveFile, fSaveOptions);
}

void TForm1::SaveAsActionExecute() {
  if (!fPictureOpen) return;
  QString start = fSaveFile;
  if (start.isEmpty()) {
    // Beside the opened file, under a name that cannot be the opened file itself.
    const QFileInfo opened(QString::fromStdString(PictureView1->IO()->Params().Filename));
    // "cat.v2.png" gives "cat.v2-processed.png"; an ending that cannot be written, such as .bmp,
    // becomes .jpg.
    start = opened.absoluteDir().filePath(
        opened.completeBaseName() + QStringLiteral("-processed.") +
        (SaveExtensions().contains(opened.suffix().toLower()) ? opened.suffix()
                                                              : QStringLiteral("jpg")));
  }
  SavePictureDialog1.SetFileName(start);
  if (!SavePictureDialog1.Execute(this)) return;
  const QString name = SavePictureDialog1.FileName();
  if (!SaveExtensions().contains(QFileInfo(name).suffix().toLower())) {
    ShowMessageBox(QStringLiteral("Cannot save \"%1\".\nThe name must end in .jpg, .jpeg, .png, "
                                  ".tif, .tiff or .webp.")
                       .arg(name),
                   QStringLiteral("Save As"), QMessageBox::Warning);
    return;
  }
  if (QFileInfo::exists(name) &&
      AskQuestion(this, QStringLiteral("\"%1\" already exists. Replace it?").arg(name),
                  QStringLiteral("Save As"), QMessageBox::Yes | QMessageBox::No,
                  QMessageBox::No) != QMessageBox::Yes)
    return;
  // The dialog edits a copy, so cancelling it or failing to save leaves the remembered options as
  // they were.
  TSaveOptions options = fSaveOptions;
  if (!ExecuteSaveOptions(this, name, options)) return;
  // Name and options are remembered together and only after a successful write, so a later "Save"
  // repeats a choice that worked.
  if (SavePictureAs(name, options)) {
    fSaveFile = name;
    fSaveOptions = options;
  }
}

bool TForm1::SavePictureAs(const QString& FileName, const TSaveOptions& Options) {
  TIEBitmap* shown = PictureView1->IEBitmap();
  QString reason;
  bool saved = false;
  try {
    // A smaller copy for a long edge; the picture on show is never touched.
    std::unique_ptr<TIEBitmap> resized;
    // Points at the picture on show or at the resized copy, which is declared outside the block
    // below so that it lives until the write is done.
    TIEBitmap* out = shown;
    const int longEdge = std::max(shown->Width(), shown->Height());
    // 0 or less keeps the size. For 6000 x 4000 and a long edge of 3000 the scale is 0.5, giving
    // 3000 x 2000; a larger value enlarges.
    if (Options.LongEdge > 0 && Options.LongEdge != longEdge) {
      resized = std::make_unique<TIEBitmap>(*shown);
      const double scale = double(Options.LongEdge) / longEdge;
      // A very narrow picture could round to 0: 10000 x 3 at a long edge of 100 gives a height of
      // 0.03, raised to 1.
      const int w = std::max(1, int(std::lround(shown->Width() * scale)));
      const int h = std::max(1, int(std::lround(shown->Height() * scale)));
      auto proc = TPictureProc::CreateFromBitmap(resized.get());
      proc->SetAutoUndo(false);
      proc->Resample(w, h, rfLanczos3);
      out = resized.get();
    }
    TPictureIO io(out);
    TIOParams& params = io.TargetParams();
    // The opened file's metadata, and its name, which a save never replaces.
    params = PictureView1->IO()->Params();
    // Has to follow the assignment above, which would bring the metadata back.
    if (!Options.KeepMetadata) params.ResetInfo(0);
    params.JPEG_Quality = Options.Quality;
    params.JPEG_CromaSubsampling = IEJpegDefaultSubsampling(Options.Quality);
    params.WebP_Quality = Options.Quality;
    params.WebP_Lossless = Options.Lossless;
    saved = io.SaveToFile(FileName.toStdString());
    // Read here because params belongs to io, which ends with this block.
    if (!saved) reason = QString::fromStdString(params.LastErrorMessage);
  } catch (const std::exception& e) {
    // An exception, for example from lack of memory for the copy, ends in the same message and
    // false result as a failed write.
    reason = QString::fromStdString(e.what());
  }
  if (!saved) {
    ShowMessageBox(QStringLiteral("Cannot save \"%1\".\n%2").arg(FileName, reason),
                   QStringLiteral("Save"), QMessageBox::Warning);
    return false;
  }
  // Reached only after a successful write. The current state becomes the saved one, and
  // UpdateActions then takes the star off the title.
  fSavedStateId = fStateId;
  UpdateActions();
  return true;
}
