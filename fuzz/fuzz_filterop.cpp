// The --filter value parser on any text: it either refuses it with EFilterValue or gives
// values of the parameters' types whose texts parse back to the same values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "fuzz/FuzzCommon.h"
#include "imaging/chain/FilterRegistry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsetup::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  TFilterOperation op;
  try {
    op = ParseFilterOperation(text);
  } catch (const EFilterValue&) {
    return 0;
  }
  const TFilterDef& def = *op.Filter;
  if (op.Values.size() != def.Params.size()) std::abort();
  std::string again = std::string(def.Id) + ":";
  for (size_t i = 0; i < def.Params.size(); i++) {
    const TParamValue& v = op.Values[i];
    const TParamType type = def.Params[i].Type;
    const bool typed = type == ptInt || type == ptChoice ? std::holds_alternative<int>(v)
                       : type == ptReal                  ? std::holds_alternative<double>(v)
                                                         : std::holds_alternative<TIEChannels>(v);
    if (!typed) std::abort();
    again += (i ? "," : "") + ParamValueText(def.Params[i], v);
  }
  if (!(ParseFilterOperation(again).Values == op.Values)) std::abort();
  return 0;
}
