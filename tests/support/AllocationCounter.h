// Counts calls into the C allocator (which operator new also uses) while a
// CountAllocations is alive, for the real-time paths' allocation-free
// promises (the plug-in's read cycle, the latency controller). The test binary replaces malloc and friends with
// forwarders (AllocationCounter.cpp); a sanitizer build, whose runtime owns the allocator, defines
// VELMORA_TEST_NO_MALLOC_HOOK and counts nothing.
#pragma once

namespace velmora::test {

bool allocationCountingAvailable();

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;
    // Allocations on any thread since construction.
    long count() const;
};

}  // namespace velmora::test
