// What an installation runs: its passes, the steps of a pass that this updater installs itself,
// as rows, and the pass plan: which images a pass takes from the package, from which slot, to
// which device. The admission, the install driver and the hand-over all read the plan.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/types.h"
#include "install/install.h"

// One write step of a pass: when it runs, what it writes where, what it says, and whether its
// failure ends the pass. The rows run in table order; their progress values are published after
// each row the pass reaches, whether the row ran or not.
struct UPDATE_INSTALL_STEP_S {
    uint32_t ulTypeBits;      // the row runs when the pass's type has one of these bits
    int iLayoutRecord;        // and, unless -1, when this layout record has a size
    unsigned uiRole;          // the role whose sub-image goes to the role's device
    unsigned uiNameBit;       // the g_apszFileName bit that names the image in results
    const char *pszStart;     // start message (logged); the configuration row has its own
    bool bEntryOnConsole;     // the entry line is logged, not written to the log file only
    const char *pszFail;      // failure message (log file only); null: none
    bool bStopsPass;          // a failure ends the pass; otherwise the pass goes on
    bool bConfig;             // the configuration row: remount read-only, then erase only
    unsigned auiProgress[2];  // published after the row, 0 for none
};

inline constexpr unsigned UPDATE_INSTALL_STEP_COUNT = 9;
// The slave rows come last (UPDATE_InstallSlaves runs them).
inline constexpr unsigned UPDATE_FIRST_SLAVE_STEP = 6;
extern const UPDATE_INSTALL_STEP_S g_astInstallSteps[UPDATE_INSTALL_STEP_COUNT];

// True when the row runs in a pass of this type on the selected platform.
bool UPDATE_StepRuns(const UPDATE_INSTALL_STEP_S *pstStep, uint32_t ulType);

// One pass of an installation: the type the pass loop gives it, and its name.
struct UPDATE_PASS_S {
    uint32_t ulType;
    const char *pszName;
};
// Bits visited one by one after the whole-system pass: the eleven kinds of the request word and
// the TV configuration (bit 11), which only the platforms that have its partition accept.
inline constexpr unsigned UPDATE_PASS_BIT_COUNT = 12;
inline constexpr size_t UPDATE_MAX_PASSES = UPDATE_PASS_BIT_COUNT + 1;
// The passes UPDATE_InstallAll runs for the request, in order; returns their number.
size_t UPDATE_ListPasses(const UPDATE_PARAM_S *pstParam, UPDATE_PASS_S *pstPasses);
// The type a pass runs with: the whole-system type cut to the platform's mask, and the
// hand-over mark of a fresh request.
uint32_t UPDATE_PassRunType(const UPDATE_PARAM_S *pstParam, uint32_t ulPassType);
// True when a pass of this run type goes to the updater carried in the package. A TV
// configuration pass never does: the relaunch has no word for it.
bool UPDATE_IsHandOverPass(const UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType);
// The type bits of the images the rows of a pass of this run type would write.
uint32_t UPDATE_PassImages(uint32_t ulRunType);

// The table entry of the image a step writes (the slot of the step's role), of the packaged
// updater, and of the OEM archive.
const UPDATE_FILE_INFO_S *UPDATE_StepEntry(const UPDATE_INSTALL_S *pstInstall,
                                           const UPDATE_INSTALL_STEP_S *pstStep);
const UPDATE_FILE_INFO_S *UPDATE_UpdaterEntry(const UPDATE_INSTALL_S *pstInstall);
const UPDATE_FILE_INFO_S *UPDATE_OemEntry(const UPDATE_INSTALL_S *pstInstall);
// The device a step writes.
const char *UPDATE_StepDevice(const UPDATE_INSTALL_STEP_S *pstStep);
// True when an in-process pass of this run type unpacks and loads the OEM archive: the package
// has one and the pass writes no boot loader.
bool UPDATE_PassTakesOem(const UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType);

// One thing a pass takes from the package: the image of a step, written to its device, or
// (with no device) the packaged updater or the OEM archive, unpacked.
struct UPDATE_PLAN_ITEM_S {
    const char *pszName;                 // its name in results
    const UPDATE_FILE_INFO_S *pstEntry;  // its table entry
    const char *pszDev;                  // the device it goes to; null when it is unpacked
    bool bStopsPass;                     // its failure ends the pass
    int iStep;                           // its row in g_astInstallSteps; -1: unpacked
};
inline constexpr size_t UPDATE_PLAN_MAX_ITEMS = UPDATE_INSTALL_STEP_COUNT + 1;
// The plan of a pass of this run type, in the order the pass takes the items: for a pass handed
// over, the packaged updater alone (what the launched updater writes it plans itself);
// otherwise the OEM archive when the pass takes it, then every row that runs, but the
// configuration row (it takes nothing from the package). Returns the number of items.
size_t UPDATE_PlanPass(const UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType,
                       UPDATE_PLAN_ITEM_S *pstItems);
