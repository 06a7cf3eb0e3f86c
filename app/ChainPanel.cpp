/*
 * Shows and edits the parameters of one chain filter at a time while keeping the values of all of
 * them in fValues. ShowRow picks the filter and Rebuild makes its controls from the registry's
 * definition. A user's change goes from a control through SetValue into fValues, back out to the
 * controls through ShowValues, and is then announced by ValuesChanged. fUpdating is on while
 * ShowValues writes to the controls, so that their own signals are not taken for user input.
 */
#include "app/ChainPanel.h"

#include <QGridLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Digits after the point that show Value exactly as the registry writes it ("0.05" has 2).
int DecimalsOf(double Value) {
  const std::string text = ParamValueText(Value);
  const size_t point = text.find('.');
  return point == std::string::npos ? 0 : int(text.size() - point - 1);
}

// Enough digits for both the step and the default, within 1 to 6: a step of 0.05 with a default of
// 1 gives 2, and a step of 1 still gives 1.
int Decimals(const TFilterParam& p) {
  int d = std::max(DecimalsOf(p.Step), DecimalsOf(std::get<double>(p.Default)));
  return std::clamp(d, 1, 6);
}

// Rounded, not cut off, because the division can fall just short: 0.3 / 0.1 is 2.9999999999999996
// in doubles and must give 3 steps.
int SliderSteps(const TFilterParam& p) { return int(std::lround((p.UiMax - p.UiMin) / p.Step)); }

// With UiMin 0, UiMax 2 and Step 0.05 the value 0.35 is position 7 of 40; a value of 3 lies beyond
// the slider and rests at 40.
int SliderPos(const TFilterParam& p, double v) {
  return std::clamp(int(std::lround((v - p.UiMin) / p.Step)), 0, SliderSteps(p));
}

// Both arrays, and the check boxes in TParamControls, share one channel index, so their order must
// stay the same.
const char* const kChannelNames[3] = {"Red", "Green", "Blue"};
const TIEChannel kChannels[3] = {iecRed, iecGreen, iecBlue};

}  // namespace

TChainPanel::TChainPanel(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 4, 8, 8);
  column->setSpacing(4);
  Caption1 = new QLabel(QStringLiteral("Filter Parameters"), this);
  Caption1->setAlignment(Qt::AlignCenter);
  FilterName1 = new QLabel(this);
  QFont bold = FilterName1->font();
  bold.setBold(true);
  FilterName1->setFont(bold);
  Hint1 = new QLabel(QStringLiteral("Select an active filter to adjust its values."), this);
  Hint1->setWordWrap(true);
  fParams = new QWidget(this);
  fGrid = new QGridLayout(fParams);
  fGrid->setContentsMargins(0, 0, 0, 0);
  fGrid->setHorizontalSpacing(6);
  fGrid->setVerticalSpacing(2);
  ResetToDefaults1 = new QPushButton(QStringLiteral("Reset to defaults"), this);
  ResetToDefaults1->setToolTip(QStringLiteral("Set this filter's values back to its defaults"));
  BeforeAfter1 = new QPushButton(QStringLiteral("Hold for Before"), this);
  BeforeAfter1->setToolTip(
      QStringLiteral("Hold down (or hold the \\ key) to see the unprocessed thumbnail and "
                     "picture"));
  column->addWidget(Caption1);
  column->addWidget(FilterName1);
  column->addWidget(Hint1);
  column->addWidget(fParams);
  column->addWidget(ResetToDefaults1);
  column->addStretch(1);
  column->addWidget(BeforeAfter1);

  connect(ResetToDefaults1, &QPushButton::clicked, this, [this] {
    if (fRow < 0) return;
    // Changes the whole row in one go and raises a single ValuesChanged, where SetValue would
    // raise one for each changed parameter.
    fValues.ResetRow(size_t(fRow));
    ShowValues();
    emit ValuesChanged();
  });
  Rebuild();
}

void TChainPanel::SetValues(const TFilterChain& Values) {
  fValues = Values;
  // The flags are cleared because WindowChain only ever turns rows on: one left set here would run
  // a filter that is not in the list.
  for (size_t i = 0; i < fValues.Count(); ++i) fValues.Row(i).Active = false;
  ShowValues();
}

void TChainPanel::ShowRow(int Row) {
  if (Row == fRow) return;
  fRow = Row;
  Rebuild();
}

