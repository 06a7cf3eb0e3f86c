#pragma once

#include <QChar>
#include <cstdint>

/// Milliseconds since an arbitrary start, wrapping around at 2^32 (about 49.7 days).
uint32_t GetTickCount();
/// Shifts GetTickCount by Bias; lets a test put the wrap-around inside a run.
void SetTickCountBias(uint32_t Bias);

/// The user locale's digit-group separator (the first character of QLocale's).
QChar ThousandSeparator();
