// What an installation runs: its passes, and the steps of a pass that this updater installs
// itself, as rows.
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
