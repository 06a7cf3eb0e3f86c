#include "platform/SysUtils.h"

#include <QLocale>
#include <atomic>
#include <chrono>

namespace {
std::atomic<uint32_t> gTickBias{0};
}

uint32_t GetTickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // Unsigned arithmetic: the counter wraps instead of overflowing.
  return uint32_t(uint64_t(ms)) + gTickBias.load();
}

void SetTickCountBias(uint32_t Bias) { gTickBias.store(Bias); }

QChar ThousandSeparator() {
  const QString sep = QLocale().groupSeparator();
  // Locales without grouping give an empty text; a comma then keeps the digits readable.
  return sep.isEmpty() ? QChar(',') : sep.at(0);
}
