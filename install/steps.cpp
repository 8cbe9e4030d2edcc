#include "install/steps.h"

#include "common/package_types.h"
#include "common/profiles.h"
#include "package/package.h"

// The rows of a pass installed in-process. Web resources and configuration are the rows whose
// failure lets the pass go on; the images they did not write are still named in the result.
// clang-format off
const UPDATE_INSTALL_STEP_S g_astInstallSteps[UPDATE_INSTALL_STEP_COUNT] = {
    // type bits that run it                           layout record (-1: none)
    // role written                  name bit   start message
    // console   failure message (file only)        stops   config   progress
    {UPDATE_TYPE_KERNEL,                               -1,
       PLATFORM_PART_KERNEL,         0,         "update uImage......\n",
       true,     "update uImage failed.\n",         true,   false,   {60, 0}},
    {UPDATE_TYPE_PROGRAM,                              -1,
       PLATFORM_PART_PROGRAM,        1,         "update program......\n",
       false,    "update program failed.\n",        true,   false,   {65, 0}},
    // The TV configuration goes to its own role's device (the writer's volume-update path).
    {UPDATE_TYPE_TVCONFIG,                             FLASH_PART_TVCONFIG,
       PLATFORM_PART_TVCONFIG,       11,        "update tvconfig......\n",
       false,    "update tvconfig failed.\n",       true,   false,   {70, 0}},
    {UPDATE_TYPE_ACTIVEX,                              -1,
       PLATFORM_PART_WEB,            5,         "update web oem activex & logo......\n",
       false,    nullptr,                           false,  false,   {80, 0}},
    {UPDATE_TYPE_UBOOT,                                -1,
       PLATFORM_PART_UBOOT,          2,         "loading u-boot.bin....\n",
       false,    "update uboot failed.\n",          true,   false,   {85, 0}},
    {UPDATE_TYPE_CONFIG,                               -1,
       PLATFORM_PART_CONFIG,         3,         nullptr,
       false,    nullptr,                           false,  true,    {0, 0}},
    {UPDATE_TYPE_KERNEL | UPDATE_TYPE_SLAVE_KERNEL,    FLASH_PART_SLAVE_KERNEL,
       PLATFORM_PART_SLAVE_KERNEL,   9,         "update slave uImage......\n",
       false,    "update slave uImage failed.\n",   true,   false,   {90, 0}},
    {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM,  FLASH_PART_SLAVE_PROGRAM,
       PLATFORM_PART_SLAVE_PROGRAM,  10,        "update slave program......\n",
       false,    "update slave program failed.\n",  true,   false,   {95, 0}},
    {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT,      FLASH_PART_SLAVE_UBOOT,
       PLATFORM_PART_SLAVE_UBOOT,    8,         "loading slave u-boot.bin....\n",
       false,    "update uboot failed.\n",          true,   false,   {0, 0}},
};
// clang-format on

bool UPDATE_StepRuns(const UPDATE_INSTALL_STEP_S *pstStep, uint32_t ulType) {
    if (!(ulType & pstStep->ulTypeBits)) return false;
    if (pstStep->iLayoutRecord < 0) return true;
    const FLASH_LAYOUT_S *pstLayout = g_pstPlatformInfo ? g_pstPlatformInfo->pstLayout : nullptr;
    return pstLayout != nullptr && pstLayout->astPart[pstStep->iLayoutRecord].ulSize != 0;
}

size_t UPDATE_ListPasses(const UPDATE_PARAM_S *pstParam, UPDATE_PASS_S *pstPasses) {
    size_t ulCount = 0;
    uint32_t ulRest = pstParam->UpdateType & ~static_cast<uint32_t>(UPDATE_FLAG_HANDOVER);
    if (UPDATE_IsWholeSystemRequest(ulRest)) {
        ulRest &= ~static_cast<uint32_t>(UPDATE_TYPE_ALL);
        pstPasses[ulCount++] = {UPDATE_TYPE_ALL, UPDATE_ALL_FILE_NAME};
    }
    for (unsigned uiBit = 0; uiBit < UPDATE_PASS_BIT_COUNT; ++uiBit) {
        const uint32_t ulBit = 1u << uiBit;
        if (ulRest & ulBit) pstPasses[ulCount++] = {ulBit, g_apszFileName[uiBit]};
    }
    return ulCount;
}

