#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/chain/FilterRegistry.h"
#include "imaging/chain/TFilterChain.h"
#include "imaging/proc/TPictureProc.h"

/// A mistake in the command line: shown with the usage hint; the program exits with status 2.
class ECliUsage : public std::runtime_error {
 public:
  explicit ECliUsage(const std::string& msg) : std::runtime_error(msg) {}
};

/// One engine operation with its values, ready to run on a frame.
struct TCliOperation {
  /// The engine's caption of the operation, used in failure messages ("Adjust Tint").
  std::string Caption;
  /// What the progress bar shows while it runs.
  std::string Announcement;
  /// Runs the operation; throws what the engine throws, or std::runtime_error when the
  /// operation did not take effect.
  std::function<void(TPictureProc&)> Run;
};

/// The filter labels of the window, in the fixed order in which a chain runs them.
const std::vector<std::string>& ChainLabels();

/// The operations that "Process" runs for the active rows of Chain: in the fixed order,
/// with the rows' values and the announcements of "Process".
std::vector<TCliOperation> ChainOperations(const TFilterChain& Chain);

/// The operations that "Process" runs for the comma-separated labels in List: each label at
/// most once, in the fixed order, with the default values. Labels match whole, ignoring
/// letter case and the spaces around them. Throws ECliUsage for an unknown or empty label.
std::vector<TCliOperation> ParseChain(const std::string& List);

/// One operation from "name:values" ("blur:2.5", "gamma:1.8,rb"). Throws ECliUsage.
TCliOperation ParseFilter(const std::string& Text);

/// The help text listing the --filter operations.
std::string FilterSyntaxHelp();

/// The registry as `--list-filters` prints it: each filter's id, label and parameters with
/// their types, bounds, slider ranges and defaults.
std::string FilterListText();
