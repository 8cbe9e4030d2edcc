#include "run/entry.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acquire/address.h"
#include "acquire/http.h"
#include "acquire/landing.h"
#include "acquire/progress.h"
#include "common/exec.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/placed.h"
#include "common/usage.h"
#include "install/debug.h"
#include "install/rescue.h"
#include "common/profiles.h"
#include "mtdtools/mtdtools.h"
#include "platform/device.h"
#include "platform/programs.h"
#include "platform/thread.h"
#include "run/options.h"
#include "run/runlock.h"
#include "run/staging.h"
#include "run/worker.h"

const APPLET_ENTRY_S g_astApplets[] = {
    {"update", UPDATE_Main},
    {"flashcp", FUNC_FlashcpMain},
    {"flash_eraseall", FUNC_FlashEraseallMain},
};

namespace {

struct REPORT_NAME_S {
    uint16_t usBit;
    const char *pszName;
};

const REPORT_NAME_S g_astReportNames[] = {
    {UPDATE_TYPE_KERNEL, "uImage"},
    {UPDATE_TYPE_PROGRAM, "program"},
    {UPDATE_TYPE_UBOOT, "uboot"},
    {UPDATE_TYPE_CONFIG, "config"},
    {UPDATE_TYPE_BOOTLOGO, "bootlogo"},
    {UPDATE_TYPE_ACTIVEX, "activex"},
    {UPDATE_TYPE_OEM, "oem"},
    {UPDATE_TYPE_SLAVE_UBOOT, "slave_uboot"},
    {UPDATE_TYPE_SLAVE_KERNEL, "slave_kernel"},
    {UPDATE_TYPE_SLAVE_PROGRAM, "slave_program"},
};

// What a run of the update applet holds: the request, and from the log's opening on, the log.
// Both are given back when the run returns, whichever way it ends. A path whose last steps must
// run without the log (the clean-up and reboot after a failed start) closes it first.
class RunScope {
public:
    explicit RunScope(UPDATE_PARAM_S *pstParam) : m_pstParam(pstParam) {}
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;
    ~RunScope() {
        if (m_bOwnsRequest) std::free(m_pstParam);
        if (m_bClosesLog) UPDATE_CloseLog();
    }

    // From here on the run closes the log when it ends.
    void CloseLogAtEnd() { m_bClosesLog = true; }
    void CloseLogNow() {
        UPDATE_CloseLog();
        m_bClosesLog = false;
    }
    // A started worker may still read the request after the run has ended (after a stall): it
    // then stays allocated until the process ends. A worker that has ended gives it back.
    void LeaveRequestToWorker() { m_bOwnsRequest = false; }
    void TakeRequestBack() { m_bOwnsRequest = true; }

private:
    UPDATE_PARAM_S *m_pstParam;
    bool m_bOwnsRequest = true;
    bool m_bClosesLog = false;
};

// The run that holds the run lock keeps a failure record ready in /tmp from its start, before the
// RAM copy and the package take /tmp's room, and removes it when it ends. A launched updater
// (the lock handed on) uses its launcher's.
class FailRecordReserve {
public:
    explicit FailRecordReserve(bool bOwner) : m_bOwner(bOwner) {
        if (m_bOwner && UPDATE_ReserveFailRecord() != 0) {
            UPDATE_LogFileOnly("no room in /tmp for %s\n", UPDATE_RATE_RESERVE);
        }
    }
    FailRecordReserve(const FailRecordReserve &) = delete;
    FailRecordReserve &operator=(const FailRecordReserve &) = delete;
    ~FailRecordReserve() {
        if (m_bOwner) UPDATE_ReleaseFailRecord();
    }

private:
    bool m_bOwner;
};

// A check run writes no flash, so the RAM copy it runs from is of no use once it ends; nothing
// reboots the recorder after it either, and /tmp is the recorder's RAM. It goes when the run
// ends, whichever way (the process keeps running from the file's contents until it exits). An
// update run keeps it: its reboot empties /tmp.
class CheckRunRamCopy {
public:
    explicit CheckRunRamCopy(bool bCheck) : m_bCheck(bCheck) {}
    CheckRunRamCopy(const CheckRunRamCopy &) = delete;
    CheckRunRamCopy &operator=(const CheckRunRamCopy &) = delete;
    ~CheckRunRamCopy() {
        // Only the copy this process runs from: a file put there since is not the run's.
        if (m_bCheck && UPDATE_IsPlaced(UPDATE_MEM_UPDATER)) PLATFORM_Unlink(UPDATE_MEM_UPDATER);
    }

private:
    bool m_bCheck;
};

constexpr const char *kTmpReboot = "/tmp/reboot";

// The watch gives up after this many polls without a rise of the published progress.
constexpr unsigned UPDATE_STALL_LIMIT = 600;
// How long the end of a run waits for a worker that is finishing its last steps.
constexpr unsigned UPDATE_WORKER_FINISH_SECONDS = 30;

}  // namespace

