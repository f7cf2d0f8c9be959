// Allocation failures on demand for a test program that links failing_new.cpp (it replaces the
// global operator new and delete): the allocation after the next n ones throws std::bad_alloc.
#pragma once

namespace qmxtest {

// n < 0: no allocation fails (the start).
void FailAllocationAfter(long n);
// Whether the allocation set to fail was reached (and failed) since FailAllocationAfter.
bool AllocationFailed();

}  // namespace qmxtest
