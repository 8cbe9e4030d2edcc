/*
 * Pins the complete usage text, byte for byte, under two platform profiles. The expected output is
 * built from a head, an optional slave block and a tail, so the two comparisons differ only in
 * that block. The profile reaches the printer through the global g_pstPlatformInfo, which has to
 * be set before each call.
 */
#include "common/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "common/profiles.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

TEST(Usage, ExactTextAndSlaveLinesByMask) {
    PLATFORM_INFO_S *pstInfo = nullptr;
    ASSERT_EQ(UPDATE_GetPlatformInfo(&pstInfo), 0);
    g_pstPlatformInfo = pstInfo;
    const std::string strHead =
        "Update v2.01\n"
        "update software of device.\n\n"
        "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
        "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
        "PROTOCOL:\n"
        "        -tftp           load remote file with tftp protocol\n"
        "        -ftp            load remote file with  ftp protocol\n"
        "        -local          load file from local path\n"
        "        -mycloud        load file from cloud\n"
        "FILE:\n"
        "        all             update uImage, program and webctrl of device\n"
        "        uImage          update uImage  of device\n"
        "        program         update program of device\n"
        "        config          update config of device\n"
        "        u-boot          update u-boot  of device\n"
        "        activex         update activex and logo of device\n";
    // Kept apart because these lines are expected only under the second profile, between the FILE
    // list and OPTION.
    const std::string strSlaves =
        "        slaveuboot      update slave uboot of device\n"
        "        slavekernel     update slave kernel of device\n"
        "        slaveprogram    update slave program of device\n";
    const std::string strTail =
        "OPTION:\n"
        "        -username ftp username to be used\n"
        "        -password ftp password to be used\n"
        "        -reboot   reboot  device after update\n"
        "        -wait     not reboot device after update\n"
        "        -force    force update and ignore version\n"
        "        -path     path of files in tftp or ftp server\n"
        "        -help     print help\n";
    {
        // The inner scope ends this capture before the second one starts, so neither text contains
        // the other's output.
        StdoutCapture capture;
        UPDATE_Usage();
        EXPECT_EQ(capture.Text(), strHead + strTail);
    }
    PLATFORM_INFO_S *pstSlaves = nullptr;
    // A failed lookup leaves the test here, while the global still points at the first profile.
    ASSERT_EQ(UPDATE_GetPlatformInfoByKey(3, &pstSlaves), 0);
    g_pstPlatformInfo = pstSlaves;
    {
        StdoutCapture capture;
        UPDATE_Usage();
        EXPECT_EQ(capture.Text(), strHead + strSlaves + strTail);
    }
    // Reached even after a text mismatch, since EXPECT_EQ does not return; later tests then don't
    // inherit the slave profile.
    g_pstPlatformInfo = pstInfo;
}

}  // namespace
