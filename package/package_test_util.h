// Test support for the package code: a temporary device root with a log, and stdout capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log.h"
#include "platform/device.h"
#include "platform/fault.h"

// A fresh device root for each test; the log is opened at /var/log/update.log inside it.
class DeviceRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char szTemplate[] = "/tmp/pkgtest.XXXXXX";
        ASSERT_NE(::mkdtemp(szTemplate), nullptr);
        m_strRoot = szTemplate;
        const char *pszOld = std::getenv("UPDATE_DEVICE_ROOT");
        m_bHadRoot = pszOld != nullptr;
        if (pszOld) m_strOldRoot = pszOld;
        ::setenv("UPDATE_DEVICE_ROOT", m_strRoot.c_str(), 1);
        PLATFORM_ReloadDeviceRoot();
        std::filesystem::create_directories(m_strRoot + "/var/log");
        std::filesystem::create_directories(m_strRoot + "/proc");
        std::filesystem::create_directories(m_strRoot + "/tmp");
        ASSERT_EQ(UPDATE_OpenLog("/var/log/update.log"), 0);
    }
    void TearDown() override {
        PLATFORM_ClearFaults();
        UPDATE_CloseLog();
        if (m_bHadRoot) ::setenv("UPDATE_DEVICE_ROOT", m_strOldRoot.c_str(), 1);
        else ::unsetenv("UPDATE_DEVICE_ROOT");
        PLATFORM_ReloadDeviceRoot();
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
    }

    // Host path of a device path.
    std::string Host(const std::string &strDev) const { return m_strRoot + strDev; }
    void WriteDev(const std::string &strDev, const std::string &strContent) const {
        std::filesystem::create_directories(std::filesystem::path(Host(strDev)).parent_path());
        std::ofstream(Host(strDev), std::ios::binary) << strContent;
    }
    std::string ReadDev(const std::string &strDev) const {
        std::ifstream in(Host(strDev), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The log file's text so far, and the part written since the last call.
    std::string LogSince() {
        std::string strAll = ReadDev("/var/log/update.log");
        std::string strNew = strAll.substr(std::min(m_ulLogSeen, strAll.size()));
        m_ulLogSeen = strAll.size();
        return strNew;
    }

    std::string m_strRoot;
    std::string m_strOldRoot;
    bool m_bHadRoot = false;
    size_t m_ulLogSeen = 0;
};

// Runs fn with standard output captured; returns what it printed.
template <typename F>
std::string CaptureStdout(F &&fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}