int (*FUNC_FindApplet(const char *pszName))(int, char **) {
    if (pszName == nullptr) return nullptr;
    for (const auto &stApplet : g_astApplets) {
        if (std::strcmp(stApplet.pszName, pszName) == 0) return stApplet.pfnMain;
    }
    return nullptr;
}

int UPDATE_Fix(unsigned int uiFixValue) {
    (void)uiFixValue;
    return 0;
}

int UPDATE_InitLock() { return pthread_mutex_init(&g_stProgressLock, nullptr); }

int UPDATE_StartWorker(void *(*pfnWorker)(void *), void *pArg) {
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) return -1;
    if (pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&stAttr);
        return -1;
    }
    pthread_t tid;
    int iRet = PLATFORM_StartThread(&tid, &stAttr, pfnWorker, pArg);
    pthread_attr_destroy(&stAttr);
    return iRet != 0 ? -1 : 0;
}

int UPDATE_Watch() {
    UPDATE_Log("Begin to start watch!\n");
    uint32_t uiHighest = 0;
    // The bytes a download received: a download of unannounced size publishes no share until its
    // end, and a large one may take longer than the stall limit for one percent; bytes that
    // arrive are progress all the same.
    double dBytesHighest = 0;
    unsigned uiStall = 0;
    int iResult = 0;
    for (;;) {
        pthread_mutex_lock(&g_stProgressLock);
        UPDATE_STATE_S stState = g_stUpdateState;
        bool bSuspended = g_uiStallSuspend != 0;
        const double dBytes = g_stDownloadInfo.dNowSize;
        pthread_mutex_unlock(&g_stProgressLock);
        if (stState.iErrCode != 0) {
            iResult = stState.iErrCode;
            UPDATE_Log("err:%d!\n", iResult);
            break;
        }
        if (stState.uiFinish == 1 || stState.uiRate > 99) break;
        if (stState.uiRate > uiHighest || dBytes > dBytesHighest) {
            uiHighest = std::max(uiHighest, stState.uiRate);
            dBytesHighest = std::max(dBytesHighest, dBytes);
            uiStall = 0;
        } else if (!bSuspended) {
            // While a launched updater runs nothing here publishes progress: no stall is counted.
            ++uiStall;
        }
        if (uiStall > UPDATE_STALL_LIMIT) {
            iResult = -5;
            break;
        }
        PLATFORM_Sleep(1);
    }
    return iResult;
}

void UPDATE_ReportResult(const UPDATE_PARAM_S *pstParam) {
    if (pstParam->UpdateType & UPDATE_FLAG_HANDOVER) return;
    if (UPDATE_IsWholeSystemRequest(pstParam->UpdateType)) {
        UPDATE_Log("update all success!\n");
        return;
    }
    for (const auto &stName : g_astReportNames) {
        if (pstParam->UpdateType & stName.usBit) UPDATE_Log("update %s success!\n", stName.pszName);
    }
}

