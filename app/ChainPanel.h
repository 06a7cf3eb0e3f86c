#pragma once

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <vector>

#include "imaging/chain/TFilterChain.h"

class TForm1;
class QVBoxLayout;
class QGridLayout;

/// The parameter panel: the values of every chain filter, with a slider and a spin box per
/// numeric parameter of the filter on show and a check box per channel, ranges and
/// defaults from the registry. User-interface thread only.
class TChainPanel : public QFrame {
  Q_OBJECT

 public:
  explicit TChainPanel(QWidget* parent = nullptr);

  /// Every row's values (the active flags are the active list's, not the panel's).
  const TFilterChain& Values() const { return fValues; }
  /// Takes every row's values and shows them; raises no ValuesChanged.
  void SetValues(const TFilterChain& Values);
  /// Shows the parameters of chain row Row (0..8), or the hint for none (-1).
  void ShowRow(int Row);
  int ShownRow() const { return fRow; }

  /// The controls of parameter Param of the row on show (null where the type has none).
  QSlider* Slider(int Param) const { return fControls.at(size_t(Param)).Slider; }
  QSpinBox* IntSpin(int Param) const { return fControls.at(size_t(Param)).IntSpin; }
  QDoubleSpinBox* RealSpin(int Param) const { return fControls.at(size_t(Param)).RealSpin; }
  QCheckBox* ChannelBox(int Param, int Channel) const {
    return fControls.at(size_t(Param)).Channels[Channel];
  }

  QLabel* Caption1;
  QLabel* FilterName1;
  QLabel* Hint1;
  QPushButton* ResetToDefaults1;
  /// Held down: the unprocessed thumbnail and picture are shown.
  QPushButton* BeforeAfter1;

 signals:
  /// The user changed a value of the row on show (a slider, a spin box, a check box or
  /// "Reset to defaults").
  void ValuesChanged();

 private:
  struct TParamControls {
    QSlider* Slider = nullptr;
    QSpinBox* IntSpin = nullptr;
    QDoubleSpinBox* RealSpin = nullptr;
    QCheckBox* Channels[3] = {nullptr, nullptr, nullptr};
  };
  void Rebuild();
  void ShowValues();
  void SetValue(size_t Param, const TParamValue& Value);

  TFilterChain fValues;
  int fRow = -1;
  QWidget* fParams = nullptr;
  QGridLayout* fGrid = nullptr;
  std::vector<TParamControls> fControls;
  bool fUpdating = false;
};
