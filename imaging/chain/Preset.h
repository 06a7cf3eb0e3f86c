#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "imaging/chain/TFilterChain.h"

/// A preset that cannot be read or written. what() names the file and, where there is one,
/// the filter and the field: "preset p.json: filter 'sharpen', field 'intensity': ...".
class EPresetError : public std::runtime_error {
 public:
  explicit EPresetError(const std::string& msg) : std::runtime_error(msg) {}
};

/// The format version this program writes and the newest it reads.
inline constexpr int kPresetVersion = 1;
/// Presets are a few hundred bytes; a larger file is not one.
inline constexpr int64_t kMaxPresetBytes = int64_t(1) << 20;

/// The chain a preset's JSON text describes: the filters it lists are active, the others
/// not; a parameter left out takes its default. FileName only names the source in
/// messages. Throws EPresetError for anything but a valid preset of a version up to ours.
TFilterChain ParsePreset(std::string_view Text, const std::string& FileName);
/// The chain of the preset file FileName (at most kMaxPresetBytes). Throws EPresetError.
TFilterChain ReadPresetFile(const std::string& FileName);

/// The JSON text of Chain's active rows: with OnlyChanged, only the values that differ from
/// the defaults, else every value. Reads back to the same active rows and values.
std::string PresetText(const TFilterChain& Chain, bool OnlyChanged);
/// Writes PresetText to FileName through a temporary file beside it and a rename, so an
/// existing file is replaced whole or not at all. Throws EPresetError.
void WritePresetFile(const std::string& FileName, const TFilterChain& Chain, bool OnlyChanged);
