#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "imaging/buffer/TIEBitmap.h"
#include "imaging/chain/TFilterChain.h"

class QAction;
class QMenu;
class TForm1;
class TChainPanel;
class TLivePreview;

/// The chain of the window: the active list's filters with the panel's values.
TFilterChain WindowChain(const TForm1& Form);

/// Asks for a preset file name (Save true: to write); empty when cancelled. Tests replace it
/// with SetPresetDialogHook.
using TPresetDialogHook = std::function<QString(bool Save)>;
void SetPresetDialogHook(TPresetDialogHook Hook);

/// The adjustable chain in the window: the parameter panel beside the filter lists, the live
/// preview it drives, the before/after toggle and the presets of the "Chain" menu.
/// User-interface thread only.
class TChainController : public QObject {
  Q_OBJECT

 public:
  /// The parameter panel's width, left of the filter panel.
  static constexpr int kPanelWidth = 236;

  explicit TChainController(TForm1* Form);
  ~TChainController() override;

  /// Places the panel left of the filter panel inside the main view.
  void Layout();
  /// The thumbnail was rebuilt from the picture: it is the new unprocessed thumbnail.
  void ThumbnailBuilt();
  /// A picture was opened: it is the new unprocessed picture.
  void PictureOpened();
  /// "Apply" is about to change the picture: the toggle shows the unprocessed one from now.
  void BeforeApply();

  /// Adds "Load Preset..." and "Save Preset..." to Menu.
  void AttachMenu(QMenu* Menu);

  void SavePreset1Click();
  void LoadPreset1Click();
  /// Loads FileName into the active list and the panel; a file that is no preset shows
  /// the reader's message and changes nothing. Returns whether it loaded.
  bool LoadPreset(const QString& FileName);
  /// Writes the window's chain to FileName; says so when it fails. Returns whether it wrote.
  bool SavePreset(const QString& FileName);
  /// Shows the unprocessed thumbnail and picture (true) or the processed ones again.
  void SetBeforeShown(bool Shown);
  bool BeforeShown() const { return fBeforeShown; }

  QMenu* ChainMenu1 = nullptr;
  QAction* SavePreset1 = nullptr;
  QAction* LoadPreset1 = nullptr;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void ActiveSelectionChanged();
  void PanelValuesChanged();

  TForm1* fForm;
  // An "Apply" ran on this picture: the toggle shows the picture as opened, which the
  // window's history keeps from the first result on (no copy of its own here).
  bool fApplied = false;
  std::unique_ptr<TIEBitmap> fAfterThumbnail, fAfterPicture;
  bool fBeforeShown = false;
};
