// The preset reader on any bytes: it either refuses them with EPresetError or gives a chain
// that its own writer turns into a preset reading back to the same chain.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzCommon.h"
#include "imaging/chain/Preset.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view text(reinterpret_cast<const char*>(Data), Size);
  TFilterChain chain;
  try {
    chain = ParsePreset(text, "fuzz.json");
  } catch (const EPresetError&) {
    return 0;
  }
  for (bool onlyChanged : {false, true})
    if (!(ParsePreset(PresetText(chain, onlyChanged), "again.json") == chain)) std::abort();
  return 0;
}
