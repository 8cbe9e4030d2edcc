// Peak resident memory of a program run, as the kernel accounts it: the measuring tool of the
// target's memory budgets (updsim-peak).
#pragma once

// Runs apszArgv[0] (looked up in PATH) with its arguments as a child, waits for it and stores in
// *plPeakKiB the largest resident set, in KiB, of the child and of every descendant it waited
// for (ru_maxrss of wait4). Until its exec the child is a copy of the caller, so the figure is
// never below the caller's own resident set: the measuring program is kept small. Returns the
// child's exit status, 128 + the signal that ended it, 127 when the program could not be
// started, or -1 when no child could be made.
int SIM_RunMeasured(char *const apszArgv[], long *plPeakKiB);
// The same, and in *plTreeKiB the whole process tree's peak: the largest sum of the resident sets
// of the child and its descendants alive at one time (orphans stay in the tree: the caller becomes
// their subreaper), sampled from /proc every uiSampleUs microseconds while the child runs.
int SIM_RunMeasuredTree(char *const apszArgv[], long *plPeakKiB, long *plTreeKiB,
                        unsigned uiSampleUs);