// Deletes the controls at once, so it must not be reached from a signal of one of them. A channel
// row's check boxes go with the widget that holds them.
void TChainPanel::Rebuild() {
  while (QLayoutItem* item = fGrid->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  fControls.clear();
  const bool any = fRow >= 0;
  Hint1->setVisible(!any);
  FilterName1->setVisible(any);
  ResetToDefaults1->setEnabled(any);
  if (!any) {
    FilterName1->clear();
    return;
  }
  const TFilterDef& def = TFilterChain::Filter(size_t(fRow));
  FilterName1->setText(QString::fromLatin1(def.Label));
  int line = 0;
  for (size_t i = 0; i < def.Params.size(); ++i) {
    const TFilterParam& p = def.Params[i];
    TParamControls c;
    auto* name = new QLabel(QString::fromLatin1(p.Name), fParams);
    name->setToolTip(QString::fromLatin1(p.Description));
    fGrid->addWidget(name, line++, 0, 1, 2);
    if (p.Type == ptChannels) {
      auto* boxes = new QWidget(fParams);
      auto* row = new QHBoxLayout(boxes);
      row->setContentsMargins(0, 0, 0, 0);
      for (int ch = 0; ch < 3; ++ch) {
        c.Channels[ch] = new QCheckBox(QString::fromLatin1(kChannelNames[ch]), boxes);
        c.Channels[ch]->setToolTip(QString::fromLatin1(p.Description));
        row->addWidget(c.Channels[ch]);
        connect(c.Channels[ch], &QCheckBox::toggled, this, [this, i, ch](bool on) {
          if (fUpdating) return;
          TIEChannels set = std::get<TIEChannels>(fValues.Row(size_t(fRow)).Values[i]);
          if (on)
            set.Include(kChannels[ch]);
          else
            set.Exclude(kChannels[ch]);
          // The filter needs at least one channel: the last one stays checked.
          if (set.Empty()) {
            // fValues still holds the channel, so showing the values again checks the box the user
            // just cleared.
            ShowValues();
            return;
          }
          SetValue(i, set);
        });
      }
      fGrid->addWidget(boxes, line++, 0, 1, 2);
    } else {
      c.Slider = new QSlider(Qt::Horizontal, fParams);
      c.Slider->setRange(0, SliderSteps(p));
      // A tenth of the range, but at least 1: 40 steps page by 4, while 5 steps would give 0.
      c.Slider->setPageStep(std::max(1, SliderSteps(p) / 10));
      c.Slider->setToolTip(QString::fromLatin1(p.Description));
      fGrid->addWidget(c.Slider, line, 0);
      // The spin box takes every value the filter accepts; the slider covers the useful
      // range only.
      if (p.Type == ptInt) {
        c.IntSpin = new QSpinBox(fParams);
        c.IntSpin->setRange(p.Min ? int(*p.Min) + (p.MinExclusive ? 1 : 0) : INT_MIN,
                            p.Max ? int(*p.Max) : INT_MAX);
        c.IntSpin->setSingleStep(std::max(1, int(p.Step)));
        fGrid->addWidget(c.IntSpin, line++, 1);
        connect(c.Slider, &QSlider::valueChanged, this, [this, i, p](int pos) {
          if (!fUpdating) SetValue(i, int(std::lround(p.UiMin + pos * p.Step)));
        });
        // Connected after setRange, which itself changes the value when the range leaves out the
        // initial 0.
        connect(c.IntSpin, &QSpinBox::valueChanged, this, [this, i](int v) {
          if (!fUpdating) SetValue(i, v);
        });
      } else {
        c.RealSpin = new QDoubleSpinBox(fParams);
        const int decimals = Decimals(p);
        // The smallest amount the box can show. With 2 decimals an exclusive minimum of 0 becomes
        // 0.01.
        const double tiny = std::pow(10.0, -decimals);
        c.RealSpin->setDecimals(decimals);
        c.RealSpin->setRange(p.Min ? *p.Min + (p.MinExclusive ? tiny : 0) : -1e6,
                             p.Max ? *p.Max : 1e6);
        c.RealSpin->setSingleStep(p.Step);
        fGrid->addWidget(c.RealSpin, line++, 1);
        QDoubleSpinBox* spin = c.RealSpin;
        connect(c.Slider, &QSlider::valueChanged, this, [this, i, p, spin](int pos) {
          if (fUpdating) return;
          // Through the spin box, so the value is the one it shows (0.35, not 0.35000000001).
          {
            const QSignalBlocker block(spin);
            spin->setValue(p.UiMin + pos * p.Step);
          }
          SetValue(i, spin->value());
        });
        connect(c.RealSpin, &QDoubleSpinBox::valueChanged, this, [this, i](double v) {
          if (!fUpdating) SetValue(i, v);
        });
      }
    }
    // One entry per parameter, in the definition's order, so an index into fControls is also the
    // parameter's index.
    fControls.push_back(c);
  }
  fGrid->setColumnStretch(0, 1);
  ShowValues();
}

void TChainPanel::SetValue(size_t Param, const TParamValue& Value) {
  if (fRow < 0) return;
  TParamValue& slot = fValues.Row(size_t(fRow)).Values[Param];
  // An unchanged value ends here, so it starts no new preview.
  if (slot == Value) return;
  slot = Value;
  ShowValues();
  emit ValuesChanged();
}

void TChainPanel::ShowValues() {
  if (fRow < 0) return;
  // Without the flag a typed 3 on a slider that ends at 2 would be lost: the slider stops at its
  // end, and its signal would write 2 back.
  fUpdating = true;
  const TFilterDef& def = TFilterChain::Filter(size_t(fRow));
  const TFilterValues& values = fValues.Row(size_t(fRow)).Values;
  for (size_t i = 0; i < fControls.size(); ++i) {
    const TFilterParam& p = def.Params[i];
    const TParamControls& c = fControls[i];
    if (p.Type == ptChannels) {
      const TIEChannels set = std::get<TIEChannels>(values[i]);
      for (int ch = 0; ch < 3; ++ch) c.Channels[ch]->setChecked(set.Contains(kChannels[ch]));
    } else if (p.Type == ptInt) {
      const int v = std::get<int>(values[i]);
      c.IntSpin->setValue(v);
      c.Slider->setValue(SliderPos(p, v));
    } else {
      const double v = std::get<double>(values[i]);
      c.RealSpin->setValue(v);
      c.Slider->setValue(SliderPos(p, v));
    }
  }
  fUpdating = false;
}