void UPDATE_Reboot() {
    static const unsigned auiDelays[] = {6, 2, 1};
    for (unsigned uiDelay : auiDelays) {
        PLATFORM_Sleep(uiDelay);
        PLATFORM_Sync();
        PLATFORM_KillInit(SIGTERM);
    }
    UniqueFd fd(PLATFORM_Open(UPDATE_RESET_NODE, O_WRONLY));
    if (fd) (void)!write(fd.Get(), "r", 1);
}

int UPDATE_Main(int argc, char **argv) {
    std::memset(szExtraPara, 0, sizeof(szExtraPara));
    UPDATE_ResetProgressState();

    if (UPDATE_GetPlatformInfo(&g_pstPlatformInfo) != 0) return -1;
    if (argc < 2) {
        UPDATE_Usage();
        return -1;
    }
    if (argv[1][0] != '-') {
        if (auto pfnApplet = FUNC_FindApplet(argv[1])) return pfnApplet(argc - 1, argv + 1);
    }

    // The rescue system's job: the interrupted update of a recorder set up for the rescue scheme.
    if (std::strcmp(argv[1], "-resume") == 0) return UPDATE_ResumeRescue();

    auto *pstParam = static_cast<UPDATE_PARAM_S *>(std::calloc(1, sizeof(UPDATE_PARAM_S)));
    if (pstParam == nullptr) {
        UPDATE_Reboot();
        return -1;
    }
    RunScope stRun(pstParam);

    if (UPDATE_ParseParam(argc, argv, pstParam, szExtraPara) == -1) {
        const int iStaged = UPDATE_StageUpdate(pstParam, szExtraPara);
        // The launched updater read the package where it lay; a fetched one goes back to
        // "/tmp/Program.bin" as the fetch left it.
        UPDATE_EndRunDir(true);
        return iStaged;
    }
    if (pstParam->FixFlag == 1) return UPDATE_Fix(pstParam->FixValue);
    if (pstParam->UpdateType == 0) {
        if (pstParam->ShowType == UPDATE_SHOW_INNER || pstParam->ShowType == UPDATE_SHOW_VERSION) {
            UPDATE_ShowVersion(pstParam->ShowType);
        } else if (pstParam->ShowType == UPDATE_SHOW_USAGE) {
            UPDATE_Usage();
        }
        std::fflush(stdout);
        return 0;
    }
    // One update at a time, decided by the run lock before anything is written: the RAM copy
    // below writes /tmp/memupdate, and two updates copying themselves there at once would spoil
    // each other's copy. The lock is kept across the re-execution from RAM.
    const UPDATE_RUN_LOCK_E enLock = UPDATE_TakeRunLock();
    if (enLock == UPDATE_RUN_LOCK_E::BUSY) {
        UPDATE_PrintRunning();
        return -1;
    }
    if (enLock == UPDATE_RUN_LOCK_E::TAKEN) UPDATE_RemoveLeftRunDirs();
    const FailRecordReserve stReserve(enLock != UPDATE_RUN_LOCK_E::HANDED_ON);
    if (UPDATE_RunFromMemory(argc, argv) != 0) {
        // A watcher of the progress file learns of the failure before the device reboots.
        UPDATE_SetUpdateRate(101);
        UPDATE_Reboot();
        return -1;
    }
    const CheckRunRamCopy stRamCopy(pstParam->CheckFlag != 0);
    // The process count still refuses a second updater that takes no lock (an older one). An
    // updater launched by the run that holds the lock skips it: its launcher is an update that
    // the count may find under the same name.
    if (enLock != UPDATE_RUN_LOCK_E::HANDED_ON && FUNC_CountPid(argv[0]) > 1) {
        UPDATE_PrintRunning();
        return -1;
    }
    UPDATE_CloseLog();
    if (UPDATE_OpenLog(UPDATE_LOG_FILE) != 0) {
        std::printf("Open log file %s failed\n", UPDATE_LOG_FILE);
        std::fflush(stdout);
    }
    stRun.CloseLogAtEnd();
    UPDATE_LogRequest(argc, argv, pstParam);

    int iRet = UPDATE_CheckRemoteAddr(pstParam);
    if (iRet != 0) {
        UPDATE_SetUpdateRate(101);
        return iRet;
    }

    int iResult = 0;
    if (pstParam->DebugFlag == 1) {
        iResult = UPDATE_DebugUpdate(pstParam);
        if (iResult != 0) {
            UPDATE_Log("load or update failed!\n");
            stRun.CloseLogNow();
            UPDATE_CleanAll();
            UPDATE_SetUpdateRate(101);
            // This run places no /tmp/reboot: one that lies there is a leftover that nobody
            // checked, and it would run as root. It is removed, so the command goes on with the
            // system's reboot and the reset node.
            UPDATE_RemoveLeftover(kTmpReboot);
            std::string strCmd = "sleep 3;" + PLATFORM_ShellPath(kTmpReboot) +
                                 ";sleep 1;reboot;sleep 2;echo r > " +
                                 PLATFORM_ShellPath(UPDATE_RESET_NODE);
            FUNC_RunShellCmd(strCmd.c_str());
            return iResult;
        }
    } else {
        if (UPDATE_InitLock() != 0) {
            UPDATE_Log("Init mutex failed!\n");
            UPDATE_SetUpdateRate(101);
            stRun.CloseLogNow();
            UPDATE_Reboot();
            return -1;
        }
        if (UPDATE_StartWorker(UPDATE_LoadUpdate, pstParam) != 0) {
            UPDATE_Log("load or update failed!\n");
            UPDATE_SetUpdateRate(101);
            stRun.CloseLogNow();
            UPDATE_Reboot();
            return -1;
        }
        stRun.LeaveRequestToWorker();
        iResult = UPDATE_Watch();
        if (iResult != -5) {
            // The worker has published its outcome and is finishing its last steps (the update
            // record, the clean-up, or the precise failure code after a 101 that a failed
            // download folded in). Let it end before the run goes on, so that what the run
            // reports and removes does not depend on when the watch happened to poll. A stalled
            // worker is not waited for.
            if (UPDATE_WaitWorkerDone(UPDATE_WORKER_FINISH_SECONDS) == 0) stRun.TakeRequestBack();
            if (iResult != 0) {
                UPDATE_STATE_S stState = UPDATE_GetUpdateState();
                if (stState.iErrCode != 0) iResult = stState.iErrCode;
            }
        }
    }

    // The request is read-only from here; a stalled worker may still read it.
    const uint16_t usCheckFlag = pstParam->CheckFlag;
    const uint16_t usRebootFlag = pstParam->RebootFlag;
    // The run's folder goes (a stalled worker may still use it); a fetched package in it goes
    // back to "/tmp/Program.bin" unless the run installed it.
    if (iResult != -5) UPDATE_EndRunDir(iResult != 0 || usCheckFlag != 0);
    if (iResult != 0) {
        // A download the run gave up on (a stalled worker's too) leaves no part behind.
        UPDATE_RemoveDownloadPart();
        if (usCheckFlag == 0) {
            UPDATE_Log("Update failed. System reboot soon...\n");
            UPDATE_UnlockFlash();
            UPDATE_Reboot();
        } else {
            UPDATE_Log("load or update failed!err:%d\n", iResult);
            UPDATE_CleanAll();
            UPDATE_UnlockFlash();
        }
    } else {
        UPDATE_UnlockFlash();
        UPDATE_ReportResult(pstParam);
        if (usRebootFlag == 1 && usCheckFlag == 0) {
            UPDATE_Log("Update success. System reboot now...");
            UPDATE_Reboot();
        }
    }
    return iResult;
}
