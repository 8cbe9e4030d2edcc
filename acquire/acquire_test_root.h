// A minimal recorder for the acquisition tests: a temporary device root with /tmp, /var/log, the
// busybox shell and rm, and the update log open; pauses are recorded instead of taken.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acquire/progress.h"
#include "common/log.h"
#include "platform/device.h"
#include "platform/fault.h"

// TearDown runs even when a fatal assertion ends SetUp early, so each of its steps has to cope
// with a root that is half built.
class AcquireRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char szTemplate[] = "/tmp/acquire_test.XXXXXX";
        // mkdtemp fills in the X characters in place, hence the writable array. On failure
        // m_strRoot stays empty, which TearDown tests before it deletes.
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strRoot = szTemplate;
        for (const char *pszDir : {"/bin", "/usr/bin", "/tmp", "/var/log", "/data"})
            ASSERT_EQ(Run("mkdir -p " + m_strRoot + pszDir), 0);
        // The links name the absolute host path /bin/busybox and may dangle, since symlink does
        // not need its target. Exists follows links, so asking it for "/bin/sh" tells whether the
        // host has that file.
        for (const char *pszApplet : {"sh", "rm", "mkdir", "cat"})
            ASSERT_EQ(symlink("/bin/busybox", (m_strRoot + "/bin/" + pszApplet).c_str()), 0);
        // The test program's own device root comes back after the test.
        if (const char *pszOld = std::getenv("UPDATE_DEVICE_ROOT")) m_strOldRoot = pszOld;
        // The variable has to be set before the reload, and the log opened after it, so that the
        // log lands under the temporary root.
        setenv("UPDATE_DEVICE_ROOT", m_strRoot.c_str(), 1);
        PLATFORM_ReloadDeviceRoot();
        ASSERT_EQ(UPDATE_OpenLog("/var/log/update.log"), 0);
        // The hook captures this fixture, so TearDown must take it out before the object goes
        // away.
        PLATFORM_SetSleepHook([this](unsigned long long ullMicro) {
            if (ullMicro >= 1000000ULL) m_vecPauses.push_back(ullMicro);
        });
        UPDATE_ResetProgressState();
    }
    void TearDown() override {
        PLATFORM_ClearFaults();
        PLATFORM_SetSleepHook(nullptr);
        UPDATE_CloseLog();
        UPDATE_ResetProgressState();
        // An empty saved value stands for a variable that was unset or empty; both end up unset.
        if (m_strOldRoot.empty())
            unsetenv("UPDATE_DEVICE_ROOT");
        else
            setenv("UPDATE_DEVICE_ROOT", m_strOldRoot.c_str(), 1);
        PLATFORM_ReloadDeviceRoot();
        if (!m_strRoot.empty()) Run("rm -rf " + m_strRoot);
    }

    static int Run(const std::string &strCmd) { return std::system(strCmd.c_str()); }
    std::string Host(const std::string &strDevPath) const { return m_strRoot + strDevPath; }
    bool Exists(const std::string &strDevPath) const {
        struct stat stStat {};
        return ::stat(Host(strDevPath).c_str(), &stStat) == 0;
    }
    // A missing file reads as an empty string, the same as an empty file.
    std::string Read(const std::string &strDevPath) const {
        std::ifstream in(Host(strDevPath), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void Write(const std::string &strDevPath, const std::string &strData, mode_t mode = 0644) {
        std::ofstream(Host(strDevPath), std::ios::binary | std::ios::trunc) << strData;
        ::chmod(Host(strDevPath).c_str(), mode);
    }
    std::string Log() const { return Read("/var/log/update.log"); }
    // Counts without overlap: "aa" occurs twice in "aaaa". strWhat must not be empty, or the
    // search position would stop advancing.
    static size_t Count(const std::string &strText, const std::string &strWhat) {
        size_t ulCount = 0;
        for (size_t ulPos = strText.find(strWhat); ulPos != std::string::npos;
             ulPos = strText.find(strWhat, ulPos + strWhat.size()))
            ++ulCount;
        return ulCount;
    }

    std::string m_strRoot;
    std::string m_strOldRoot;
    // Pauses of a second or more (the 1 ms pauses of the download are left out).
    std::vector<unsigned long long> m_vecPauses;
};
