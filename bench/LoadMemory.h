#pragma once

/// Registers the peak-memory benchmarks of loading crafted files and of writing.
void RegisterLoadMemoryBenchmarks();
