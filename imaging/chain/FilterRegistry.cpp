/*
 * Describes the picture filters and the resample operation in one static table and turns text into
 * values for them. ParseFilterOperation splits "id:v1,v2", finds the row by its id and passes the
 * pieces to ParseFilterValues, which lays them over the row's defaults and runs the row's own
 * check. The row's lambdas read the values by position, so a row's parameters, its values and the
 * indexes in its lambdas must keep the same order. Bounds are a separate step: the parsers here do
 * not call BoundsProblem. FilterRegistryJson writes the same table out as JSON.
 */
#include "imaging/chain/FilterRegistry.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "imaging/proc/IEResampleFilters.h"
#include "imaging/proc/TPictureProc.h"
#include "imaging/proc/TPixelStage.h"

namespace {

// The index is not checked, and std::get throws std::bad_variant_access when the value holds
// another type. Choice parameters are stored as an int index, so they are read with this accessor
// too.
int I(const TFilterValues& v, size_t i) { return std::get<int>(v[i]); }
double R(const TFilterValues& v, size_t i) { return std::get<double>(v[i]); }
TIEChannels C(const TFilterValues& v, size_t i) { return std::get<TIEChannels>(v[i]); }

// An empty bound means no limit: BoundsProblem skips the test and DefJson writes null.
constexpr std::optional<double> kAny = std::nullopt;
constexpr TIEChannels kRGB{iecRed, iecGreen, iecBlue};

// Sees the complete value list, defaults included, and returns the reason for a refusal or an
// empty string. One negative side passes: 800,-1 is accepted, -1,-1 is not.
std::string ResampleCheck(const TFilterValues& v) {
  // Both sides negative leave the size undefined: nothing in the engine derives one.
  if (I(v, 0) < 0 && I(v, 1) < 0) return "W and H cannot both be negative";
  return {};
}

// The one table of the filters. The defaults are the values the window has always run, so a
// chain left at its defaults does what the fixed chain did. Rows 3 and 4 run on "Apply" with
// the announcements of "Process", so that "Apply" does to the picture what "Process" showed.
const std::vector<TFilterDef>& Table() {
  // Row order matters: ChainFilters takes the first kChainFilterCount rows, and FindChainLabel
  // builds a string from each of their labels, so a row with a null label such as resample must
  // stay behind them. The number after the parameter list is how many values a text must give;
  // gamma needs 1 of its 2, so "gamma:2" keeps the default channels. In a parameter, the first two
  // numbers are hard limits, the later range and step only describe the control: a brightness of
  // 150 has no hard limit to break.
  static const std::vector<TFilterDef> table = {
      {"autoenhance",
       "Auto Image Enhance Filter",
       "Applying Auto Image Enhance Filter...",
       "Applying Auto Image Enhance Filter...",
       IEMsg::AutoEnhance,
       "autoenhance:GAMMA,SAT",
       {{"gamma", ptReal, 0.0, kAny, true, 0.05, 3.0, 0.05, 0.35,
         "exponent of the output curve is 1 / gamma; lower values brighten the shadows more"},
        {"saturation", ptInt, kAny, kAny, false, 0, 200, 1, 80,
         "colour saturation in percent: 100 keeps it, 0 gives grey"}},
       2,
       [](TPictureProc& p, const TFilterValues& v) { p.AutoImageEnhance3(R(v, 0), I(v, 1)); },
       nullptr},
      {"bcs",
       "Brightness Contrast Filter",
       "Applying BrightnessContrast Filter...",
       "Applying Brightness Contrast Filter...",
       IEMsg::AdjustBCS,
       "bcs:B,C,S",
       {{"brightness", ptInt, kAny, kAny, false, -100, 100, 1, 20,
         "added to every level, in percent of full scale"},
        {"contrast", ptInt, kAny, kAny, false, -100, 100, 1, 20,
         "spread of the levels around the middle grey, in percent"},
        {"saturation", ptInt, kAny, kAny, false, -100, 100, 1, 0,
         "colour saturation change in percent; -100 and below give grey"}},
       3,
       [](TPictureProc& p, const TFilterValues& v) {
         p.AdjustBrightnessContrastSaturation(I(v, 0), I(v, 1), I(v, 2));
       },
       nullptr,
       [](const TFilterValues& v) {
         // Takes the same values in the same order as the direct call above; a change to the
         // parameters has to reach both. Rows that end without this last function, such as blur
         // and sharpen, offer the direct call alone.
         return MakeBrightnessContrastSaturationStage(I(v, 0), I(v, 1), I(v, 2));
       }},
      {"gamma",
       "Gamma Filter",
       "Applying GammaCorrect Filter...",
       "Applying GammaCorrect Filter...",
       IEMsg::GammaCorrection,
       "gamma:G[,CHANNELS]",
       {{"gamma", ptReal, 0.0, kAny, true, 0.1, 5.0, 0.05, 2.0,
         "above 1 lightens the mid-tones, below 1 darkens them"},
        {"channels", ptChannels, kAny, kAny, false, 0, 0, 0, kRGB,
         "the channels corrected, a subset of \"rgb\""}},
       1,
       [](TPictureProc& p, const TFilterValues& v) { p.GammaCorrect(R(v, 0), C(v, 1)); },
       nullptr,
       [](const TFilterValues& v) {
         // The filter refuses a gamma of 0 or below when its turn comes.
         return R(v, 0) > 0 ? MakeGammaCorrectStage(R(v, 0), C(v, 1)) : nullptr;
       }},
      {"intensity",
       "Intensity RGB All Filter",
       "Applying Intensity RGB All Filter...",
       "Applying Intensity RGB All Filter...",
       IEMsg::AdjustRGB,
       "intensity:R,G,B",
       {{"red", ptInt, kAny, kAny, false, -255, 255, 1, 20, "added to the red channel"},
        {"green", ptInt, kAny, kAny, false, -255, 255, 1, 20, "added to the green channel"},
        {"blue", ptInt, kAny, kAny, false, -255, 255, 1, 20, "added to the blue channel"}},
       3,
       [](TPictureProc& p, const TFilterValues& v) {
         p.IntensityRGBAll(I(v, 0), I(v, 1), I(v, 2));
       },
       nullptr,
       [](const TFilterValues& v) { return MakeIntensityRGBAllStage(I(v, 0), I(v, 1), I(v, 2)); }},
      {"sharpen",
       "Sharpen Filter",
       "Applying Sharpen Filter...",
       "Applying Sharpen Filter...",
       IEMsg::Sharpen,
       "sharpen:I,N",
       {{"intensity", ptInt, kAny, kAny, false, 0, 100, 1, 12,
         "strength in tenths: each pixel moves intensity / 10 times its distance from the mean"},
        {"neighbourhood", ptInt, kAny, kAny, false, 2, 20, 1, 4,
         "side of the square window around the pixel (halved, truncated)"}},
       2,
       [](TPictureProc& p, const TFilterValues& v) { p.Sharpen(I(v, 0), I(v, 1)); },
       nullptr},
      {"blur",
       "Blur Filter",
       "Applying Blur Filter...",
       "Applying Blur Filter...",
       IEMsg::Blur,
       "blur:RADIUS",
       {{"radius", ptReal, kAny, kAny, false, 0.0, 10.0, 0.1, 1.0,
         "Gaussian radius in pixels; 0 and below leave the image as it is"}},
       1,
       [](TPictureProc& p, const TFilterValues& v) { p.Blur(R(v, 0)); },
       nullptr},
      {"lumsat",
       "LumSat Histogram Filter",
       "Applying LumSatHistogram Filter...",
       "Applying AdjustLumSatHistogram Filter...",
       IEMsg::AdjustLumSat,
       "lumsat:S,L",
       {{"saturation", ptReal, kAny, kAny, false, 0.0, 1.0, 0.05, 0.8,
         "equalisation of the saturation histogram: 1 full, 0 none"},
        {"luminance", ptReal, kAny, kAny, false, 0.0, 1.0, 0.05, 0.5,
         "equalisation of the value histogram: 1 full, 0 none"}},
       2,
       [](TPictureProc& p, const TFilterValues& v) { p.AdjustLumSatHistogram(R(v, 0), R(v, 1)); },
       nullptr,
       [](const TFilterValues& v) { return MakeAdjustLumSatHistogramStage(R(v, 0), R(v, 1)); }},
      {"temperature",
       "Temperature Filter",
       "Applying Temperature Filter...",
       "Applying AdjustTemperature Filter...",
       IEMsg::AdjustTemperature,
       "temperature:K",
       {{"temperature", ptInt, kAny, kAny, false, 1000, 40000, 100, 3200,
         "colour temperature in kelvin of the light that is made white (kept in 1000..40000)"}},
       1,
       [](TPictureProc& p, const TFilterValues& v) { p.AdjustTemperature(I(v, 0)); },
       nullptr,
       [](const TFilterValues& v) { return MakeAdjustTemperatureStage(I(v, 0)); }},
      {"tint",
       "Tint Filter",
       "Applying Tint Filter...",
       "Applying Tint Filter...",
       IEMsg::AdjustTint,
       "tint:AMOUNT",
       {{"amount", ptInt, kAny, kAny, false, -180, 180, 1, 45,
         "hue rotation in degrees, keeping each pixel's luma"}},
       1,
       [](TPictureProc& p, const TFilterValues& v) { p.AdjustTint(I(v, 0)); },
       nullptr,
       [](const TFilterValues& v) { return MakeAdjustTintStage(I(v, 0)); }},
      {"resample",
       nullptr,
       IEMsg::ResizeImage,
       IEMsg::ResizeImage,
       IEMsg::ResizeImage,
       "resample:W,H[,FILTER]",
       {{"width", ptInt, kAny, kAny, false, 0, 10000, 1, 0,
         "new width; 0 keeps it, -1 follows the height's ratio, negative counts as positive"},
        {"height", ptInt, kAny, kAny, false, 0, 10000, 1, 0,
         "new height; 0 keeps it, -1 follows the width's ratio, negative counts as positive"},
        {"filter",
         ptChoice,
         kAny,
         kAny,
         false,
         0,
         0,
         0,
         0,
         "nearest copies the nearest pixel; the others weigh the pixels under their kernel",
         // In TIEResampleKernel order after "nearest".
         {"nearest", "box|area", "triangle|bilinear|linear", "hamming", "bicubic|cubic|catrom",
          "mitchell", "lanczos3|lanczos"}}},
       2,
       [](TPictureProc& p, const TFilterValues& v) {
         // Index 0 is "nearest" and has no kernel, so the kernels are shifted by one: "box" is
         // index 1 and becomes kernel 0, "lanczos3" is index 6 and becomes kernel 5. A name
         // inserted in the list without its enumerator at the same place would select the wrong
         // kernel.
         if (I(v, 2) == 0)
           ResampleChecked(p, I(v, 0), I(v, 1));
         else
           ResampleKernelChecked(p, I(v, 0), I(v, 1), TIEResampleKernel(I(v, 2) - 1));
       },
       ResampleCheck},
  };
  return table;
}

std::string Trim(std::string_view s) {
  // The range is [b, e). For blank text b runs up to e, the second loop stops at once and the
  // result is empty. The casts matter because isspace is undefined for negative char values.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The shortest text that reads back to the same double.
std::string RealText(double v) {
  // Without a precision argument to_chars picks the shortest round-trip form, at most 24
  // characters for a double, so the buffer always suffices and the error code needs no test.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The target-size rule of resampling, for a request w, h on a W0 x H0 image, in 64 bits.
void ResampleTarget(int64_t W0, int64_t H0, int64_t w, int64_t h, int64_t& nw, int64_t& nh) {
  // The width comes first because a height of -1 is derived from the finished width. On a 4000 x
  // 3000 image, 800,-1 gives 800 * 3000 / 4000 = 600, and -1,600 gives 800. W0 and H0 must not be
  // 0, as they are divisors.
  nw = w == -1 ? h * W0 / H0 : (w == 0 ? W0 : std::llabs(w));
  // The division truncates, so a thin result can reach 0: a width of 1 on 4000 x 3000 derives a
  // height of 3000 / 4000 = 0, which is raised to 1.
  if (nw < 1) nw = 1;
  nh = h == -1 ? nw * H0 / W0 : (h == 0 ? H0 : std::llabs(h));
  if (nh < 1) nh = 1;
}

// Numbers of the panel: integers print without a fraction.
using json = nlohmann::ordered_json;

json Number(TParamType Type, double v) {
  // Bounds arrive as doubles for both types; without the cast an int limit of 100 would print as
  // 100.0.
  if (Type == ptInt) return json(int64_t(v));
  return json(v);
}

json ValueJson(const TParamValue& v) {
  if (const int* i = std::get_if<int>(&v)) return *i;
  if (const double* d = std::get_if<double>(&v)) return *d;
  // Reached when the value is neither int nor double. Channels are written as text such as "rgb",
  // the form ParseChannelsText reads.
  return ChannelsText(std::get<TIEChannels>(v));
}

// The json type keeps insertion order, so the order of the assignments is the order of the keys in
// the output.
json DefJson(const TFilterDef& d) {
  json params = json::array();
  for (const TFilterParam& p : d.Params) {
    const bool numeric = p.Type == ptInt || p.Type == ptReal;
    json j;
    j["name"] = p.Name;
    j["type"] = p.Type == ptInt        ? "int"
                : p.Type == ptReal     ? "real"
                : p.Type == ptChannels ? "channels"
                                       : "choice";
    // Null says there is no limit, which a reader must be able to tell from a limit of 0.
    j["min"] = p.Min ? Number(p.Type, *p.Min) : json(nullptr);
    j["max"] = p.Max ? Number(p.Type, *p.Max) : json(nullptr);
    j["min_exclusive"] = p.MinExclusive;
    // Channel and choice parameters carry only placeholder zeros here, so they are written as null
    // instead of a range from 0 to 0.
    j["ui_min"] = numeric ? Number(p.Type, p.UiMin) : json(nullptr);
    j["ui_max"] = numeric ? Number(p.Type, p.UiMax) : json(nullptr);
    j["step"] = numeric ? Number(p.Type, p.Step) : json(nullptr);
    // A choice's default is an index; it is written as its name, so resample's 0 appears as
    // "nearest".
    j["default"] = p.Type == ptChoice ? json(ParamValueText(p, p.Default)) : ValueJson(p.Default);
    j["description"] = p.Description;
    if (p.Type == ptChoice) {
      // Lists the main names alone: "box|area" appears as "box". Parameters of other types get no
      // "choices" key at all.
      json names = json::array();
      for (size_t i = 0; i < p.Choices.size(); i++) names.push_back(ParamValueText(p, int(i)));
      j["choices"] = std::move(names);
    }
    params.push_back(std::move(j));
  }
  json j;
  j["id"] = d.Id;
  // The null test has to come first, since a JSON string cannot be built from a null pointer.
  j["label"] = d.Label ? json(d.Label) : json(nullptr);
  j["caption"] = d.Caption;
  j["syntax"] = d.Syntax;
  j["parameters"] = std::move(params);
  return j;
}

}  // namespace

// The span views a static vector that is never changed after it is built, so it and pointers to
// its rows stay valid until the program's statics are destroyed.
std::span<const TFilterDef> FilterRegistry() { return Table(); }

// The table must hold at least kChainFilterCount rows; first() with a larger count is undefined.
std::span<const TFilterDef> ChainFilters() { return FilterRegistry().first(kChainFilterCount); }

// The comparison is exact, so callers fold the case themselves, as ParseFilterOperation does. An
// unknown id gives nullptr.
const TFilterDef* FindFilter(std::string_view Id) {
  for (const TFilterDef& d : FilterRegistry())
    if (Id == d.Id) return &d;
  return nullptr;
}

int FindChainLabel(std::string_view Label) {
  // Blanks at the ends and letter case are ignored, so " blur filter " finds "Blur Filter". The
  // result is a position in ChainFilters, or -1.
  const std::string wanted = Lower(Trim(Label));
  for (size_t i = 0; i < kChainFilterCount; i++)
    if (wanted == Lower(ChainFilters()[i].Label)) return int(i);
  return -1;
}

// Returns the position that also indexes the filter's value list, or -1; case counts.
int FindParam(const TFilterDef& Def, std::string_view Name) {
  for (size_t i = 0; i < Def.Params.size(); i++)
    if (Name == Def.Params[i].Name) return int(i);
  return -1;
}

TFilterValues DefaultValues(const TFilterDef& Def) {
  TFilterValues v;
  // One value per parameter, in table order. ParseFilterValues and the row lambdas index the list
  // relying on this.
  for (const TFilterParam& p : Def.Params) v.push_back(p.Default);
  return v;
}

int ParseIntText(const std::string& Text) {
  std::string t = Text;
  // from_chars accepts a leading minus but no plus, so one plus is removed first. It skips no
  // blanks either; ParseFilterOperation trims its pieces beforehand.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  int v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Empty text is caught here with the overflow case: "3000000000" is a number but does not fit,
  // and gets this message rather than the next one.
  if (t.empty() || r.ec == std::errc::result_out_of_range)
    throw EFilterValue("'" + Text + "' is not a 32-bit integer");
  // The end pointer must reach the end of the text, otherwise "12px" would pass as 12.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    throw EFilterValue("'" + Text + "' is not an integer");
  return v;
}

double ParseRealText(const std::string& Text) {
  std::string t = Text;
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  double v = 0;
  // from_chars ignores the locale, so the decimal separator is a point everywhere. It also accepts
  // "inf" and "nan", which is why the result is tested as well as the error code.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // NaN and infinities would run through every table of a filter unchecked.
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
    throw EFilterValue("'" + Text + "' is not a finite number");
  return v;
}

TIEChannels ParseChannelsText(const std::string& Text) {
  if (Text.empty()) throw EFilterValue("empty channel list");
  TIEChannels channels;
  // Order and case do not matter: "BGR" and "rgb" give the same set. A repeated letter is refused,
  // and a returned set is never empty.
  for (char ch : Lower(Text)) {
    if (ch != 'r' && ch != 'g' && ch != 'b')
      throw EFilterValue(std::string("channel '") + ch + "' is not one of r, g, b");
    const TIEChannel c = ch == 'r' ? iecRed : ch == 'g' ? iecGreen : iecBlue;
    if (channels.Contains(c)) throw EFilterValue(std::string("channel '") + ch + "' given twice");
    channels.Include(c);
  }
  return channels;
}

std::string ChannelsText(TIEChannels Channels) {
  // The order is fixed, so equal sets give equal text. An empty set gives an empty string, which
  // ParseChannelsText does not accept back.
  std::string s;
  if (Channels.Contains(iecRed)) s += 'r';
  if (Channels.Contains(iecGreen)) s += 'g';
  if (Channels.Contains(iecBlue)) s += 'b';
  return s;
}

// Fixes which type the variant holds: int for ptInt and ptChoice, double for ptReal, a channel set
// for ptChannels. The accessors used by the table depend on that pairing.
TParamValue ParseParamText(const TFilterParam& Param, const std::string& Text) {
  switch (Param.Type) {
    case ptInt:
      return ParseIntText(Text);
    case ptReal:
      return ParseRealText(Text);
    case ptChannels:
      return ParseChannelsText(Text);
    case ptChoice:
      return ParseChoiceText(Param, Text);
  }
  // Reached only when Type holds a value outside the four cases.
  throw EFilterValue("unknown parameter type");
}

TFilterValues ParseFilterValues(const TFilterDef& Def, const std::vector<std::string>& Texts) {
  const size_t min = Def.RequiredValues, max = Def.Params.size();
  // Must come before the loop below, which uses the number of texts to index both the parameters
  // and the values.
  if (Texts.size() < min || Texts.size() > max)
    throw EFilterValue(
        min == max ? "expects " + std::to_string(min) + " value" + (min == 1 ? "" : "s")
                   : "expects " + std::to_string(min) + " to " + std::to_string(max) + " values");
  // Texts fill the list from the front, so only trailing values can be left out and those keep
  // their defaults.
  TFilterValues values = DefaultValues(Def);
  for (size_t i = 0; i < Texts.size(); i++) values[i] = ParseParamText(Def.Params[i], Texts[i]);
  // Runs once all values are in place, because a rule may span several of them, as with resample's
  // width and height.
  if (Def.CheckValues) {
    const std::string why = Def.CheckValues(values);
    if (!why.empty()) throw EFilterValue(why);
  }
  return values;
}

// "Resample: 800 , -1" yields the resample row with 800, -1 and the default filter index 0. Every
// failure is thrown as EFilterValue.
TFilterOperation ParseFilterOperation(const std::string& Text) {
  const size_t colon = Text.find(':');
  // Without a colon the count is npos and the whole text is the name, so a misspelt name is
  // reported before missing values are.
  const std::string name = Lower(Trim(std::string_view(Text).substr(0, colon)));
  TFilterOperation op;
  op.Filter = FindFilter(name);
  if (!op.Filter) {
    std::string known;
    for (const TFilterDef& d : FilterRegistry())
      known += std::string(known.empty() ? "" : ", ") + d.Syntax;
    throw EFilterValue("unknown operation '" + name + "' (known: " + known + ")");
  }
  const std::string syntax = std::string(" (") + op.Filter->Syntax + ")";
  if (colon == std::string::npos) throw EFilterValue("values missing" + syntax);
  std::vector<std::string> texts;
  // Empty pieces are kept rather than dropped: "blur:" yields one empty text and fails as a
  // number, and "gamma:2," fails with an empty channel list.
  for (size_t start = colon + 1;;) {
    const size_t comma = Text.find(',', start);
    texts.push_back(Trim(std::string_view(Text).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  try {
    op.Values = ParseFilterValues(*op.Filter, texts);
  } catch (const EFilterValue& e) {
    // Adds the expected form to the reason, for example "'x' is not a finite number
    // (blur:RADIUS)".
    throw EFilterValue(e.what() + syntax);
  }
  return op;
}

// Returns the problem as a phrase without the parameter's name, or an empty string when the value
// is acceptable.
std::string BoundsProblem(const TFilterParam& Param, const TParamValue& Value) {
  if (Param.Type == ptChoice) {
    // The pointer is null when the variant holds another type, which counts as no valid choice.
    const int* i = std::get_if<int>(&Value);
    return i && *i >= 0 && size_t(*i) < Param.Choices.size() ? "" : "is not one of the choices";
  }
  double v = 0;
  if (const int* i = std::get_if<int>(&Value))
    v = *i;
  else if (const double* d = std::get_if<double>(&Value))
    v = *d;
  else
    return std::get<TIEChannels>(Value).Empty() ? "empty channel list" : "";
  // Has to precede the comparisons: NaN compares false with everything and would slip past the
  // inclusive limits.
  if (!std::isfinite(v)) return "must be a finite number";
  const auto text = [&](double b) {
    // Prints the limit in the parameter's own type, so an int limit shows no fraction or exponent.
    return Param.Type == ptInt ? std::to_string(int64_t(b)) : RealText(b);
  };
  // An exclusive limit refuses the limit itself: a gamma of 0 with the minimum 0 gives "must be
  // greater than 0".
  if (Param.Min && Param.MinExclusive && !(v > *Param.Min))
    return "must be greater than " + text(*Param.Min);
  if (Param.Min && !Param.MinExclusive && v < *Param.Min)
    return "must be at least " + text(*Param.Min);
  if (Param.Max && v > *Param.Max) return "must be at most " + text(*Param.Max);
  return {};
}

std::string ParamValueText(const TParamValue& Value) {
  if (const int* i = std::get_if<int>(&Value)) return std::to_string(*i);
  if (const double* d = std::get_if<double>(&Value)) return RealText(*d);
  return ChannelsText(std::get<TIEChannels>(Value));
}

std::string ParamValueText(const TFilterParam& Param, const TParamValue& Value) {
  const int* i = std::get_if<int>(&Value);
  // An index outside the list falls back to the plain number, so a bad value can still be shown
  // without reading past Choices.
  if (Param.Type != ptChoice || !i || *i < 0 || size_t(*i) >= Param.Choices.size())
    return ParamValueText(Value);
  const std::string_view name = Param.Choices[size_t(*i)];
  // With no bar in the entry, find returns npos and the whole entry is the name.
  return std::string(name.substr(0, name.find('|')));
}

int ParseChoiceText(const TFilterParam& Param, const std::string& Text) {
  // Only the request is folded to lower case, so the names in the table must be written in lower
  // case to be found.
  const std::string wanted = Lower(Trim(Text));
  std::string known;
  for (size_t i = 0; i < Param.Choices.size(); i++) {
    std::string_view names = Param.Choices[i];
    // Walks the alternatives between bars. In "box|area" start is 0, then 4, then 9, which is past
    // the length of 8 and ends the loop. "Linear" matches the third name of
    // "triangle|bilinear|linear" and returns index 2.
    for (size_t start = 0; start <= names.size();) {
      const size_t bar = std::min(names.find('|', start), names.size());
      if (names.substr(start, bar - start) == wanted) return int(i);
      start = bar + 1;
    }
    known += (known.empty() ? "" : ", ") + ParamValueText(Param, int(i));
  }
  throw EFilterValue("'" + Text + "' is not one of " + known);
}

void ResampleKernelChecked(TPictureProc& Proc, int NewWidth, int NewHeight,
                           TIEResampleKernel Kernel) {
  TIEBitmap* bmp = Proc.AttachedIEBitmap();
  // Leaving here also keeps zero sides out of ResampleTarget, which divides by them.
  if (!bmp || bmp->IsEmpty()) return;
  int64_t nw, nh;
  ResampleTarget(bmp->Width(), bmp->Height(), NewWidth, NewHeight, nw, nh);
  // An unchanged size returns without Update or SignalFinishWork, so a caller must not wait for
  // the finish signal.
  if (nw == bmp->Width() && nh == bmp->Height()) return;
  // Tested before the casts to int below. A 10 x 40000 image asked for 1000000,-1 would need a
  // height of 4000000000, which an int cannot hold.
  if (nw > INT32_MAX || nh > INT32_MAX)
    throw std::runtime_error("cannot resample to " + std::to_string(nw) + " x " +
                             std::to_string(nh) + " pixels");
  // The same bitmap is passed as source and as target. The handler is looked up at each report, so
  // an unset one is simply skipped.
  IEResampleFiltered(*bmp, *bmp, int(nw), int(nh), Kernel, [&Proc](int per) {
    if (Proc.OnProgress) Proc.OnProgress(&Proc, per);
  });
  // An exception from the resampling passes over both calls, so completion is signalled only after
  // the resampling has returned.
  Proc.Update();
  Proc.SignalFinishWork();
}

void ResampleChecked(TPictureProc& Proc, int NewWidth, int NewHeight) {
  TIEBitmap* bmp = Proc.AttachedIEBitmap();
  // Taken before the call because Proc.Resample may change the bitmap; the old size is needed to
  // tell success from no change.
  const int64_t w0 = bmp ? bmp->Width() : 0, h0 = bmp ? bmp->Height() : 0;
  Proc.Resample(NewWidth, NewHeight, rfNone, false);
  // With no bitmap or an empty one there is nothing to compare, and ResampleTarget would divide by
  // zero.
  if (!bmp || w0 == 0 || h0 == 0) return;
  int64_t nw, nh;
  // Works out the expected size from the old one. If it equals the old size, an unchanged picture
  // is the right outcome and no error is raised.
  ResampleTarget(w0, h0, NewWidth, NewHeight, nw, nh);
  // The engine keeps the image when the new buffer cannot be had; say so rather than pass
  // the old size on as if it were the result.
  if ((nw != w0 || nh != h0) && bmp->Width() == w0 && bmp->Height() == h0)
    throw std::runtime_error("cannot allocate an image of " + std::to_string(nw) + " x " +
                             std::to_string(nh) + " pixels");
}

std::string FilterRegistryJson() {
  json filters = json::array(), operations = json::array();
  // A label decides the group: rows with one go to "filters", those without, such as resample, to
  // "operations". The conditional yields a reference, so push_back fills the chosen array itself.
  for (const TFilterDef& d : FilterRegistry())
    (d.Label ? filters : operations).push_back(DefJson(d));
  json j;
  j["filters"] = std::move(filters);
  j["operations"] = std::move(operations);
  return j.dump(2);
}
