#include "imaging/chain/TFilterChain.h"

#include "imaging/proc/TPictureProc.h"

TFilterChain::TFilterChain() {
  for (size_t i = 0; i < Count(); i++) fRows[i].Values = DefaultValues(Filter(i));
}

void TFilterChain::ResetRow(size_t i) { fRows[i].Values = DefaultValues(Filter(i)); }

bool TFilterChain::RowAtDefaults(size_t i) const {
  return fRows[i].Values == DefaultValues(Filter(i));
}

bool TFilterChain::AnyActive() const {
  for (const TChainRow& r : fRows)
    if (r.Active) return true;
  return false;
}

bool RunChain(const TFilterChain& Chain, TPictureProc& Proc, const TChainRunHooks& Hooks) {
  for (size_t i = 0; i < Chain.Count(); i++) {
    const TChainRow& row = Chain.Row(i);
    if (!row.Active) continue;
    if (Hooks.StopRequested && Hooks.StopRequested()) return false;
    const TFilterDef& def = TFilterChain::Filter(i);
    if (Hooks.OnFilterStart) Hooks.OnFilterStart(i, def);
    def.Run(Proc, row.Values);
    if (Hooks.OnFilterDone) Hooks.OnFilterDone(i, def);
  }
  return true;
}
