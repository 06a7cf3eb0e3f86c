/*
 * Reads and writes a filter chain as a small versioned JSON document. Reading goes from file to
 * text to JSON tree to chain: ReadPresetFile bounds what it loads and hands it to ParsePreset,
 * which checks the version, the field names and then each entry, while ReadValue turns JSON values
 * into typed ones using the filter registry. Writing goes the other way, PresetText building the
 * text that WritePresetFile puts in place by a rename. Failures in both directions are raised
 * through TWhere, which carries the position reached so far into the EPresetError message.
 */
#include "imaging/chain/Preset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr const char* kVersionKey = "thumbchain-preset";
constexpr const char* kFiltersKey = "filters";
constexpr const char* kFilterKey = "filter";
// A preset nests three levels deep (document, list, filter); anything far deeper is not
// one, and a megabyte of brackets must not cost a megabyte of parser states.
constexpr int kMaxDepth = 16;

// Thrown out of the parser callback to stop the parse at once; returning false there would only
// discard the value and read on. It is not a json::exception, so ParsePreset can give it its own
// message.
struct ETooDeep {};

// Builds the messages: the file, then the filter and the field where there are ones.
class TWhere {
 public:
  explicit TWhere(const std::string& File) : fFile(File) {}
  // Each step returns a changed copy, so one base position can serve many messages without a field
  // or filter leaking from one into the next.
  TWhere Filter(const std::string& Id) const {
    TWhere w = *this;
    w.fFilter = Id;
    return w;
  }
  TWhere Entry(size_t Index) const {
    TWhere w = *this;
    // Fail prefers the filter's id over the entry's index, so the id has to be empty for the index
    // to show.
    w.fFilter.clear();
    w.fEntry = "filters[" + std::to_string(Index) + "]";
    return w;
  }
  TWhere Field(const std::string& Name) const {
    TWhere w = *this;
    w.fField = Name;
    return w;
  }
  // Joins only the parts that are set: entry 2 without a usable id gives "preset p.json:
  // filters[2], field 'filter': ...". It never returns, which lets callers go on as if the checked
  // condition held.
  [[noreturn]] void Fail(const std::string& Why) const {
    std::string at = "preset " + fFile + ": ";
    if (!fFilter.empty())
      at += "filter '" + fFilter + "'" + (fField.empty() ? ": " : ", ");
    else if (!fEntry.empty())
      at += fEntry + (fField.empty() ? ": " : ", ");
    if (!fField.empty()) at += "field '" + fField + "': ";
    throw EPresetError(at + Why);
  }

 private:
  std::string fFile, fFilter, fEntry, fField;
};

// The found value for a message, cut short: a hostile preset may hold a megabyte string.
std::string Found(const json& j) {
  std::string s = j.dump();
  // 37 characters plus the three dots keep the cut text at 40.
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return "found " + s;
}

std::string KnownIds() {
  std::string known;
  for (const TFilterDef& d : ChainFilters()) known += std::string(known.empty() ? "" : ", ") + d.Id;
  return known;
}

std::string KnownParams(const TFilterDef& d) {
  std::string known;
  for (const TFilterParam& p : d.Params) known += std::string(known.empty() ? "" : ", ") + p.Name;
  return known;
}

TParamValue ReadValue(const TFilterParam& p, const json& j, const TWhere& at) {
  TParamValue v;
  switch (p.Type) {
    case ptInt:
      // The library also reports unsigned numbers as integers, so this case must come first.
      // Non-negative numbers parse as unsigned: 3000000000 is compared as uint64_t and refused
      // here, while -5 takes the signed branch. 2.0 is a floating-point number and is refused as
      // no integer.
      if (j.is_number_unsigned()) {
        if (j.get<uint64_t>() > uint64_t(std::numeric_limits<int>::max()))
          at.Fail("must be a 32-bit integer, " + Found(j));
        v = int(j.get<uint64_t>());
      } else if (j.is_number_integer()) {
        const int64_t i = j.get<int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
          at.Fail("must be a 32-bit integer, " + Found(j));
        v = int(i);
      } else {
        at.Fail("must be an integer, " + Found(j));
      }
      break;
    case ptReal:
      // Integers pass too, so 2 is read as 2.0.
      if (!j.is_number()) at.Fail("must be a number, " + Found(j));
      v = j.get<double>();
      // The parser turns 1e999 into an infinity, which no table of a filter survives.
      if (!std::isfinite(std::get<double>(v))) at.Fail("must be a finite number, " + Found(j));
      break;
    case ptChannels:
      if (!j.is_string()) at.Fail("must be a string of the letters r, g, b, " + Found(j));
      try {
        // The text parsers know nothing of the file, so their EFilterValue reason is rethrown with
        // the position in front.
        v = ParseChannelsText(j.get<std::string>());
      } catch (const EFilterValue& e) {
        at.Fail(e.what());
      }
      break;
    case ptChoice:
      if (!j.is_string()) at.Fail("must be the name of a choice, " + Found(j));
      try {
        v = ParseChoiceText(p, j.get<std::string>());
      } catch (const EFilterValue& e) {
        at.Fail(e.what());
      }
      break;
  }
  // Bounds are tested on the converted value, once for all types; an empty string means it fits.
  const std::string bounds = BoundsProblem(p, v);
  if (!bounds.empty()) at.Fail(bounds + ", " + Found(j));
  return v;
}

