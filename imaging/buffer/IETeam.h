#pragma once

// The thread team under the band loops, and the thread count they use.
//
// One team serves the whole process: its threads are made once, on the first loop that wants
// them, and live until the process ends. Between loops they spin for a millisecond (the
// next loop of a chain usually starts within that time), yielding the core to any thread
// that waits for one, then sleep. A loop never
// waits for a team thread to arrive: the calling thread takes bands itself, and team threads join
// while bands are left. So a loop started while the team is busy elsewhere (several inputs at once,
// or a preview beside "Apply") still ends, at worst on the calling thread alone. Loops whose team
// threads came later than the work they did (preempted on a busy machine) make the next loops of
// their size offer fewer seats, until loops of that size find the team in time again.

#include <cstdint>

namespace ieparallel {

/// The most threads a loop started on the calling thread uses, the calling thread included.
int MaxThreads();
/// Sets MaxThreads for loops started on the calling thread from now on; 0 (or less) goes back
/// to the process default: OMP_NUM_THREADS when set, else the cores this process may run on.
void SetMaxThreads(int Count);
/// The process default of MaxThreads.
int DefaultThreads();
/// True while the calling thread runs a band: a loop started there runs serially on it.
bool InBand();
/// Whether loops offer fewer team seats after team threads came late to loops of their size
/// (on by default); tests that count the threads of a loop turn it off. Either way resets
/// what was learnt.
void SetSeatShedding(bool On);

/// What RunBands calls; Context is the caller's.
using TBandFunction = void (*)(void* Context, int Band);

/// Runs Body(band) for bands 0..Bands-1 on the calling thread and up to Threads - 1 team
/// threads, and Report(band) on the calling thread for every band in order once it finished.
/// A Body exception stops the hand-out of further bands; once every running band is joined,
/// the bands before the first failed one are reported and the first failure in band order (a
/// Report failure included) is rethrown here.
void RunBands(int Bands, int Threads, TBandFunction Body, TBandFunction Report, void* Context);

}  // namespace ieparallel
