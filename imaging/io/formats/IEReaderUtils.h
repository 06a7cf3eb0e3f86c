#pragma once

// The reader utilities belong to the loading layer; readers of this folder may include
// them by this name as well.
#include "imaging/io/IEReaderUtils.h"
