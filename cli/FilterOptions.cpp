/*
 * Turns the filter requests of the command line into operations ready to run, and the filter
 * registry into help text. ParseChain switches on rows of a TFilterChain and hands it to
 * ChainOperations, which walks the rows by index, so the order of the labels in the list has no
 * effect. ParseFilter reads a single operation with its values. Both paths end in Operation, which
 * binds a filter definition to its values.
 */
#include "cli/FilterOptions.h"

#include <cctype>

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
// ParseChain relies on this to reject a missing label.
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

// The closure copies Values, so the chain or parsed operation they came from may be gone when it
// runs. Def is held by reference and must outlive the returned operation.
TCliOperation Operation(const TFilterDef& Def, const TFilterValues& Values,
                        const std::string& Announcement) {
  return {Def.Caption, Announcement, [&Def, Values](TPictureProc& p) { Def.Run(p, Values); }};
}

std::string TypeText(const TFilterParam& p) {
  return p.Type == ptInt        ? "int"
         : p.Type == ptReal     ? "real"
         : p.Type == ptChannels ? "channels"
                                : "choice";
}

// "any", "> 0", ">= 1", "<= 9", "1..9".
std::string BoundsText(const TFilterParam& p) {
  // Integer bounds pass through int so that they are formatted as integers, not as reals.
  const auto num = [&](double v) {
    return ParamValueText(p.Type == ptInt ? TParamValue(int(v)) : TParamValue(v));
  };
  if (p.Type == ptChannels) return "a subset of rgb";
  if (p.Type == ptChoice) {
    std::string names;
    for (size_t i = 0; i < p.Choices.size(); i++)
      names += (i ? ", " : "") + ParamValueText(p, int(i));
    return "one of " + names;
  }
  if (!p.Min && !p.Max) return "any";
  if (p.Min && p.Max) return num(*p.Min) + ".." + num(*p.Max);
  if (p.Min) return (p.MinExclusive ? "> " : ">= ") + num(*p.Min);
  return "<= " + num(*p.Max);
}

}  // namespace

// Built on the first call and kept. Each entry of ChainFilters needs a label, because a null one
// cannot become a std::string.
const std::vector<std::string>& ChainLabels() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> l;
    for (const TFilterDef& d : ChainFilters()) l.push_back(d.Label);
    return l;
  }();
  return labels;
}

std::vector<TCliOperation> ChainOperations(const TFilterChain& Chain) {
  std::vector<TCliOperation> ops;
  for (size_t i = 0; i < Chain.Count(); i++)
    if (Chain.Row(i).Active) {
      // The row and its filter share one index.
      const TFilterDef& def = TFilterChain::Filter(i);
      ops.push_back(Operation(def, Chain.Row(i).Values, def.ProcessAnnouncement));
    }
  return ops;
}

std::vector<TCliOperation> ParseChain(const std::string& List) {
  TFilterChain chain;
  for (const std::string& label : SplitCommas(List)) {
    if (label.empty()) throw ECliUsage("--chain: empty filter label in '" + List + "'");
    const int row = FindChainLabel(label);
    if (row < 0) {
      std::string known;
      for (const std::string& l : ChainLabels()) known += (known.empty() ? "" : ", ") + l;
      throw ECliUsage("--chain: unknown filter label '" + label + "' (known: " + known + ")");
    }
    // A repeated label sets the same flag again, so its filter still runs once.
    chain.Row(size_t(row)).Active = true;
  }
  return ChainOperations(chain);
}

TCliOperation ParseFilter(const std::string& Text) {
  try {
    const TFilterOperation op = ParseFilterOperation(Text);
    // The values are copied out of op before it goes away. The caption also serves as the
    // announcement here, unlike in ChainOperations.
    return Operation(*op.Filter, op.Values, op.Filter->Caption);
  } catch (const EFilterValue& e) {
    throw ECliUsage("--filter " + Text + ": " + e.what());
  }
}

std::string FilterSyntaxHelp() {
  std::string help;
  size_t column = 0;
  for (const TFilterDef& d : FilterRegistry()) {
    const std::string item = d.Syntax;
    // The 3 is the gap between items. At column 22 an item of 35 characters ends at 60 and stays;
    // one of 36 moves to the next line. The test for column > 0 keeps an overlong item from
    // leaving an empty line before it.
    if (column > 0 && column + 3 + item.size() > 60) {
      help += "\n";
      column = 0;
    }
    help += (column == 0 ? "  " : "   ") + item;
    column += (column == 0 ? 2 : 3) + item.size();
  }
  return help +
         "\n  (CHANNELS a subset of \"rgb\", default all; --list-filters shows every value)\n";
}

std::string FilterListText() {
  std::string out;
  for (const TFilterDef& d : FilterRegistry()) {
    out += d.Id;
    out += d.Label ? std::string("  \"") + d.Label + "\"" : std::string("  (--filter only)");
    out += std::string("  ") + d.Syntax + "\n";
    for (const TFilterParam& p : d.Params) {
      out += std::string("    ") + p.Name + "  " + TypeText(p) + ", default " +
             ParamValueText(p, p.Default) + ", accepts " + BoundsText(p);
      if (p.Type == ptInt || p.Type == ptReal)
        out += ", slider " +
               ParamValueText(p.Type == ptInt ? TParamValue(int(p.UiMin)) : TParamValue(p.UiMin)) +
               ".." +
               ParamValueText(p.Type == ptInt ? TParamValue(int(p.UiMax)) : TParamValue(p.UiMax)) +
               " step " +
               ParamValueText(p.Type == ptInt ? TParamValue(int(p.Step)) : TParamValue(p.Step));
      out += std::string("\n      ") + p.Description + "\n";
    }
  }
  return out;
}
