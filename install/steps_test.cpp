// The plan of an installation: which passes a request makes, the type each runs with, and which
// rows of the step table a pass reaches on which platform.
#include "install/steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/package_types.h"
#include "common/profiles.h"
#include "common/types.h"
#include "tests/unit/support.h"

namespace {

using testsupport::DeviceRootTest;

class StepsTest : public DeviceRootTest {
protected:
    // The names of the passes of a request on the selected profile.
    static std::vector<std::string> Passes(uint32_t ulType) {
        UPDATE_PARAM_S stParam{};
        stParam.UpdateType = static_cast<uint16_t>(ulType);
        UPDATE_PASS_S astPasses[UPDATE_MAX_PASSES];
        const size_t ulCount = UPDATE_ListPasses(&stParam, astPasses);
        std::vector<std::string> astrNames;
        for (size_t i = 0; i < ulCount; ++i) {
            astrNames.emplace_back(astPasses[i].pszName);
            // A pass's name is the one its type's bit names, or All.bin for the whole system.
            if (astPasses[i].ulType == UPDATE_TYPE_ALL) {
                EXPECT_EQ(astrNames.back(), UPDATE_ALL_FILE_NAME);
            } else {
                EXPECT_EQ(__builtin_popcount(astPasses[i].ulType), 1) << astrNames.back();
                EXPECT_EQ(astrNames.back(), g_apszFileName[__builtin_ctz(astPasses[i].ulType)]);
            }
        }
        return astrNames;
    }
};

using Names = std::vector<std::string>;

// The whole-system bits of the platform's mask make one All.bin pass; every other bit of the
// request is a pass of its own, in bit order. The hand-over mark makes no pass.
TEST_F(StepsTest, ARequestMakesTheWholeSystemPassAndOnePassPerOtherBit) {
    const struct {
        uint32_t ulProfile;
        uint32_t ulType;
        Names astrPasses;
    } astCases[] = {
        {0, UPDATE_TYPE_ALL, {"All.bin"}},
        {0, UPDATE_TYPE_ALL | UPDATE_FLAG_HANDOVER, {"All.bin"}},
        {0,
         UPDATE_TYPE_ALL | UPDATE_TYPE_CONFIG | UPDATE_TYPE_UBOOT,
         {"All.bin", "Uboot.bin", "Config.bin"}},
        // Without the OEM bit it is no whole-system request: a pass per image.
        {0,
         UPDATE_TYPE_KERNEL | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX,
         {"uImage.bin", "Program.bin", "Activex.bin"}},
        {0, UPDATE_TYPE_KERNEL, {"uImage.bin"}},
        {0, UPDATE_FLAG_HANDOVER, {}},
        {0, 0, {}},
        // Profile 1 has no web and no OEM: kernel and program are its whole system.
        {1, UPDATE_TYPE_KERNEL | UPDATE_TYPE_PROGRAM, {"All.bin"}},
        {1, UPDATE_TYPE_KERNEL, {"uImage.bin"}},
        // The TV configuration (bit 11) is a pass of its own.
        {6, UPDATE_TYPE_ALL | UPDATE_TYPE_TVCONFIG, {"All.bin", "TvConfig.bin"}},
        {3,
         UPDATE_TYPE_SLAVE_KERNEL | UPDATE_TYPE_SLAVE_UBOOT,
         {"SlaveUboot.bin", "SlaveKernel.bin"}},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE("profile " + std::to_string(stCase.ulProfile) + " type " +
                     std::to_string(stCase.ulType));
        SelectProfile(stCase.ulProfile);
        EXPECT_EQ(Passes(stCase.ulType), stCase.astrPasses);
    }
}

// The whole-system pass runs with the whole-system bits the platform has; a fresh request (with
// the hand-over mark) hands its mark on to every pass.
TEST_F(StepsTest, APassRunsWithThePlatformsBitsAndTheRequestsHandOverMark) {
    const struct {
        uint32_t ulProfile;
        uint32_t ulRequest;
        uint32_t ulPass;
        uint32_t ulRun;
    } astCases[] = {
        {0, UPDATE_TYPE_ALL, UPDATE_TYPE_ALL, UPDATE_TYPE_ALL},
        {1, UPDATE_TYPE_KERNEL | UPDATE_TYPE_PROGRAM, UPDATE_TYPE_ALL,
         UPDATE_TYPE_KERNEL | UPDATE_TYPE_PROGRAM},
        {0, UPDATE_TYPE_ALL | UPDATE_FLAG_HANDOVER, UPDATE_TYPE_ALL,
         UPDATE_TYPE_ALL | UPDATE_FLAG_HANDOVER},
        {0, UPDATE_TYPE_UBOOT | UPDATE_FLAG_HANDOVER, UPDATE_TYPE_UBOOT,
         UPDATE_TYPE_UBOOT | UPDATE_FLAG_HANDOVER},
        {0, UPDATE_TYPE_UBOOT, UPDATE_TYPE_UBOOT, UPDATE_TYPE_UBOOT},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE("profile " + std::to_string(stCase.ulProfile) + " pass " +
                     std::to_string(stCase.ulPass));
        SelectProfile(stCase.ulProfile);
        UPDATE_PARAM_S stParam{};
        stParam.UpdateType = static_cast<uint16_t>(stCase.ulRequest);
        EXPECT_EQ(UPDATE_PassRunType(&stParam, stCase.ulPass), stCase.ulRun);
    }
}

// Which images a pass writes: a row runs for its type bits, and a slave or TV-configuration row
// only where the layout has that partition.
TEST_F(StepsTest, APassWritesTheImagesOfItsTypeThatThePlatformHas) {
    auto fnBits = [](std::initializer_list<unsigned> auiNameBits) {
        uint32_t ulBits = 0;
        for (unsigned uiBit : auiNameBits) ulBits |= 1u << uiBit;
        return ulBits;
    };
    // Name bits: 0 kernel, 1 program, 2 boot loader, 3 configuration, 5 web, 8 slave boot
    // loader, 9 slave kernel, 10 slave program, 11 TV configuration.
    const struct {
        uint32_t ulProfile;
        uint32_t ulRunType;
        uint32_t ulImages;
    } astCases[] = {
        {0, UPDATE_TYPE_ALL, fnBits({0, 1, 5})},
        {0, UPDATE_TYPE_UBOOT, fnBits({2})},
        {0, UPDATE_TYPE_CONFIG, fnBits({3})},
        {0, UPDATE_TYPE_TVCONFIG, 0},
        {0, UPDATE_TYPE_SLAVE_KERNEL, 0},
        // Profile 3's layout has the slave partitions: a kernel pass writes the slave kernel too.
        {3, UPDATE_TYPE_ALL, fnBits({0, 1, 5, 9, 10})},
        {3, UPDATE_TYPE_UBOOT, fnBits({2, 8})},
        {3, UPDATE_TYPE_SLAVE_PROGRAM, fnBits({10})},
        {6, UPDATE_TYPE_TVCONFIG, fnBits({11})},
        {6, UPDATE_TYPE_ALL, fnBits({0, 1, 5})},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE("profile " + std::to_string(stCase.ulProfile) + " type " +
                     std::to_string(stCase.ulRunType));
        SelectProfile(stCase.ulProfile);
        EXPECT_EQ(UPDATE_PassImages(stCase.ulRunType), stCase.ulImages);
    }
}

// Properties of the step table: progress values rise in table order and stay below the 99 and
// 100 of the end; a row whose failure ends the pass says so in the log; a row that needs a layout
// record names the record of its own role; the slave rows come last.
TEST_F(StepsTest, TheStepTableRisesAndEveryRowFitsItsRole) {
    unsigned uiLast = 0;
    for (unsigned i = 0; i < UPDATE_INSTALL_STEP_COUNT; ++i) {
        const UPDATE_INSTALL_STEP_S &stStep = g_astInstallSteps[i];
        SCOPED_TRACE("row " + std::to_string(i));
        for (unsigned uiProgress : stStep.auiProgress) {
            if (uiProgress == 0) continue;
            EXPECT_GT(uiProgress, uiLast);
            EXPECT_LT(uiProgress, 99u);
            uiLast = uiProgress;
        }
        if (stStep.bStopsPass) {
            EXPECT_NE(stStep.pszFail, nullptr);
        }
        EXPECT_EQ(stStep.pszStart == nullptr, stStep.bConfig);
        if (stStep.iLayoutRecord >= 0) {
            EXPECT_EQ(stStep.iLayoutRecord, UPDATE_RoleLayoutRecord(stStep.uiRole));
        }
        const bool bSlave = stStep.uiRole == PLATFORM_PART_SLAVE_UBOOT ||
                            stStep.uiRole == PLATFORM_PART_SLAVE_KERNEL ||
                            stStep.uiRole == PLATFORM_PART_SLAVE_PROGRAM;
        EXPECT_EQ(bSlave, i >= UPDATE_FIRST_SLAVE_STEP);
        EXPECT_LT(stStep.uiNameBit, UPDATE_FILE_NAME_COUNT);
    }
}

}  // namespace
