#pragma once

// Mapping the pages of large anonymous blocks ahead of their first write (private to
// imaging/buffer).
//
// A fresh block's pages come from the kernel one fault at a time as they are first written;
// each fault costs as much as writing the page several times over, and in a virtual machine
// far more. MADV_POPULATE_WRITE maps a range in one call. With more than one thread a few
// mapper threads of their own do it while the caller already writes: the caller never waits
// for the mapping, and the mapping runs from the block's end down, the order in which rows
// stored bottom-up are written by a decoder that goes from the top. Page mapping does not
// scale past a few threads (the kernel's page allocation serialises), so there are at most
// kMaxPageMappers of them, whatever the team's size.

#include <cstddef>

namespace iepagemap {

constexpr int kMaxPageMappers = 3;

/// Maps the pages of [Block, Block + Size) ahead (Block starts on a page boundary): on the
/// calling thread before it returns
/// when Mappers is 0, else on up to Mappers mapper threads while the caller goes on. The
/// contents stay as they are (zero for a fresh block).
void MapAhead(void* Block, size_t Size, int Mappers);

/// Stops the mapping of Block (a start given to MapAhead) and waits for the calls in flight,
/// so that the block can be unmapped. Does nothing for a block never given.
void Forget(void* Block);

/// How many mapper threads exist: lets a test see the background road taken.
int MapperThreads();

}  // namespace iepagemap