uint32_t UPDATE_PassRunType(const UPDATE_PARAM_S *pstParam, uint32_t ulPassType) {
    uint32_t ulType = ulPassType;
    if (ulType == UPDATE_TYPE_ALL && g_pstPlatformInfo)
        ulType = g_pstPlatformInfo->ulUpdateMask & UPDATE_TYPE_ALL;
    if (pstParam->UpdateType & UPDATE_FLAG_HANDOVER) ulType |= UPDATE_FLAG_HANDOVER;
    return ulType;
}

bool UPDATE_IsHandOverPass(const UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType) {
    if (!(ulRunType & UPDATE_FLAG_HANDOVER) || (ulRunType & UPDATE_TYPE_TVCONFIG)) return false;
    return UPDATE_UpdaterEntry(pstInstall)->ulFileLength != 0;
}

// The result is built from name bits, not from the pass's own type: a kernel pass on a platform
// with a slave kernel partition gives bits 0 and 9, that is 0x201.
uint32_t UPDATE_PassImages(uint32_t ulRunType) {
    uint32_t ulImages = 0;
    for (const auto &stStep : g_astInstallSteps) {
        if (UPDATE_StepRuns(&stStep, ulRunType)) ulImages |= 1u << stStep.uiNameBit;
    }
    return ulImages;
}

namespace {

constexpr unsigned kUpdaterNameBit = 6;
constexpr unsigned kOemNameBit = 7;

}  // namespace

const UPDATE_FILE_INFO_S *UPDATE_StepEntry(const UPDATE_INSTALL_S *pstInstall,
                                           const UPDATE_INSTALL_STEP_S *pstStep) {
    return UPDATE_GetFileInfo(pstInstall->pstFileStruct,
                              g_pstPlatformInfo->astPart[pstStep->uiRole].ulSlot);
}

const UPDATE_FILE_INFO_S *UPDATE_UpdaterEntry(const UPDATE_INSTALL_S *pstInstall) {
    return UPDATE_GetFileInfo(pstInstall->pstFileStruct, UPDATE_UpdaterSlot(g_pstPlatformInfo));
}

const UPDATE_FILE_INFO_S *UPDATE_OemEntry(const UPDATE_INSTALL_S *pstInstall) {
    return UPDATE_GetFileInfo(pstInstall->pstFileStruct, UPDATE_OemSlot(g_pstPlatformInfo));
}

const char *UPDATE_StepDevice(const UPDATE_INSTALL_STEP_S *pstStep) {
    return g_pstPlatformInfo->astPart[pstStep->uiRole].pszDevPath;
}

bool UPDATE_PassTakesOem(const UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType) {
    return UPDATE_OemEntry(pstInstall)->ulFileLength != 0 && !(ulRunType & UPDATE_TYPE_UBOOT);
}

size_t UPDATE_PlanPass(const UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType,
                       UPDATE_PLAN_ITEM_S *pstItems) {
    size_t ulCount = 0;
    if (UPDATE_IsHandOverPass(pstInstall, ulRunType)) {
        pstItems[ulCount++] = {g_apszFileName[kUpdaterNameBit], UPDATE_UpdaterEntry(pstInstall),
                               nullptr, true, -1};
        return ulCount;
    }
    if (UPDATE_PassTakesOem(pstInstall, ulRunType)) {
        pstItems[ulCount++] = {g_apszFileName[kOemNameBit], UPDATE_OemEntry(pstInstall), nullptr,
                               true, -1};
    }
    for (unsigned i = 0; i < UPDATE_INSTALL_STEP_COUNT; ++i) {
        const UPDATE_INSTALL_STEP_S &stStep = g_astInstallSteps[i];
        if (stStep.bConfig || !UPDATE_StepRuns(&stStep, ulRunType)) continue;
        pstItems[ulCount++] = {g_apszFileName[stStep.uiNameBit],
                               UPDATE_StepEntry(pstInstall, &stStep), UPDATE_StepDevice(&stStep),
                               stStep.bStopsPass, static_cast<int>(i)};
    }
    return ulCount;
}
