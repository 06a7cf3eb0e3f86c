#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imaging/buffer/IEDefs.h"
#include "imaging/proc/IEResampleFilters.h"

class TPictureProc;
class TPixelStage;

/// The kind of value a filter parameter takes.
enum TParamType : uint8_t { ptInt, ptReal, ptChannels, ptChoice };

/// One parameter's value: a 32-bit integer, a real number or a channel set, as its type says.
using TParamValue = std::variant<int, double, TIEChannels>;
/// A filter's values, in the order of its parameters.
using TFilterValues = std::vector<TParamValue>;

/// A value that does not fit its parameter; what() is the reason alone ("'x' is not an
/// integer"), for the caller to prefix with where the value came from.
class EFilterValue : public std::runtime_error {
 public:
  explicit EFilterValue(const std::string& msg) : std::runtime_error(msg) {}
};

/// A parameter of a filter: what the filter accepts and what the panel offers.
struct TFilterParam {
  const char* Name;
  TParamType Type;
  /// The bounds the filter itself accepts; none means any finite value (any 32-bit one for
  /// an integer), which the filter handles by its own rules.
  std::optional<double> Min, Max;
  /// Min itself is refused (a gamma of 0).
  bool MinExclusive;
  /// The panel's slider (numbers only); never a limit on what the filter accepts.
  double UiMin, UiMax, Step;
  TParamValue Default;
  const char* Description;
  /// ptChoice: the names of the values, the value being the index of its name. A name may
  /// carry other spellings after '|' ("triangle|bilinear"); the first is the one printed.
  std::vector<const char*> Choices = {};
};

/// One operation of the registry: a chain filter (with its window label) or an operation of
/// the command line only (resample, no label).
struct TFilterDef {
  const char* Id;
  /// The label of the window's filter lists and of --chain; nullptr outside the chain.
  const char* Label;
  /// What the top bar shows while it runs on the thumbnail ("Process") and on the picture.
  const char* ProcessAnnouncement;
  const char* ApplyAnnouncement;
  /// The engine's caption of the operation (failure messages).
  const char* Caption;
  /// The --filter syntax ("sharpen:I,N").
  const char* Syntax;
  std::vector<TFilterParam> Params;
  /// How many values --filter needs; the rest take their defaults.
  size_t RequiredValues;
  /// Calls the engine with Values (one per parameter, of the parameter's type).
  void (*Run)(TPictureProc& Proc, const TFilterValues& Values);
  /// A rule across parameters; returns the reason when Values break it, else empty.
  std::string (*CheckValues)(const TFilterValues& Values);
  /// A per-pixel filter's stage with Values (imaging/proc/TPixelStage.h), for the chain
  /// runner to pass over each band with its neighbours; nullptr for other operations, and
  /// from a per-pixel filter for values it refuses (Run then refuses them in its turn).
  std::unique_ptr<TPixelStage> (*Stage)(const TFilterValues& Values) = nullptr;
};

/// The chain filters: the nine first entries of the registry, in the order a chain runs.
inline constexpr size_t kChainFilterCount = 9;

/// Every operation: the nine chain filters in their fixed order, then resample.
std::span<const TFilterDef> FilterRegistry();
/// The nine chain filters.
std::span<const TFilterDef> ChainFilters();
/// The operation with this id (exact, lower case), or nullptr.
const TFilterDef* FindFilter(std::string_view Id);
/// The chain row (0..8) whose label matches, ignoring letter case and the spaces around it;
/// -1 when none does.
int FindChainLabel(std::string_view Label);
/// The index of the parameter named Name, or -1.
int FindParam(const TFilterDef& Def, std::string_view Name);

/// Every parameter at its default.
TFilterValues DefaultValues(const TFilterDef& Def);

/// The value of an int parameter's text: optional '+', decimal digits. Throws EFilterValue.
int ParseIntText(const std::string& Text);
/// A finite real number's text. Throws EFilterValue.
double ParseRealText(const std::string& Text);
/// A channel set: a non-empty subset of "rgb" in any order and letter case, each at most
/// once. Throws EFilterValue.
TIEChannels ParseChannelsText(const std::string& Text);
/// "rgb", "rb", ... in the order red, green, blue ("" for the empty set).
std::string ChannelsText(TIEChannels Channels);
/// The value of Text for Param's type. Throws EFilterValue.
TParamValue ParseParamText(const TFilterParam& Param, const std::string& Text);
/// Def's values from --filter texts (RequiredValues up to every parameter; the rest take
/// their defaults), with the cross-parameter rule checked. Throws EFilterValue.
TFilterValues ParseFilterValues(const TFilterDef& Def, const std::vector<std::string>& Texts);

/// One operation of the command line with its values.
struct TFilterOperation {
  const TFilterDef* Filter = nullptr;
  TFilterValues Values;
};
/// "name:values" as --filter takes it ("blur:2.5", "gamma:1.8,rb"): the name in any letter
/// case, values comma-separated, spaces around each ignored. Throws EFilterValue with the
/// reason and, once the operation is known, its syntax ("expects 1 value (blur:RADIUS)").
TFilterOperation ParseFilterOperation(const std::string& Text);

/// Why Value is outside the bounds Param accepts ("must be greater than 0"), else empty.
std::string BoundsProblem(const TFilterParam& Param, const TParamValue& Value);
/// A value's text as --filter writes it ("12", "2.5", "rgb").
std::string ParamValueText(const TParamValue& Value);
/// The same for Param's value: a choice prints its name.
std::string ParamValueText(const TFilterParam& Param, const TParamValue& Value);
/// The index of the choice named Text (any letter case, any of its spellings). Throws
/// EFilterValue naming the choices.
int ParseChoiceText(const TFilterParam& Param, const std::string& Text);

/// Resample(NewWidth, NewHeight, rfNone, false) on the frame's image; throws
/// std::runtime_error when the size should have changed and did not (no memory).
void ResampleChecked(TPictureProc& Proc, int NewWidth, int NewHeight);
/// The same size rule with a convolution kernel (imaging/proc/IEResampleFilters.h): progress
/// and the finish event go to the frame's handlers; throws when the image cannot be made.
void ResampleKernelChecked(TPictureProc& Proc, int NewWidth, int NewHeight,
                           TIEResampleKernel Kernel);

/// The registry as the JSON text of `--list-filters=json`: {"filters": [the nine],
/// "operations": [resample]}, each with its parameters in --filter order.
std::string FilterRegistryJson();
