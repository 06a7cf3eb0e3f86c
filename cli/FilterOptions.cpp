#include "cli/FilterOptions.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    parts.push_back(
        Trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// The nine rows of the chain: label, announcement of "Process", the engine's caption and the
// call with the fixed values.
struct TChainRow {
  const char* Label;
  const char* Announcement;
  const char* Caption;
  void (*Run)(TPictureProc&);
};

const TChainRow kChain[] = {
    {"Auto Image Enhance Filter", "Applying Auto Image Enhance Filter...", IEMsg::AutoEnhance,
     [](TPictureProc& p) { p.AutoImageEnhance3(0.35, 80); }},
    {"Brightness Contrast Filter", "Applying BrightnessContrast Filter...", IEMsg::AdjustBCS,
     [](TPictureProc& p) { p.AdjustBrightnessContrastSaturation(20, 20, 0); }},
    {"Gamma Filter", "Applying GammaCorrect Filter...", IEMsg::GammaCorrection,
     [](TPictureProc& p) {
       p.GammaCorrect(2.0, {iecRed, iecGreen, iecBlue});
     }},
    {"Intensity RGB All Filter", "Applying Intensity RGB All Filter...", IEMsg::AdjustRGB,
     [](TPictureProc& p) { p.IntensityRGBAll(20, 20, 20); }},
    {"Sharpen Filter", "Applying Sharpen Filter...", IEMsg::Sharpen,
     [](TPictureProc& p) { p.Sharpen(12, 4); }},
    {"Blur Filter", "Applying Blur Filter...", IEMsg::Blur, [](TPictureProc& p) { p.Blur(1.0); }},
    {"LumSat Histogram Filter", "Applying LumSatHistogram Filter...", IEMsg::AdjustLumSat,
     [](TPictureProc& p) { p.AdjustLumSatHistogram(0.8, 0.5); }},
    {"Temperature Filter", "Applying Temperature Filter...", IEMsg::AdjustTemperature,
     [](TPictureProc& p) { p.AdjustTemperature(3200); }},
    {"Tint Filter", "Applying Tint Filter...", IEMsg::AdjustTint,
     [](TPictureProc& p) { p.AdjustTint(45); }},
};

class TValueReader {
 public:
  TValueReader(const std::string& Text, const std::string& Syntax, std::vector<std::string> Values)
      : fText(Text), fSyntax(Syntax), fValues(std::move(Values)) {}

  void ExpectCount(size_t Min, size_t Max) const {
    if (fValues.size() < Min || fValues.size() > Max)
      Fail(Min == Max
               ? "expects " + std::to_string(Min) + " value" + (Min == 1 ? "" : "s")
               : "expects " + std::to_string(Min) + " to " + std::to_string(Max) + " values");
  }
  size_t Count() const { return fValues.size(); }
  const std::string& Text(size_t i) const { return fValues[i]; }

  int Int(size_t i) const {
    std::string t = fValues[i];
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    int v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec == std::errc::result_out_of_range)
      Fail("'" + fValues[i] + "' is not a 32-bit integer");
    if (r.ec != std::errc() || r.ptr != t.data() + t.size())
      Fail("'" + fValues[i] + "' is not an integer");
    return v;
  }

  double Real(size_t i) const {
    std::string t = fValues[i];
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // NaN and infinities would run through every table of a filter unchecked.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
      Fail("'" + fValues[i] + "' is not a finite number");
    return v;
  }

  [[noreturn]] void Fail(const std::string& Why) const {
    throw ECliUsage("--filter " + fText + ": " + Why + " (" + fSyntax + ")");
  }

 private:
  std::string fText, fSyntax;
  std::vector<std::string> fValues;
};

