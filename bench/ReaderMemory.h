#pragma once

/// Registers the peak-memory benchmarks of every reader on a large valid picture and of
/// every writer.
void RegisterReaderMemoryBenchmarks();