nlohmann::ordered_json ValueJson(const TParamValue& v) {
  if (const int* i = std::get_if<int>(&v)) return *i;
  if (const double* d = std::get_if<double>(&v)) return *d;
  return ChannelsText(std::get<TIEChannels>(v));
}

std::string ErrnoText(const std::string& What, int Error) {
  return What + ": " + std::strerror(Error);
}

}  // namespace

TFilterChain ParsePreset(std::string_view Text, const std::string& FileName) {
  const TWhere at(FileName);
  if (int64_t(Text.size()) > kMaxPresetBytes)
    at.Fail("the file has " + std::to_string(Text.size()) + " bytes, more than the " +
            std::to_string(kMaxPresetBytes) + " a preset may have");
  json doc;
  try {
    doc = json::parse(Text.begin(), Text.end(), [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) throw ETooDeep{};
      return true;
    });
  } catch (const ETooDeep&) {
    at.Fail("not a thumbchain preset: nested deeper than " + std::to_string(kMaxDepth) + " levels");
  } catch (const json::exception& e) {
    // what() starts with the library's tag "[json.exception.parse_error.101] "; a number
    // beyond a double (1e999) is an out_of_range error of the same parse.
    std::string why = e.what();
    const size_t tag = why.find("] ");
    if (why.rfind("[json.exception", 0) == 0 && tag != std::string::npos) why.erase(0, tag + 2);
    at.Fail("not JSON: " + why);
  }

  if (!doc.is_object()) at.Fail("not a thumbchain preset: the document must be a JSON object");
  if (!doc.contains(kVersionKey))
    at.Fail(std::string("not a thumbchain preset: no \"") + kVersionKey + "\" version");
  const json& version = doc[kVersionKey];
  const TWhere atVersion = at.Field(kVersionKey);
  // A version written as 1.0 is a floating-point number and is refused.
  if (!version.is_number_integer())
    atVersion.Fail("must be a whole version number, " + Found(version));
  // Unsigned above the signed range is newer than any version too.
  const int64_t number =
      version.is_number_unsigned() && version.get<uint64_t>() > uint64_t(INT64_MAX)
          ? INT64_MAX
          : version.get<int64_t>();
  // Values above INT64_MAX were clamped above because converting them could turn them negative and
  // bring up the wrong message; dump() still prints the digits as given.
  if (number > kPresetVersion)
    atVersion.Fail("format version " + version.dump() + " is newer than this program reads (" +
                   std::to_string(kPresetVersion) + ")");
  if (number < 1)
    atVersion.Fail("must be a version from 1 to " + std::to_string(kPresetVersion) + ", " +
                   Found(version));
  // Comes after the version check, so a newer format that adds fields is reported as newer and not
  // as having an unknown field.
  for (const auto& [key, value] : doc.items())
    if (key != kVersionKey && key != kFiltersKey) at.Field(key).Fail("unknown field");
  if (!doc.contains(kFiltersKey))
    at.Field(kFiltersKey).Fail("missing (the list of the active filters)");
  const json& list = doc[kFiltersKey];
  if (!list.is_array()) at.Field(kFiltersKey).Fail("must be an array, " + Found(list));

  TFilterChain chain;
  for (size_t n = 0; n < list.size(); n++) {
    const json& entry = list[n];
    const TWhere atEntry = at.Entry(n);
    if (!entry.is_object()) atEntry.Fail("must be an object, " + Found(entry));
    if (!entry.contains(kFilterKey)) atEntry.Field(kFilterKey).Fail("missing (the filter's id)");
    const json& id = entry[kFilterKey];
    if (!id.is_string()) atEntry.Field(kFilterKey).Fail("must be a filter id, " + Found(id));
    const std::string name = id.get<std::string>();
    const TFilterDef* def = FindFilter(name);
    // The chain filters are the first entries of the registry, so the pointer difference is the
    // chain row. An operation behind them, such as resample, gets row 9 or more and is refused
    // like an unknown id.
    const size_t row = def ? size_t(def - ChainFilters().data()) : kChainFilterCount;
    const TWhere atFilter = at.Filter(name.size() > 40 ? name.substr(0, 37) + "..." : name);
    if (row >= kChainFilterCount) atFilter.Fail("unknown filter (known: " + KnownIds() + ")");
    // Active doubles as the mark that this filter was already seen.
    if (chain.Row(row).Active) atFilter.Fail("listed twice");
    chain.Row(row).Active = true;
    for (const auto& [key, value] : entry.items()) {
      if (key == kFilterKey) continue;
      const int p = FindParam(*def, key);
      const TWhere atField = atFilter.Field(key.size() > 40 ? key.substr(0, 37) + "..." : key);
      if (p < 0) atField.Fail("unknown field (known: " + KnownParams(*def) + ")");
      chain.Row(row).Values[size_t(p)] = ReadValue(def->Params[size_t(p)], value, atField);
    }
    // Runs once all fields are in, so the rule sees the final combination, including the defaults
    // of parameters left out.
    if (def->CheckValues) {
      const std::string why = def->CheckValues(chain.Row(row).Values);
      if (!why.empty()) atFilter.Fail(why);
    }
  }
  return chain;
}

