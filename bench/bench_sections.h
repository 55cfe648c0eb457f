/* SPDX-License-Identifier: MIT */
// The measures, one group a topic; each reports through bench_util and leaves the sandbox as
// it found it (no processes, no manager, the library's files reset).
#pragma once

namespace vornbench {

void MeasureScan(int rounds);
void MeasureRegistry(int rounds);
void MeasureConf(int rounds);
void MeasureService(int rounds);

// Measured calls must not fail: a group ends with this, which notes any line the library logged.
void NoteLogLines(const char* group);

}  // namespace vornbench