// The target-size rule of resampling, for a request w, h on a W0 x H0 image, kept in 64 bits.
void ResampleTarget(int64_t W0, int64_t H0, int64_t w, int64_t h, int64_t& nw, int64_t& nh) {
  nw = w == -1 ? h * W0 / H0 : (w == 0 ? W0 : std::llabs(w));
  if (nw < 1) nw = 1;
  nh = h == -1 ? nw * H0 / W0 : (h == 0 ? H0 : std::llabs(h));
  if (nh < 1) nh = 1;
}

const char* const kSyntax[][2] = {
    {"autoenhance", "autoenhance:GAMMA,SAT"},
    {"bcs", "bcs:B,C,S"},
    {"lumsat", "lumsat:S,L"},
    {"gamma", "gamma:G[,CHANNELS]"},
    {"intensity", "intensity:R,G,B"},
    {"sharpen", "sharpen:I,N"},
    {"blur", "blur:RADIUS"},
    {"temperature", "temperature:K"},
    {"tint", "tint:AMOUNT"},
    {"resample", "resample:W,H"},
};

}  // namespace

const std::vector<std::string>& ChainLabels() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> l;
    for (const auto& row : kChain) l.push_back(row.Label);
    return l;
  }();
  return labels;
}

std::vector<TCliOperation> ParseChain(const std::string& List) {
  bool wanted[std::size(kChain)] = {};
  for (const std::string& label : SplitCommas(List)) {
    if (label.empty()) throw ECliUsage("--chain: empty filter label in '" + List + "'");
    bool found = false;
    for (size_t i = 0; i < std::size(kChain); i++)
      if (Lower(label) == Lower(kChain[i].Label)) {
        wanted[i] = true;
        found = true;
      }
    if (!found) {
      std::string known;
      for (const auto& row : kChain) known += std::string(known.empty() ? "" : ", ") + row.Label;
      throw ECliUsage("--chain: unknown filter label '" + label + "' (known: " + known + ")");
    }
  }
  std::vector<TCliOperation> ops;
  for (size_t i = 0; i < std::size(kChain); i++)
    if (wanted[i]) ops.push_back({kChain[i].Caption, kChain[i].Announcement, kChain[i].Run});
  return ops;
}