TFilterChain ReadPresetFile(const std::string& FileName) {
  const TWhere at(FileName);
  namespace fs = std::filesystem;
  // The error_code form does not throw, so a missing file is reported as an EPresetError like the
  // rest.
  std::error_code ec;
  const fs::file_status st = fs::status(FileName, ec);
  if (ec) at.Fail(ec.message());
  // A named pipe or a device would block the read or never end.
  if (fs::is_directory(st)) at.Fail("is a directory");
  if (!fs::is_regular_file(st)) at.Fail("not a regular file");
  std::ifstream in(FileName, std::ios::binary);
  if (!in) at.Fail(ErrnoText("cannot open", errno));
  // One byte over the limit is enough to tell a file of exactly 1048576 bytes, which passes, from
  // a larger one, without loading the rest.
  std::string text(size_t(kMaxPresetBytes) + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // A file shorter than the buffer sets eof and fail but not bad, so only a real read error stops
  // here.
  if (in.bad()) at.Fail(ErrnoText("cannot read", errno));
  text.resize(size_t(in.gcount()));
  if (int64_t(text.size()) > kMaxPresetBytes)
    at.Fail("the file has more than the " + std::to_string(kMaxPresetBytes) +
            " bytes a preset may have");
  return ParsePreset(text, FileName);
}

std::string PresetText(const TFilterChain& Chain, bool OnlyChanged) {
  // Ordered: the version first and each filter's id before its values, as people read them.
  nlohmann::ordered_json filters = nlohmann::ordered_json::array();
  for (size_t i = 0; i < Chain.Count(); i++) {
    const TChainRow& row = Chain.Row(i);
    // Values set on an inactive row are not written.
    if (!row.Active) continue;
    const TFilterDef& def = TFilterChain::Filter(i);
    nlohmann::ordered_json entry;
    entry[kFilterKey] = def.Id;
    // With OnlyChanged, a filter left at its defaults still gets an entry holding just its id,
    // which is what makes it active on reading.
    for (size_t p = 0; p < def.Params.size(); p++)
      if (!OnlyChanged || !(row.Values[p] == def.Params[p].Default))
        entry[def.Params[p].Name] = ValueJson(row.Values[p]);
    filters.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc;
  doc[kVersionKey] = kPresetVersion;
  doc[kFiltersKey] = std::move(filters);
  return doc.dump(2) + "\n";
}

void WritePresetFile(const std::string& FileName, const TFilterChain& Chain, bool OnlyChanged) {
  const TWhere at(FileName);
  const std::string text = PresetText(Chain, OnlyChanged);
  // The temporary file sits in the target's directory because rename cannot cross file systems;
  // mkstemp replaces the X's in place.
  std::string temp = FileName + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) at.Fail(ErrnoText("cannot create a temporary file beside it", errno));
  // mkstemp creates the file readable by its owner only.
  bool ok = ::fchmod(fd, 0644) == 0;
  int error = ok ? 0 : errno;
  // write may take fewer bytes than asked, so the loop continues from done; an interrupted call is
  // repeated.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      // A write of 0 bytes sets no errno, so EIO stands in for it.
      error = n < 0 ? errno : EIO;
      break;
    }
    done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false, error = errno;
  // The descriptor is closed on failure too, but an earlier error is kept as the one to report.
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (ok && std::rename(temp.c_str(), FileName.c_str()) != 0) ok = false, error = errno;
  if (!ok) {
    ::unlink(temp.c_str());
    at.Fail(ErrnoText("cannot write", error));
  }
}
