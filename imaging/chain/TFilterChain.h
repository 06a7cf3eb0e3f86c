#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "imaging/chain/FilterRegistry.h"

class TPictureProc;

/// One row of a chain: whether the filter runs, and with which values.
struct TChainRow {
  bool Active = false;
  TFilterValues Values;
  bool operator==(const TChainRow&) const = default;
};

/// The adjustable chain: the nine filters in their fixed order, each with its values and
/// whether it is active. A plain value: copy it to hand it to a worker.
class TFilterChain {
 public:
  /// Every filter inactive, at its defaults.
  TFilterChain();

  static constexpr size_t Count() { return kChainFilterCount; }
  /// The registry entry of row i (0..8).
  static const TFilterDef& Filter(size_t i) { return ChainFilters()[i]; }
  TChainRow& Row(size_t i) { return fRows[i]; }
  const TChainRow& Row(size_t i) const { return fRows[i]; }

  /// Row i's parameters back at their defaults (the active flag stays).
  void ResetRow(size_t i);
  /// Whether row i holds its defaults.
  bool RowAtDefaults(size_t i) const;
  /// Whether any row is active.
  bool AnyActive() const;

  bool operator==(const TFilterChain&) const = default;

 private:
  std::array<TChainRow, kChainFilterCount> fRows;
};

/// What a caller of RunChain hears between the filters; each hook may be empty.
struct TChainRunHooks {
  /// Before an active filter runs (row 0..8 of the fixed order).
  std::function<void(size_t Row, const TFilterDef& Filter)> OnFilterStart;
  /// After it completed.
  std::function<void(size_t Row, const TFilterDef& Filter)> OnFilterDone;
  /// Asked before each active filter; true stops the run there.
  std::function<bool()> StopRequested;
  /// True when a hook looks at the image between filters (each step copied to a view):
  /// every filter then completes before the next one starts. Otherwise consecutive
  /// per-pixel filters may run as one pass over each band (see RunChain).
  bool StepByStep = false;
};

/// Runs the active rows of Chain in their fixed order on Proc's image. The filters raise
/// Proc's OnProgress and OnFinishWork as they always do; nothing else is raised. Returns
/// false when StopRequested stopped the run before a filter, true when every active filter
/// ran. An exception from a filter propagates (the filters after it do not run).
///
/// Consecutive active per-pixel filters (brightness/contrast, gamma, intensity; temperature,
/// tint, and the remap of the luminance/saturation histograms, which counts its histograms
/// first and so only starts a pass) run as one pass: each band of rows goes through one filter
/// after the other while it is in cache, with the same bytes as one filter after another. The
/// events stay those of the filters run one by one, in the same order: the first filter of the pass
/// reports its progress as the bands finish, and once the pass is over its finish notice, the
/// hooks, and the next filters' progress and finish notices follow in turn. A pass is made
/// only where nothing can tell: without StepByStep, without automatic undo (which saves the
/// image before each filter), without a view bound to Proc, and while the image keeps a
/// format every filter of the pass takes as it is. A stop asked before a later filter of a
/// pass ends the run there with false as always, but the image then holds the whole
/// pass's work; so does the image after an exception from a progress handler.
bool RunChain(const TFilterChain& Chain, TPictureProc& Proc, const TChainRunHooks& Hooks = {});
