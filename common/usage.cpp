#include "common/usage.h"

#include <cstdint>
#include <cstdio>

#include "common/profiles.h"
#include "common/types.h"

void UPDATE_Usage() {
    uint32_t ulMask = g_pstPlatformInfo ? g_pstPlatformInfo->ulUpdateMask : 0;
    std::printf("Update %s\n", UPDATE_VERSION);
    std::printf("update software of device.\n\n");
    std::printf("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n");
    std::printf("Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n");
    std::printf("PROTOCOL:\n");
    std::printf("        -tftp           load remote file with tftp protocol\n");
    std::printf("        -ftp            load remote file with  ftp protocol\n");
    std::printf("        -local          load file from local path\n");
    std::printf("        -mycloud        load file from cloud\n");
    std::printf("FILE:\n");
    std::printf("        all             update uImage, program and webctrl of device\n");
    std::printf("        uImage          update uImage  of device\n");
    std::printf("        program         update program of device\n");
    std::printf("        config          update config of device\n");
    std::printf("        u-boot          update u-boot  of device\n");
    std::printf("        activex         update activex and logo of device\n");
    if (ulMask & UPDATE_TYPE_SLAVE_UBOOT)
        std::printf("        slaveuboot      update slave uboot of device\n");
    if (ulMask & UPDATE_TYPE_SLAVE_KERNEL)
        std::printf("        slavekernel     update slave kernel of device\n");
    if (ulMask & UPDATE_TYPE_SLAVE_PROGRAM)
        std::printf("        slaveprogram    update slave program of device\n");
    std::printf("OPTION:\n");
    std::printf("        -username ftp username to be used\n");
    std::printf("        -password ftp password to be used\n");
    std::printf("        -reboot   reboot  device after update\n");
    std::printf("        -wait     not reboot device after update\n");
    std::printf("        -force    force update and ignore version\n");
    std::printf("        -path     path of files in tftp or ftp server\n");
    std::printf("        -help     print help\n");
    std::fflush(stdout);
}