TCliOperation ParseFilter(const std::string& Text) {
  const size_t colon = Text.find(':');
  const std::string name = Lower(Trim(Text.substr(0, colon)));
  const char* syntax = nullptr;
  for (const auto& s : kSyntax)
    if (name == s[0]) syntax = s[1];
  if (!syntax) {
    std::string known;
    for (const auto& s : kSyntax) known += std::string(known.empty() ? "" : ", ") + s[1];
    throw ECliUsage("--filter " + Text + ": unknown operation '" + name + "' (known: " + known +
                    ")");
  }
  if (colon == std::string::npos)
    throw ECliUsage("--filter " + Text + ": values missing (" + syntax + ")");
  const TValueReader v(Text, syntax, SplitCommas(Text.substr(colon + 1)));

  TCliOperation op;
  if (name == "autoenhance") {
    v.ExpectCount(2, 2);
    const double gamma = v.Real(0);
    const int sat = v.Int(1);
    op = {IEMsg::AutoEnhance, IEMsg::AutoEnhance,
          [=](TPictureProc& p) { p.AutoImageEnhance3(gamma, sat); }};
  } else if (name == "bcs") {
    v.ExpectCount(3, 3);
    const int b = v.Int(0), c = v.Int(1), s = v.Int(2);
    op = {IEMsg::AdjustBCS, IEMsg::AdjustBCS,
          [=](TPictureProc& p) { p.AdjustBrightnessContrastSaturation(b, c, s); }};
  } else if (name == "lumsat") {
    v.ExpectCount(2, 2);
    const double s = v.Real(0), l = v.Real(1);
    op = {IEMsg::AdjustLumSat, IEMsg::AdjustLumSat,
          [=](TPictureProc& p) { p.AdjustLumSatHistogram(s, l); }};
  } else if (name == "gamma") {
    v.ExpectCount(1, 2);
    const double g = v.Real(0);
    TIEChannels channels{iecRed, iecGreen, iecBlue};
    if (v.Count() == 2) {
      channels = {};
      if (v.Text(1).empty()) v.Fail("empty channel list");
      for (char ch : Lower(v.Text(1))) {
        const TIEChannel c = ch == 'r' ? iecRed : ch == 'g' ? iecGreen : iecBlue;
        if (ch != 'r' && ch != 'g' && ch != 'b')
          v.Fail(std::string("channel '") + ch + "' is not one of r, g, b");
        if (channels.Contains(c)) v.Fail(std::string("channel '") + ch + "' given twice");
        channels.Include(c);
      }
    }
    op = {IEMsg::GammaCorrection, IEMsg::GammaCorrection,
          [=](TPictureProc& p) { p.GammaCorrect(g, channels); }};
  } else if (name == "intensity") {
    v.ExpectCount(3, 3);
    const int r = v.Int(0), g = v.Int(1), b = v.Int(2);
    op = {IEMsg::AdjustRGB, IEMsg::AdjustRGB, [=](TPictureProc& p) { p.IntensityRGBAll(r, g, b); }};
  } else if (name == "sharpen") {
    v.ExpectCount(2, 2);
    const int i = v.Int(0), n = v.Int(1);
    op = {IEMsg::Sharpen, IEMsg::Sharpen, [=](TPictureProc& p) { p.Sharpen(i, n); }};
  } else if (name == "blur") {
    v.ExpectCount(1, 1);
    const double r = v.Real(0);
    op = {IEMsg::Blur, IEMsg::Blur, [=](TPictureProc& p) { p.Blur(r); }};
  } else if (name == "temperature") {
    v.ExpectCount(1, 1);
    const int k = v.Int(0);
    op = {IEMsg::AdjustTemperature, IEMsg::AdjustTemperature,
          [=](TPictureProc& p) { p.AdjustTemperature(k); }};
  } else if (name == "tint") {
    v.ExpectCount(1, 1);
    const int a = v.Int(0);
    op = {IEMsg::AdjustTint, IEMsg::AdjustTint, [=](TPictureProc& p) { p.AdjustTint(a); }};
  } else {  // resample
    v.ExpectCount(2, 2);
    const int w = v.Int(0), h = v.Int(1);
    // Both sides negative leave the size undefined: nothing in the engine derives one.
    if (w < 0 && h < 0) v.Fail("W and H cannot both be negative");
    op = {IEMsg::ResizeImage, IEMsg::ResizeImage,
          [=](TPictureProc& p) { ResampleChecked(p, w, h); }};
  }
  return op;
}

void ResampleChecked(TPictureProc& Proc, int NewWidth, int NewHeight) {
  TIEBitmap* bmp = Proc.AttachedIEBitmap();
  const int64_t w0 = bmp ? bmp->Width() : 0, h0 = bmp ? bmp->Height() : 0;
  Proc.Resample(NewWidth, NewHeight, rfNone, false);
  if (!bmp || w0 == 0 || h0 == 0) return;
  int64_t nw, nh;
  ResampleTarget(w0, h0, NewWidth, NewHeight, nw, nh);
  // The engine keeps the image when the new buffer cannot be had; say so rather than write
  // the old size as if it were the result.
  if ((nw != w0 || nh != h0) && bmp->Width() == w0 && bmp->Height() == h0)
    throw std::runtime_error("cannot allocate an image of " + std::to_string(nw) + " x " +
                             std::to_string(nh) + " pixels");
}

std::string FilterSyntaxHelp() {
  return "  autoenhance:GAMMA,SAT   bcs:B,C,S   lumsat:S,L\n"
         "  gamma:G[,CHANNELS]  (CHANNELS a subset of \"rgb\", default all)\n"
         "  intensity:R,G,B   sharpen:I,N   blur:RADIUS\n"
         "  temperature:K   tint:AMOUNT   resample:W,H\n";
}
