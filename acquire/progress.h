// Progress files in /tmp and the one way to publish progress.
#pragma once

#include "common/state.h"

int UPDATE_InitDownloadStat(DOWNLOAD_INFO_S *pstInfo);
// Writes the download record to the status file, unless the file holds that record already (then
// only the rate is published again, which rewrites the rate file only when it changes too).
int UPDATE_WriteDownloadStat();
// The status file was removed: the next record is written whatever the last one was.
void UPDATE_ForgetDownloadStat();
void UPDATE_ReadDownloadStat(unsigned int *puiRate, unsigned int *puiStat);
void UPDATE_MergeDownloadRate(unsigned int *puiRate);
// Publishes progress 0..100, or 101 for failure. A 101 that cannot be written (no room in /tmp)
// is published by renaming the kept failure record over the rate file.
void UPDATE_SetUpdateRate(unsigned int uiRate);
// The failure record kept ready while /tmp has room ("101" in UPDATE_RATE_RESERVE, on the rate
// file's file system): a rename takes no room, so a full /tmp still shows 101. The run that holds
// the run lock makes it before it fills /tmp (0, or -1 when even that finds no room) and removes
// it when it ends.
inline constexpr const char *UPDATE_RATE_RESERVE = "/tmp/update_rate.101";
int UPDATE_ReserveFailRecord();
void UPDATE_ReleaseFailRecord();
void UPDATE_SetUpdateState(int iErrCode, unsigned int uiRate, unsigned int uiFinish);
// Clears the shared state and the download record (start of a run).
void UPDATE_ResetProgressState();
// Reads the shared state under the lock.
UPDATE_STATE_S UPDATE_GetUpdateState();
// The worker marks its own end; the main thread waits for it (at most the given seconds of real
// time) before the process ends, so that a worker finishing its last steps after publishing 100
// (the update record, the clean-up) is not cut off when the run ends.
void UPDATE_MarkWorkerDone();
int UPDATE_WaitWorkerDone(unsigned int uiSeconds);
// Suspends / resumes the watch's stall count (nesting allowed).
void UPDATE_SuspendStallCount();
void UPDATE_ResumeStallCount();
